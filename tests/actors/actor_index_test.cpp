// The actor directory: files and rows (checked with sqlite3), the record
// count, the refusal of actors that do not certify themselves, and the
// repair of stores that failed half-way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/log_capture.h"
#include "utils/base64.h"
#include "wallet_fixture.h"

using wallet_test::DataFolder;

namespace {

// Runs the actor directory of a node on real files and checks each store in two places: the JSON
// file of the actor and its row in the Actors table. Each test makes the DataFolder first and the
// node after it, then reads relative paths such as actors/actors. Signals tells plain storing
// apart from announcing a new actor, while sqlite looks at the table from outside the node. Later
// tests plant damaged files or block the table to see which half of a store survives and how the
// next store completes it.
Actor<KeyPublic> random_actor(ActorType type = ActorType::User) {
    Actor<KeyPrivate> actor;
    actor.create(type);
    return Actor<KeyPublic>(actor.id(), actor.type(), KeyPublic(actor.key().public_key()));
}

// The sqlite3 program opens the database in its own process, so it sees only what the node has
// committed. It separates columns with a bar and ends each row with a newline. EXPECT is used
// because the ASSERT macros cannot stand in a function that returns a value.
std::string sqlite(const std::string& sql) {
    const Oracle::Result r = Oracle::run("sqlite3", {"actors/actors", sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// Counts the signals of a directory.
struct Signals {
    // The lambdas keep the address of this object, so a Signals must not be copied or moved and
    // must outlive any signal the directory can still emit.
    explicit Signals(ActorIndex* index) {
        QObject::connect(index, &ActorIndex::actorSaved, [this](const ActorId&) { ++saved; });
        QObject::connect(index, &ActorIndex::newActorSaved, [this](const ActorId&) { ++new_saved; });
    }
    int saved = 0;
    int new_saved = 0;
};

}  // namespace

TEST(ActorIndex, FreshFolderHasAnEmptyTable) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    ActorIndex* index = node->actorIndex();
    EXPECT_EQ(index->getRecords(), 0u);
    EXPECT_TRUE(index->allActors().empty());
    EXPECT_TRUE(index->known_ids().empty());
    EXPECT_EQ(index->getFolderPath(), "actors/");
    // The query would fail without the table, so this also shows that making the node creates it.
    EXPECT_EQ(sqlite("SELECT COUNT(*) FROM Actors"), "0\n");
}

TEST(ActorIndex, StoresFileAndRowOnceAndCountsThem) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    ActorIndex* index = node->actorIndex();
    Signals signals(index);
    const Actor<KeyPublic> actor = random_actor(ActorType::Service);
    const std::string id = actor.id().to_string();

    ASSERT_TRUE(index->save_actor(actor));
    // The sub-folder is named after the last two of the 40 characters: an id ending in "7c" is
    // stored under actors/7c/.
    const std::filesystem::path file = std::filesystem::path("actors") / id.substr(38) / id;
    EXPECT_EQ(index->actorPath(actor.id()), file.native());
    // On disk an actor is a bare array of id, type number and base64 key, without field names.
    const std::string expected_json =
        "[\"" + id + "\",2,\"" + Utils::to_base64(std::span<const uint8_t>(actor.key().public_key())) + "\"]";
    EXPECT_EQ(wallet_test::read_text(file), expected_json);
    EXPECT_EQ(sqlite("SELECT id, type FROM Actors"), id + "|2\n");
    EXPECT_EQ(index->getRecords(), 1u);
    EXPECT_EQ(signals.saved, 1);
    EXPECT_EQ(index->get_actor(actor.id(), ActorGetType::Local).value(), actor);
    EXPECT_TRUE(index->exists(actor.id()));

    // A second store writes nothing, emits nothing, counts nothing.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const auto second = index->save_actor(actor);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ActorSaveError::FileExists);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // A new file put in its place would normally have another inode, and a rewrite in place
    // another modification time.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(index->getRecords(), 1u);
    EXPECT_EQ(signals.saved, 1);

    // The same through the network handler: refused, not passed on.
    const auto from_peer = index->network_store_new_actor(actor);
    ASSERT_FALSE(from_peer);
    EXPECT_EQ(from_peer.error(), ActorSaveError::FileExists);
    // The count also covers the first store above: save_actor raised actorSaved but not
    // newActorSaved.
    EXPECT_EQ(signals.new_saved, 0);

    // A new process over the same folder counts and lists the same.
    node.reset();
    auto reopened = wallet_test::make_node();
    // The first node is gone by now, so the count and the list come from the folder and not from
    // memory.
    EXPECT_EQ(reopened->actorIndex()->getRecords(), 1u);
    EXPECT_EQ(reopened->actorIndex()->allActors(), std::vector<ActorId>{actor.id()});
    EXPECT_TRUE(reopened->actorIndex()->known_ids().contains(actor.id()));
}

TEST(ActorIndex, PeerActorsMustCertifyThemselves) {
    DataFolder folder;
    testing_support::LogCapture log;
    auto node = wallet_test::make_node();
    ActorIndex* index = node->actorIndex();
    Signals signals(index);

    // The cases below combine the ids and keys of these two actors, so each forged actor is made
    // of genuine parts.
    const Actor<KeyPublic> honest = random_actor();
    const Actor<KeyPublic> other = random_actor();
    struct Case {
        const char* name;
        Actor<KeyPublic> actor;
        ActorSaveError error;
    };
    // An actor with a zero id and a real key is reported as InvalidActor, not IdMismatch, so the
    // basic checks come before the comparison of id and key. Type 7 is refused even though its id
    // and key belong together.
    const std::vector<Case> cases = {
        // Another actor's id bound to the sender's own key.
        {"foreign id", Actor<KeyPublic>(other.id(), ActorType::User, honest.key()), ActorSaveError::IdMismatch},
        {"empty key", Actor<KeyPublic>(honest.id(), ActorType::User, KeyPublic()), ActorSaveError::InvalidActor},
        {"zero id", Actor<KeyPublic>(ActorId(), ActorType::User, honest.key()), ActorSaveError::InvalidActor},
        {"unknown type", Actor<KeyPublic>(honest.id(), static_cast<ActorType>(7), honest.key()),
         ActorSaveError::InvalidActor},
        {"empty actor", Actor<KeyPublic>(), ActorSaveError::InvalidActor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = index->network_store_new_actor(c.actor);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), c.error);
    }
    EXPECT_EQ(index->getRecords(), 0u);
    // Neither counter can go below zero, so a sum of zero means that neither signal fired.
    EXPECT_EQ(signals.saved + signals.new_saved, 0);
    // The refusal comes before anything is written, so no file is left under the id that was
    // claimed.
    EXPECT_FALSE(std::filesystem::exists(index->actorPath(other.id())));
    EXPECT_TRUE(log.contains("ActorSaveError::IdMismatch"));

