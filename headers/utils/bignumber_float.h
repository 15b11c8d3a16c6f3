#pragma once
// BigNumberFloat: a decimal number with 60 significant digits (amounts,
// balances, token supplies, reward factors).
//
// Its outside form everywhere (MessagePack, JSON, database rows, log text)
// is the hexadecimal pair form: take the decimal text (60 digits after the
// point, trailing zeros and a trailing point removed), write its integer
// part in hexadecimal, then ".", the fraction's leading zeros, and the
// remaining fraction digits read as one integer, in hexadecimal. So 0.014
// is "0.0e", 12.5 is "c.5" and -0.5 is "-0.5". The fraction digits never
// end in zero, which makes the form unambiguous. User-facing messages print
// the decimal text.
//
// Reading text never yields infinity or NaN: such text is refused like any
// other unreadable text, so a non-finite amount cannot enter from a file or
// a peer. Nor does it take a value beyond the places the type holds: at most
// 1234 digits before the point (as many as the longest pair text read gives)
// and a first digit no further than the 61st after it; the exponent of
// decimal text counts, and such text is refused before any arithmetic. The constructor never fails outwardly (unreadable text is logged
// and gives 0) and is meant for the node's own text; create() reports the
// error and is what every reader of outside text goes through.

#include <compare>
#include <concepts>
#include <expected>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_dec_float.hpp>
#include <fmt/format.h>
#include <msgpack.hpp>
#include <QMetaType>

#include "utils/bignumber.h"
#include "utils/custom_magic.h"

class BigNumberFloat {
public:
    using Float = boost::multiprecision::number<boost::multiprecision::cpp_dec_float<60>,
                                                boost::multiprecision::et_off>;

    BigNumberFloat() = default;
    // Dec: decimal text (optional sign, digits with an optional point, an
    // optional exponent); any other base: the hexadecimal pair form.
    BigNumberFloat(const std::string& text, NumeralBase base);
    BigNumberFloat(const BigNumber& value);
    template <std::integral T>
    BigNumberFloat(T value) : value_(value) {}
    BigNumberFloat(const Float& value) : value_(value) {}

    // The hexadecimal pair form read piece by piece with the BigNumber
    // constructor: an unreadable piece counts as -100000 (and is logged).
    // The words written for non-finite values are logged and read as 0.
    static BigNumberFloat from_hex(const std::string& text);
    // Checked reading: text exactly "inf" gives Infinity; unreadable text
    // (also an unreadable piece of the pair form, a negative fraction, or
    // text naming infinity or NaN) gives Unreadable.
    static std::expected<BigNumberFloat, BigNumberError> create(const std::string& text, NumeralBase base);

    // Dec: the decimal text; Hex: the hexadecimal pair form; any other
    // value throws std::invalid_argument("Unsupported base"). A value that
    // rounds to zero at the 60th digit prints "0". Non-finite values (only
    // arithmetic can make them) print "inf", "-inf" or "nan" in both forms,
    // which every reader refuses.
    std::string to_string(NumeralBase base) const;

    // Cuts the value to that many digits after the point, toward zero.
    void truncate(int digits);
    BigNumberFloat pow(unsigned long n) const;
    BigNumberFloat abs() const;
    const Float& data() const { return value_; }

    BigNumberFloat operator+(const BigNumberFloat& other) const { return Float(value_ + other.value_); }
    BigNumberFloat operator-(const BigNumberFloat& other) const { return Float(value_ - other.value_); }
    BigNumberFloat operator*(const BigNumberFloat& other) const { return Float(value_ * other.value_); }
    // A zero divisor is a broken invariant of the caller and ends the process.
    BigNumberFloat operator/(const BigNumberFloat& other) const;
    template <std::integral T>
    BigNumberFloat operator+(T other) const { return Float(value_ + Float(other)); }
    template <std::integral T>
    BigNumberFloat operator-(T other) const { return Float(value_ - Float(other)); }
    template <std::integral T>
    BigNumberFloat operator*(T other) const { return Float(value_ * Float(other)); }
    template <std::integral T>
    BigNumberFloat operator/(T other) const { return Float(value_ / Float(other)); }

    BigNumberFloat& operator+=(const BigNumberFloat& other) { value_ += other.value_; return *this; }
    BigNumberFloat& operator-=(const BigNumberFloat& other) { value_ -= other.value_; return *this; }
    BigNumberFloat& operator*=(const BigNumberFloat& other) { value_ *= other.value_; return *this; }
    BigNumberFloat& operator/=(const BigNumberFloat& other) { value_ /= other.value_; return *this; }
    template <std::integral T>
    BigNumberFloat& operator+=(T other) { value_ += Float(other); return *this; }
    template <std::integral T>
    BigNumberFloat& operator-=(T other) { value_ -= Float(other); return *this; }
    template <std::integral T>
    BigNumberFloat& operator*=(T other) { value_ *= Float(other); return *this; }
    template <std::integral T>
    BigNumberFloat& operator/=(T other) { value_ /= Float(other); return *this; }

    BigNumberFloat operator-() const { return Float(-value_); }
    BigNumberFloat& operator++() { value_ += 1; return *this; }
    BigNumberFloat& operator--() { value_ -= 1; return *this; }
    BigNumberFloat operator++(int) { BigNumberFloat copy = *this; value_ += 1; return copy; }
    BigNumberFloat operator--(int) { BigNumberFloat copy = *this; value_ -= 1; return copy; }

    // Equality is false when either side is NaN; the ordering is less when
    // smaller, greater when larger and equivalent otherwise (NaN included).
    bool operator==(const BigNumberFloat& other) const { return value_ == other.value_; }
    std::weak_ordering operator<=>(const BigNumberFloat& other) const { return order(value_, other.value_); }
    template <std::integral T>
    bool operator==(T other) const { return value_ == Float(other); }
    template <std::integral T>
    std::weak_ordering operator<=>(T other) const { return order(value_, Float(other)); }

    // MessagePack: a str of the hexadecimal pair text. A str or a bin is read
    // with create(); any other kind, and unreadable text, throw
    // msgpack::type_error so that the record fails to decode.
    template <typename Packer>
    void msgpack_pack(Packer& packer) const {
        packer.pack(to_string(NumeralBase::Hex));
    }
    void msgpack_unpack(const msgpack::object& object);
    void msgpack_object(msgpack::object* object, msgpack::zone& zone) const;

private:
    static std::weak_ordering order(const Float& a, const Float& b) {
        if (a < b) return std::weak_ordering::less;
        if (a > b) return std::weak_ordering::greater;
        return std::weak_ordering::equivalent;
    }

    Float value_;
};

Q_DECLARE_METATYPE(BigNumberFloat)

namespace magic {
// The text form in JSON, rows, log text and formatted log arguments. write() throws
// std::invalid_argument for text that BigNumberFloat::create refuses.
template <>
struct custom_magic<BigNumberFloat> {
    static std::string read(const BigNumberFloat& value) { return value.to_string(NumeralBase::Hex); }
    static BigNumberFloat write(const std::string& text);
};
}  // namespace magic
