// The controller's vectors: creation with its announcement and content,
// rows added and removed by their writers and spread as 76, reads, serving a
// vector (75), and whole vectors and single rows from peers, with what goes
// further and what stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <QCoreApplication>
#include <QSignalSpy>

#include "common/log_capture.h"
#include "controller_fixture.h"
#include "dfs/dfs_clock.h"
#include "dfs/dfs_vector.h"
#include "utils/msgpack_describe.h"

using namespace dfs_test;
using Dfs::DataSecurity;
using Dfs::DfsError;

namespace {

// A chat-like record stored through add_vector_row<T>.
struct Note {
    std::string id;
    std::string text;
};
BOOST_DESCRIBE_STRUCT(Note, (), (id, text))

Dfs::CollectionTemplate notes_template() {
    Dfs::CollectionTemplate made = make_template("Notes", {field("text", 5)});
    made.use_id();
    return made;
}

// What the vector signals carried.
struct Signals {
    std::vector<DbRow> added;
    std::vector<DbRow> removed;
    std::vector<Dfs::DirRow> rows;
};

constexpr uint64_t kYearMs = 365ULL * 24 * 3600 * 1000;

class VectorServiceTest : public ControllerTest {
protected:
    Signals signals;
    std::string template_file;

    void SetUp() override {
        ControllerTest::SetUp();
        QObject::connect(dfs.get(), &DfsController::vectorRowAdded, [this](ActorId, Dfs::DirRow row, DbRow added) {
            signals.rows.push_back(row);
            signals.added.push_back(added);
        });
        QObject::connect(dfs.get(), &DfsController::vectorRowRemoved, [this](ActorId, Dfs::DirRow row, DbRow gone) {
            signals.rows.push_back(row);
            signals.removed.push_back(gone);
        });
        const auto stored = dfs->store_template(system.id(), notes_template());
        ASSERT_TRUE(stored.has_value());
        template_file = stored->file_id;
    }
    Dfs::DirRow make(const std::string& name = "notes") {
        auto row = dfs->store_vector(system.id(), system.id(), name, system.id(), template_file, DataSecurity::Plain,
                                     {});
        EXPECT_TRUE(row.has_value()) << (row ? "" : fmt::format("{}", row.error()));
        return row.value_or(Dfs::DirRow{});
    }
    std::string db(const Dfs::DirRow& row) const { return "dfs/" + system.id().to_string() + "/" + row.file_id; }
    std::vector<std::string> table(const Dfs::DirRow& row, const std::string& columns) {
        return sqlite_tool(db(row), "select " + columns + " from Vector order by rowid");
    }
    // A signed row of the writer, as a peer would send it.
    DbRow peer_row(const Dfs::DirRow& row, const Actor<KeyPrivate>& writer, DbRow values, uint64_t time) {
        auto vector = DfsVector::load(&node, writer, system.id(), row.file_id, DataSecurity::Plain, {});
        EXPECT_TRUE(vector.has_value());
        values["timestamp"] = std::to_string(time);
        if (!values.contains("status")) values["status"] = "1";
        const auto hash = vector->calculate_hash(values);
        EXPECT_TRUE(hash.has_value());
        const auto sign = writer.key().sign(hash.value_or("x")).value();
        values["actor"] = writer.id().value();
        values["sign"] = std::string(sign.begin(), sign.end());
        return values;
    }
    // A vector of `rows` bulk rows plus a peer's row, whose fingerprint
    // waits; its fingerprint as it stands.
    struct LargeVector {
        Dfs::DirRow row;
        std::pair<std::string, uint64_t> fingerprint;
    };
    LargeVector large_waiting_vector(int rows) {
        LargeVector made{make(), {}};
        sqlite_tool(db(made.row), fmt::format("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n "
                                              "WHERE x < {}) INSERT INTO Vector (id, actor, sign, timestamp, status, "
                                              "text) SELECT 'bulk' || x, '{}', zeroblob(64), 1700000000000 + x, 1, "
                                              "'text' FROM n",
                                              rows, peer.id().to_string()));
        EXPECT_TRUE(dfs->network_vector_add(system.id(), made.row.file_id,
                                            peer_row(made.row, peer, {{"id", "p"}, {"text", "t"}}, Dfs::now_ms())));
        auto vector = DfsVector::load(&node, system, system.id(), made.row.file_id, DataSecurity::Plain, {});
        made.fingerprint = vector->data_hash_size().value();
        return made;
    }
    // How many times the text is in the log.
    static size_t occurrences(const testing_support::LogCapture& log, std::string_view text) {
        const std::string all = log.text();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
        return count;
    }
    // Runs the package through the 74 handler and waits for its verdict.
    std::optional<bool> receive_creation(const Dfs::Packets::DfsVectorContentPackage& package) {
        auto verdict = std::make_shared<std::promise<bool>>();
        auto answered = verdict->get_future();
        dfs->network_response_content_vector(package, [verdict](bool onward) { verdict->set_value(onward); });
        if (answered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
        return answered.get();
    }
};

}  // namespace

TEST_F(VectorServiceTest, CreationAnnouncesRowAndContent) {
    QSignalSpy stored(dfs.get(), &DfsController::stored);
    const Dfs::DirRow row = make();
    EXPECT_EQ(row.type, Dfs::FileType::Vector);
    EXPECT_EQ(row.folder, std::optional<std::string>(":Vector"));
    EXPECT_EQ(row.state, Dfs::FileState::Ready);
    EXPECT_FALSE(row.encryption);
    const std::string companion = read_file(db(row) + ".vector");
    EXPECT_EQ(row.hash, b3sum(companion));
    EXPECT_EQ(row.size, companion.size());
    EXPECT_TRUE(oracle_verifies(system.id(), *row_of(system.id(), row.file_id), public_key(system)));
    EXPECT_EQ(stored.count(), 1);
    ASSERT_EQ(node.sent_of(MessageType::DfsStoreFile).size(), 2u);  // the template and the vector
    const auto creations = node.sent_of(MessageType::DfsVectorCreation);
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0].mode, SendMode::Broadcast);
    EXPECT_EQ(creations[0].status, MessageStatus::NoStatus);
    const auto package = FakeControllerNode::payload_of<Dfs::Packets::DfsVectorContentPackage>(creations[0]);
    EXPECT_EQ(package.content, companion);
    EXPECT_EQ(package.collection_template.m_fields, notes_template().m_fields);

    EXPECT_EQ(dfs->store_vector(system.id(), system.id(), "notes", system.id(), template_file, DataSecurity::Plain, {})
                  .error(),
              DfsError::DirDuplicate);
    EXPECT_EQ(dfs->store_vector(system.id(), peer.id(), "other", system.id(), template_file, DataSecurity::Plain, {})
                  .error(),
              DfsError::NoAuthorActor);
    EXPECT_EQ(dfs->store_vector(system.id(), system.id(), "x", system.id(), std::string(64, 'f'), DataSecurity::Plain,
                                {})
                  .error(),
              DfsError::Unknown);
    EXPECT_EQ(node.sent_of(MessageType::DfsVectorCreation).size(), 1u);
}

