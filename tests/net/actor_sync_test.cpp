// Actor synchronisation: bucket fingerprints (checked against a Python
// FNV-1a), the hash request on the wire, and the answers of the directory.

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <random>

#include "chain/actor_index.h"
#include "chain/actor_synchronizer.h"
#include "common/net_namespace.h"
#include "common/oracle.h"
#include "net_support.h"
#include "network/message_frame.h"

using namespace nettest;

namespace {

// Makes a new key pair and keeps only the public half, with the id that was created for that key.
// The directory accepts such an actor because id and key belong together.
Actor<KeyPublic> random_actor() {
    Actor<KeyPrivate> actor;
    actor.create(ActorType::User);
    return Actor<KeyPublic>(actor.id(), actor.type(), KeyPublic(actor.key().public_key()));
}

std::set<ActorId> random_ids(size_t count) {
    // The fixed seed repeats the same sequence on each run. The loop counts the set and not the
    // draws, so a repeated id would not make the result smaller.
    std::mt19937_64 generator(7);
    std::set<ActorId> ids;
    while (ids.size() < count) {
        // An id is 40 hex digits, here 16 + 16 + 8, and the last byte is for the terminating zero.
        char text[41];
        std::snprintf(text, sizeof text, "%016llx%016llx%08llx", static_cast<unsigned long long>(generator()),
                      static_cast<unsigned long long>(generator()),
                      static_cast<unsigned long long>(generator() & 0xffffffffULL));
        ids.insert(ActorId(std::string(text)));
    }
    return ids;
}

TEST(ActorSynchronizerTest, BucketsAndFingerprintsMatchAnIndependentFnv) {
    EXPECT_EQ(ActorSynchronizer::bucket_of(std::string(40, '0')), 197);
    // A bucket without ids has the fingerprint 0 and not the FNV start value. The wire form uses
    // this to say that a bucket is empty.
    EXPECT_EQ(ActorSynchronizer::compute_bucket_hash({}), 0u);
    // The ids of a bucket are sorted, freed of duplicates and joined without a separator, so b, a,
    // b gives the same input as "ab". The order in which a node learned its actors therefore does
    // not matter.
    EXPECT_EQ(ActorSynchronizer::compute_bucket_hash({"b", "a", "b"}), ActorSynchronizer::compute_bucket_hash({"ab"}));

    const auto ids = random_ids(600);
    std::string input;
    for (const auto& id : ids) input += id.to_string() + "\n";
    const auto result = Oracle::python(R"(
import sys
M = 2**64
def fnv(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) % M
    return h
buckets = {}
for line in sys.stdin.read().split():
    buckets.setdefault(fnv(line.encode()) & 0xff, []).append(line)
for i in range(256):
    ids = sorted(set(buckets.get(i, [])))
    print(fnv("".join(ids).encode()) if ids else 0)
)",
                                       input);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto lines = Oracle::lines(result.out);
    ASSERT_EQ(lines.size(), 256u);
    const auto hashes = ActorSynchronizer::create_bucket_hashes(ids);
    // A bucket number is the low byte of the FNV-1a hash of the id text, as in the script. Both
    // sides print decimal numbers, so they can be compared as text.
    for (size_t i = 0; i < 256; ++i) EXPECT_EQ(std::to_string(hashes[i]), lines[i]) << "bucket " << i;
}

TEST(ActorSynchronizerTest, DifferingBucketsFromTheWire) {
    ActorSynchronizer mine;
    const auto ids = random_ids(300);
    mine.set_actors(std::vector<ActorId>(ids.begin(), ids.end()));
    const auto hashes = mine.create_bucket_hashes();
    const auto wire = ActorSynchronizer::to_wire(hashes);
    // 256 buckets of 8 bytes each, with the lowest byte first, as the next two checks show.
    ASSERT_EQ(wire.size(), 2048u);
    EXPECT_EQ(wire[0], static_cast<uint8_t>(hashes[0]));
    EXPECT_EQ(wire[7], static_cast<uint8_t>(hashes[0] >> 56));
    EXPECT_EQ(ActorSynchronizer::from_wire(wire), hashes);

    // Equal sets differ nowhere; an empty peer gets everything.
    EXPECT_TRUE(mine.process_sync_request(wire).empty());
    // Zeros on the wire claim that every bucket is empty. Each bucket that holds an actor then
    // differs, so all 300 come back.
    EXPECT_EQ(mine.process_sync_request(std::vector<uint8_t>(2048, 0)).size(), 300u);

    // A short payload leaves the buckets beyond it empty, so their actors are
    // answered in full; a longer one is cut.
    std::vector<uint8_t> shorter(wire.begin(), wire.begin() + 8 * 100);
    std::vector<ActorId> expected;
    for (const auto& id : ids) {
        if (ActorSynchronizer::bucket_of(id.to_string()) >= 100) expected.push_back(id);
    }
    // The comparison also fixes the order of the answer: it follows the sorted ids, not the
    // buckets.
    EXPECT_EQ(mine.process_sync_request(shorter), expected);
    std::vector<uint8_t> longer = wire;
    longer.resize(4096, 0xff);
    EXPECT_TRUE(mine.process_sync_request(longer).empty());
}

