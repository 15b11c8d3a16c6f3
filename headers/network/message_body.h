#pragma once
// The peer message envelope and the records around it.
//
// Every message between nodes is one MessageBody: a routing header and an
// opaque payload `data` (the MessagePack bytes of the record the message type
// calls for). On the wire the envelope is a MessagePack array of its nine
// members in declaration order; the frame that a connection encrypts is that
// array followed by the 64 raw bytes of the origin actor's Ed25519 signature
// over the envelope's hash text (see network/message_frame.h).
//
// The numbers of MessageType, SendMode and MessageStatus are wire values;
// their names are for log lines ("MessageType::DagTransaction").

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <QMetaType>
#include <boost/describe/enum.hpp>

#include "chain/actor_id.h"
#include "utils/enum_name.h"
#include "utils/msgpack_describe.h"

// How the sender chose the connections that receive a message.
enum class SendMode : int32_t {
    Neighbours = 0,          // every active connection
    NeighboursRandom = 1,    // three random active connections
    OneNeighbourRandom = 2,  // one random active connection
    Broadcast = 3,           // every active connection not yet reached; spreading kinds travel on
    Except = 4,              // every active connection but the one named
    Focused = 5,             // only the connection named
};
BOOST_DESCRIBE_ENUM(SendMode, Neighbours, NeighboursRandom, OneNeighbourRandom, Broadcast, Except, Focused)

// What the payload of a message holds and which handler takes it. Numbers
// between the named ones are unassigned; a message may still carry them.
enum class MessageType : int32_t {
    Custom = 0,
    NewActor = 1,
    Actor = 2,
    ActorCount = 3,
    ActorAll = 4,
    Actors = 15,
    ActorsHash = 16,
    CoinReward = 19,
    DagTransaction = 30,
    DagTransactionResult = 31,
    DagSections = 32,
    DagLightData = 33,
    DagIntervalHash = 34,
    DagControl = 35,
    DagSyncLastInfo = 39,
    DfsStoreFile = 50,
    DfsSyncDirs = 53,
    DfsSyncDirsRows = 54,
    DfsSyncDirRows = 55,
    DfsFileState = 56,
    DfsFileExistNotification = 58,
    DfsFileRequest = 59,
    DfsFileFragment = 60,
    DfsFileRemove = 62,
    DfsFileRequestContinueUpload = 63,
    DfsCollectionRequest = 70,
    DfsCollectionContent = 71,
    DfsCollectionHistory = 72,
    DfsCollectionRowChange = 73,
    DfsVectorCreation = 74,
    DfsVectorContent = 75,
    DfsVectorAdd = 76,
    DfsDictionaryContent = 77,
    DfsDictionaryAdd = 78,
    DfsDictionaryRemove = 79,
    DfsTempSyncAll = 89,
    RequestDfsSize = 90,
    ResponseDfsSize = 91,
    NewListConnections = 100,
    GetListConnections = 101,
    ProcessNewConnections = 102,
    NewNodeConnected = 110,
    SpreadNodeConnection = 111,
    RequestListNodes = 112,
    ShareConnections = 113,
    // Used by the node itself when it relays a message without re-encoding
    // its payload.
    Unknown = 250,
};
BOOST_DESCRIBE_ENUM(MessageType, Custom, NewActor, Actor, ActorCount, ActorAll, Actors, ActorsHash, CoinReward,
                    DagTransaction, DagTransactionResult, DagSections, DagLightData, DagIntervalHash, DagControl,
                    DagSyncLastInfo, DfsStoreFile, DfsSyncDirs, DfsSyncDirsRows, DfsSyncDirRows, DfsFileState,
                    DfsFileExistNotification, DfsFileRequest, DfsFileFragment, DfsFileRemove,
                    DfsFileRequestContinueUpload, DfsCollectionRequest, DfsCollectionContent,
                    DfsCollectionHistory, DfsCollectionRowChange, DfsVectorCreation, DfsVectorContent,
                    DfsVectorAdd, DfsDictionaryContent, DfsDictionaryAdd, DfsDictionaryRemove, DfsTempSyncAll,
                    RequestDfsSize, ResponseDfsSize, NewListConnections, GetListConnections,
                    ProcessNewConnections, NewNodeConnected, SpreadNodeConnection, RequestListNodes,
                    ShareConnections, Unknown)

