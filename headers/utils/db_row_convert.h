#pragma once
// The database-row form of described records, built on their JSON form: one
// column per member key, every value as text (strings as they are, booleans
// "1"/"0", numbers in decimal, nested values as compact JSON); an empty
// optional has no column. Reading turns each column's text back into a JSON
// value chosen by the member's C++ type and reads the record from those.

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json.hpp>

#include "utils/db_row.h"
#include "utils/json_convert.h"

namespace Utils {

enum class ParseError : int32_t {
    InvalidRow = 0,  // the row does not read as the record
};

namespace detail {

// The column text of one top-level JSON value.
std::string column_text(const boost::json::value& value);

// The JSON value of a column read as a number, or the text itself as a JSON
// string when it is not a readable number (which the record read refuses).
boost::json::value signed_column(const std::string& text);
boost::json::value unsigned_column(const std::string& text);

// Text that parses as JSON gives that value, any other text the string.
boost::json::value json_or_text(const std::string& text);

void log_parse_error(const std::string& error);

}  // namespace detail

// The JSON value for a column's text, chosen by the type T of the member it
// fills: empty text is null; integers read as std::stoll / std::stoull do;
// bool is true only for "true" and "1"; a described record parses its JSON;
// everything else (text, enumerations, types with a text form, byte arrays,
// containers) stays a JSON string for the member's own JSON reading.
template <typename T>
boost::json::value stringToJsonValue(const std::string& text) {
    if (text.empty()) return nullptr;
    if constexpr (std::is_same_v<T, bool>) {
        return boost::json::value(text == "true" || text == "1");
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return detail::signed_column(text);
    } else if constexpr (std::is_integral_v<T>) {
        return detail::unsigned_column(text);
    } else if constexpr (magic::described_record<T>) {
        return detail::json_or_text(text);
    } else {
        return boost::json::string(text);
    }
}

template <magic::described_record T>
DbRow to_dbrow(const T& record) {
    const boost::json::value json = json_convert::detail::to_json_impl(record);
    DbRow row;
    row.reserve(json.get_object().size());
    for (const auto& entry : json.get_object()) {
        row.emplace(std::string(entry.key()), detail::column_text(entry.value()));
    }
    return row;
}

template <magic::described_record T>
std::expected<T, ParseError> from_dbrow(const DbRow& row) {
    try {
        boost::json::object object;
        magic::for_each_member<T>([&](auto member) {
            constexpr std::string_view key = magic::detail::field_key(decltype(member)::name);
            const auto column = row.find(std::string(key));
            if (column == row.end()) return;
            using M = std::remove_cvref_t<decltype(std::declval<T&>().*member.pointer)>;
            const std::string& text = column->second;
            boost::json::value value;
            if constexpr (magic::detail::is_optional<M>::value) {
                value = stringToJsonValue<typename M::value_type>(text);
            } else if constexpr (magic::described_record<M>) {
                value = detail::json_or_text(text);
            } else {
                value = stringToJsonValue<M>(text);
            }
            object.insert_or_assign(boost::json::string_view(key.data(), key.size()), std::move(value));
        });
        auto record = Json::deserialize<T>(boost::json::serialize(object));
        if (record) return std::move(*record);
        detail::log_parse_error(record.error());
    } catch (const std::exception&) {
    }
    return std::unexpected(ParseError::InvalidRow);
}

// The records of the rows that read; the others are left out.
template <magic::described_record T>
std::vector<T> from_dbrows(const std::vector<DbRow>& rows) {
    std::vector<T> records;
    records.reserve(rows.size());
    for (const DbRow& row : rows) {
        if (auto record = from_dbrow<T>(row)) records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace Utils
