// The actor directory on the network: announcements of own actors, answers
// through the responder, requests for missing actors, and actors that peers
// send, through the real network manager and its receive path (fake
// connections record the signed frames).
#include <gtest/gtest.h>

#include <mutex>

#include "chain/actor_synchronizer.h"
#include "common/log_capture.h"
#include "network/isocket_service.h"
#include "network/message_frame.h"
#include "network/message_payload.h"
#include "network/network_handlers.h"
#include "network/network_manager.h"
#include "network/responder.h"
#include "utils/halvory_settings.h"
#include "wallet_fixture.h"

namespace {

const std::string kHash = AccountController::login_hash("dave", "pw");

// A node with the actor directory, the account controller and a network
// manager wired to them.
class WalletNetNode : public HalvoryNode {
public:
    WalletNetNode() : HalvoryNode(false, false, false) {
        set_network_identifier("node-under-test");
        create_account_managers();
        // Made after them, the manager links itself to the directory and
        // the account controller.
        network_ = new NetworkManager(this);
    }
};

// A connection that is active and records the frames it is given.
class RecordingConnection : public SocketService {
public:
    RecordingConnection(NetworkManager* manager, const std::string& identifier, const std::string& ip)
        : SocketService(manager->node(), manager) {
        set_identifier(QString::fromStdString(identifier));
        set_ip(QString::fromStdString(ip));
    }
    QString protocol_string() const override { return QStringLiteral("Recording"); }
    Network::Protocol protocol() const override { return Network::Protocol::Undefined; }
    bool is_active() const override { return true; }
    quint16 port() const override { return 0; }
    quint16 server_port() const override { return 17593; }
    void flush() override {}
    bool is_outgoing() const override { return false; }
    void send_message(const QByteArray& frame, SocketService::Priority) override {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame.toStdString());
    }
    std::vector<SignedMessage> messages() {
        std::lock_guard lock(mutex_);
        std::vector<SignedMessage> read;
        for (const std::string& frame : frames_) read.push_back(MessageFrame::read(frame).value());
        return read;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> frames_;
};

// A data folder whose settings keep the network manager's probes on this host.
struct NetFolder : wallet_test::DataFolder {
    NetFolder() {
        HalvorySettings settings;
        settings.first_node = "127.0.0.1";
        settings.local_ip_probes = std::vector<std::string>{"127.0.0.1"};
        Utils::write_settings(settings);
    }
};

Actor<KeyPublic> public_of(const Actor<KeyPrivate>& actor) {
    return Actor<KeyPublic>(actor.id(), actor.type(), KeyPublic(actor.key().public_key()));
}

// A frame as a peer sends it: the envelope signed by the peer's actor.
std::string peer_frame(const Actor<KeyPrivate>& from, MessageType type, MessageStatus status, SendMode mode,
                       const std::string& payload) {
    return MessageFrame::sign(make_init_message(payload, mode, type, status, from.id(), {}), from.key()).value();
}

// This node's bucket hashes, as a peer holding the same ids sends them.
std::vector<uint8_t> own_hashes(HalvoryNode& node) {
    return ActorSynchronizer::to_wire(ActorSynchronizer::create_bucket_hashes(node.actorIndex()->known_ids()));
}

template <MessageType Type, MessageStatus Status>
payload_t<Type, Status> payload_of(const SignedMessage& message) {
    EXPECT_EQ(message.body.type, Type);
    EXPECT_EQ(message.body.status, Status);
    return decode_payload<Type, Status>(message.body.data).value();
}

}  // namespace

TEST(ActorNetwork, OwnActorsAreAnnouncedSignedByTheSystemActor) {
    NetFolder folder;
    WalletNetNode node;
    auto* peer = new RecordingConnection(node.network(), "peer-1", "10.0.0.1");
    node.network()->connections()->insert(peer);

    auto registered = node.accountController()->create_profile(kHash);
    ASSERT_TRUE(registered);
    const Actor<KeyPrivate>& system = node.accountController()->system_actor();
    EXPECT_TRUE(node.pending_actors().empty());

    const auto messages = peer->messages();
    ASSERT_EQ(messages.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(messages[i].body.mode, SendMode::Broadcast);
        EXPECT_EQ(messages[i].body.origin_actor, system.id());
        EXPECT_EQ(MessageFrame::verify(messages[i].body, messages[i].signature, KeyPublic(system.key().public_key())),
                  true);
        EXPECT_EQ((payload_of<MessageType::NewActor, MessageStatus::NoStatus>(messages[i])),
                  public_of(registered->actors()[i]));
    }

    // A wallet made later is announced too.
    const auto wallet = node.accountController()->createWallet(ActorId(), "");
    ASSERT_TRUE(wallet);
    ASSERT_EQ(peer->messages().size(), 3u);
    EXPECT_EQ((payload_of<MessageType::NewActor, MessageStatus::NoStatus>(peer->messages()[2])), public_of(*wallet));
}

