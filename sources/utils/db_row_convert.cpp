/*
 * Converts JSON values to the text stored in a column, and column text back to JSON. Reading back
 * does not fail: text that is not of the expected form becomes a JSON string.
 */
#include "utils/db_row_convert.h"

#include "utils/logger.h"

namespace Utils::detail {

std::string column_text(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::string: {
            const auto& text = value.get_string();
            // Taken without JSON quotes or escapes; the default branch serializes numbers, arrays
            // and objects.
            return std::string(text.data(), text.size());
        }
        case boost::json::kind::bool_: return value.get_bool() ? "1" : "0";
        case boost::json::kind::null: return std::string();
        default: return boost::json::serialize(value);
    }
}

boost::json::value signed_column(const std::string& text) {
    if (const auto number = json_convert::detail::read_signed_prefix(text)) return boost::json::value(*number);
    return boost::json::string(text);
}

boost::json::value unsigned_column(const std::string& text) {
    if (const auto number = json_convert::detail::read_unsigned_prefix(text)) return boost::json::value(*number);
    return boost::json::string(text);
}

boost::json::value json_or_text(const std::string& text) {
    boost::system::error_code code;
    boost::json::value parsed = boost::json::parse(text, code);
    // The whole text must be valid JSON: "12" becomes a number, while "hello" stays a string.
    if (code) return boost::json::string(text);
    return parsed;
}

void log_parse_error(const std::string& error) {
    LOG_UNTAGGED("Json parse error: {}", error);
}

}  // namespace Utils::detail
