#pragma once
// The JSON form of described records, generated from their member lists.
//
// Writing: a record is an object whose keys are the member keys in member
// order; an empty optional leaves its key out; enumerations are numbers,
// byte arrays short base64, types with a text form that text.
// Reading: a missing key keeps the member's default, an extra key is ignored,
// a value of the wrong kind fails the whole read. Json::deserialize never
// throws; it logs the failure (without the input when the record holds secret
// material) and returns the failure text.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json.hpp>

#include "utils/base64.h"
#include "utils/described_record.h"
#include "utils/secret_marker.h"

namespace json_convert {

// A JSON value that the target type cannot take.
class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {

// Reads text as std::stoll / std::stoull do in base 10: leading white space,
// an optional sign, then digits up to the first non-digit. nullopt when there
// is no digit or the value is out of range. The unsigned reading refuses a
// minus sign instead of wrapping the value around.
std::optional<int64_t> read_signed_prefix(std::string_view text);
std::optional<uint64_t> read_unsigned_prefix(std::string_view text);

// The text of a JSON string up to its first NUL character.
std::string text_until_nul(const boost::json::string& text);

[[noreturn]] void throw_wrong_kind(const char* expected, const boost::json::value& got);

// Logs a failed read: "Json deserialize error: {}, data: {}".
void log_deserialize_error(std::string_view error, std::string_view data, bool hide_data);

template <std::size_t N>
boost::json::value array_uint8_to_json(const std::array<uint8_t, N>& bytes) {
    return boost::json::string(Utils::to_base64(std::span<const uint8_t>(bytes)));
}

template <std::size_t N>
std::array<uint8_t, N> array_uint8_from_json(const boost::json::value& value) {
    if (!value.is_string()) throw_wrong_kind("a base64 string", value);
    const auto& text = value.get_string();
    const auto decoded = Utils::from_base64(std::string_view(text.data(), text.size()));
    if (!decoded) throw ConversionError("base 64 decode error");
    std::array<uint8_t, N> bytes{};
    const std::size_t count = std::min(decoded->size(), N);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((*decoded)[i]);
    return bytes;
}

template <typename T>
boost::json::value to_json_impl(const T& value);

template <typename T>
T from_json_impl(const boost::json::value& value);

template <typename T>
boost::json::value to_json_impl(const T& value) {
    using magic::detail::is_byte_array;
    using magic::detail::is_optional;
    using magic::detail::is_pair;
    using magic::detail::is_set;
    using magic::detail::is_unordered_map;
    using magic::detail::is_vector;

    if constexpr (std::is_same_v<T, std::string>) {
        return boost::json::string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return boost::json::value(value);
    } else if constexpr (std::is_enum_v<T>) {
        return boost::json::value(static_cast<int64_t>(std::to_underlying(value)));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return boost::json::value(static_cast<int64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return boost::json::value(static_cast<uint64_t>(value));
    } else if constexpr (magic::has_custom_magic<T>) {
        return boost::json::string(magic::custom_magic<T>::read(value));
    } else if constexpr (is_byte_array<T>::value) {
        return array_uint8_to_json(value);
    } else if constexpr (is_optional<T>::value) {
        if (!value) return nullptr;
        return to_json_impl(*value);
    } else if constexpr (is_vector<T>::value || is_set<T>::value) {
        boost::json::array array;
        array.reserve(value.size());
        for (const auto& element : value) {
            boost::json::value converted = to_json_impl(element);
            if (!converted.is_null()) array.push_back(std::move(converted));
        }
        return array;
    } else if constexpr (is_unordered_map<T>::value) {
        using K = typename T::key_type;
        static_assert(std::is_same_v<K, std::string> || magic::has_custom_magic<K>,
                      "JSON object keys must be text");
        boost::json::object object;
        object.reserve(value.size());
        for (const auto& [key, mapped] : value) {
            boost::json::value converted = to_json_impl(mapped);
            if (converted.is_null()) continue;
            const boost::json::value name = to_json_impl(key);
            object.emplace(name.get_string(), std::move(converted));
        }
        return object;
    } else if constexpr (is_pair<T>::value) {
        boost::json::array array;
        array.reserve(2);
        array.push_back(to_json_impl(value.first));
        array.push_back(to_json_impl(value.second));
        return array;
    } else if constexpr (magic::described_record<T>) {
        boost::json::object object;
        object.reserve(magic::member_count<T>());
        magic::for_each_member<T>([&](auto member) {
            constexpr std::string_view key = magic::detail::field_key(decltype(member)::name);
            boost::json::value converted = to_json_impl(value.*member.pointer);
            if (!converted.is_null()) object.emplace(key, std::move(converted));
        });
        return object;
    } else {
        static_assert(magic::detail::dependent_false<T>, "this type has no JSON form");
    }
}

template <typename T>
T from_json_impl(const boost::json::value& value) {
    using magic::detail::is_byte_array;
    using magic::detail::is_optional;
    using magic::detail::is_pair;
    using magic::detail::is_set;
    using magic::detail::is_unordered_map;
    using magic::detail::is_vector;

    if constexpr (std::is_same_v<T, std::string>) {
        if (value.is_null()) return std::string();
        if (!value.is_string()) throw_wrong_kind("a string", value);
        return text_until_nul(value.get_string());
    } else if constexpr (std::is_same_v<T, bool> || (std::is_integral_v<T> && !std::is_enum_v<T>)) {
        // Booleans count as 0 and 1; numbers are narrowed to the member's width.
        if (value.is_bool()) return static_cast<T>(value.get_bool() ? 1 : 0);
        if (value.is_uint64()) return static_cast<T>(value.get_uint64());
        if (value.is_int64()) return static_cast<T>(value.get_int64());
        throw_wrong_kind("an integer", value);
    } else if constexpr (std::is_enum_v<T>) {
        // A signed number or a decimal string; no check that the value names
        // an enumerator.
        using U = std::underlying_type_t<T>;
        int64_t number = 0;
        if (value.is_int64()) {
            number = value.get_int64();
        } else if (value.is_uint64()) {
            if (value.get_uint64() > static_cast<uint64_t>(INT64_MAX)) {
                throw ConversionError("enumeration value out of range");
            }
            number = static_cast<int64_t>(value.get_uint64());
        } else if (value.is_string()) {
            const auto& text = value.get_string();
            const auto read = read_signed_prefix(std::string_view(text.data(), text.size()));
            if (!read) throw ConversionError("enumeration text is not a decimal integer");
            number = *read;
        } else {
            throw_wrong_kind("an enumeration number", value);
        }
        return static_cast<T>(static_cast<U>(number));
    } else if constexpr (magic::has_custom_magic<T>) {
        if (!value.is_string()) throw_wrong_kind("a string", value);
        return magic::custom_magic<T>::write(text_until_nul(value.get_string()));
    } else if constexpr (is_byte_array<T>::value) {
        return array_uint8_from_json<std::tuple_size_v<T>>(value);
    } else if constexpr (is_optional<T>::value) {
        if (value.is_null()) return T();
        return T(from_json_impl<typename T::value_type>(value));
    } else if constexpr (is_vector<T>::value || is_set<T>::value) {
        if (!value.is_array()) throw_wrong_kind("an array", value);
        T result;
        for (const auto& element : value.get_array()) {
            if constexpr (is_vector<T>::value) {
                result.push_back(from_json_impl<typename T::value_type>(element));
            } else {
                result.insert(from_json_impl<typename T::value_type>(element));
            }
        }
        return result;
    } else if constexpr (is_unordered_map<T>::value) {
        if (!value.is_object()) throw_wrong_kind("an object", value);
        T result;
        for (const auto& entry : value.get_object()) {
            auto key = from_json_impl<typename T::key_type>(boost::json::value(entry.key()));
            auto mapped = from_json_impl<typename T::mapped_type>(entry.value());
            result.emplace(std::move(key), std::move(mapped));
        }
        return result;
    } else if constexpr (is_pair<T>::value) {
        if (!value.is_array() || value.get_array().size() != 2) throw_wrong_kind("an array of two", value);
        const auto& array = value.get_array();
        return T(from_json_impl<typename T::first_type>(array[0]),
                 from_json_impl<typename T::second_type>(array[1]));
    } else if constexpr (magic::described_record<T>) {
        if (!value.is_object()) throw_wrong_kind("an object", value);
        const auto& object = value.get_object();
        T result{};
        magic::for_each_member<T>([&](auto member) {
            constexpr std::string_view key = magic::detail::field_key(decltype(member)::name);
            const auto found = object.find(boost::json::string_view(key.data(), key.size()));
            if (found == object.end()) return;
            using M = std::remove_cvref_t<decltype(result.*member.pointer)>;
            result.*member.pointer = from_json_impl<M>(found->value());
        });
        return result;
    } else {
        static_assert(magic::detail::dependent_false<T>, "this type has no JSON form");
    }
}

}  // namespace detail
}  // namespace json_convert

namespace Json {

// Whether the JSON text holds a string (a key or a value, at any depth) with
// a NUL character, which the readers below cut the string at: such a text
// does not read back as it was written. False for text that is not JSON.
bool holds_nul(std::string_view text);

// Compact JSON text of the value.
template <typename T>
std::string serialize(const T& value) {
    return boost::json::serialize(json_convert::detail::to_json_impl(value));
}

// The value read from JSON text, or the failure text.
template <typename T>
std::expected<T, std::string> deserialize(std::string_view text) {
    std::string error;
    try {
        boost::system::error_code code;
        const boost::json::value root = boost::json::parse(text, code);
        if (!code) return json_convert::detail::from_json_impl<T>(root);
        error = code.message();
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    json_convert::detail::log_deserialize_error(error, text, magic::holds_secret<T>());
    return std::unexpected(std::move(error));
}

}  // namespace Json
