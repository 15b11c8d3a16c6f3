#pragma once
// The text-form customisation point. A type with one canonical text form
// (ActorId, BigNumber, BigNumberFloat, Dfs::FileId) specialises
// magic::custom_magic with
//   static std::string read(const T& value);      // value -> text
//   static T write(const std::string& text);      // text -> value; throws a
//                                                 // std::exception for text
//                                                 // the type refuses
// The JSON, database-row and log-text forms of described records use it,
// and a value of such a type prints as its text in log lines.

#include <concepts>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace magic {

template <typename T>
struct custom_magic;

template <typename T>
concept has_custom_magic = requires(const T& value, const std::string& text) {
    { custom_magic<T>::read(value) } -> std::convertible_to<std::string>;
    { custom_magic<T>::write(text) } -> std::convertible_to<T>;
};

}  // namespace magic

// A type with a text form prints as that text in log lines; width, fill,
// alignment and precision apply as for a string.
template <magic::has_custom_magic T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const T& value, Ctx& ctx) const {
        const std::string text = magic::custom_magic<T>::read(value);
        return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
    }
};