TEST_F(VectorServiceTest, ATemplateWithoutFieldsMakesNoVector) {
    // No row of it could ever be stored: refused before the vector's files,
    // its file row and its announcement.
    QSignalSpy stored(dfs.get(), &DfsController::stored);
    const auto made = dfs->store_vector(system.id(), system.id(), "bare", make_template("Bare", {}),
                                        DataSecurity::Plain, {});
    EXPECT_EQ(made.error(), DfsError::Unknown);
    EXPECT_FALSE(Dfs::Tables::ActorDirFile::search_file_by_folder_and_name(system.id(), ":Vector", "bare"));
    EXPECT_EQ(stored.count(), 0);
    EXPECT_EQ(node.sent_of(MessageType::DfsStoreFile).size(), 1u);  // the template
    EXPECT_TRUE(node.sent_of(MessageType::DfsVectorCreation).empty());
}

TEST_F(VectorServiceTest, RowsAddedAndRemovedByTheirWriters) {
    const Dfs::DirRow row = make();
    ASSERT_TRUE(dfs->add_vector_row(system.id(), row.file_id, Note{"k1", "hello"}, ActorId(), {}));
    ASSERT_TRUE(dfs->add_vector_row(system.id(), row.file_id, DbRow{{"id", "k2"}, {"text", "gone"}, {"status", "0"}},
                                    system.id(), {}));
    EXPECT_FALSE(dfs->add_vector_row(system.id(), row.file_id, DbRow{{"id", "k3"}, {"text", "peer's"}}, peer.id(), {}))
        << "the writer must be an actor of the profile";
    EXPECT_EQ(table(row, "id, actor, status"),
              (std::vector<std::string>{"k1|" + main.id().to_string() + "|1", "k2|" + system.id().to_string() + "|0"}));
    ASSERT_EQ(signals.added.size(), 1u);
    ASSERT_EQ(signals.removed.size(), 1u);
    EXPECT_EQ(signals.added[0].at("text"), "hello");
    EXPECT_EQ(signals.removed[0].at("id"), "k2");

    // Each change refreshes the file row from the table and spreads the row.
    auto vector = DfsVector::load(&node, system, system.id(), row.file_id, DataSecurity::Plain, {});
    const auto fingerprint = vector->data_hash_size();
    const auto refreshed = row_of(system.id(), row.file_id);
    EXPECT_EQ(refreshed->hash, fingerprint->first);
    EXPECT_EQ(refreshed->size, fingerprint->second);
    EXPECT_EQ(std::to_string(refreshed->last_modified), signals.removed[0].at("timestamp"));
    EXPECT_EQ(signals.rows.back().hash, fingerprint->first);
    auto sent = node.sent_of(MessageType::DfsVectorAdd);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].mode, SendMode::Broadcast);
    EXPECT_EQ(FakeControllerNode::payload_of<Dfs::Packets::VectorRowAdd>(sent[0]).row, signals.added[0]);

    // Only the live rows read by default; a writer removes only its own rows.
    const auto live = dfs->get_vector_rows(system.id(), row.file_id, "", {});
    ASSERT_TRUE(live.has_value());
    ASSERT_EQ(live->size(), 1u);
    EXPECT_EQ(live->front().at("id"), "k1");
    EXPECT_EQ(dfs->get_vector_row(system.id(), row.file_id, "k1", {})->at("text"), "hello");
    EXPECT_EQ(dfs->get_vector_row(system.id(), row.file_id, "k2", {}).error(), DfsVectorError::TemplateUnavailable);

    EXPECT_FALSE(dfs->remove_vector_row(system.id(), row.file_id, "k1", system.id()));
    EXPECT_FALSE(dfs->remove_vector_row(system.id(), row.file_id, "none", ActorId()));
    EXPECT_EQ(node.sent_of(MessageType::DfsVectorAdd).size(), 2u);
    const size_t signalled = signals.added.size() + signals.removed.size();
    ASSERT_TRUE(dfs->remove_vector_row(system.id(), row.file_id, "k1", ActorId()));
    EXPECT_EQ(signals.added.size() + signals.removed.size(), signalled);
    sent = node.sent_of(MessageType::DfsVectorAdd);
    ASSERT_EQ(sent.size(), 3u);
    const DbRow tombstone = FakeControllerNode::payload_of<Dfs::Packets::VectorRowAdd>(sent[2]).row;
    EXPECT_EQ(tombstone.at("status"), "0");
    EXPECT_EQ(tombstone.at("text"), "-");
    EXPECT_EQ(dfs->get_vector_rows(system.id(), row.file_id, "", {}).error(), DfsVectorError::TemplateUnavailable);
}

