/*
 * Holds one ledger transaction and keeps its Blake3 hash in step with its fields. Constructors,
 * assignments, the section setter and both decoders end by computing the hash anew, so a hash that
 * came in from outside does not last. Signing and verifying work on that hash, which covers the
 * content but not the signature. The ordering and equality at the end compare the fields
 * themselves and differ in whether the signature counts.
 */
#include "chain/transaction.h"

#include <algorithm>
#include <tuple>

#include "utils/hashing.h"
#include "utils/utf8_text.h"

// Hashes the default field values, so hash_ matches the content from the start.
Transaction::Transaction() { hash_ = calculate_hash(); }

// The hash is computed again after the copy, so an outdated hash in the source is not passed on.
Transaction::Transaction(const Transaction& other) {
    copy_from(other);
    hash_ = calculate_hash();
}

// Being noexcept lets a std::vector move its transactions when it grows and not copy them.
Transaction::Transaction(Transaction&& other) noexcept
    : section_(other.section_),
      type_(other.type_),
      sender_(std::move(other.sender_)),
      receiver_(std::move(other.receiver_)),
      token_(std::move(other.token_)),
      amount_(other.amount_),
      timestamp_(other.timestamp_),
      meta_(std::move(other.meta_)),
      prev_hashs_(std::move(other.prev_hashs_)),
      hash_(std::move(other.hash_)),
      signature_(other.signature_) {
    // A moved-from string has an unspecified value; clearing it leaves the source with a known,
    // empty hash.
    other.hash_.clear();
    hash_ = calculate_hash();
}

Transaction& Transaction::operator=(const Transaction& other) {
    if (this == &other) return *this;
    copy_from(other);
    hash_ = calculate_hash();
    return *this;
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    // Moving an object onto itself could empty its own strings and containers, so that case
    // returns early.
    if (this == &other) return *this;
    section_ = other.section_;
    type_ = other.type_;
    sender_ = std::move(other.sender_);
    receiver_ = std::move(other.receiver_);
    token_ = std::move(other.token_);
    amount_ = other.amount_;
    timestamp_ = other.timestamp_;
    meta_ = std::move(other.meta_);
    prev_hashs_ = std::move(other.prev_hashs_);
    hash_ = std::move(other.hash_);
    other.hash_.clear();
    signature_ = other.signature_;
    hash_ = calculate_hash();
    return *this;
}

// Copies the fields as they are, the hash included. Callers have to compute the hash afterwards,
// as the copy constructor and copy assignment do.
void Transaction::copy_from(const Transaction& other) {
    section_ = other.section_;
    type_ = other.type_;
    sender_ = other.sender_;
    receiver_ = other.receiver_;
    token_ = other.token_;
    amount_ = other.amount_;
    timestamp_ = other.timestamp_;
    meta_ = other.meta_;
    prev_hashs_ = other.prev_hashs_;
    hash_ = other.hash_;
    signature_ = other.signature_;
}

// The section is part of the hash text, so a signature made before this call no longer verifies if
// the section changes.
void Transaction::set_section(const BigNumber& section) {
    section_ = section;
    hash_ = calculate_hash();
}

// The hash text is, with no separators: the section in hex, the type in
// decimal, the three id texts, the amount in its hex pair form, the timestamp
// in decimal, the meta text (nothing when absent) and the previous hashes in
// set order.
std::string Transaction::calculate_hash() const {
    std::string text;
    // Room for the fixed part plus 64 characters for each previous hash, 328 for two of them. It
    // just saves reallocations; a longer text still grows as needed.
    text.reserve(200 + 64 * prev_hashs_.size());
    text += section_.to_string(NumeralBase::Hex);
    text += std::to_string(static_cast<int32_t>(type_));
    text += sender_.value();
    text += receiver_.value();
    text += token_.value();
    text += amount_.to_string(NumeralBase::Hex);
    text += std::to_string(timestamp_);
    if (meta_) text += *meta_;
    // The set's sorted order makes the text independent of the order in which the previous hashes
    // were added.
    for (const auto& prev : prev_hashs_) text += prev;
    return Utils::calculate_hash(text, Utils::HashAlgorithm::Blake3);
}

// For code that writes the members directly and so bypasses set_section, as the JSON reader below
// does.
void Transaction::update_hash() { hash_ = calculate_hash(); }

// Signs for the sender only; any other actor is refused. The hash is refreshed first so that the
// signature covers the present fields, and a failed signing leaves the earlier signature in place.
bool Transaction::sign(const Actor<KeyPrivate>& actor) {
    if (sender_.value() != actor.id().value()) return false;
    hash_ = calculate_hash();
    const auto signature = actor.key().sign(hash_);
    if (!signature) return false;
    signature_ = *signature;
    return true;
}

// Checks the signature against a freshly computed hash and not the stored one. It doesn't compare
// the actor with the sender, so the caller has to pass the right one. An error from the key check
// counts as not verified.
bool Transaction::verify(const Actor<KeyPublic>& actor) const {
    if (!is_signed()) return false;
    const auto verified = actor.key().verify(calculate_hash(), signature_);
    return verified.value_or(false);
}

