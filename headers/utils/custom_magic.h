#pragma once
// The text-form customisation point. A type with one canonical text form
// (ActorId, BigNumber, BigNumberFloat, Dfs::FileId) specialises
// magic::custom_magic with
//   static std::string read(const T& value);      // value -> text
//   static T write(const std::string& text);      // text -> value; throws a
//                                                 // std::exception for text
//                                                 // the type refuses
// The JSON, database-row and log-text forms of described records use it.

#include <concepts>
#include <string>

namespace magic {

template <typename T>
struct custom_magic;

template <typename T>
concept has_custom_magic = requires(const T& value, const std::string& text) {
    { custom_magic<T>::read(value) } -> std::convertible_to<std::string>;
    { custom_magic<T>::write(text) } -> std::convertible_to<T>;
};

}  // namespace magic
