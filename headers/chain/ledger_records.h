#pragma once
// The records ledger nodes exchange (and the range file of the section
// store), each a described record that travels as a MessagePack array of its
// members in order, plus the compressed form of a sections answer.
//
//   TransactionResult  [hash, error]                      verdict on one transaction
//   SectionRange       [first, last, last_cached]         sections request; the range file
//   SectionSync        [section, transactions, controls]  sections answer
//   DagLastInfo        [section, hashes, timestamp]       a node's ledger head
//   DagLightPackage    [balances, cache_section, transactions, controls]
//   HashInterval       [from, to, hash]                   an announced interval hash
//   DagControl         [section, hash]                    one control hash
//
// A sections answer travels as a MessagePack str whose bytes are the
// MessagePack form of a SectionSync compressed as Qt does it: a 4-byte
// big-endian length of the plain bytes, then a zlib stream.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "chain/actor_id.h"
#include "chain/transaction.h"
#include "utils/bignumber.h"
#include "utils/bignumber_float.h"

// The verdict of transaction validation; its value travels in
// TransactionResult, so the numbers are fixed.
enum class TransactionProveError : int32_t {
    NoError = 0,
    Unknown = 1,
    Duplicate = 2,
    WrongHash = 3,
    AmountZero = 4,
    AmountLessZero = 5,
    IdenticalSenderReceiver = 6,
    NotIdenticalSenderReceiver = 7,
    EmptyChain = 8,
    SenderZero = 9,
    ReceiverZero = 10,
    SenderNotExists = 11,
    ReceiverNotExists = 12,
    SenderBalanceBelowZero = 13,
    SelfPleasure = 14,
    MissingSignature = 15,
    InvalidSignature = 16,
    RewardInvalidToken = 17,
    InvalidTokenCount = 18,
    BurnIncorrectReceiver = 19,
    ConversionIncorrectFromToken = 20,
    ConversionIncorrectBalance = 21,
    ConversionEqualToken = 22,
    NoSectionAdded = 23,
    GenesisOnlyZeroSection = 24,
    SectionTooBig = 25,
    BalanceOnlyFirstSection = 26,
    TooSectionDiff = 27,
    BigReward = 28,
    InvalidText = 29,    // the meta or a previous hash is not UTF-8 text without NUL
    InexactAmount = 30,  // the amount's text form reads back as another value
};
BOOST_DESCRIBE_ENUM(TransactionProveError, NoError, Unknown, Duplicate, WrongHash, AmountZero, AmountLessZero,
                    IdenticalSenderReceiver, NotIdenticalSenderReceiver, EmptyChain, SenderZero, ReceiverZero,
                    SenderNotExists, ReceiverNotExists, SenderBalanceBelowZero, SelfPleasure, MissingSignature,
                    InvalidSignature, RewardInvalidToken, InvalidTokenCount, BurnIncorrectReceiver,
                    ConversionIncorrectFromToken, ConversionIncorrectBalance, ConversionEqualToken,
                    NoSectionAdded, GenesisOnlyZeroSection, SectionTooBig, BalanceOnlyFirstSection,
                    TooSectionDiff, BigReward, InvalidText, InexactAmount)

// Balance of each (actor, token) pair, ordered by actor, then token.
using Balances = std::map<std::pair<ActorId, ActorId>, BigNumberFloat>;

// Control hashes by section, in ascending section order.
using SectionControls = std::vector<std::pair<BigNumber, std::string>>;

struct TransactionResult {
    std::string hash;
    TransactionProveError error = TransactionProveError::NoError;
};
BOOST_DESCRIBE_STRUCT(TransactionResult, (), (hash, error))

// Hex texts of section numbers; "-1" means none. In a request last_cached is
// empty.
struct SectionRange {
    std::string first;
    std::string last;
    std::string last_cached;
};
BOOST_DESCRIBE_STRUCT(SectionRange, (), (first, last, last_cached))

struct SectionSync {
    BigNumber section;  // the `last` of the request answered
    std::set<Transaction> transactions;
    SectionControls controls;
};
BOOST_DESCRIBE_STRUCT(SectionSync, (), (section, transactions, controls))

struct DagLastInfo {
    BigNumber section;  // -1 when the sender's current section cannot be read
    std::set<std::string> hashes;
    uint64_t timestamp = 0;  // of the genesis transaction, else 0
};
BOOST_DESCRIBE_STRUCT(DagLastInfo, (), (section, hashes, timestamp))

struct DagLightPackage {
    Balances balances;
    BigNumber cache_section;
    std::set<Transaction> transactions;
    SectionControls controls;
};
BOOST_DESCRIBE_STRUCT(DagLightPackage, (), (balances, cache_section, transactions, controls))

struct HashInterval {
    BigNumber from;
    BigNumber to;
    std::string hash;
};
BOOST_DESCRIBE_STRUCT(HashInterval, (), (from, to, hash))

struct DagControl {
    BigNumber section;
    std::optional<std::string> hash;  // absent when the sender holds no control there
};
BOOST_DESCRIBE_STRUCT(DagControl, (), (section, hash))

namespace LedgerWire {

// The largest plain size of a compressed sections answer that is opened.
// An honest answer holds at most 101 sections; this lies far above that.
inline constexpr uint32_t kMaxSectionSyncBytes = 256u * 1024u * 1024u;

enum class UncompressError : int32_t {
    TooShort = 0,     // fewer than the 4 length bytes
    TooLarge = 1,     // the declared or the actual plain size passes the cap
    Corrupt = 2,      // not a zlib stream, or its size differs from the declared one
    Undecodable = 3,  // the plain bytes are no SectionSync
};

// Qt's compressed form of bytes at the default level: the 4-byte big-endian
// plain size, then a zlib stream.
std::string compress(const std::string& plain);
// The plain bytes, refusing a declared or actual size above the cap before
// producing more than the cap.
std::expected<std::string, UncompressError> uncompress(const std::string& packed,
                                                       uint32_t cap = kMaxSectionSyncBytes);

// The payload of a sections answer: a MessagePack str of the compressed
// MessagePack form of the record.
std::string pack_section_sync(const SectionSync& sync);
// The record from the compressed bytes (already taken out of their str).
std::expected<SectionSync, UncompressError> unpack_section_sync(const std::string& compressed,
                                                                uint32_t cap = kMaxSectionSyncBytes);

}  // namespace LedgerWire