TEST_F(VectorServiceTest, EncryptedVectorsReadWithTheirKey) {
    Dfs::DataSecurityKey key;
    key.key.fill(0x31);
    const auto made = dfs->store_vector(system.id(), system.id(), "secret", system.id(), template_file,
                                        DataSecurity::Key, key);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->encryption);
    EXPECT_NE(made->name, "secret");
    ASSERT_TRUE(dfs->add_vector_row(system.id(), made->file_id, DbRow{{"id", "k"}, {"text", "plain"}}, ActorId(), key));
    EXPECT_EQ(table(*made, "typeof(text)"), std::vector<std::string>{"blob"});
    EXPECT_EQ(dfs->get_vector_row(system.id(), made->file_id, "k", key)->at("text"), "plain");
    EXPECT_EQ(dfs->get_vector_rows(system.id(), made->file_id, "", key)->front().at("text"), "plain");
}

TEST_F(VectorServiceTest, ServingAVector) {
    const Dfs::DirRow row = make();
    ASSERT_TRUE(dfs->add_vector_row(system.id(), row.file_id, DbRow{{"id", "k1"}, {"text", "x"}}, ActorId(), {}));
    dfs->network_request_vector(system.id(), row.file_id, Responder());
    EXPECT_TRUE(node.sent_of(MessageType::DfsVectorContent).empty());
    dfs->network_request_vector(system.id(), std::string(64, 'e'), FakeControllerNode::peer("p1"));
    EXPECT_TRUE(node.sent_of(MessageType::DfsVectorContent).empty());
    dfs->network_request_vector(system.id(), row.file_id, FakeControllerNode::peer("p1"));
    // A file request for the vector is answered the same way; an announcement
    // that the node holds it sends nothing.
    LoadManager& queue = *dfs->download_manager();
    queue.share_stored_file({{system.id(), row.file_id}, {1}}, FakeControllerNode::peer("p1"));
    queue.broadcast_file_exist(system.id(), row.file_id);
    const auto answers = node.sent_of(MessageType::DfsVectorContent);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].payload, answers[0].payload);
    EXPECT_EQ(answers[0].mode, SendMode::Focused);
    EXPECT_EQ(answers[0].status, MessageStatus::Response);
    EXPECT_TRUE(answers[0].responder.identifiers.contains("p1"));
    const auto package = FakeControllerNode::payload_of<Dfs::Packets::DfsVectorContentPackage>(answers[0]);
    ASSERT_EQ(package.rows.size(), 1u);
    EXPECT_EQ(package.rows[0].at("text"), "x");
}

TEST_F(VectorServiceTest, RowsFromPeers) {
    const Dfs::DirRow row = make();
    const uint64_t now = Dfs::now_ms();
    const DbRow peers = peer_row(row, peer, {{"id", "p1"}, {"text", "from a peer"}}, now);
    EXPECT_TRUE(dfs->network_vector_add(system.id(), row.file_id, peers));
    EXPECT_EQ(table(row, "id, actor"), std::vector<std::string>{"p1|" + peer.id().to_string()});
    ASSERT_EQ(signals.added.size(), 1u);
    EXPECT_EQ(row_of(system.id(), row.file_id)->last_modified, now);

    // The peer's removal: stored removed, signalled as such.
    const DbRow removal = peer_row(row, peer, {{"id", "p1"}, {"text", "-"}, {"status", "0"}}, now + 1);
    EXPECT_TRUE(dfs->network_vector_add(system.id(), row.file_id, removal));
    EXPECT_EQ(table(row, "status"), std::vector<std::string>{"0"});
    EXPECT_EQ(signals.removed.size(), 1u);

    struct Case {
        const char* name;
        std::string file_id;
        DbRow row;
        bool onward;
    };
    DbRow altered = peer_row(row, peer, {{"id", "p2"}, {"text", "signed"}}, now);
    altered["text"] = "changed after signing";
    DbRow no_time = peers;
    no_time.erase("timestamp");
    DbRow bad_time = peers;
    bad_time["timestamp"] = "-5";
    DbRow no_status = peers;
    no_status.erase("status");
    const DbRow year_ahead = peer_row(row, peer, {{"id", "p3"}, {"text", "later"}}, now + kYearMs);
    const Actor<KeyPrivate> stranger = new_actor();
    const std::vector<Case> cases = {
        {"altered after signing", row.file_id, altered, false},
        {"no time", row.file_id, no_time, false},
        {"a time that is no number", row.file_id, bad_time, false},
        {"no status", row.file_id, no_status, false},
        // Refused as a directory row of such a time is.
        {"a time a year ahead", row.file_id, year_ahead, false},
        {"a time a year ahead, vector not held", std::string(64, 'e'), year_ahead, false},
        // Not proven forged: passed on.
        {"older than the tombstone", row.file_id, peers, true},
        {"another writer's key", row.file_id, peer_row(row, system, {{"id", "p1"}, {"text", "mine"}}, now + 5), true},
        {"unknown writer", row.file_id, peer_row(row, stranger, {{"id", "s1"}, {"text", "who"}}, now), true},
        {"vector not held", std::string(64, 'e'), altered, true},
    };
    const auto before = table(row, "id, actor, status, text");
    const auto row_before = row_of(system.id(), row.file_id);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dfs->network_vector_add(system.id(), c.file_id, c.row), c.onward);
        EXPECT_EQ(table(row, "id, actor, status, text"), before);
        EXPECT_EQ(row_of(system.id(), row.file_id)->hash, row_before->hash);
    }
    EXPECT_EQ(signals.added.size() + signals.removed.size(), 2u);
    EXPECT_TRUE(node.sent_of(MessageType::DfsVectorAdd).empty()) << "received rows are passed on by the dispatcher";
}

