#pragma once
// BigNumber: an unbounded signed integer (section numbers, counts, interval
// bounds). Its outside form everywhere (MessagePack, JSON, database rows,
// log text) is lowercase hexadecimal without prefix, "-" first when
// negative; decimal text only where a caller asks for base 10.
//
// Reading text: the constructor never fails outwardly (unreadable text is
// logged and gives -100000) and is meant for the node's own text;
// BigNumber::create reports the error and is what every reader of outside
// text (MessagePack, JSON, rows) goes through.

#include <compare>
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>
#include <fmt/format.h>
#include <msgpack.hpp>
#include <QMetaType>

#include "utils/custom_magic.h"

// Every conversion tests for Dec only; any other value means hexadecimal.
enum class NumeralBase : int {
    Dec = 10,
    Hex = 16,
};

enum class BigNumberError : int {
    Unreadable = 1,  // the text cannot be read
    Infinity = 2,    // the text is "inf"
};

class BigNumber {
public:
    using Int = boost::multiprecision::cpp_int;

    // The value that unreadable text gives the constructor.
    static constexpr long long kUnreadable = -100000;

    BigNumber() = default;
    BigNumber(const std::string& text, NumeralBase base);
    template <std::integral T>
    BigNumber(T value) : value_(value) {}
    BigNumber(const Int& value) : value_(value) {}

    static std::expected<BigNumber, BigNumberError> create(const std::string& text, NumeralBase base);

    // Decimal for Dec; lowercase hexadecimal, no prefix, "-" before the
    // magnitude's digits when negative, otherwise.
    std::string to_string(NumeralBase base) const;
    // The value when it lies in the 32-bit signed range.
    std::optional<int> to_int() const;
    BigNumber pow(unsigned long n) const;
    BigNumber abs() const;
    const Int& data() const { return value_; }

    // Arithmetic on the exact integer: division truncates toward zero and the
    // remainder takes the sign of the left operand; a zero divisor throws
    // the integer library's std::overflow_error.
    BigNumber operator+(const BigNumber& other) const { return BigNumber(Int(value_ + other.value_)); }
    BigNumber operator-(const BigNumber& other) const { return BigNumber(Int(value_ - other.value_)); }
    BigNumber operator*(const BigNumber& other) const { return BigNumber(Int(value_ * other.value_)); }
    BigNumber operator/(const BigNumber& other) const { return BigNumber(Int(value_ / other.value_)); }
    BigNumber operator%(const BigNumber& other) const { return BigNumber(Int(value_ % other.value_)); }
    template <std::integral T>
    BigNumber operator+(T other) const { return BigNumber(Int(value_ + other)); }
    template <std::integral T>
    BigNumber operator-(T other) const { return BigNumber(Int(value_ - other)); }
    template <std::integral T>
    BigNumber operator*(T other) const { return BigNumber(Int(value_ * other)); }
    template <std::integral T>
    BigNumber operator/(T other) const { return BigNumber(Int(value_ / other)); }
    template <std::integral T>
    BigNumber operator%(T other) const { return BigNumber(Int(value_ % other)); }

    BigNumber& operator+=(const BigNumber& other) { value_ += other.value_; return *this; }
    BigNumber& operator-=(const BigNumber& other) { value_ -= other.value_; return *this; }
    BigNumber& operator*=(const BigNumber& other) { value_ *= other.value_; return *this; }
    BigNumber& operator/=(const BigNumber& other) { value_ /= other.value_; return *this; }
    BigNumber& operator%=(const BigNumber& other) { value_ %= other.value_; return *this; }
    template <std::integral T>
    BigNumber& operator+=(T other) { value_ += other; return *this; }
    template <std::integral T>
    BigNumber& operator-=(T other) { value_ -= other; return *this; }
    template <std::integral T>
    BigNumber& operator*=(T other) { value_ *= other; return *this; }
    template <std::integral T>
    BigNumber& operator/=(T other) { value_ /= other; return *this; }
    template <std::integral T>
    BigNumber& operator%=(T other) { value_ %= other; return *this; }

    BigNumber operator-() const { return BigNumber(Int(-value_)); }
    BigNumber& operator++() { ++value_; return *this; }
    BigNumber& operator--() { --value_; return *this; }
    BigNumber operator++(int) { BigNumber copy = *this; ++value_; return copy; }
    BigNumber operator--(int) { BigNumber copy = *this; --value_; return copy; }

    // Bitwise and as the integer library defines it for signed values.
    BigNumber operator&(const BigNumber& other) const { return BigNumber(Int(value_ & other.value_)); }
    BigNumber operator>>(const unsigned int& bits) const { return BigNumber(Int(value_ >> bits)); }
    BigNumber operator>>=(const unsigned int& bits) { value_ >>= bits; return *this; }

    bool operator==(const BigNumber& other) const { return value_ == other.value_; }
    std::strong_ordering operator<=>(const BigNumber& other) const { return value_.compare(other.value_) <=> 0; }
    template <std::integral T>
    bool operator==(T other) const { return value_ == other; }
    template <std::integral T>
    std::strong_ordering operator<=>(T other) const { return value_.compare(other) <=> 0; }

    // MessagePack: a str of the hexadecimal text. A str or a bin is read
    // with BigNumber::create; any other kind, and unreadable text, throw
    // msgpack::type_error so that the record fails to decode.
    template <typename Packer>
    void msgpack_pack(Packer& packer) const {
        packer.pack(to_string(NumeralBase::Hex));
    }
    void msgpack_unpack(const msgpack::object& object);
    void msgpack_object(msgpack::object* object, msgpack::zone& zone) const;

private:
    Int value_;
};

Q_DECLARE_METATYPE(BigNumber)

namespace magic {
// The text form in JSON, rows, log text and formatted log arguments. write() throws
// std::invalid_argument for text that BigNumber::create refuses.
template <>
struct custom_magic<BigNumber> {
    static std::string read(const BigNumber& value) { return value.to_string(NumeralBase::Hex); }
    static BigNumber write(const std::string& text);
};
}  // namespace magic
