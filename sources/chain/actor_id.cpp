#include "chain/actor_id.h"

#include <stdexcept>

#include "utils/msgpack_describe.h"

#include "utils/hlv_utils.h"
#include "utils/logger.h"

namespace {

// Constant-initialised, so ActorId objects built during static
// initialisation (the shared constants) already see it.
constexpr std::string_view kZeroText = "0000000000000000000000000000000000000000";
static_assert(kZeroText.size() == ActorId::kSize);

std::string padded(std::string_view text) {
    std::string result(ActorId::kSize - text.size(), '0');
    result.append(text);
    return result;
}

}  // namespace

ActorId::ActorId() : text_(kZeroText) {}

ActorId::ActorId(const std::string& text) : text_(text) { normalize(); }

ActorId::ActorId(ActorId&& other) noexcept : text_(std::move(other.text_)) {
    other.text_ = kZeroText;
}

ActorId& ActorId::operator=(const std::string& text) {
    text_ = text;
    normalize();
    return *this;
}

// Another id holds a checked text already.
ActorId& ActorId::operator=(const ActorId& other) {
    text_ = other.text_;
    return *this;
}

ActorId& ActorId::operator=(ActorId&& other) noexcept {
    if (this == &other) return *this;
    text_ = std::move(other.text_);
    other.text_ = kZeroText;
    return *this;
}

std::expected<ActorId, ActorError> ActorId::create(std::string_view text) {
    if (text.size() > kSize) return std::unexpected(ActorError::TooLong);
    if (text.empty()) return std::unexpected(ActorError::NotHex);
    std::string full = padded(text);
    if (!Utils::is_hex_string_lower(full)) return std::unexpected(ActorError::NotHex);
    return std::expected<ActorId, ActorError>(std::in_place, Checked(), std::move(full));
}

void ActorId::normalize() {
    if (text_.size() > kSize) {
        const size_t size = text_.size();
        LOG_FATAL("[ActorId] Not correct size: {} / '{}'", size, text_);
    }
    if (text_.size() < kSize) text_ = padded(text_);
    if (!Utils::is_hex_string_lower(text_)) {
        LOG_FATAL("[ActorId] Not correct hex: {}", text_);
    }
}

QString ActorId::toQString() const {
    return QString::fromUtf8(text_.data(), static_cast<qsizetype>(text_.size()));
}

QByteArray ActorId::toQByteArray() const {
    return QByteArray(text_.data(), static_cast<qsizetype>(text_.size()));
}

bool ActorId::is_zero() const { return text_ == kZeroText; }

void ActorId::msgpack_unpack(const msgpack::object& object) {
    auto id = create(msgpack_describe::text_of(object));
    if (!id) throw msgpack::type_error();
    text_.swap(id->text_);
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