// A node with a real actor directory in the working folder.
class DirectorySyncTest : public ::testing::Test {
protected:
    // The workspace and the identity are declared before the node so that they outlive it. The
    // manager is given the identity by address.
    Workspace workspace;
    FakeIdentity identity;
    std::unique_ptr<TestNode> node = std::make_unique<TestNode>("node-a");
    NetworkManager* manager = nullptr;
    FakeConnection* peer = nullptr;

    void SetUp() override {
        node->create_account_managers();
        manager = new NetworkManager(node.get());
        node->attach(manager);
        manager->set_identity(&identity);
        peer = new FakeConnection(manager, "peer", "10.0.0.1");
        manager->connections()->insert(peer);
    }
    // The node goes first, while the identity and the working folder still exist.
    void TearDown() override { node.reset(); }

    ActorIndex* index() { return node->actorIndex(); }
    // Addresses the one fake connection by the identifier it was inserted with. The fixed message
    // id lets a test see whether it was reused.
    Responder to_peer() {
        Responder responder;
        responder.manager = manager;
        responder.identifiers.insert("peer");
        responder.message_id = "0123456789abcde";
        return responder;
    }
    void store(size_t count) {
        for (size_t i = 0; i < count; ++i) ASSERT_TRUE(index()->save_actor(random_actor()));
    }
    // Parses the frames that the fake connection recorded. A frame that cannot be read fails the
    // test and is left out, so the caller's count is off as well.
    std::vector<MessageBody> sent() {
        std::vector<MessageBody> bodies;
        for (const auto& [frame, priority] : peer->sent()) {
            auto read = MessageFrame::read(std::string_view(frame.constData(), static_cast<size_t>(frame.size())));
            EXPECT_TRUE(read);
            if (read) bodies.push_back(read->body);
        }
        return bodies;
    }
};

TEST_F(DirectorySyncTest, RequestCarriesTheCountAndTheBucketHashes) {
    store(5);
    index()->request_actors_hash(to_peer());
    const auto bodies = sent();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].type, MessageType::ActorsHash);
    EXPECT_EQ(bodies[0].status, MessageStatus::Request);
    EXPECT_EQ(bodies[0].mode, SendMode::Focused);
    EXPECT_NE(bodies[0].message_id, "0123456789abcde") << "a new request has an id of its own";
    const std::string& data = bodies[0].data;
    ASSERT_EQ(data.size(), 5u + 2048u);
    // 0x92 is an array of two, 0x05 the number of actors, and 0xc5 0x08 0x00 a bin of 2048 bytes.
    // The length 5 must be given because the literal contains a zero byte, where the text would
    // otherwise end.
    EXPECT_EQ(data.substr(0, 5), std::string("\x92\x05\xc5\x08\x00", 5));
    const auto hashes = ActorSynchronizer::create_bucket_hashes(index()->known_ids());
    EXPECT_EQ(data.substr(5), std::string(reinterpret_cast<const char*>(ActorSynchronizer::to_wire(hashes).data()), 2048));
}

TEST_F(DirectorySyncTest, EqualSetsExchangeNoActors) {
    store(5);
    QSignalSpy ended(index(), &ActorIndex::firstSyncEnded);
    // The node's own hashes stand in for those of a peer with the same five actors.
    const auto own = ActorSynchronizer::to_wire(ActorSynchronizer::create_bucket_hashes(index()->known_ids()));
    index()->network_actors_hash_request(5, own, to_peer());
    // An answer may be sent only when events run, so some time has to pass before its absence
    // means anything.
    testnet::pumpEvents(200);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(ended.count(), 1) << "the peer holds no more actors than this node";
}

