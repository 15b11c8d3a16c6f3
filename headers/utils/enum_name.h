#pragma once
// Enumerator names for log text. An enumeration declares its enumerators to
// the reflection layer once, next to its definition:
//   enum class SendMode : uint32_t { Neighbours = 0, ... };
//   BOOST_DESCRIBE_ENUM(SendMode, Neighbours, ...)
// and is then printed in log lines as "SendMode::Neighbours". Values are
// looked up by value, so enumerations with gaps work; a value that names no
// enumerator prints as "SendMode::".

#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>
#include <fmt/format.h>

namespace magic {

template <typename E>
concept described_enum = std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value;

namespace detail {
// The unqualified name of a type from its run-time name ("Dfs::FileType" ->
// "FileType").
std::string unqualified_type_name(const std::type_info& type);
}  // namespace detail

// The enumeration's type name without its namespaces.
template <described_enum E>
const std::string& enum_type_name() {
    static const std::string name = detail::unqualified_type_name(typeid(E));
    return name;
}

// The enumerator's identifier as declared, or empty when the value names none.
template <described_enum E>
std::string_view enum_name(E value) {
    std::string_view name;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto enumerator) {
        if (name.empty() && enumerator.value == value) name = enumerator.name;
    });
    return name;
}

// "Type::Value", or "Type::" for a value without a name.
template <described_enum E>
std::string enum_text(E value) {
    std::string text = enum_type_name<E>();
    text += "::";
    text += enum_name(value);
    return text;
}

}  // namespace magic

// A described enumeration prints as its enumeration text; width, fill,
// alignment and precision apply as for a string.
template <magic::described_enum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(E value, Ctx& ctx) const {
        const std::string text = magic::enum_text(value);
        return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
    }
};