TEST(ActorNetwork, AnswersGoToTheAskingPeer) {
    NetFolder folder;
    WalletNetNode node;
    auto* asking = new RecordingConnection(node.network(), "asker", "10.0.0.1");
    auto* other = new RecordingConnection(node.network(), "other", "10.0.0.2");
    node.network()->connections()->insert(asking);
    node.network()->connections()->insert(other);
    ASSERT_TRUE(node.accountController()->create_profile(kHash));
    ASSERT_TRUE(node.accountController()->createService(ActorId()));  // three actors now
    const size_t announced = asking->messages().size();

    Responder responder;
    responder.manager = node.network();
    responder.identifiers = {"asker"};
    responder.message_id = generate_message_id();

    node.actorIndex()->send_system_actor(responder);
    auto messages = asking->messages();
    ASSERT_EQ(messages.size(), announced + 3);
    const auto& own = node.accountController()->accounts();
    for (size_t i = 0; i < 3; ++i) {
        const SignedMessage& answer = messages[announced + i];
        EXPECT_EQ(answer.body.mode, SendMode::Focused);
        EXPECT_EQ(answer.body.message_id, responder.message_id);
        EXPECT_EQ((payload_of<MessageType::Actor, MessageStatus::Response>(answer)), public_of(own[i]));
    }
    EXPECT_EQ(other->messages().size(), announced);

    node.actorIndex()->getActorCount({}, responder);
    EXPECT_EQ((payload_of<MessageType::ActorCount, MessageStatus::Response>(asking->messages().back())), "3");

    Actor<KeyPrivate> unknown;
    unknown.create(ActorType::User);
    std::set<ActorId> asked{own[0].id(), unknown.id()};
    node.actorIndex()->network_actors_request(asked, responder);
    EXPECT_EQ((payload_of<MessageType::Actors, MessageStatus::Response>(asking->messages().back())),
              std::vector<Actor<KeyPublic>>{public_of(own[0])});
    node.actorIndex()->network_actor_request(own[1].id(), responder);
    EXPECT_EQ((payload_of<MessageType::Actor, MessageStatus::Response>(asking->messages().back())),
              public_of(own[1]));

    // A zero id from a peer is answered with nothing and stops nothing.
    const size_t before = asking->messages().size();
    node.actorIndex()->network_actor_request(ActorId(), responder);
    EXPECT_EQ(asking->messages().size(), before);
}

TEST(ActorNetwork, MissingActorsAreAskedOfTheNeighboursOnlyWhenWanted) {
    NetFolder folder;
    WalletNetNode node;
    auto* peer = new RecordingConnection(node.network(), "peer-1", "10.0.0.1");
    node.network()->connections()->insert(peer);
    ASSERT_TRUE(node.accountController()->create_profile(kHash));
    const size_t announced = peer->messages().size();

    Actor<KeyPrivate> unknown;
    unknown.create(ActorType::User);
    EXPECT_FALSE(node.actorIndex()->get_actor(unknown.id(), ActorGetType::Local));
    EXPECT_EQ(peer->messages().size(), announced);
    EXPECT_FALSE(node.actorIndex()->get_actor(unknown.id(), ActorGetType::AskNetwork));
    const auto messages = peer->messages();
    ASSERT_EQ(messages.size(), announced + 1);
    EXPECT_EQ(messages.back().body.mode, SendMode::Neighbours);
    EXPECT_EQ((payload_of<MessageType::Actor, MessageStatus::Request>(messages.back())), unknown.id().value());

    // An announced list of ids: the missing ones are asked for as a set.
    Responder responder;
    responder.manager = node.network();
    responder.identifiers = {"peer-1"};
    responder.message_id = generate_message_id();
    const ActorId own = node.accountController()->system_actor().id();
    node.actorIndex()->network_actors_all_response({own, unknown.id()}, responder);
    const SignedMessage request = peer->messages().back();
    EXPECT_NE(request.body.message_id, responder.message_id);
    EXPECT_EQ((payload_of<MessageType::Actors, MessageStatus::Request>(request)), std::set<ActorId>{unknown.id()});
}