// A signature made up of zero bytes stands for none, so an unsigned transaction is turned down by
// verify() before any key is used.
bool Transaction::is_signed() const {
    return std::any_of(signature_.begin(), signature_.end(), [](uint8_t byte) { return byte != 0; });
}

bool Transaction::has_valid_text() const {
    if (meta_ && !Utils::is_utf8_text(*meta_)) return false;
    return std::all_of(prev_hashs_.begin(), prev_hashs_.end(),
                       [](const std::string& prev) { return Utils::is_utf8_text(prev); });
}

// True when the hex form of the amount, the one that goes into the hash text, reads back as the
// same number. Text that can't be read back gives false.
bool Transaction::amount_round_trips() const {
    const auto back = BigNumberFloat::create(amount_.to_string(NumeralBase::Hex), NumeralBase::Hex);
    return back && *back == amount_;
}

bool Transaction::is_empty() const {
    return sender_.is_zero() && receiver_.is_zero() && amount_ <= 0 && section_ == -1 && hash_.empty();
}

bool Transaction::is_burn() const { return sender_.is_zero() && amount_ <= 0 && section_ == -1 && hash_.empty(); }

// A strict order by section, then timestamp, then hash: section 5 comes before section 6 whatever
// the timestamps say. The remaining fields break ties, down to the signature, so a sorted set
// treats two transactions as the same only when all their fields agree.
bool Transaction::operator<(const Transaction& other) const {
    if (section_ != other.section_) return section_ < other.section_;
    if (timestamp_ != other.timestamp_) return timestamp_ < other.timestamp_;
    if (hash_ != other.hash_) return hash_ < other.hash_;
    if (sender_.value() != other.sender_.value()) return sender_.value() < other.sender_.value();
    if (receiver_.value() != other.receiver_.value()) return receiver_.value() < other.receiver_.value();
    if (const auto order = amount_ <=> other.amount_; order != 0) return order < 0;
    if (token_.value() != other.token_.value()) return token_.value() < other.token_.value();
    if (meta_ != other.meta_) return meta_ < other.meta_;
    if (type_ != other.type_) return static_cast<int32_t>(type_) < static_cast<int32_t>(other.type_);
    if (prev_hashs_ != other.prev_hashs_) return prev_hashs_ < other.prev_hashs_;
    return signature_ < other.signature_;
}

// Leaves out the hash, which follows from the other fields, and the signature. A signed
// transaction therefore equals its unsigned copy, although operator< tells them apart.
bool Transaction::operator==(const Transaction& other) const {
    return section_ == other.section_ && type_ == other.type_ && sender_ == other.sender_ &&
           receiver_ == other.receiver_ && token_ == other.token_ && amount_ == other.amount_ &&
           timestamp_ == other.timestamp_ && meta_ == other.meta_ && prev_hashs_ == other.prev_hashs_;
}

namespace {

// An id element of a transaction from a peer: a str or a bin of exactly 40
// lowercase hexadecimal characters.
ActorId read_id(const msgpack::object& object) {
    const std::string_view bytes = msgpack_describe::text_of(object);
    // The length is checked first, and ActorId::create then has the last word on the characters.
    // Both failures throw the same type error that msgpack uses for a wrong element.
    if (bytes.size() != ActorId::kSize) throw msgpack::type_error();
    auto id = ActorId::create(bytes);
    if (!id) throw msgpack::type_error();
    return std::move(*id);
}

}  // namespace

// Expects an array of exactly 11 elements in the order read below; changing that order or count
// breaks the exchange with peers that use the present one.
void Transaction::msgpack_unpack(const msgpack::object& object) {
    if (object.type != msgpack::type::ARRAY || object.via.array.size != 11) throw msgpack::type_error();
    const msgpack::object* element = object.via.array.ptr;
    // Decoded into a local object, so an element that throws halfway leaves this transaction
    // untouched.
    Transaction read;
    element[0].convert(read.section_);
    element[1].convert(read.type_);
    read.sender_ = read_id(element[2]);
    read.receiver_ = read_id(element[3]);
    read.token_ = read_id(element[4]);
    element[5].convert(read.amount_);
    element[6].convert(read.timestamp_);
    element[7].convert(read.meta_);
    element[8].convert(read.prev_hashs_);
    // The received hash must have the right type but has no further effect, because the move
    // assignment at the end replaces it with a computed one.
    element[9].convert(read.hash_);
    element[10].convert(read.signature_);
    *this = std::move(read);  // the move re-hashes
}

template <>
Transaction json_convert::detail::from_json_impl<Transaction>(const boost::json::value& value) {
    // Fills the transaction member by member, looking each one up by its field key. A key that is
    // missing leaves the default value, while a value that is not an object is an error.
    if (!value.is_object()) throw_wrong_kind("an object", value);
    const auto& object = value.get_object();
    Transaction result;
    magic::for_each_member<Transaction>([&](auto member) {
        constexpr std::string_view key = magic::detail::field_key(decltype(member)::name);
        const auto found = object.find(boost::json::string_view(key.data(), key.size()));
        if (found == object.end()) return;
        using M = std::remove_cvref_t<decltype(result.*member.pointer)>;
        result.*member.pointer = from_json_impl<M>(found->value());
    });
    // The members were written directly, so the hash has to be brought in line here; it also
    // overrides a hash given in the JSON.
    result.update_hash();
    return result;
}
