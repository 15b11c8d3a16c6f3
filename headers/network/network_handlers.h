#pragma once
// What the network manager needs of the other managers: the node's signing
// identity, the actor directory, and the handlers that received messages are
// dispatched to. The manager reaches each through one of these interfaces,
// set by the node when it wires its managers (NetworkManager::set_*); a
// missing one makes the messages of its kinds go unhandled.
//
// Handlers take the payload records of the payload table (network/
// message_payload.h): payload_t<Kind, Status> for kinds read per status, and
// payload_t<Kind, MessageStatus::NoStatus> for kinds read whatever the
// status. Every handler runs on the main thread, one message at a time, and
// answers through the Responder it is given.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_private.h"
#include "chain/key_public.h"
#include "network/message_payload.h"
#include "utils/bignumber.h"
#include "utils/db_row.h"

struct Responder;

template <MessageType Kind>
using any_status_payload_t = payload_t<Kind, MessageStatus::NoStatus>;

// The node's identity on the network: the current profile's system actor,
// which every sent envelope is signed with. Read from any thread.
class NetworkIdentity {
public:
    virtual ~NetworkIdentity() = default;
    // Whether a profile is loaded.
    virtual bool has_profile() const = 0;
    // The system actor with its key pair; nullopt without a profile.
    virtual std::optional<Actor<KeyPrivate>> system_actor() const = 0;
};

// The actor directory as the network uses it.
class ActorNetworkHandler {
public:
    virtual ~ActorNetworkHandler() = default;

    // The network id (the zero id while none is known), and its adoption
    // from a peer's handshake while none is known.
    virtual ActorId network_id() const = 0;
    virtual void set_network_id(const ActorId& id) = 0;
    // Sends the current profile's actors through the responder (Actor
    // responses, one per actor).
    virtual void send_system_actor(const Responder& responder) = 0;
    // The key of a stored actor, looked up locally (nothing is asked of
    // peers); nullopt when the directory does not hold it.
    virtual std::optional<KeyPublic> actor_key(const ActorId& id) = 0;

    // A NewActor announcement; true when the actor was saved (it is then
    // passed on).
    virtual bool network_store_new_actor(const Actor<KeyPublic>& actor) = 0;
    // An actor a peer sends in an Actor response (its own actors when a
    // connection activates).
    virtual void network_store_actor(const Actor<KeyPublic>& actor) = 0;
    // Actors and ActorsHash responses.
    virtual void network_actors_response(const std::vector<Actor<KeyPublic>>& actors) = 0;
    // An ActorsHash request: the peer's actor count and bucket hashes.
    virtual void network_actors_hash_request(uint64_t count, const std::vector<uint8_t>& bytes,
                                             const Responder& responder) = 0;
};

// The ledger's handlers.
class LedgerNetworkHandler {
public:
    virtual ~LedgerNetworkHandler() = default;
    virtual void network_transaction(const any_status_payload_t<MessageType::DagTransaction>& transaction,
                                     const Responder& responder) = 0;
    // The same for a message that goes on to further peers: the handler
    // calls pass_on once it has settled the transaction (a ledger that
    // writes in batches, after the write that holds it). By default at once.
    virtual void network_transaction(const any_status_payload_t<MessageType::DagTransaction>& transaction,
                                     const Responder& responder, std::function<void()> pass_on) {
        network_transaction(transaction, responder);
        pass_on();
    }
    virtual void network_transaction_result(
        const any_status_payload_t<MessageType::DagTransactionResult>& result) = 0;
    virtual void network_request_sections(const BigNumber& first, const BigNumber& last,
                                          const Responder& responder) = 0;
    virtual void network_request_sections_response(const std::string& packed, const Responder& responder) = 0;
    virtual void network_request_light(const Responder& responder) = 0;
    virtual void network_response_light(
        const payload_t<MessageType::DagLightData, MessageStatus::Response>& package,
        const Responder& responder) = 0;
    virtual void network_hash_interval(const any_status_payload_t<MessageType::DagIntervalHash>& interval,
                                       const Responder& responder) = 0;
    virtual void network_request_control_section(const any_status_payload_t<MessageType::DagControl>& control,
                                                 const Responder& responder, MessageStatus status) = 0;
    virtual void network_status_sync_request(const Responder& responder) = 0;
    virtual void network_status_sync_response(
        const payload_t<MessageType::DagSyncLastInfo, MessageStatus::Response>& info,
        const Responder& responder) = 0;
};

