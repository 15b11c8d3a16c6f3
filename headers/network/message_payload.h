#pragma once
// Which record each message kind carries in its envelope's data element, and
// the reader that decodes it.
//
//   payload_t<MessageType::X, MessageStatus::Y>    the record, or NoPayload
//   decode_payload<MessageType::X, MessageStatus::Y>(data)
//
// How the readers treat the bytes follows from the record's type (the
// adaptors of utils/msgpack_describe.h and msgpack-cxx):
//   - described records (a Boost.Describe member list): an array of exactly
//     their member count, at the top and wherever nested;
//   - positional records (MSGPACK_DEFINE_ARRAY or an own msgpack_unpack, like
//     MessageBody and CustomMessage): an array whose present elements fill the
//     members in order, the rest keep their defaults, extra ones are ignored;
//   - std::tuple: read like a positional record; std::pair: exactly 2;
//   - vectors and sets: an array whose every element must decode;
//   - integers and enumerations: the value must fit (32-bit enumerations take
//     any signed 32-bit value, except the reward request's functioning type,
//     which is unsigned); bool only true or false; text from str or bin;
//     ActorId through its checked reader; fixed byte arrays (keys,
//     signatures) from a str or bin of exactly their size.
// Any refusal fails the whole decode with error 1; empty data is error 0.
//
// A kind lists its record with one line below: HALVORY_PAYLOAD(Kind, Record)
// for every status, HALVORY_PAYLOAD_FOR(Kind, Status, Record) for one status
// (which takes precedence). A kind or status without a line carries nothing
// the node decodes.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_public.h"
#include "chain/ledger_records.h"
#include "chain/transaction.h"
#include "dfs/dfs_packets.h"
#include "dfs/dirs_file.h"
#include "dfs/historical_collection_row.h"
#include "dfs/reward_request.h"
#include "network/message_body.h"
#include "utils/db_row.h"
#include "utils/msgpack_describe.h"

// The payload of a kind and status from which the node decodes nothing.
struct NoPayload {};

template <MessageType Type>
struct MessagePayload {
    using type = NoPayload;
};

template <MessageType Type, MessageStatus Status>
struct MessagePayloadFor {
    using type = typename MessagePayload<Type>::type;
};

#define HALVORY_PAYLOAD(kind, ...)                  \
    template <>                                     \
    struct MessagePayload<MessageType::kind> {      \
        using type = __VA_ARGS__;                   \
    }

#define HALVORY_PAYLOAD_FOR(kind, status, ...)                               \
    template <>                                                              \
    struct MessagePayloadFor<MessageType::kind, MessageStatus::status> {     \
        using type = __VA_ARGS__;                                            \
    }

template <MessageType Type, MessageStatus Status>
using payload_t = typename MessagePayloadFor<Type, Status>::type;

template <MessageType Type, MessageStatus Status>
inline constexpr bool has_payload = !std::is_same_v<payload_t<Type, Status>, NoPayload>;

// The payload of the kind and status read from the data element.
template <MessageType Type, MessageStatus Status>
    requires has_payload<Type, Status>
std::expected<payload_t<Type, Status>, MessagePack::DeserializeError> decode_payload(const std::string& data) {
    return MessagePack::deserialize<payload_t<Type, Status>>(data);
}

// Actors and the message core.
HALVORY_PAYLOAD(Custom, CustomMessage);
HALVORY_PAYLOAD(NewActor, Actor<KeyPublic>);
HALVORY_PAYLOAD_FOR(Actor, Request, std::string);
HALVORY_PAYLOAD_FOR(Actor, Response, Actor<KeyPublic>);
HALVORY_PAYLOAD_FOR(ActorCount, Response, std::string);
HALVORY_PAYLOAD_FOR(ActorAll, Request, ActorId);
HALVORY_PAYLOAD_FOR(ActorAll, Response, std::vector<ActorId>);
HALVORY_PAYLOAD_FOR(Actors, Request, std::set<ActorId>);
HALVORY_PAYLOAD_FOR(Actors, Response, std::vector<Actor<KeyPublic>>);
// The sender's actor count and its 2048 bytes of bucket hashes (a bin).
HALVORY_PAYLOAD_FOR(ActorsHash, Request, std::pair<uint64_t, std::vector<uint8_t>>);
HALVORY_PAYLOAD_FOR(ActorsHash, Response, std::vector<Actor<KeyPublic>>);
// Peer addresses, each element the MessagePack str of one address text.
HALVORY_PAYLOAD_FOR(ShareConnections, Response, std::vector<std::string>);