    // The honest actor is stored and announced onwards.
    ASSERT_TRUE(index->network_store_new_actor(honest));
    EXPECT_EQ(signals.new_saved, 1);
    EXPECT_EQ(index->getRecords(), 1u);
}

TEST(ActorIndex, HalfDoneStoresAreCompletedByTheNextStore) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    ActorIndex* index = node->actorIndex();
    const Actor<KeyPublic> actor = random_actor();

    // The row cannot be written: the file stays, nothing is counted.
    sqlite("CREATE TRIGGER refuse BEFORE INSERT ON Actors BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto refused = index->save_actor(actor);
    ASSERT_FALSE(refused);
    // A store writes the file first and the row second. With the trigger in place only the second
    // step fails, which gives RowFailed and leaves a file without a row.
    EXPECT_EQ(refused.error(), ActorSaveError::RowFailed);
    EXPECT_EQ(index->getRecords(), 0u);
    EXPECT_TRUE(std::filesystem::exists(index->actorPath(actor.id())));

    // Once the table takes rows again, the same actor is completed.
    sqlite("DROP TRIGGER refuse;");
    // A good file alone does not count as already stored: FileExists is not returned here, and the
    // missing row is added and counted.
    ASSERT_TRUE(index->save_actor(actor));
    EXPECT_EQ(index->getRecords(), 1u);
    EXPECT_EQ(sqlite("SELECT COUNT(*) FROM Actors"), "1\n");

    // A damaged file counts as no actor and is written again.
    const Actor<KeyPublic> damaged = random_actor();
    wallet_test::write_text(index->actorPath(damaged.id()), "[\"not json");
    // The two lookups report the same damage differently: get_actor returns an error, while
    // getActor returns an empty actor that the caller has to recognise.
    EXPECT_EQ(index->get_actor(damaged.id(), ActorGetType::Local).error(), ActorIndexError::NoActor);
    EXPECT_EQ(index->getActor(damaged.id()), Actor<KeyPublic>());
    ASSERT_TRUE(index->save_actor(damaged));
    EXPECT_EQ(index->get_actor(damaged.id(), ActorGetType::Local).value(), damaged);

    // A file holding another actor is no file of this id either.
    const Actor<KeyPublic> swapped = random_actor();
    // The content is valid JSON of a real actor, so only comparing the id inside with the id asked
    // for can expose it.
    wallet_test::write_text(index->actorPath(swapped.id()), actor.toJson().toStdString());
    EXPECT_FALSE(index->exists(swapped.id()));
    // The two are the first actor and the repaired one; the file planted for the third adds
    // nothing to the count.
    EXPECT_EQ(index->getRecords(), 2u);
}

