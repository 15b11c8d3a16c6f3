/*
 * Holds an actor id as a fixed-width array of lowercase hex characters, padded on the left with
 * '0' so that short and full spellings of one id compare equal. Construction and assignment from a
 * string go through checked, which reports bad text with LOG_FATAL. create applies the same length
 * and hex tests but returns an error instead, and unpacking and custom_magic turn that error into
 * an exception.
 */
#include "chain/actor_id.h"

#include <algorithm>
#include <stdexcept>

#include "utils/msgpack_describe.h"

#include "utils/hlv_utils.h"
#include "utils/logger.h"

namespace {

// Constant-initialised, so ActorId objects built during static
// initialisation (the shared constants) already see it.
constexpr std::array<char, ActorId::kSize> kZero = [] {
    // The fill is the character '0', not a zero byte, so the zero id is itself valid hex text.
    std::array<char, ActorId::kSize> zero{};
    zero.fill('0');
    return zero;
}();

}  // namespace

// The caller must rule out text longer than kSize first: the unsigned subtraction would wrap and
// the copy would land outside the array. With 40 characters, "ab" becomes 38 zeros followed by
// "ab".
std::array<char, ActorId::kSize> ActorId::padded(std::string_view text) {
    std::array<char, kSize> result = kZero;
    std::copy(text.begin(), text.end(), result.begin() + static_cast<std::ptrdiff_t>(kSize - text.size()));
    return result;
}

// Empty text passes here and gives the zero id, while create refuses it as NotHex.
std::array<char, ActorId::kSize> ActorId::checked(std::string_view text) {
    if (text.size() > kSize) {
        const size_t size = text.size();
        LOG_FATAL("[ActorId] Not correct size: {} / '{}'", size, text);
    }
    const std::array<char, kSize> full = padded(text);
    if (!Utils::is_hex_string_lower(std::string_view(full.data(), full.size()))) {
        LOG_FATAL("[ActorId] Not correct hex: {}", std::string_view(full.data(), full.size()));
    }
    return full;
}

ActorId::ActorId() : text_(kZero) {}

ActorId::ActorId(const std::string& text) : text_(checked(text)) {}

ActorId::ActorId(ActorId&& other) noexcept : text_(other.text_) { other.text_ = kZero; }

ActorId& ActorId::operator=(const std::string& text) {
    text_ = checked(text);
    return *this;
}

// Another id holds a checked text already.
ActorId& ActorId::operator=(const ActorId& other) {
    text_ = other.text_;
    return *this;
}

ActorId& ActorId::operator=(ActorId&& other) noexcept {
    // Without this test a self-move would reset the id to zeros.
    if (this == &other) return *this;
    text_ = other.text_;
    other.text_ = kZero;
    return *this;
}

std::expected<ActorId, ActorError> ActorId::create(std::string_view text) {
    if (text.size() > kSize) return std::unexpected(ActorError::TooLong);
    if (text.empty()) return std::unexpected(ActorError::NotHex);
    const std::array<char, kSize> full = padded(text);
    if (!Utils::is_hex_string_lower(std::string_view(full.data(), full.size()))) {
        return std::unexpected(ActorError::NotHex);
    }
    return std::expected<ActorId, ActorError>(std::in_place, Checked(), full);
}

void ActorId::normalize() { text_ = checked(value()); }

QString ActorId::toQString() const { return QString::fromUtf8(text_.data(), static_cast<qsizetype>(text_.size())); }

QByteArray ActorId::toQByteArray() const { return QByteArray(text_.data(), static_cast<qsizetype>(text_.size())); }

bool ActorId::is_zero() const { return text_ == kZero; }

void ActorId::msgpack_unpack(const msgpack::object& object) {
    auto id = create(msgpack_describe::text_of(object));
    // Throwing before the assignment leaves the previous id in place when the packed text is bad.
    if (!id) throw msgpack::type_error();
    text_ = id->text_;
}

ActorId magic::custom_magic<ActorId>::write(const std::string& text) {
    auto id = ActorId::create(text);
    if (!id) {
        throw std::invalid_argument(id.error() == ActorError::TooLong
                                        ? "actor id longer than 40 characters"
                                        : "actor id is not lowercase hex");
    }
    return std::move(*id);
}
