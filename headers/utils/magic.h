#pragma once
// The one-line log text of described records, for people reading log lines
// (never parsed back):  TypeName { key: value, key: value }
// Texts are quoted, numbers plain, enumerations "Type::Value" (or their
// number when they declare no enumerator names), types with a
// text form that text, byte arrays short base64 (or "empty" when all zero),
// nested records their own log text. Members marked as secret material
// (utils/secret_marker.h) print as "hidden", whatever they hold.
//
// Described records and described enumerations can be passed straight to the
// logging functions: the formatters below print them this way.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "utils/described_record.h"
#include "utils/enum_name.h"
#include "utils/secret_marker.h"

namespace magic {

namespace detail {

// The name without every "class " and "struct ".
std::string clean_type_name(const std::string& name);

// The demangled name of a type (the raw name when demangling fails).
std::string demangled_name(const std::type_info& type);

// The text of a byte array: "empty" when every byte is zero, else its short
// base64, both between double quotes.
std::string byte_array_text(const uint8_t* data, std::size_t size);

inline constexpr std::string_view hidden_text = "\"hidden\"";

template <typename T>
const std::string& record_type_name() {
    static const std::string name = clean_type_name(demangled_name(typeid(T)));
    return name;
}

template <typename T>
void append_log(std::string& out, const T& value);

template <typename T>
void append_record(std::string& out, const T& value) {
    out += record_type_name<T>();
    out += " { ";
    bool first = true;
    for_each_member<T>([&](auto member) {
        if (!first) out += ", ";
        first = false;
        constexpr std::string_view key = field_key(decltype(member)::name);
        out += key;
        out += ": ";
        if constexpr (is_secret_member<T, member.pointer>()) {
            out += hidden_text;
        } else {
            append_log(out, value.*member.pointer);
        }
    });
    out += " }";
}

template <typename T>
void append_log(std::string& out, const T& value) {
    if constexpr (is_secret_value<T>()) {
        out += hidden_text;
    } else if constexpr (std::is_same_v<T, std::string>) {
        out += '"';
        out += value;
        out += '"';
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (described_enum<T>) {
        out += enum_text(value);
    } else if constexpr (std::is_enum_v<T>) {
        // An enumeration without named values is its number.
        fmt::format_to(std::back_inserter(out), "{}", std::to_underlying(value));
    } else if constexpr (std::is_integral_v<T>) {
        fmt::format_to(std::back_inserter(out), "{}", value);
    } else if constexpr (has_custom_magic<T>) {
        out += custom_magic<T>::read(value);
    } else if constexpr (is_byte_array<T>::value) {
        out += byte_array_text(value.data(), value.size());
    } else if constexpr (is_optional<T>::value) {
        if (value) {
            append_log(out, *value);
        } else {
            out += "null";
        }
    } else if constexpr (is_vector<T>::value || is_set<T>::value || is_unordered_set<T>::value) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += "[ ";
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ", ";
            first = false;
            append_log(out, element);
        }
        out += " ]";
    } else if constexpr (is_unordered_map<T>::value || is_map<T>::value) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += "{ ";
        bool first = true;
        for (const auto& [key, mapped] : value) {
            if (!first) out += ", ";
            first = false;
            append_log(out, key);
            out += ": ";
            append_log(out, mapped);
        }
        out += " }";
    } else if constexpr (is_pair<T>::value) {
        out += "[ ";
        append_log(out, value.first);
        out += ", ";
        append_log(out, value.second);
        out += " ]";
    } else if constexpr (described_record<T>) {
        append_record(out, value);
    } else {
        static_assert(dependent_false<T>, "this type has no log text");
    }
}

// The value text of one member value.
template <typename T>
std::string to_log_string(const T& value) {
    std::string out;
    append_log(out, value);
    return out;
}

}  // namespace detail

// The log text of a described record.
template <described_record T>
std::string magic(const T& record) {
    std::string out;
    detail::append_record(out, record);
    return out;
}

}  // namespace magic

// A described record prints as its log text; the placeholder takes no width,
// fill or other format options.
template <magic::described_record T>
struct fmt::formatter<T> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it != '}') throw fmt::format_error("a record takes no format specification");
        return it;
    }
    template <typename Ctx>
    auto format(const T& record, Ctx& ctx) const {
        const std::string text = magic::magic(record);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
