/*
 * Supports JSON conversion with lenient integer parsing, readable errors for a value of the wrong
 * kind, and a search for NUL characters. The two integer readers share one splitter and differ
 * only in sign and range. holds_nul parses the text first and then walks the resulting tree,
 * object keys included.
 */
#include "utils/json_convert.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "utils/logger.h"

namespace json_convert::detail {

namespace {

const char* kind_name(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "a boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64: return "an integer";
        case boost::json::kind::double_: return "a floating-point number";
        case boost::json::kind::string: return "a string";
        case boost::json::kind::array: return "an array";
        case boost::json::kind::object: return "an object";
    }
    return "an unknown value";
}

// Splits text as the C library's strtoll does: white space, sign, digits.
struct NumberText {
    bool negative = false;
    std::string_view digits;
};

// "  -12abc" gives a negative sign and the digits "12"; "-" or "abc" gives nothing. The digits are
// a view into text, so they are valid only as long as it is.
std::optional<NumberText> split_number(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    NumberText number;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        number.negative = text[at] == '-';
        ++at;
    }
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return std::nullopt;
    number.digits = text.substr(first, at - first);
    return number;
}

}  // namespace

// Text after the digits is ignored, as with strtoll, but a value out of range gives nothing
// instead of being clamped.
std::optional<int64_t> read_signed_prefix(std::string_view text) {
    const auto number = split_number(text);
    if (!number) return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(number->digits.data(),
                                              number->digits.data() + number->digits.size(), magnitude);
    if (error != std::errc() || end != number->digits.data() + number->digits.size()) return std::nullopt;
    // The negative side reaches one further: 9223372036854775808 is allowed only with a minus
    // sign.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (number->negative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    if (!number->negative) return static_cast<int64_t>(magnitude);
    // That extra magnitude has no positive int64_t to negate, so the minimum is returned directly.
    return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

std::optional<uint64_t> read_unsigned_prefix(std::string_view text) {
    const auto number = split_number(text);
    // Any minus sign is refused, even in "-0", where strtoull would wrap negative numbers round.
    if (!number || number->negative) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(number->digits.data(),
                                              number->digits.data() + number->digits.size(), value);
    if (error != std::errc() || end != number->digits.data() + number->digits.size()) return std::nullopt;
    return value;
}

// Without a NUL, find returns npos and substr keeps the whole text.
std::string text_until_nul(const boost::json::string& text) {
    const std::string_view view(text.data(), text.size());
    return std::string(view.substr(0, view.find('\0')));
}

void throw_wrong_kind(const char* expected, const boost::json::value& got) {
    throw ConversionError(fmt::format("expected {}, got {}", expected, kind_name(got)));
}

void log_deserialize_error(std::string_view error, std::string_view data, bool hide_data) {
    LOG_WARNING("Json deserialize error: {}, data: {}", error, hide_data ? std::string_view("\"hidden\"") : data);
}

}  // namespace json_convert::detail

namespace {

// Object keys are checked as well as values, and the recursion goes as deep as the value is
// nested.
bool nul_inside(const boost::json::value& value) {
    const auto has_nul = [](const auto& text) {
        return std::string_view(text.data(), text.size()).find('\0') != std::string_view::npos;
    };
    switch (value.kind()) {
        case boost::json::kind::string: return has_nul(value.get_string());
        case boost::json::kind::array:
            return std::any_of(value.get_array().begin(), value.get_array().end(), nul_inside);
        case boost::json::kind::object:
            return std::any_of(value.get_object().begin(), value.get_object().end(), [&](const auto& member) {
                return has_nul(member.key()) || nul_inside(member.value());
            });
        default: return false;
    }
}

}  // namespace

namespace Json {

bool holds_nul(std::string_view text) {
    boost::system::error_code code;
    const boost::json::value root = boost::json::parse(text, code);
    return !code && nul_inside(root);
}

}  // namespace Json