// The handlers of the DFS controller, its directory synchronisation and its
// fragment transfer.
class DfsNetworkHandler {
public:
    virtual ~DfsNetworkHandler() = default;

    // DfsController. The announced row arrives with its state set to Known.
    // Both return whether the message may be passed on: false for a proven
    // forgery (a signature that fails under the signer's known key) and for
    // what no node keeps (texts that are not UTF-8, a time far ahead).
    virtual bool network_store_file(const any_status_payload_t<MessageType::DfsStoreFile>& file) = 0;
    virtual bool network_remove_stored_file(const any_status_payload_t<MessageType::DfsFileRemove>& remove) = 0;
    virtual void network_request_file_state(
        const payload_t<MessageType::DfsFileState, MessageStatus::Request>& link, const Responder& responder) = 0;
    // File-state answers and existence notifications.
    virtual void network_response_file_state(
        const payload_t<MessageType::DfsFileState, MessageStatus::Response>& state, const Responder& responder) = 0;
    virtual void network_request_file_existance(
        const any_status_payload_t<MessageType::DfsFileRequestContinueUpload>& link,
        const Responder& responder) = 0;
    virtual void network_request_collection(const ActorId& owner, const std::string& collection,
                                            const Responder& responder) = 0;
    virtual void network_response_content_collection(const ActorId& owner, const std::string& collection,
                                                     const std::vector<DbRow>& rows) = 0;
    virtual void network_response_historical_collection(
        const any_status_payload_t<MessageType::DfsCollectionHistory>& history) = 0;
    virtual void network_change_collection(const any_status_payload_t<MessageType::DfsCollectionRowChange>& change,
                                           const Responder& responder) = 0;
    // Vector creations and whole vectors. The package is applied later, off
    // the main thread; relay (given for a creation, 74) is then called once,
    // from that thread, with whether the received message may go further
    // (false when the package proves forged).
    virtual void network_response_content_vector(
        const any_status_payload_t<MessageType::DfsVectorContent>& package, std::function<void(bool)> relay) = 0;
    // A vector row from the node that made the message (`origin`, whose
    // signature the message carries): whether the message may be passed on
    // (false for a row proven forged or malformed for a vector held here).
    virtual bool network_vector_add(const any_status_payload_t<MessageType::DfsVectorAdd>& row,
                                    const ActorId& origin) = 0;
    virtual void sendSizeReponseMsg(const any_status_payload_t<MessageType::RequestDfsSize>& request,
                                    const Responder& responder) = 0;

    // DirsManager.
    virtual void network_request_sync(const Responder& responder) = 0;
    virtual void network_response_sync(uint64_t last_modified, const Responder& responder) = 0;
    virtual void network_request_all(const Responder& responder) = 0;
    virtual void network_response_dir_rows(payload_t<MessageType::DfsSyncDirRows, MessageStatus::Response> rows,
                                           const Responder& responder) = 0;
    virtual void network_request_dir_rows(const payload_t<MessageType::DfsSyncDirRows, MessageStatus::Request>& row,
                                          const Responder& responder) = 0;
    virtual void network_response_from_last_modified(
        const any_status_payload_t<MessageType::DfsSyncDirsRows>& rows, const Responder& responder) = 0;

    // LoadManager. identifier: the connection the message came from.
    virtual void add_network_identifier(const any_status_payload_t<MessageType::DfsFileRequestContinueUpload>& link,
                                        std::string identifier) = 0;
    virtual void share_stored_file(const any_status_payload_t<MessageType::DfsFileRequest>& request,
                                   const Responder& responder) = 0;
    virtual void file_fragment_achieved(const any_status_payload_t<MessageType::DfsFileFragment>& fragment,
                                        const std::string& identifier) = 0;
};

// The reward manager's handler of a peer's reward request: true when the
// request holds (the message is then passed on).
class RewardNetworkHandler {
public:
    virtual ~RewardNetworkHandler() = default;
    virtual bool network_request_coin_reward(const any_status_payload_t<MessageType::CoinReward>& request,
                                             const Responder& responder) = 0;
};
