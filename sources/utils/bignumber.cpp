#include "utils/bignumber.h"

#include <climits>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "utils/logger.h"
#include "utils/msgpack_describe.h"

namespace {

using Int = BigNumber::Int;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_run_char(char c) { return hex_value(c) >= 0 || c == '+' || c == '-' || c == 'x' || c == 'X'; }

// Magnitude from hexadecimal digits (all already checked), in linear time.
Int from_hex_digits(std::string_view digits) {
    std::vector<unsigned char> bytes((digits.size() + 1) / 2);
    size_t i = 0, b = 0;
    if (digits.size() % 2 == 1) bytes[b++] = static_cast<unsigned char>(hex_value(digits[i++]));
    for (; i < digits.size(); i += 2)
        bytes[b++] = static_cast<unsigned char>(hex_value(digits[i]) * 16 + hex_value(digits[i + 1]));
    Int value;
    if (!bytes.empty()) boost::multiprecision::import_bits(value, bytes.begin(), bytes.end(), 8, true);
    return value;
}

// Lowercase hexadecimal digits of a non-zero magnitude, without leading
// zeros, in linear time (the library's own writer shifts the whole number
// once per digit, which takes quadratic time on long numbers from peers).
std::string to_hex_digits(const Int& magnitude) {
    std::vector<unsigned char> bytes;
    boost::multiprecision::export_bits(magnitude, std::back_inserter(bytes), 8, true);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    const size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : text.substr(first);
}

// Decimal text: leading zeros go first ("0123" is 123, never octal), then
// one optional minus sign, whose own leading zeros go as well ("-0123" is
// -123); the rest must be decimal digits. A lone sign reads as 0, as the
// integer library reads it.
std::expected<Int, BigNumberError> parse_decimal(std::string_view text) {
    size_t pos = text.find_first_not_of('0');
    if (pos == std::string_view::npos) return Int(0);
    bool negative = false;
    if (text[pos] == '-') {
        negative = true;
        pos = text.find_first_not_of('0', pos + 1);
        if (pos == std::string_view::npos) return Int(0);
    }
    const std::string_view digits = text.substr(pos);
    for (char c : digits)
        if (c < '0' || c > '9') return std::unexpected(BigNumberError::Unreadable);
    Int value{std::string(digits)};
    if (negative) value = -value;
    return value;
}

// Hexadecimal text, read the way a hex stream extraction reads it: leading
// white space is skipped and the longest run of signs, x/X and hexadecimal
// digits is taken, the rest ignored. A run that is empty reads as 0. The
// run must be "0x" followed by digits, or digits with at most one leading
// minus sign; anything else ("+ff", "-0xff", "0X1f", "--1", "f-f") is
// unreadable.
std::expected<Int, BigNumberError> parse_hex(std::string_view text) {
    size_t start = 0;
    while (start < text.size() && is_space(text[start])) ++start;
    size_t end = start;
    while (end < text.size() && is_run_char(text[end])) ++end;
    std::string_view run = text.substr(start, end - start);
    if (run.empty()) return Int(0);

    bool negative = false;
    if (run.starts_with("0x")) {
        run.remove_prefix(2);
    } else if (run.front() == '-') {
        negative = true;
        run.remove_prefix(1);
    }
    for (char c : run)
        if (hex_value(c) < 0) return std::unexpected(BigNumberError::Unreadable);
    Int value = from_hex_digits(run);
    if (negative) value = -value;
    return value;
}

std::expected<Int, BigNumberError> parse(const std::string& text, NumeralBase base) {
    if (text.empty()) return Int(0);
    if (text == "inf") return std::unexpected(BigNumberError::Infinity);
    return base == NumeralBase::Dec ? parse_decimal(text) : parse_hex(text);
}

}  // namespace

BigNumber::BigNumber(const std::string& text, NumeralBase base) {
    auto parsed = parse(text, base);
    if (parsed) {
        value_ = std::move(*parsed);
        return;
    }
    // "inf" is no integer either: it is logged and read like any other
    // unreadable text.
    LOG_UNTAGGED("Incorrect BigNumber value: {}", text);
    value_ = kUnreadable;
}

std::expected<BigNumber, BigNumberError> BigNumber::create(const std::string& text, NumeralBase base) {
    auto parsed = parse(text, base);
    if (parsed) return BigNumber(*parsed);
    if (parsed.error() == BigNumberError::Unreadable) LOG_UNTAGGED("Incorrect BigNumber value: {}", text);
    return std::unexpected(parsed.error());
}

std::string BigNumber::to_string(NumeralBase base) const {
    if (base == NumeralBase::Dec) return value_.str();
    if (value_.sign() == 0) return "0";
    // The library writes hexadecimal only for non-negative values, in
    // lowercase and without prefix.
    if (value_.sign() < 0) return "-" + to_hex_digits(Int(-value_));
    return to_hex_digits(value_);
}

std::optional<int> BigNumber::to_int() const {
    if (value_ < INT_MIN || value_ > INT_MAX) return std::nullopt;
    return value_.convert_to<int>();
}

BigNumber BigNumber::pow(unsigned long n) const {
    return BigNumber(Int(boost::multiprecision::pow(value_, static_cast<unsigned>(n))));
}

BigNumber BigNumber::abs() const { return BigNumber(Int(boost::multiprecision::abs(value_))); }

void BigNumber::msgpack_unpack(const msgpack::object& object) {
    auto value = create(std::string(msgpack_describe::text_of(object)), NumeralBase::Hex);
    if (!value) throw msgpack::type_error();
    *this = std::move(*value);
}

void BigNumber::msgpack_object(msgpack::object* object, msgpack::zone& zone) const {
    *object = msgpack::object(to_string(NumeralBase::Hex), zone);
}

namespace magic {

BigNumber custom_magic<BigNumber>::write(const std::string& text) {
    auto value = BigNumber::create(text, NumeralBase::Hex);
    if (!value) throw std::invalid_argument("Incorrect BigNumber value");
    return std::move(*value);
}

}  // namespace magic