enum class MessageStatus : int32_t {
    NoStatus = 0,  // announcements, spreading messages, transfers
    Request = 1,
    Response = 2,
};
BOOST_DESCRIBE_ENUM(MessageStatus, NoStatus, Request, Response)

// Length of a message id: 15 lowercase hexadecimal characters.
inline constexpr std::size_t kMessageIdSize = 15;

// Whether the text is a message id as nodes make them.
bool is_message_id(std::string_view text);

// A fresh message id: the first 15 characters of the BLAKE3 hash text of the
// decimal epoch seconds followed by a decimal random 64-bit number.
std::string generate_message_id();

namespace message_body_detail {
// The members of a set in ascending byte order.
std::vector<const std::string*> sorted_members(const std::unordered_set<std::string>& set);

template <typename Stream>
void pack_identifier_set(msgpack::packer<Stream>& packer, const std::unordered_set<std::string>& set) {
    const auto members = sorted_members(set);
    packer.pack_array(static_cast<uint32_t>(members.size()));
    for (const std::string* member : members) packer.pack(*member);
}
}  // namespace message_body_detail

// The envelope. A plain value; members in wire order.
struct MessageBody {
    SendMode mode = SendMode::Neighbours;
    MessageType type = MessageType::Custom;
    MessageStatus status = MessageStatus::NoStatus;
    std::string message_id;
    ActorId relay_actor;   // system actor of the node that sent this copy
    ActorId origin_actor;  // system actor of the node that made the message; it signs
    std::unordered_set<std::string> reached_identifiers;  // nodes a broadcast already reached
    std::unordered_set<std::string> hop_identifiers;      // nodes the last sender covered itself
    std::string data;                                     // MessagePack bytes of the payload

    // BLAKE3 hash text over mode, type and status (4 bytes each, little
    // endian), message_id, the origin's 40-character text and data. The relay
    // and the identifier sets are not covered, so forwarders may change them.
    std::string calculate_hash() const;

    bool operator==(const MessageBody&) const = default;

    // An array of 9: mode, type, status as integers in their shortest form,
    // message_id as str, both actors as str, each identifier set as an array
    // of str in ascending byte order (the same envelope always has the same
    // bytes), data as str.
    template <typename Stream>
    void msgpack_pack(msgpack::packer<Stream>& packer) const;

    // Reads the elements present, in order: fewer than 9 leave the rest at
    // their defaults, more are ignored; message_id and data may be str or
    // bin; actors go through the checked ActorId reader. A message id that is
    // not exactly 15 lowercase hex characters is refused, since no reply to
    // it could ever be made. Throws msgpack::type_error on anything refused.
    void msgpack_unpack(const msgpack::object& object);
};

template <typename Stream>
void MessageBody::msgpack_pack(msgpack::packer<Stream>& packer) const {
    packer.pack_array(9);
    packer.pack(mode);
    packer.pack(type);
    packer.pack(status);
    packer.pack(message_id);
    packer.pack(relay_actor);
    packer.pack(origin_actor);
    message_body_detail::pack_identifier_set(packer, reached_identifiers);
    message_body_detail::pack_identifier_set(packer, hop_identifiers);
    packer.pack(data);
}

// A new envelope: relay and origin are both `actor`, both identifier sets
// empty. An empty message_id gets a fresh one; a 15-character one is kept;
// any other length is a broken caller contract and ends the process with
// "make message error: incorrect message id size".
MessageBody make_init_message(const std::string& data, SendMode mode, MessageType type, MessageStatus status,
                              const ActorId& actor, std::string message_id);

// A received message as handed to handlers: the envelope, the network
// identifier of the connection it came from (empty when that connection has
// none) and the 64 signature bytes that closed the frame.
struct NetworkPackageStorage {
    NetworkPackageStorage(MessageBody body, std::string identifier, std::string signature)
        : body(std::move(body)), identifier(std::move(identifier)), signature(std::move(signature)) {}

    MessageBody body;
    std::string identifier;
    std::string signature;
};

// The payload of MessageType::Custom; both members mean what the service that
// exchanges custom messages says. Wire form: an array of 2 (the actor's str,
// data as str); read leniently like the envelope, data from str or bin.
struct CustomMessage {
    ActorId actor;
    std::string data;

    bool operator==(const CustomMessage&) const = default;

    MSGPACK_DEFINE_ARRAY(actor, data)
};

Q_DECLARE_METATYPE(NetworkPackageStorage)
Q_DECLARE_METATYPE(CustomMessage)
