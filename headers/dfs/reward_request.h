#pragma once
// The reward request a node broadcasts once a minute as message CoinReward
// (19): what it stores and has exchanged, how far its ledger reaches, and the
// signed Reward transaction that pays the claimed amount to its own system
// actor. Peers check the claim against what they expect of such a node and
// hand the transaction to their ledgers.
//
// MessagePack: an array of exactly six elements in member order; the sizes
// and byte counts are unsigned integers in their shortest form, the
// functioning type an unsigned integer of at most 4294967295, the section a
// BigNumber text and the transaction its array of 11. No JSON or database
// form. Log text "Dfs::Reward::RequestReward { DataStoredSize: .., ... }".

#include <cstdint>

#include <boost/describe/class.hpp>

#include "chain/transaction.h"
#include "utils/bignumber.h"
#include "utils/msgpack_describe.h"

namespace Dfs::Reward {

// A claimed amount above the node's cap (1) is refused when the expected
// amount exceeds it by more than this.
inline constexpr int32_t TOLERANCE = 100;

// How the node works. Nodes send 0; no other value is defined and nobody
// reads it. Its log text is its number.
enum class TypeFunctioning : uint32_t {};

struct RequestReward {
    uint64_t DataStoredSize = 0;  // bytes of the DFS files held Ready
    TypeFunctioning TypeFunctioningObj{};
    uint64_t BytesSent = 0;      // to all peers since start
    uint64_t BytesReceived = 0;  // from all peers since start
    BigNumber BlocksStored{0};   // the ledger's current section
    Transaction transaction;     // prepared and signed
};
BOOST_DESCRIBE_STRUCT(RequestReward, (),
                      (DataStoredSize, TypeFunctioningObj, BytesSent, BytesReceived, BlocksStored, transaction))

}  // namespace Dfs::Reward

// The functioning type travels as an unsigned 32-bit integer, unlike the
// other 32-bit enumerations, which travel signed.
namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
namespace adaptor {

template <>
struct convert<Dfs::Reward::TypeFunctioning> {
    const msgpack::object& operator()(const msgpack::object& object, Dfs::Reward::TypeFunctioning& value) const {
        uint32_t number = 0;
        object.convert(number);
        value = static_cast<Dfs::Reward::TypeFunctioning>(number);
        return object;
    }
};

template <>
struct pack<Dfs::Reward::TypeFunctioning> {
    template <typename Stream>
    msgpack::packer<Stream>& operator()(msgpack::packer<Stream>& packer, Dfs::Reward::TypeFunctioning value) const {
        packer.pack(static_cast<uint32_t>(value));
        return packer;
    }
};

}  // namespace adaptor
}  // MSGPACK_API_VERSION_NAMESPACE
}  // namespace msgpack