// The reward request (only its Request status is handled).
HALVORY_PAYLOAD(CoinReward, Dfs::Reward::RequestReward);

// Ledger kinds.
HALVORY_PAYLOAD(DagTransaction, Transaction);
HALVORY_PAYLOAD(DagTransactionResult, TransactionResult);
HALVORY_PAYLOAD_FOR(DagSections, Request, SectionRange);
// The compressed sections answer (LedgerWire::unpack_section_sync opens it).
HALVORY_PAYLOAD_FOR(DagSections, Response, std::string);
HALVORY_PAYLOAD_FOR(DagLightData, Request, bool);
HALVORY_PAYLOAD_FOR(DagLightData, Response, DagLightPackage);
HALVORY_PAYLOAD(DagIntervalHash, HashInterval);
HALVORY_PAYLOAD(DagControl, ::DagControl);
HALVORY_PAYLOAD_FOR(DagSyncLastInfo, Request, bool);
HALVORY_PAYLOAD_FOR(DagSyncLastInfo, Response, DagLastInfo);

// DFS kinds.
HALVORY_PAYLOAD(DfsStoreFile, Dfs::FileData);
HALVORY_PAYLOAD_FOR(DfsSyncDirs, Response, uint64_t);  // last modification time
HALVORY_PAYLOAD(DfsSyncDirsRows, std::vector<Dfs::DirsFile::DirsRow>);
HALVORY_PAYLOAD_FOR(DfsSyncDirRows, Request, Dfs::DirsFile::DirsRow);
// One entry per directory: its owner and its rows.
HALVORY_PAYLOAD_FOR(DfsSyncDirRows, Response, std::vector<std::pair<ActorId, std::vector<Dfs::DirRow>>>);
HALVORY_PAYLOAD_FOR(DfsFileState, Request, Dfs::FileLink);
HALVORY_PAYLOAD_FOR(DfsFileState, Response, Dfs::Packets::FileState);
HALVORY_PAYLOAD(DfsFileExistNotification, Dfs::Packets::FileState);
HALVORY_PAYLOAD(DfsFileRequest, Dfs::FileLinkFragment);
HALVORY_PAYLOAD(DfsFileFragment, Dfs::Packets::FragmentData);
HALVORY_PAYLOAD(DfsFileRemove, Dfs::Packets::RemoveFile);
HALVORY_PAYLOAD(DfsFileRequestContinueUpload, Dfs::FileLink);
// Collections: (owner, file id[, rows | history rows | one history row]).
HALVORY_PAYLOAD(DfsCollectionRequest, std::pair<ActorId, std::string>);
HALVORY_PAYLOAD(DfsCollectionContent, std::tuple<ActorId, std::string, std::vector<DbRow>>);
HALVORY_PAYLOAD(DfsCollectionHistory, std::tuple<ActorId, std::string, std::vector<HistoricalCollectionRow>>);
HALVORY_PAYLOAD(DfsCollectionRowChange, std::tuple<ActorId, std::string, HistoricalCollectionRow>);
HALVORY_PAYLOAD(DfsVectorCreation, Dfs::Packets::DfsVectorContentPackage);
HALVORY_PAYLOAD(DfsVectorContent, Dfs::Packets::DfsVectorContentPackage);
HALVORY_PAYLOAD(DfsVectorAdd, Dfs::Packets::VectorRowAdd);
HALVORY_PAYLOAD(DfsTempSyncAll, bool);
HALVORY_PAYLOAD(RequestDfsSize, Dfs::Packets::RequestDfsSize);
HALVORY_PAYLOAD(ResponseDfsSize, Dfs::Packets::ResponseDfsSize);