TEST(ActorIndex, UnwritableFileIsReported) {
    DataFolder folder;
    testing_support::LogCapture log;
    auto node = wallet_test::make_node();
    ActorIndex* index = node->actorIndex();
    const Actor<KeyPublic> actor = random_actor();
    // A file where the sub-folder of the id should be.
    const std::string subfolder = "actors/" + actor.id().to_string().substr(38);
    // A plain file under the name of the folder blocks it for every user, whereas missing write
    // permission would not stop a test run as root.
    wallet_test::write_text(subfolder, "x");
    const auto stored = index->save_actor(actor);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), ActorSaveError::FileNotOpened);
    // The failure comes at the file step, so nothing is counted.
    EXPECT_EQ(index->getRecords(), 0u);
    EXPECT_TRUE(log.contains("[ActorIndex] Can't save file " + index->actorPath(actor.id()) + ": not opened"));
}

TEST(ActorIndex, LookupsOfZeroAndUnknownIds) {
    DataFolder folder;
    testing_support::LogCapture log;
    auto node = wallet_test::make_node();
    ActorIndex* index = node->actorIndex();
    // The zero id has an error of its own, returned even when the caller allows asking the
    // network.
    EXPECT_EQ(index->get_actor(ActorId(), ActorGetType::AskNetwork).error(), ActorIndexError::ZeroActor);
    EXPECT_EQ(index->getActor(ActorId()), Actor<KeyPublic>());
    EXPECT_TRUE(log.contains("[ActorIndex] Error: try get actor with id: " + std::string(40, '0')));
    const Actor<KeyPublic> unknown = random_actor();
    EXPECT_EQ(index->get_actor(unknown.id(), ActorGetType::Local).error(), ActorIndexError::NoActor);
    // getById has no error to return either: an unknown id gives an empty result, which callers
    // must test for.
    EXPECT_TRUE(index->getById(unknown.id()).isEmpty());
    EXPECT_EQ(index->getActor(unknown.id()), Actor<KeyPublic>());
    EXPECT_TRUE(log.contains("[ActorIndex] There no actor with id: " + unknown.id().to_string()));
}

TEST(ActorIndex, NetworkIdIsSetOnce) {
    DataFolder folder;
    testing_support::LogCapture log;
    auto node = wallet_test::make_node();
    ActorIndex* index = node->actorIndex();
    const ActorId first = random_actor().id();
    const ActorId second = random_actor().id();
    EXPECT_TRUE(index->network_id().is_zero());
    index->set_network_id(first);
    // Setting the same id again is allowed but must not write the log line a second time.
    index->set_network_id(first);
    EXPECT_EQ(index->network_id(), first);
    const std::string text = log.text();
    const std::string line = "[ActorIndex] Save network id: " + first.to_string();
    // The first and last positions are equal when the line occurs once, but also when it is
    // missing, so the next check rules out the second case.
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_NE(text.find(line), std::string::npos);
    // Another network's id from a peer does not stop the node.
    index->set_network_id(second);
    // The first id stays in force, and the conflict only shows in the log.
    EXPECT_EQ(index->network_id(), first);
    EXPECT_TRUE(log.contains("Another network id: " + first.to_string() + " != " + second.to_string()));
}

TEST(ActorIndex, OwnNewActorsWaitForAConnection) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    ActorIndex* index = node->actorIndex();
    Signals signals(index);
    const Actor<KeyPublic> actor = random_actor();
    ASSERT_TRUE(index->store_new_actor(actor));
    EXPECT_EQ(signals.new_saved, 1);
    // An own actor is stored and signalled at once, and the node also keeps the whole actor on its
    // pending list.
    EXPECT_EQ(node->pending_actors(), std::vector<Actor<KeyPublic>>{actor});
    // Known already: not announced again.
    EXPECT_EQ(index->store_new_actor(actor).error(), ActorSaveError::FileExists);
    // The refused second store adds no duplicate to the list.
    EXPECT_EQ(node->pending_actors().size(), 1u);
}