TEST(ActorNetwork, PeersActorsArriveThroughTheReceivePath) {
    NetFolder folder;
    testing_support::LogCapture log;
    WalletNetNode node;
    auto* from = new RecordingConnection(node.network(), "peer-1", "10.0.0.1");
    auto* onward = new RecordingConnection(node.network(), "peer-2", "10.0.0.2");
    node.network()->connections()->insert(from);
    node.network()->connections()->insert(onward);
    ASSERT_TRUE(node.accountController()->create_profile(kHash));
    const size_t announced = onward->messages().size();
    // A peer with more actors and the same buckets: no synchronisation ends here.
    node.network()->actor_handler()->network_actors_hash_request(1000, own_hashes(node), Responder());

    Actor<KeyPrivate> peer_actor, victim;
    peer_actor.create(ActorType::User);
    victim.create(ActorType::User);

    // A peer announcing itself is stored and passed on.
    node.network()->messageReceived(peer_frame(peer_actor, MessageType::NewActor, MessageStatus::NoStatus,
                                               SendMode::Broadcast, MessagePack::serialize(public_of(peer_actor))),
                                    "10.0.0.1", "peer-1");
    EXPECT_TRUE(node.actorIndex()->exists(peer_actor.id()));
    EXPECT_EQ(onward->messages().size(), announced + 1);

    // The same peer binding its key to another actor's id: dropped, logged,
    // not passed on.
    const Actor<KeyPublic> forged(victim.id(), ActorType::User, KeyPublic(peer_actor.key().public_key()));
    node.network()->messageReceived(peer_frame(peer_actor, MessageType::NewActor, MessageStatus::NoStatus,
                                               SendMode::Broadcast, MessagePack::serialize(forged)),
                                    "10.0.0.1", "peer-1");
    EXPECT_FALSE(node.actorIndex()->exists(victim.id()));
    EXPECT_EQ(onward->messages().size(), announced + 1);
    EXPECT_TRUE(log.contains("ActorSaveError::IdMismatch"));

    // An Actors answer: the honest actors are stored, the rest dropped.
    Actor<KeyPrivate> third;
    third.create(ActorType::Service);
    const std::vector<Actor<KeyPublic>> answer{public_of(third), forged, Actor<KeyPublic>()};
    node.network()->actor_handler()->network_actors_response(answer);
    EXPECT_TRUE(node.actorIndex()->exists(third.id()));
    EXPECT_FALSE(node.actorIndex()->exists(victim.id()));
    EXPECT_EQ(node.actorIndex()->getRecords(), 4u);

    // The key of a stored actor, for the signature checks of the receive path.
    EXPECT_EQ(node.network()->actor_handler()->actor_key(third.id()), KeyPublic(third.key().public_key()));
    EXPECT_FALSE(node.network()->actor_handler()->actor_key(victim.id()));
}

TEST(ActorNetwork, FirstSynchronisationEndsWhenThePeersCountIsReached) {
    NetFolder folder;
    WalletNetNode node;
    auto registered = node.accountController()->create_profile(kHash);
    ASSERT_TRUE(registered);
    ActorIndex* index = node.actorIndex();
    int ended = 0;
    QObject::connect(index, &ActorIndex::firstSyncEnded, [&] { ++ended; });

    // The peer holds more actors than this node: not ended yet.
    node.network()->actor_handler()->network_actors_hash_request(4, std::vector<uint8_t>(2048), Responder());
    EXPECT_EQ(index->peer_records(), 4u);
    EXPECT_EQ(ended, 0);
    EXPECT_FALSE(index->first_sync_done());

    // Its answer brings two actors: the count is reached. (What the account
    // controller then finds is checked in a process of its own, since it
    // looks once per process.)
    Actor<KeyPrivate> stranger;
    stranger.create(ActorType::User);
    node.network()->actor_handler()->network_actors_response({public_of(registered->derive(2)), public_of(stranger)});
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(index->first_sync_done());
    node.network()->actor_handler()->network_actors_response({});
    EXPECT_EQ(ended, 1);

    // A request from a peer with no more actors ends it again at once.
    node.network()->actor_handler()->network_actors_hash_request(1, own_hashes(node), Responder());
    EXPECT_EQ(ended, 2);
}
