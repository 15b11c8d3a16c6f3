#include "utils/bignumber_float.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "utils/logger.h"
#include "utils/msgpack_describe.h"

namespace {

using Float = BigNumberFloat::Float;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal text: an optional sign, digits with an optional point (at least
// one digit on either side), an optional exponent of e or E, an optional
// sign and digits. The decimal library is lenient beyond that (it reads
// "1.-5", "--1" or "1,5" as unrelated values), so nothing else reaches it.
bool is_decimal_text(std::string_view text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == text.size();
}

// The places a decimal value may reach. Before the point: 1234 digits, as
// many as the largest integer of the pair form has (its reader takes at most
// 1024 characters, and 16^1024 has 1234 decimal digits), so every pair text
// that reads still reads. After it: the 60 digits the text forms write, and
// the 61st, which still rounds into the 60th; a value whose first digit lies
// further away would be written as 0.
constexpr long long kMaxIntegerDigits = 1234;
constexpr long long kMaxFractionPlace = 61;

// The power of ten of the first non-zero digit of text that is_decimal_text
// accepts (2 for "123", -1 for "0.5", 3 for "1e3"), worked out from the
// characters alone; nullopt when every digit is zero. Exponents far past any
// limit saturate, so no arithmetic overflows.
std::optional<long long> leading_power(std::string_view text) {
    constexpr long long kSaturated = 1'000'000'000'000LL;
    const size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    const size_t end = std::min(text.find_first_of("eE"), text.size());
    const std::string_view mantissa = text.substr(start, end - start);
    const size_t dot = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) return std::nullopt;
    const long long power = first < dot ? static_cast<long long>(dot - first) - 1
                                        : -static_cast<long long>(first - dot);
    long long exponent = 0;
    size_t i = end + 1;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), kSaturated);
    return power + (negative ? -exponent : exponent);
}

// Reads decimal text to a finite value. Empty text is 0. Text whose value
// lies outside the places above is refused before the decimal library sees
// it: the library takes any exponent, overflows inside on the largest and
// writes a huge one out digit by digit.
std::expected<Float, BigNumberError> parse_decimal(const std::string& text) {
    if (text.empty()) return Float(0);
    if (!is_decimal_text(text)) return std::unexpected(BigNumberError::Unreadable);
    const auto power = leading_power(text);
    if (!power) return Float(0);
    if (*power >= kMaxIntegerDigits || *power < -kMaxFractionPlace) {
        return std::unexpected(BigNumberError::Unreadable);
    }
    try {
        Float value(text);
        // An exponent beyond the library's range overflows to infinity.
        if (!boost::multiprecision::isfinite(value)) return std::unexpected(BigNumberError::Unreadable);
        return value;
    } catch (const std::exception&) {
        return std::unexpected(BigNumberError::Unreadable);
    }
}

struct PairText {
    std::string integer;   // text before the first "."
    size_t zeros = 0;      // leading zeros of the fraction
    std::string fraction;  // the fraction after those zeros
};

PairText split_pair(const std::string& text, size_t dot) {
    PairText pair;
    pair.integer = text.substr(0, dot);
    const std::string_view fraction = std::string_view(text).substr(dot + 1);
    pair.zeros = std::min(fraction.find_first_not_of('0'), fraction.size());
    pair.fraction = std::string(fraction.substr(pair.zeros));
    return pair;
}

// The decimal text of a pair: integer "." zeros fraction, with the sign of
// an integer text that begins with "-" kept even when it reads as zero.
std::string pair_decimal(const PairText& pair, const BigNumber& integer, const BigNumber& fraction) {
    std::string decimal = integer.to_string(NumeralBase::Dec);
    if (pair.integer.starts_with('-') && !decimal.starts_with('-')) decimal.insert(0, 1, '-');
    decimal.push_back('.');
    decimal.append(pair.zeros, '0');
    decimal += fraction.to_string(NumeralBase::Dec);
    return decimal;
}

// The words to_string() writes for non-finite values. The integer reader
// would take "-inf" and "nan" for 0, so the pair readers refuse them first.
bool names_non_finite(const std::string& text) { return text == "inf" || text == "-inf" || text == "nan"; }

// Longest pair text the checked reader takes. Turning a hex piece into
// decimal digits costs time quadratic in its length, and every reader of
// outside text comes here, so a peer could stall the node with one long
// number. No value of 60 significant digits in any honest range comes near
// this length (an amount of 10^12 with 60 fraction digits is under 110).
constexpr size_t kMaxPairText = 1024;

// The checked reading of the pair form: each piece through BigNumber::create.
std::expected<Float, BigNumberError> parse_pair(const std::string& text) {
    if (names_non_finite(text) || text.size() > kMaxPairText) return std::unexpected(BigNumberError::Unreadable);
    const size_t dot = text.find('.');
    if (dot == std::string::npos) {
        auto integer = BigNumber::create(text, NumeralBase::Hex);
        if (!integer) return std::unexpected(integer.error());
        return Float(integer->data());
    }
    const PairText pair = split_pair(text, dot);
    auto integer = BigNumber::create(pair.integer, NumeralBase::Hex);
    if (!integer) return std::unexpected(integer.error());
    auto fraction = BigNumber::create(pair.fraction, NumeralBase::Hex);
    if (!fraction) return std::unexpected(fraction.error());
    if (*fraction < 0) return std::unexpected(BigNumberError::Unreadable);
    return parse_decimal(pair_decimal(pair, *integer, *fraction));
}

}  // namespace