TEST_F(DirectorySyncTest, AnswersComeInMessagesOfAHundred) {
    store(250);
    QSignalSpy ended(index(), &ActorIndex::firstSyncEnded);
    // The empty hashes ask for everything, and the reported 400 is above the 250 stored here, so
    // the first sync stays open.
    index()->network_actors_hash_request(400, std::vector<uint8_t>(2048, 0), to_peer());
    EXPECT_EQ(ended.count(), 0) << "the peer reported more actors";
    ASSERT_TRUE(testnet::waitUntil([&] { return peer->sent_count() >= 3; }, 20000));
    // The wait above ends at the third message; this leaves time for a fourth to show up and fail
    // the count.
    testnet::pumpEvents(100);
    const auto bodies = sent();
    ASSERT_EQ(bodies.size(), 3u);
    std::vector<size_t> sizes;
    std::set<std::string> ids;
    std::set<ActorId> answered;
    for (const auto& body : bodies) {
        EXPECT_EQ(body.type, MessageType::Actors);
        EXPECT_EQ(body.status, MessageStatus::Response);
        ids.insert(body.message_id);
        const auto actors = MessagePack::deserialize<std::vector<Actor<KeyPublic>>>(body.data);
        ASSERT_TRUE(actors);
        sizes.push_back(actors->size());
        for (const auto& actor : *actors) answered.insert(actor.id());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
    EXPECT_EQ(ids.size(), 3u);
    // The sizes add up to 250 and the ids cover all 250 known actors, so none was sent twice.
    EXPECT_EQ(answered, index()->known_ids());
}

TEST_F(DirectorySyncTest, ReceivedMessagesAreCheckedAgainstTheDirectory) {
    FakeIdentity stranger;
    FakeIdentity impostor;
    // The signer and the claimed origin are separate parameters, so a test can send a message in
    // another actor's name.
    auto frame = [](const FakeIdentity& signer, const ActorId& origin, MessageType type, const std::string& payload) {
        const MessageBody body =
            make_init_message(payload, SendMode::Broadcast, type, MessageStatus::NoStatus, origin, "");
        return *MessageFrame::sign(body, signer.key);
    };
    // A newcomer introduces itself; an actor whose id is not its key's is refused.
    const Actor<KeyPublic> forged(impostor.id, ActorType::User, KeyPublic(stranger.key.public_key()));
    manager->messageReceived(frame(stranger, stranger.id, MessageType::NewActor,
                                   MessagePack::serialize(stranger.public_actor())),
                             "10.0.0.1", "peer");
    // The signature of this message is valid, as the stranger signs for itself. The refusal comes
    // from the payload, which puts the impostor's id on the stranger's key.
    manager->messageReceived(frame(stranger, stranger.id, MessageType::NewActor, MessagePack::serialize(forged)),
                             "10.0.0.1", "peer");
    EXPECT_TRUE(index()->exists(stranger.id));
    EXPECT_FALSE(index()->exists(impostor.id));

    // Its messages now verify with the stored key; a message in its name
    // signed by another key does not.
    const std::string request = MessagePack::serialize(std::make_pair(stranger.id, std::string("c")));
    // Taken after both announcements, so the checks below see only what the two requests add.
    const size_t recorded = manager->received_requests()->size();  // the two announcements
    manager->messageReceived(frame(impostor, stranger.id, MessageType::DfsCollectionRequest, request), "10.0.0.1",
                             "peer");
    EXPECT_EQ(manager->received_requests()->size(), recorded);
    manager->messageReceived(frame(stranger, stranger.id, MessageType::DfsCollectionRequest, request), "10.0.0.1",
                             "peer");
    EXPECT_EQ(manager->received_requests()->size(), recorded + 1);
    // The wrongly signed message was dropped and not held back to be tried again later.
    EXPECT_EQ(manager->held_message_count(), 0u);
}

TEST_F(DirectorySyncTest, ResponsesStoreOnlySelfCertifyingActors) {
    store(2);
    QSignalSpy ended(index(), &ActorIndex::firstSyncEnded);
    // The peer reports three actors against two stored here, so one more is needed before the
    // first sync counts as ended.
    index()->network_actors_hash_request(3, std::vector<uint8_t>(2048, 0), to_peer());
    EXPECT_EQ(ended.count(), 0);

    const auto good = random_actor();
    const auto other = random_actor();
    const Actor<KeyPublic> forged(other.id(), ActorType::User, good.key());  // another id on this key
    index()->network_actors_response({good, forged});
    EXPECT_TRUE(index()->exists(good.id()));
    EXPECT_FALSE(index()->exists(other.id()));
    // Two stored actors plus the good one make three; the forged one does not count.
    EXPECT_EQ(index()->getRecords(), 3u);
    EXPECT_EQ(ended.count(), 1) << "this node now holds as many actors as the peer reported";
    index()->network_actors_response({});
    // The signal is sent once; a later response does not repeat it.
    EXPECT_EQ(ended.count(), 1);
}

}  // namespace