// A time far ahead of the clock never becomes the vector's change time: a
// peer's row of such a time is refused, and a change time already stored
// that far ahead gives way to the next change's, a peer's or an own one.
TEST_F(VectorServiceTest, ATimeFarAheadNeverBecomesTheChangeTime) {
    const auto change_time = [&](const Dfs::DirRow& row) { return row_of(system.id(), row.file_id)->last_modified; };
    {
        SCOPED_TRACE("a year-ahead row, a right one, an own one");
        const Dfs::DirRow row = make("ahead");
        testing_support::LogCapture log;
        const uint64_t ahead = Dfs::now_ms() + kYearMs;
        EXPECT_FALSE(dfs->network_vector_add(system.id(), row.file_id,
                                             peer_row(row, peer, {{"id", "a"}, {"text", "t"}}, ahead)));
        EXPECT_TRUE(log.contains(fmt::format("[Dfs] Row of vector {}/{} refused: its time {} lies in the future",
                                             system.id(), row.file_id, ahead)))
            << log.text();
        EXPECT_TRUE(table(row, "id").empty());
        EXPECT_EQ(change_time(row), row.last_modified);

        const uint64_t right = Dfs::now_ms();
        EXPECT_TRUE(dfs->network_vector_add(system.id(), row.file_id,
                                            peer_row(row, peer, {{"id", "b"}, {"text", "t"}}, right)));
        EXPECT_EQ(change_time(row), std::max(right, row.last_modified));
        const uint64_t before = Dfs::now_ms();
        ASSERT_TRUE(dfs->add_vector_row(system.id(), row.file_id, {{"id", "c"}, {"text", "own"}}, ActorId(), {}));
        EXPECT_GE(change_time(row), before);
        EXPECT_LE(change_time(row), Dfs::now_ms());
    }
    struct Case {
        const char* name;
        std::function<void(const Dfs::DirRow&)> change;
    };
    const std::vector<Case> cases = {
        {"an own change",
         [&](const Dfs::DirRow& row) {
             ASSERT_TRUE(dfs->add_vector_row(system.id(), row.file_id, {{"id", "o"}, {"text", "own"}}, ActorId(), {}));
         }},
        {"a peer's change",
         [&](const Dfs::DirRow& row) {
             ASSERT_TRUE(dfs->network_vector_add(system.id(), row.file_id,
                                                 peer_row(row, peer, {{"id", "p"}, {"text", "t"}}, Dfs::now_ms())));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Dfs::DirRow row = make(c.name);
        sqlite_tool("dfs/" + system.id().to_string() + "/.dir",
                    fmt::format("UPDATE Files SET last_modified = {} WHERE file_id = '{}'", Dfs::now_ms() + kYearMs,
                                row.file_id));
        const uint64_t before = Dfs::now_ms();
        c.change(row);
        EXPECT_EQ(table(row, "count(*)"), std::vector<std::string>{"1"});
        EXPECT_GE(change_time(row), before);
        EXPECT_LE(change_time(row), Dfs::now_ms()) << "the time a year ahead stays";
    }
}

TEST_F(VectorServiceTest, ReceivedRowsSettleTheFileRowOncePerBurst) {
    const Dfs::DirRow row = make();
    auto vector = DfsVector::load(&node, system, system.id(), row.file_id, DataSecurity::Plain, {});
    ASSERT_TRUE(vector.has_value());
    const auto fingerprint = [&] { return vector->data_hash_size().value(); };
    const auto stands = [&] {
        return Dfs::Tables::ActorDirFile::row_stands(system.id(), *row_of(system.id(), row.file_id), dfs->key_lookup());
    };
    const uint64_t now = Dfs::now_ms();
    uint64_t time = now;
    const auto receive = [&](int count) {
        for (int i = 0; i < count; ++i, ++time) {
            const DbRow peers = peer_row(row, peer, {{"id", "p" + std::to_string(time - now)}, {"text", "t"}}, time);
            ASSERT_TRUE(dfs->network_vector_add(system.id(), row.file_id, peers));
        }
    };

    // A burst: its change time is written at once, every row signalled.
    receive(5);
    EXPECT_EQ(row_of(system.id(), row.file_id)->last_modified, time - 1);
    EXPECT_EQ(signals.added.size(), 5u);

    // A peer asking for the directory gets the vector as it stands, and the
    // row still stands on the hash its author signed.
    dfs->dirs_manager()->network_request_all(FakeControllerNode::peer("p1"));
    std::vector<FakeControllerNode::Sent> answers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((answers = node.sent_of(MessageType::DfsSyncDirRows)).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(answers.size(), 1u);
    std::optional<Dfs::DirRow> answered;
    for (const auto& [owner, rows] : FakeControllerNode::payload_of<DirsManager::OwnerRows>(answers[0])) {
        for (const auto& listed : rows) {
            if (owner == system.id() && listed.file_id == row.file_id) answered = listed;
        }
    }
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->hash, fingerprint().first);
    EXPECT_EQ(answered->size, fingerprint().second);
    EXPECT_EQ(answered->last_modified, time - 1);
    EXPECT_EQ(row_of(system.id(), row.file_id)->hash, fingerprint().first);
    EXPECT_TRUE(stands());

    // The next burst settles by itself once it is over; a file state asked
    // meanwhile is answered then, naming the vector as it stands.
    receive(3);
    dfs->network_request_file_state(system.id(), row.file_id, FakeControllerNode::peer("p1"));
    EXPECT_TRUE(node.sent_of(MessageType::DfsFileState).empty()) << "answered before the refresh";
    receive(2);
    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((row_of(system.id(), row.file_id)->hash != fingerprint().first ||
            node.sent_of(MessageType::DfsFileState).empty()) &&
           std::chrono::steady_clock::now() < settled) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto states = node.sent_of(MessageType::DfsFileState);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(FakeControllerNode::payload_of<Dfs::Packets::FileState>(states[0]).hash, fingerprint().first);
    EXPECT_EQ(row_of(system.id(), row.file_id)->hash, fingerprint().first);
    EXPECT_EQ(row_of(system.id(), row.file_id)->size, fingerprint().second);
    EXPECT_TRUE(stands());
}

// A row taken while its vector's directory refuses writes (busy; here a
// trigger refuses them) is stored and signalled as any other; its change
// time and the vector's fingerprint are then written by the refresh, which
// is tried again for as long as the directory refuses it.
TEST_F(VectorServiceTest, AChangeTheDirectoryDidNotTakeIsRefreshedLater) {
    namespace Dir = Dfs::Tables::ActorDirFile;
    const std::string directory = "dfs/" + system.id().to_string() + "/.dir";
    constexpr std::string_view kRefused = "refused while busy";
    struct Case {
        const char* name;
        const char* refused;   // the writes the directory refuses
        bool refresh_refused;  // the first refresh too, until it is freed
    };
    for (const Case& c : {Case{"the change is not noted", "INSERT ON Refresh", false},
                          Case{"nor is the first refresh written", "UPDATE ON Files", true}}) {
        SCOPED_TRACE(c.name);
        const Dfs::DirRow row = make(c.name);
        const Dfs::DirRow before = *row_of(system.id(), row.file_id);
        testing_support::LogCapture log;
        sqlite_tool(directory, fmt::format("CREATE TRIGGER busy BEFORE {} BEGIN SELECT RAISE(ABORT, '{}'); END",
                                           c.refused, kRefused));
        const size_t signalled = signals.added.size();
        const uint64_t time = before.last_modified + 1000;
        ASSERT_TRUE(dfs->network_vector_add(system.id(), row.file_id,
                                            peer_row(row, peer, {{"id", "p"}, {"text", "t"}}, time)));
        EXPECT_EQ(table(row, "id"), std::vector<std::string>{"p"});
        EXPECT_EQ(signals.added.size(), signalled + 1);
        const size_t refused = occurrences(log, kRefused);
        EXPECT_GE(refused, 1u) << "the change was noted";
        EXPECT_EQ(row_of(system.id(), row.file_id)->last_modified, before.last_modified);
        if (c.refresh_refused) {
            ASSERT_TRUE(eventually_with_events([&] { return occurrences(log, kRefused) > refused; }))
                << "no refresh was tried";
            EXPECT_EQ(row_of(system.id(), row.file_id)->hash, before.hash);
            sqlite_tool(directory, "DROP TRIGGER busy");
        }

        auto vector = DfsVector::load(&node, system, system.id(), row.file_id, DataSecurity::Plain, {});
        const auto fingerprint = vector->data_hash_size().value();
        ASSERT_TRUE(eventually_with_events([&] { return row_of(system.id(), row.file_id)->hash == fingerprint.first; }))
            << "the stale fingerprint stays";
        const Dfs::DirRow stored = *row_of(system.id(), row.file_id);
        EXPECT_EQ(stored.size, fingerprint.second);
        EXPECT_EQ(stored.last_modified, time);
        EXPECT_EQ(stored.sign, before.sign);
        EXPECT_TRUE(Dir::row_stands(system.id(), stored, dfs->key_lookup()));
        EXPECT_EQ(Dir::refresh_mark(system.id(), row.file_id), 0u);
        sqlite_tool(directory, "DROP TRIGGER IF EXISTS busy");
    }
}

// The controller's refresh of a waiting fingerprint writes into the file
// row as it stands when the refresh runs, should that still stand: the
// owner's removal that arrives while the refresh waits stays a tombstone
// that verifies (so the older live row is not taken back), and a row its
// author announced anew meanwhile keeps its signature, the hash it signed
// kept aside. (A change that lands between the refresh's read of the row and
// its write: ActorDirFileTest.AVectorsFileRowIsWrittenOnlyAsRead.)
TEST_F(VectorServiceTest, ARefreshWritesOnlyTheRowItRead) {
    namespace Dir = Dfs::Tables::ActorDirFile;
    const auto keys = dfs->key_lookup();
    struct Case {
        const char* name;
        bool removal;
        const char* vector;
    };
    for (const Case& c : {Case{"removal while the refresh waits", true, "v1"},
                          Case{"row announced anew while the refresh waits", false, "v2"}}) {
        SCOPED_TRACE(c.name);
        const Dfs::DirRow row = make(c.vector);
        const Dfs::DirRow live = *row_of(system.id(), row.file_id);
        ASSERT_TRUE(dfs->network_vector_add(system.id(), row.file_id,
                                            peer_row(row, peer, {{"id", "p"}, {"text", "t"}}, Dfs::now_ms())));
        EXPECT_EQ(Dir::refresh_mark(system.id(), row.file_id), 1u) << "the fingerprint waits";

        // The refresh waits for its timer, which fires only when this (main)
        // thread runs its events.
        Dfs::DirRow again = *row_of(system.id(), row.file_id);
        again.hash = std::string(64, '9');
        again.last_modified += 1;
        again.sign = again.signature(system.id(), system.key()).value();
        if (c.removal) {
            ASSERT_TRUE(dfs->remove_stored_file(system.id(), row.file_id));
        } else {
            // The vector is held here: a pool job checks the row against it
            // and records it.
            dfs->network_store_file(system.id(), again, Dfs::NetworkStoreFile::Stored);
            ASSERT_TRUE(eventually([&] { return row_of(system.id(), row.file_id)->sign == again.sign; }));
        }
        ASSERT_EQ(Dir::refresh_mark(system.id(), row.file_id), 1u) << "the refresh ran before the change";
        ASSERT_TRUE(eventually_with_events([&] { return Dir::refresh_mark(system.id(), row.file_id) == 0; }))
            << "the refresh did not run";

        const Dfs::DirRow stored = *row_of(system.id(), row.file_id);
        EXPECT_TRUE(Dir::row_stands(system.id(), stored, keys));
        if (c.removal) {
            EXPECT_EQ(stored.state, Dfs::FileState::Removed);
            EXPECT_EQ(stored.hash, "");
            EXPECT_EQ(stored.size, 0u);
            EXPECT_TRUE(oracle_verifies(system.id(), stored, public_key(system)));
            EXPECT_EQ(dfs->network_store_file(system.id(), live, Dfs::NetworkStoreFile::Stored), "")
                << "the older live row replayed";
            EXPECT_EQ(row_of(system.id(), row.file_id)->state, Dfs::FileState::Removed);
        } else {
            // The vector's fingerprint as it stands, under the author's
            // signature over the hash it announced.
            auto vector = DfsVector::load(&node, system, system.id(), row.file_id, DataSecurity::Plain, {});
            EXPECT_EQ(stored.hash, vector->data_hash_size().value().first);
            EXPECT_EQ(stored.sign, again.sign);
            EXPECT_EQ(Dir::signed_hash(system.id(), stored, keys), std::optional<std::string>(again.hash));
            Dfs::DirRow as_signed = stored;
            as_signed.hash = again.hash;
            EXPECT_TRUE(oracle_verifies(system.id(), as_signed, public_key(system)));
        }
    }
}

// A fingerprint left waiting when the process ends (as on a kill) is
// refreshed at the next start, off the main thread.
TEST_F(VectorServiceTest, AFingerprintLeftWaitingIsRefreshedAtStart) {
    const Dfs::DirRow row = make();
    const uint64_t now = Dfs::now_ms();
    for (uint64_t i = 0; i < 3; ++i) {
        const DbRow peers = peer_row(row, peer, {{"id", "p" + std::to_string(i)}, {"text", "t"}}, now + i);
        ASSERT_TRUE(dfs->network_vector_add(system.id(), row.file_id, peers));
    }
    dfs.reset();
    auto vector = DfsVector::load(&node, system, system.id(), row.file_id, DataSecurity::Plain, {});
    const auto fingerprint = vector->data_hash_size().value();
    ASSERT_NE(row_of(system.id(), row.file_id)->hash, fingerprint.first) << "the stale fingerprint on disk";
    EXPECT_EQ(row_of(system.id(), row.file_id)->last_modified, now + 2) << "the change time was written at once";

    testing_support::LogCapture log;
    dfs = std::make_unique<DfsController>(node);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (row_of(system.id(), row.file_id)->hash != fingerprint.first && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Dfs::DirRow stored = *row_of(system.id(), row.file_id);
    EXPECT_EQ(stored.hash, fingerprint.first);
    EXPECT_EQ(stored.size, fingerprint.second);
    EXPECT_TRUE(Dfs::Tables::ActorDirFile::row_stands(system.id(), stored, dfs->key_lookup()));
    EXPECT_TRUE(log.contains("1 vector fingerprints left waiting by the last run are refreshed")) << log.text();
    const auto cleared = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Dfs::Tables::ActorDirFile::refresh_mark(system.id(), row.file_id) != 0 &&
           std::chrono::steady_clock::now() < cleared) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Dfs::Tables::ActorDirFile::refresh_mark(system.id(), row.file_id), 0u);
}

// File-state requests for a large vector whose fingerprint waits neither
// read the vector on the calling (main) thread nor wait for the refresh:
// while the refresh is held at the pool's gate, every request has returned
// unanswered. The refresh then answers them, once, with the vector's
// fingerprint as it stands.
TEST_F(VectorServiceTest, FileStatesWaitForTheRefreshOffTheMainThread) {
    const auto [row, fingerprint] = large_waiting_vector(2000);
    JobGate& gate = dfs->job_gate();
    gate.hold();
    // The settling timer posts the refresh, which waits at the gate.
    ASSERT_TRUE(eventually_with_events([&] { return gate.waiting() >= 1; }));

    constexpr int kRequests = 100;
    for (int i = 0; i < kRequests; ++i) {
        dfs->network_request_file_state(system.id(), row.file_id, FakeControllerNode::peer("p" + std::to_string(i)));
    }
    EXPECT_TRUE(node.sent_of(MessageType::DfsFileState).empty()) << "answered before the refresh ran";
    EXPECT_NE(row_of(system.id(), row.file_id)->hash, fingerprint.first) << "the refresh ran";
    EXPECT_GE(gate.waiting(), 1u);

    gate.release();
    ASSERT_TRUE(eventually([&] { return node.sent_of(MessageType::DfsFileState).size() >= kRequests; }));
    dfs->stop_jobs();  // no job answers after this
    const auto answers = node.sent_of(MessageType::DfsFileState);
    ASSERT_EQ(answers.size(), static_cast<size_t>(kRequests)) << "one refresh answers every request";
    std::set<std::string> asked;
    for (const auto& answer : answers) {
        const auto state = FakeControllerNode::payload_of<Dfs::Packets::FileState>(answer);
        EXPECT_EQ(state.hash, fingerprint.first);
        EXPECT_EQ(answer.status, MessageStatus::Response);
        asked.insert(answer.responder.identifiers.begin(), answer.responder.identifiers.end());
    }
    EXPECT_EQ(asked.size(), static_cast<size_t>(kRequests));
    EXPECT_EQ(row_of(system.id(), row.file_id)->hash, fingerprint.first);

    // Nothing waits any more: a request is answered at once.
    dfs->network_request_file_state(system.id(), row.file_id, FakeControllerNode::peer("late"));
    EXPECT_EQ(node.sent_of(MessageType::DfsFileState).size(), static_cast<size_t>(kRequests) + 1);
}

// Announcements (50) and holders' reports (56, 58) on a large vector held
// here are checked against it by pool jobs: while those are held at the
// pool's gate, the calling (main) thread has taken the whole burst without
// checking any of it, and the burst of the same announcement or of reports
// on the vector is then checked by one job each, reading it once.
TEST_F(VectorServiceTest, PeerMessagesOnAHeldVectorAreCheckedOffTheMainThread) {
    const auto [row, fingerprint] = large_waiting_vector(2000);
    const Dfs::DirRow held = *row_of(system.id(), row.file_id);
    // The owner's row anew, naming the vector as it stands here.
    Dfs::DirRow again = held;
    again.hash = fingerprint.first;
    again.last_modified += 1;
    again.sign = again.signature(system.id(), system.key()).value();

    testing_support::LogCapture log;
    LoadManager& queue = *dfs->download_manager();
    const Dfs::FileLink link{system.id(), row.file_id};
    JobGate& gate = dfs->job_gate();
    gate.hold();
    constexpr int kMessages = 20;
    std::set<std::string> others;
    // Holders of the vector as it stands here, then of another copy.
    for (int i = 0; i < kMessages; ++i) {
        EXPECT_EQ(dfs->network_store_file(system.id(), again, Dfs::NetworkStoreFile::Stored), "");
        dfs->network_response_file_state({system.id(), row.file_id, Dfs::FileState::Ready, fingerprint.first, false},
                                         FakeControllerNode::peer("same" + std::to_string(i)));
    }
    for (int i = 0; i < kMessages; ++i) {
        const std::string holder = "other" + std::to_string(i);
        others.insert(holder);
        dfs->network_response_file_state({system.id(), row.file_id, Dfs::FileState::Ready, std::string(64, 'c'), true},
                                         FakeControllerNode::peer(holder));
    }
    constexpr std::string_view kIgnored = "Ignoring file download: file already exists";
    EXPECT_FALSE(log.contains(kIgnored)) << "an announcement was checked on the calling thread";
    EXPECT_FALSE(queue.queued(link)) << "a report was checked on the calling thread";
    ASSERT_TRUE(eventually([&] { return gate.waiting() >= 2; })) << "the two checks wait at the gate";

    // The announcement names the content held: nothing is recorded. Every
    // holder of another copy is queued, none of the same one.
    gate.release();
    ASSERT_TRUE(eventually([&] { return log.contains(kIgnored); }));
    ASSERT_TRUE(eventually([&] { return queue.queued(link) && queue.queue()->at(link).network_identifiers == others; }))
        << "holders queued: " << (queue.queued(link) ? queue.queue()->at(link).network_identifiers.size() : 0);
    dfs->stop_jobs();  // no job checks after this
    EXPECT_EQ(occurrences(log, kIgnored), 1u) << "the announcements were checked one by one";
    EXPECT_EQ(queue.queue()->at(link).network_identifiers, others);
    EXPECT_EQ(row_of(system.id(), row.file_id)->sign, held.sign);
    EXPECT_EQ(row_of(system.id(), row.file_id)->state, Dfs::FileState::Ready);
}

TEST_F(VectorServiceTest, WholeVectorsFromPeers) {
    const Dfs::DirRow row = make();
    ASSERT_TRUE(dfs->add_vector_row(system.id(), row.file_id, DbRow{{"id", "k1"}, {"text", "x"}}, ActorId(), {}));
    auto vector = DfsVector::load(&node, system, system.id(), row.file_id, DataSecurity::Plain, {});
    auto package = *vector->generate_content_package("");
    package.rows.push_back(peer_row(row, peer, {{"id", "p1"}, {"text", "peer"}}, Dfs::now_ms()));

    // A held vector is queued only when its row or its files no longer give
    // the announced hash.
    LoadManager& queue = *dfs->download_manager();
    const Dfs::FileLink link{system.id(), row.file_id};
    queue.add_to_queue(system.id(), *row_of(system.id(), row.file_id), "p1", false);
    EXPECT_FALSE(queue.queue()->contains(link));
    Dfs::DirRow other = *row_of(system.id(), row.file_id);
    other.hash = std::string(64, 'c');
    queue.add_to_queue(system.id(), other, "p1", false);
    ASSERT_TRUE(queue.queue()->contains(link));
    QSignalSpy downloaded(dfs.get(), &DfsController::downloaded);

    // A package that applies nothing (other companion bytes) leaves the
    // download queued.
    auto foreign = package;
    foreign.content += " ";
    EXPECT_FALSE(dfs->apply_vector_package(foreign));
    EXPECT_TRUE(queue.queue()->contains(link));
    EXPECT_EQ(downloaded.count(), 0);

    // Applied to the held vector, which ends its download; the message goes
    // further.
    EXPECT_EQ(receive_creation(package), std::optional<bool>(true));
    EXPECT_EQ(table(row, "id"), (std::vector<std::string>{"k1", "p1"}));
    EXPECT_FALSE(queue.queue()->contains(link));
    EXPECT_EQ(downloaded.count(), 1);

    // A row forged under a known writer's key stops the message; an unknown
    // writer or a vector not held here do not.
    auto forged = package;
    forged.rows.push_back(peer_row(row, peer, {{"id", "p2"}, {"text", "signed"}}, Dfs::now_ms()));
    forged.rows.back()["text"] = "altered";
    EXPECT_EQ(receive_creation(forged), std::optional<bool>(false));
    EXPECT_EQ(table(row, "id"), (std::vector<std::string>{"k1", "p1"}));
    auto unknown = package;
    unknown.rows.push_back(peer_row(row, new_actor(), {{"id", "u1"}, {"text", "who"}}, Dfs::now_ms()));
    EXPECT_EQ(receive_creation(unknown), std::optional<bool>(true));

    // Before its announcement (no file row here) the package is dropped, yet
    // passed on.
    const std::string unannounced = std::string(64, 'e');
    auto loose = DfsVector::create(&node, main, system.id(), unannounced, notes_template(), DataSecurity::Plain, {});
    ASSERT_TRUE(loose.has_value());
    DbRow loose_row{{"id", "k"}, {"text", "t"}};
    ASSERT_TRUE(loose->store_add(loose_row));
    const auto early = *loose->generate_content_package("");
    const std::string loose_db = "dfs/" + system.id().to_string() + "/" + unannounced;
    std::filesystem::remove(loose_db);
    std::filesystem::remove(loose_db + ".vector");
    EXPECT_EQ(receive_creation(early), std::optional<bool>(true));
    EXPECT_FALSE(std::filesystem::exists(loose_db));
    EXPECT_FALSE(dfs->apply_vector_package(early));
    EXPECT_EQ(downloaded.count(), 3) << "each package applied to the held vector; not the early one";
}

// Rows that come before the vector's package (a vector just made, whose
// creation package is still on its way or being applied) wait for it and are
// then taken as any received row is; the neighbours are asked once for the
// vector so that a holder's copy comes even when the package does not.
TEST_F(VectorServiceTest, RowsBeforeThePackageWaitForIt) {
    const Dfs::DirRow row = make();
    ASSERT_TRUE(dfs->add_vector_row(system.id(), row.file_id, DbRow{{"id", "k1"}, {"text", "x"}}, ActorId(), {}));
    auto vector = DfsVector::load(&node, system, system.id(), row.file_id, DataSecurity::Plain, {});
    const auto package = *vector->generate_content_package("");
    const uint64_t now = Dfs::now_ms();
    const DbRow early = peer_row(row, peer, {{"id", "p1"}, {"text", "before the package"}}, now);
    DbRow forged = peer_row(row, peer, {{"id", "p2"}, {"text", "signed"}}, now);
    forged["text"] = "altered after signing";
    // Here the vector is now only its announced row, as on a node that has
    // not applied the package yet.
    std::filesystem::remove(db(row));
    std::filesystem::remove(db(row) + ".vector");
    Dfs::Tables::ActorDirFile::update_file_state(system.id(), row.file_id, Dfs::FileState::Known);
    signals = {};
    const size_t asked_before = node.sent_of(MessageType::DfsFileState).size();

    EXPECT_TRUE(dfs->network_vector_add(system.id(), row.file_id, early));
    EXPECT_TRUE(dfs->network_vector_add(system.id(), row.file_id, forged));
    EXPECT_EQ(dfs->waiting_vector_rows(), 2u);
    EXPECT_FALSE(std::filesystem::exists(db(row)));
    const auto asked = node.sent_of(MessageType::DfsFileState);
    ASSERT_EQ(asked.size(), asked_before + 1) << "asked once per waiting vector";
    EXPECT_EQ(asked.back().status, MessageStatus::Request);
    EXPECT_EQ(FakeControllerNode::payload_of<Dfs::FileLink>(asked.back()), (Dfs::FileLink{system.id(), row.file_id}));

    // The package applies: the row that waited is written and signalled, the
    // forged one is not.
    EXPECT_EQ(receive_creation(package), std::optional<bool>(true));
    EXPECT_EQ(table(row, "id"), (std::vector<std::string>{"k1", "p1"}));
    EXPECT_EQ(dfs->waiting_vector_rows(), 0u);
    ASSERT_EQ(signals.added.size(), 1u);
    EXPECT_EQ(signals.added[0].at("id"), "p1");
    EXPECT_EQ(row_of(system.id(), row.file_id)->state, Dfs::FileState::Ready);
    EXPECT_EQ(row_of(system.id(), row.file_id)->last_modified, now);
}

// A holder that reports another hash for a held vector holds rows written
// while this node was away: its copy is fetched. One that reports the hash of
// the content here is not asked.
TEST_F(VectorServiceTest, AHolderWithAnotherHashIsFetchedFrom) {
    const Dfs::DirRow row = make();
    ASSERT_TRUE(dfs->add_vector_row(system.id(), row.file_id, DbRow{{"id", "k1"}, {"text", "x"}}, ActorId(), {}));
    const Dfs::DirRow held = *row_of(system.id(), row.file_id);
    LoadManager& queue = *dfs->download_manager();
    const Dfs::FileLink link{system.id(), row.file_id};

    // The reports are checked in order: p1's queued nothing.
    dfs->network_response_file_state({system.id(), row.file_id, Dfs::FileState::Ready, held.hash, false},
                                     FakeControllerNode::peer("p1"));
    dfs->network_response_file_state({system.id(), row.file_id, Dfs::FileState::Ready, std::string(64, 'c'), false},
                                     FakeControllerNode::peer("p2"));
    ASSERT_TRUE(eventually([&] { return queue.queued(link); }));
    EXPECT_EQ(queue.queue()->at(link).network_identifiers, std::set<std::string>{"p2"});
}