BigNumberFloat::BigNumberFloat(const std::string& text, NumeralBase base) {
    if (base != NumeralBase::Dec) {
        *this = from_hex(text);
        return;
    }
    auto value = parse_decimal(text);
    if (!value) {
        LOG_UNTAGGED("Incorrect BigNumberFloat value: {}", text);
        return;
    }
    value_ = std::move(*value);
}

BigNumberFloat::BigNumberFloat(const BigNumber& value) : value_(value.data()) {}

BigNumberFloat BigNumberFloat::from_hex(const std::string& text) {
    if (names_non_finite(text)) {
        LOG_UNTAGGED("Incorrect BigNumberFloat value: {}", text);
        return BigNumberFloat();
    }
    const size_t dot = text.find('.');
    if (dot == std::string::npos) return BigNumberFloat(BigNumber(text, NumeralBase::Hex));
    const PairText pair = split_pair(text, dot);
    return BigNumberFloat(pair_decimal(pair, BigNumber(pair.integer, NumeralBase::Hex),
                                       BigNumber(pair.fraction, NumeralBase::Hex)),
                          NumeralBase::Dec);
}

std::expected<BigNumberFloat, BigNumberError> BigNumberFloat::create(const std::string& text, NumeralBase base) {
    if (text == "inf") return std::unexpected(BigNumberError::Infinity);
    auto value = base == NumeralBase::Dec ? parse_decimal(text) : parse_pair(text);
    if (!value) return std::unexpected(value.error());
    return BigNumberFloat(*value);
}

std::string BigNumberFloat::to_string(NumeralBase base) const {
    if (base != NumeralBase::Dec && base != NumeralBase::Hex) throw std::invalid_argument("Unsupported base");
    if (boost::multiprecision::isnan(value_)) return "nan";
    if (boost::multiprecision::isinf(value_)) return value_ > 0 ? "inf" : "-inf";

    std::string decimal = value_.str(60, std::ios_base::fixed);
    const size_t dot = decimal.find('.');
    if (dot != std::string::npos) {
        decimal.erase(decimal.find_last_not_of('0') + 1);
        if (decimal.back() == '.') decimal.pop_back();
    }
    if (decimal == "-0") decimal = "0";
    if (base == NumeralBase::Dec) return decimal;

    const size_t point = decimal.find('.');
    if (point == std::string::npos) return BigNumber(decimal, NumeralBase::Dec).to_string(NumeralBase::Hex);
    const PairText pair = split_pair(decimal, point);
    std::string hex = BigNumber(pair.integer, NumeralBase::Dec).to_string(NumeralBase::Hex);
    // A value between -1 and 0 keeps its sign before the zero.
    if (pair.integer.starts_with('-') && !hex.starts_with('-')) hex.insert(0, 1, '-');
    hex.push_back('.');
    hex.append(pair.zeros, '0');
    hex += BigNumber(pair.fraction, NumeralBase::Dec).to_string(NumeralBase::Hex);
    return hex;
}

void BigNumberFloat::truncate(int digits) {
    const std::string decimal = to_string(NumeralBase::Dec);
    const size_t point = decimal.find('.');
    if (point == std::string::npos || digits < 0) return;
    const size_t kept = point + static_cast<size_t>(digits) + 1;
    if (kept < decimal.size()) *this = BigNumberFloat(decimal.substr(0, kept), NumeralBase::Dec);
}

BigNumberFloat BigNumberFloat::pow(unsigned long n) const {
    return Float(boost::multiprecision::pow(value_, static_cast<unsigned>(n)));
}

BigNumberFloat BigNumberFloat::abs() const { return Float(boost::multiprecision::abs(value_)); }

BigNumberFloat BigNumberFloat::operator/(const BigNumberFloat& other) const {
    if (other.value_ == 0) LOG_FATAL("BigNumberFloat: Division by zero");
    return Float(value_ / other.value_);
}

void BigNumberFloat::msgpack_unpack(const msgpack::object& object) {
    auto value = create(std::string(msgpack_describe::text_of(object)), NumeralBase::Hex);
    if (!value) throw msgpack::type_error();
    *this = std::move(*value);
}

void BigNumberFloat::msgpack_object(msgpack::object* object, msgpack::zone& zone) const {
    *object = msgpack::object(to_string(NumeralBase::Hex), zone);
}

namespace magic {

BigNumberFloat custom_magic<BigNumberFloat>::write(const std::string& text) {
    auto value = BigNumberFloat::create(text, NumeralBase::Hex);
    if (!value) throw std::invalid_argument("Incorrect BigNumberFloat value");
    return std::move(*value);
}

}  // namespace magic
