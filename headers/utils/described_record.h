#pragma once
// What the serialisation forms (JSON, database row, MessagePack, log text)
// know about a type: whether it is a described record, one of the standard
// containers they handle, a fixed byte array, and the key each described
// member is written under. Everything here is decided at compile time.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include "utils/custom_magic.h"

namespace magic {

// A structure or class with a Boost.Describe member list. Types with a text
// form of their own are written as that text, never member by member.
template <typename T>
concept described_record = std::is_class_v<T> && boost::describe::has_describe_members<T>::value &&
                           !has_custom_magic<T>;

// The described members of a record (public, protected and private, and those
// of described bases), in the order of the describe lists.
template <typename T>
using members_of = boost::describe::describe_members<
    T, boost::describe::mod_any_access | boost::describe::mod_inherited>;

// Calls f(descriptor) for each described member of T in order; the
// descriptor's `pointer` and `name` are compile-time constants.
template <typename T, typename F>
constexpr void for_each_member(F&& f) {
    boost::mp11::mp_for_each<members_of<T>>(std::forward<F>(f));
}

template <typename T>
constexpr std::size_t member_count() {
    return boost::mp11::mp_size<members_of<T>>::value;
}

namespace detail {

// The key of a member: without a leading "m_" (only when the name is longer
// than two characters) and without leading or trailing underscores. The key
// is a piece of the member's name, so it needs no storage of its own.
constexpr std::string_view field_key(std::string_view name) {
    if (name.size() > 2 && name.starts_with("m_")) name.remove_prefix(2);
    const auto first = name.find_first_not_of('_');
    if (first == std::string_view::npos) return {};
    const auto last = name.find_last_not_of('_');
    return name.substr(first, last - first + 1);
}

std::string clean_field_name(const char* name);

template <typename T>
struct is_optional : std::false_type {};
template <typename X>
struct is_optional<std::optional<X>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename X, typename A>
struct is_vector<std::vector<X, A>> : std::true_type {};

template <typename T>
struct is_set : std::false_type {};
template <typename X, typename C, typename A>
struct is_set<std::set<X, C, A>> : std::true_type {};

template <typename T>
struct is_unordered_set : std::false_type {};
template <typename X, typename H, typename E, typename A>
struct is_unordered_set<std::unordered_set<X, H, E, A>> : std::true_type {};

template <typename T>
struct is_unordered_map : std::false_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct is_unordered_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename T>
struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
struct is_pair : std::false_type {};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <typename T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<uint8_t, N>> : std::true_type {};

template <typename T>
inline constexpr bool dependent_false = false;

}  // namespace detail
}  // namespace magic
