// The controller's collections: templates and collections stored with their
// file rows, local changes recorded, signed and spread as 73, a collection
// served as 72 then 71, and history, content and change rows from peers,
// taken only from the owner or the author and only when they verify.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <QSignalSpy>

#include "common/log_capture.h"
#include "controller_fixture.h"
#include "dfs/dfs_clock.h"
#include "dfs/dirs_file.h"
#include "dfs/historical_collection.h"
#include "utils/constants.h"
#include "utils/hashing.h"
#include "utils/msgpack_describe.h"

using namespace dfs_test;
using Dfs::DataSecurity;
using Dfs::DfsError;

namespace {

using History = std::vector<HistoricalCollectionRow>;
using HistoryPayload = std::tuple<ActorId, std::string, History>;
using ContentPayload = std::tuple<ActorId, std::string, std::vector<DbRow>>;
using ChangePayload = std::tuple<ActorId, std::string, HistoricalCollectionRow>;

constexpr uint64_t kYearMs = 365ULL * 24 * 3600 * 1000;

// Rows carry the "id" and "timestamp" a collection writes.
Dfs::CollectionTemplate notes_template() {
    return make_template("Notes", {field("id", 0), field("timestamp", 0), field("text", 5)});
}

class CollectionServiceTest : public ControllerTest {
protected:
    std::vector<HistoricalCollectionRow> changed;

    void SetUp() override {
        ControllerTest::SetUp();
        QObject::connect(dfs.get(), &DfsController::collectionChanged,
                         [this](ActorId, Dfs::DirRow, HistoricalCollectionRow row) { changed.push_back(row); });
    }
    Dfs::DirRow make(const std::string& name = "notes") {
        auto row = dfs->store_collection(system.id(), system.id(), name, notes_template(), DataSecurity::Plain, {});
        EXPECT_TRUE(row.has_value()) << (row ? "" : fmt::format("{}", row.error()));
        return row.value_or(Dfs::DirRow{});
    }
    std::string data_db(const Dfs::DirRow& row) const { return "dfs/" + system.id().to_string() + "/" + row.file_id; }
    std::vector<std::string> history(const Dfs::DirRow& row) {
        return sqlite_tool(data_db(row) + ".collection",
                           "select id, operation, actor_id, hex(sign) from historical_chain order by id");
    }
    std::vector<std::string> table(const Dfs::DirRow& row) {
        return sqlite_tool(data_db(row), "select id, text from Notes order by id");
    }
    // A history row made and signed by the writer, as a peer would send it.
    static HistoricalCollectionRow signed_row(const Actor<KeyPrivate>& writer, uint32_t id, CollectionOperation op,
                                              std::string data, uint64_t timestamp = 0) {
        HistoricalCollectionRow row;
        row.id = id;
        row.prev_id = id - 1;
        row.operation = op;
        row.data = std::move(data);
        row.timestamp = timestamp != 0 ? timestamp : 1'700'000'000'000ULL + id;
        row.actor_id = writer.id();
        row.sign = writer.key().sign(Utils::calculate_hash_blake3(row)).value();
        return row;
    }
    // The history and content a request for the collection gets.
    std::pair<History, std::vector<DbRow>> served(const Dfs::DirRow& row) {
        const size_t before = node.sent.size();
        dfs->network_request_collection(system.id(), row.file_id, FakeControllerNode::peer("p1"));
        EXPECT_EQ(node.sent.size(), before + 2);
        if (node.sent.size() != before + 2) return {};
        EXPECT_EQ(node.sent[before].type, MessageType::DfsCollectionHistory);
        EXPECT_EQ(node.sent[before + 1].type, MessageType::DfsCollectionContent);
        return {std::get<2>(FakeControllerNode::payload_of<HistoryPayload>(node.sent[before])),
                std::get<2>(FakeControllerNode::payload_of<ContentPayload>(node.sent[before + 1]))};
    }
};

}  // namespace

TEST_F(CollectionServiceTest, StoringTemplatesAndCollections) {
    const auto stored_template = dfs->store_template(system.id(), notes_template());
    ASSERT_TRUE(stored_template.has_value());
    EXPECT_EQ(stored_template->folder, std::optional<std::string>(":CollectionTemplate"));
    EXPECT_EQ(stored_template->name, "Notes");
    EXPECT_EQ(read_file("dfs/" + system.id().to_string() + "/" + stored_template->file_id),
              Json::serialize(notes_template()));
    EXPECT_EQ(dfs->store_template(system.id(), make_template("Bad", {field("a b", 5)})).error(), DfsError::Unknown);

    QSignalSpy stored(dfs.get(), &DfsController::stored);
    const auto made = dfs->store_collection(system.id(), system.id(), "notes", system.id(), stored_template->file_id,
                                            DataSecurity::Plain, {});
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->type, Dfs::FileType::Collection);
    EXPECT_EQ(made->state, Dfs::FileState::Ready);
    EXPECT_EQ(made->folder, std::optional<std::string>(":Collection"));
    EXPECT_TRUE(oracle_verifies(system.id(), *row_of(system.id(), made->file_id), public_key(system)));
    EXPECT_EQ(stored.count(), 1);
    EXPECT_EQ(node.sent_of(MessageType::DfsStoreFile).size(), 2u);
    EXPECT_EQ(sqlite_tool(data_db(*made) + ".collection", "select id, operation, data from historical_chain"),
              std::vector<std::string>{"0|1|" + Json::serialize(notes_template())});

    struct Case {
        const char* name;
        ActorId author;
        std::string collection;
        DataSecurity security;
        DfsError error;
    };
    const std::vector<Case> cases = {
        {"a live collection of that name", system.id(), "notes", DataSecurity::Plain, DfsError::DirDuplicate},
        {"an author outside the profile", peer.id(), "other", DataSecurity::Plain, DfsError::NoAuthorActor},
        {"a protected mode", system.id(), "other", DataSecurity::Key, DfsError::IncorrectSecurityData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dfs->store_collection(system.id(), c.author, c.collection, notes_template(), c.security,
                                        Dfs::DataSecurityKey{})
                      .error(),
                  c.error);
    }
    EXPECT_EQ(dfs->store_collection(system.id(), system.id(), "x", system.id(), std::string(64, 'f'),
                                    DataSecurity::Plain, {})
                  .error(),
              DfsError::Unknown);
    // The file row is the author's, signed with the author's key.
    const auto authored = dfs->store_collection(system.id(), main.id(), "by main", notes_template(),
                                                DataSecurity::Plain, {});
    ASSERT_TRUE(authored.has_value());
    EXPECT_EQ(authored->actor_id, main.id());
    EXPECT_TRUE(oracle_verifies(system.id(), *row_of(system.id(), authored->file_id), public_key(main)));
    EXPECT_FALSE(oracle_verifies(system.id(), *row_of(system.id(), authored->file_id), public_key(system)));
    // A removed collection's name is free again.
    Dfs::Tables::ActorDirFile::update_file_state(system.id(), made->file_id, Dfs::FileState::Removed);
    EXPECT_TRUE(dfs->store_collection(system.id(), system.id(), "notes", notes_template(), DataSecurity::Plain, {}));
}

TEST_F(CollectionServiceTest, LocalChanges) {
    const Dfs::DirRow row = make();
    for (const auto operation : {CollectionOperation::TemplateLink, CollectionOperation::TemplateInline}) {
        EXPECT_EQ(dfs->universal_collection_row(system.id(), row.file_id, {{"text", "x"}}, 0, operation, {}).error(),
                  DfsError::Unknown);
    }
    EXPECT_EQ(history(row).size(), 1u);

    const auto added = dfs->add_collection_row(system.id(), row.file_id, {{"text", "one"}}, {});
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->first, as_stored(row)) << "the file row as it was before the change";
    EXPECT_EQ(added->second.id, 1u);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], added->second);
    const auto refreshed = row_of(system.id(), row.file_id);
    EXPECT_EQ(refreshed->last_modified, added->second.timestamp);
    EXPECT_EQ(refreshed->hash, Dfs::Tables::ActorDirFile::collection_hash_size(system.id(), row.file_id).first);
    EXPECT_NE(refreshed->hash, as_stored(row).hash) << "the fingerprint covers the collection's rows";
    EXPECT_TRUE(oracle_verifies(system.id(), *refreshed, public_key(system)));
    const auto sent = node.sent_of(MessageType::DfsCollectionRowChange);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].mode, SendMode::Neighbours);
    EXPECT_EQ(sent[0].status, MessageStatus::NoStatus);
    EXPECT_EQ(std::get<2>(FakeControllerNode::payload_of<ChangePayload>(sent[0])), added->second);

    ASSERT_TRUE(dfs->add_collection_row(system.id(), row.file_id, {{"text", "two"}}, {}));
    ASSERT_TRUE(dfs->update_collection_row(system.id(), row.file_id, 1, {{"text", "ONE"}}, {}));
    ASSERT_TRUE(dfs->remove_collection_row(system.id(), row.file_id, 2));
    EXPECT_EQ(table(row), std::vector<std::string>{"1|ONE"});
    const auto later = row_of(system.id(), row.file_id);
    EXPECT_NE(later->hash, refreshed->hash) << "an update moves the fingerprint on";
    EXPECT_EQ(dfs->get_collection_row(system.id(), row.file_id, 1, {})->at("text"), "ONE");
    EXPECT_EQ(dfs->get_collection_row(system.id(), row.file_id, 2, {}).error(), CollectionError::RowNotFound);
    EXPECT_EQ(dfs->get_collection_rows(system.id(), row.file_id, {}, "")->size(), 1u);
    EXPECT_EQ(dfs->get_collection_rows(system.id(), std::string(64, 'e'), {}, "").error(),
              CollectionError::CollectionFileUnavailable);
    EXPECT_EQ(changed.size(), 4u);
    EXPECT_EQ(node.sent_of(MessageType::DfsCollectionRowChange).size(), 4u);

    // The profile holds neither the owner nor the author: nothing is written.
    node.own = {main};
    EXPECT_EQ(dfs->add_collection_row(system.id(), row.file_id, {{"text", "three"}}, {}).error(),
              DfsError::NoAuthorActor);
    EXPECT_EQ(history(row).size(), 5u);
    EXPECT_EQ(node.sent_of(MessageType::DfsCollectionRowChange).size(), 4u);
}

TEST_F(CollectionServiceTest, ServingACollection) {
    const Dfs::DirRow row = make();
    testing_support::LogCapture log;
    const std::string line = "[Dfs] Response for request collection: " + system.id().to_string() + " / " + row.file_id;
    dfs->network_request_collection(system.id(), row.file_id, Responder());
    EXPECT_TRUE(log.contains(line)) << log.text();
    EXPECT_TRUE(node.sent.size() == 1u) << "only the store's announcement";

    const auto [rows_history, rows] = served(row);
    EXPECT_EQ(rows_history.size(), 1u);
    EXPECT_TRUE(rows.empty());
    const auto answers = node.sent_of(MessageType::DfsCollectionHistory);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].mode, SendMode::Focused);
    EXPECT_EQ(answers[0].status, MessageStatus::Response);

    size_t before = node.sent.size();
    dfs->network_request_collection(system.id(), std::string(64, 'e'), FakeControllerNode::peer("p1"));
    EXPECT_EQ(node.sent.size(), before);

    // A file request for the collection is answered the same way; an
    // announcement that the node holds it sends nothing.
    LoadManager& queue = *dfs->download_manager();
    queue.share_stored_file({{system.id(), row.file_id}, {1}}, FakeControllerNode::peer("p2"));
    ASSERT_EQ(node.sent.size(), before + 2);
    EXPECT_EQ(node.sent[before].type, MessageType::DfsCollectionHistory);
    EXPECT_EQ(node.sent[before + 1].type, MessageType::DfsCollectionContent);
    EXPECT_TRUE(node.sent[before + 1].responder.identifiers.contains("p2"));
    before = node.sent.size();
    queue.broadcast_file_exist(system.id(), row.file_id);
    EXPECT_EQ(node.sent.size(), before);
}

TEST_F(CollectionServiceTest, DownloadRebuildsFromTheVerifiedHistory) {
    const Dfs::DirRow row = make();
    ASSERT_TRUE(dfs->add_collection_row(system.id(), row.file_id, {{"text", "one"}}, {}));
    ASSERT_TRUE(dfs->add_collection_row(system.id(), row.file_id, {{"text", "two"}}, {}));
    ASSERT_TRUE(dfs->update_collection_row(system.id(), row.file_id, 2, {{"text", "TWO"}}, {}));
    ASSERT_TRUE(dfs->remove_collection_row(system.id(), row.file_id, 1));
    const auto [full_history, content] = served(row);
    ASSERT_EQ(full_history.size(), 5u);
    const auto history_at_owner = history(row);
    const auto table_at_owner = table(row);
    EXPECT_EQ(table_at_owner, std::vector<std::string>{"2|TWO"});

    // This node now lacks the content, as a node that only knows the row,
    // and has queued its download.
    std::filesystem::remove(data_db(row));
    std::filesystem::remove(data_db(row) + ".collection");
    Dfs::Tables::ActorDirFile::update_file_state(system.id(), row.file_id, Dfs::FileState::Known);
    LoadManager& queue = *dfs->download_manager();
    const Dfs::FileLink link{system.id(), row.file_id};
    queue.add_to_queue(system.id(), *row_of(system.id(), row.file_id), "p1", false);
    ASSERT_TRUE(queue.queue()->contains(link));
    QSignalSpy downloaded(dfs.get(), &DfsController::downloaded);
    // A content reply before any history applies nothing: still queued.
    EXPECT_FALSE(dfs->network_response_content_collection(system.id(), row.file_id, content));
    EXPECT_TRUE(queue.queue()->contains(link));
    EXPECT_EQ(downloaded.count(), 0);

    // Replies that are refused change nothing.
    History stranger = full_history;
    stranger.push_back(signed_row(peer, 5, CollectionOperation::Add, R"({"text":"peer's"})"));
    History bad_signature = full_history;
    bad_signature[2].data = R"({"text":"changed"})";
    History not_from_creation(full_history.begin() + 1, full_history.end());
    History foreign_creation = full_history;
    foreign_creation[0] = signed_row(peer, 0, CollectionOperation::TemplateInline, full_history[0].data);
    foreign_creation[0].prev_id.reset();
    foreign_creation[0].sign = peer.key().sign(Utils::calculate_hash_blake3(foreign_creation[0])).value();
    History add_first = full_history;
    add_first[0] = signed_row(system, 0, CollectionOperation::Add, R"({"text":"first"})");
    add_first[0].prev_id.reset();
    add_first[0].sign = system.key().sign(Utils::calculate_hash_blake3(add_first[0])).value();
    for (const History& refused :
         {History{}, stranger, bad_signature, not_from_creation, foreign_creation, add_first}) {
        dfs->network_response_historical_collection(system.id(), row.file_id, refused);
        EXPECT_FALSE(std::filesystem::exists(data_db(row) + ".collection"));
        EXPECT_FALSE(std::filesystem::exists(data_db(row)));
    }

    // A change that comes before the content is looked for again once a
    // copy is taken: the holders are then asked for their state.
    const auto early = signed_row(system, 5, CollectionOperation::Add, R"({"text":"early"})");
    EXPECT_FALSE(dfs->network_change_collection(system.id(), row.file_id, early, FakeControllerNode::peer("p1")));
    const size_t asked_before = node.sent_of(MessageType::DfsFileState).size();

    dfs->network_response_historical_collection(system.id(), row.file_id, full_history);
    EXPECT_EQ(history(row), history_at_owner);
    // The content reply's own rows are not taken: the table is the replayed
    // history.
    std::vector<DbRow> padded = content;
    padded.push_back({{"id", "9"}, {"text", "never in the history"}, {"timestamp", "1"}});
    EXPECT_TRUE(dfs->network_response_content_collection(system.id(), row.file_id, padded));
    EXPECT_EQ(table(row), table_at_owner);
    // The download is over: out of the queue, the row Ready, signalled once.
    EXPECT_FALSE(queue.queue()->contains(link));
    EXPECT_EQ(row_of(system.id(), row.file_id)->state, Dfs::FileState::Ready);
    EXPECT_EQ(downloaded.count(), 1);
    const auto asked = node.sent_of(MessageType::DfsFileState);
    ASSERT_EQ(asked.size(), asked_before + 1);
    EXPECT_EQ(asked.back().mode, SendMode::Neighbours);
    EXPECT_EQ(asked.back().status, MessageStatus::Request);

    // A second download of the held collection adds no creation row, and
    // asks nobody.
    dfs->network_response_historical_collection(system.id(), row.file_id, full_history);
    EXPECT_TRUE(dfs->network_response_content_collection(system.id(), row.file_id, content));
    EXPECT_EQ(history(row), history_at_owner);
    EXPECT_EQ(table(row), table_at_owner);
    EXPECT_EQ(node.sent_of(MessageType::DfsFileState).size(), asked_before + 1);
    EXPECT_FALSE(dfs->network_response_content_collection(system.id(), std::string(64, 'e'), content));
    EXPECT_TRUE(changed.size() == 4u) << "downloads signal nothing";
}

// File-state requests for a held collection are answered with the hash of
// its content as it stands, read by a pool job and not by the requesting
// (main) thread: while that job is held at the pool's gate, every request
// has returned unanswered. The job then answers each request once, also
// those that came while it waited.
TEST_F(CollectionServiceTest, FileStatesOfAHeldCollectionAreReadOffTheMainThread) {
    const Dfs::DirRow row = make();
    ASSERT_TRUE(dfs->add_collection_row(system.id(), row.file_id, {{"text", "one"}}, {}));
    ASSERT_TRUE(dfs->network_change_collection(system.id(), row.file_id,
                                               signed_row(system, 2, CollectionOperation::Add, R"({"text":"two"})"),
                                               FakeControllerNode::peer("p")));
    const std::string content = Dfs::Tables::ActorDirFile::collection_hash_size(system.id(), row.file_id).first;
    ASSERT_NE(content, row_of(system.id(), row.file_id)->hash) << "a row came after the file row was signed";
    JobGate& gate = dfs->job_gate();
    gate.hold();
    constexpr size_t kRequests = 30;
    for (size_t i = 0; i < kRequests; ++i) {
        dfs->network_request_file_state(system.id(), row.file_id, FakeControllerNode::peer("p" + std::to_string(i)));
    }
    EXPECT_TRUE(node.sent_of(MessageType::DfsFileState).empty()) << "answered on the calling thread";
    ASSERT_TRUE(eventually([&] { return gate.waiting() >= 1; })) << "no job reads the collection";

    gate.release();
    ASSERT_TRUE(eventually([&] { return node.sent_of(MessageType::DfsFileState).size() >= kRequests; }));
    dfs->stop_jobs();  // no job answers after this
    const auto answers = node.sent_of(MessageType::DfsFileState);
    ASSERT_EQ(answers.size(), kRequests);
    std::set<std::string> asked;
    for (const auto& answer : answers) {
        const auto state = FakeControllerNode::payload_of<Dfs::Packets::FileState>(answer);
        EXPECT_EQ(state.state, Dfs::FileState::Ready);
        EXPECT_EQ(state.hash, content);
        asked.insert(answer.responder.identifiers.begin(), answer.responder.identifiers.end());
    }
    EXPECT_EQ(asked.size(), kRequests);
}

TEST_F(CollectionServiceTest, ChangeRowsFromPeers) {
    const Dfs::DirRow row = make();
    const auto first = dfs->add_collection_row(system.id(), row.file_id, {{"text", "one"}}, {});
    ASSERT_TRUE(first.has_value());
    changed.clear();
    const size_t sent_before = node.sent.size();

    // A new row of the owner: written, applied, passed on to all but the
    // sender, signalled.
    const auto next = signed_row(system, 2, CollectionOperation::Add, R"({"text":"two"})");
    EXPECT_TRUE(dfs->network_change_collection(system.id(), row.file_id, next, FakeControllerNode::peer("p1")));
    EXPECT_EQ(table(row), (std::vector<std::string>{"1|one", "2|two"}));
    const auto onward = node.sent_of(MessageType::DfsCollectionRowChange);
    ASSERT_EQ(onward.size(), 2u);
    EXPECT_EQ(onward[1].mode, SendMode::Except);
    EXPECT_TRUE(onward[1].responder.identifiers.contains("p1"));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], next);

    struct Case {
        const char* name;
        HistoricalCollectionRow row;
    };
    HistoricalCollectionRow altered = signed_row(system, 3, CollectionOperation::Add, R"({"text":"three"})");
    altered.data = R"({"text":"THREE"})";
    const std::vector<Case> cases = {
        {"a repeat of a held row", next},
        {"a repeat of an own row", first->second},
        {"altered after signing", altered},
        {"a writer that is neither owner nor author",
         signed_row(peer, 3, CollectionOperation::Update, R"([1,{"text":"peer's"}])")},
        {"an unknown writer", signed_row(new_actor(), 3, CollectionOperation::Remove, "1")},
        {"a creation row", signed_row(system, 3, CollectionOperation::TemplateInline, R"({"name":"X","fields":[]})")},
        // Refused as a directory row of such a time is: its time would
        // become the directory's.
        {"a time a year ahead",
         signed_row(system, 3, CollectionOperation::Add, R"({"text":"later"})", Dfs::now_ms() + kYearMs)},
    };
    const auto history_before = history(row);
    testing_support::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(dfs->network_change_collection(system.id(), row.file_id, c.row, FakeControllerNode::peer("p1")));
        EXPECT_EQ(history(row), history_before);
        EXPECT_EQ(table(row), (std::vector<std::string>{"1|one", "2|two"}));
    }
    EXPECT_TRUE(log.contains(fmt::format("[DfsCollection] Change 3 of {}/{} refused: its time {} lies in the future",
                                         system.id(), row.file_id, cases.back().row.timestamp)))
        << log.text();
    EXPECT_LE(Dfs::DirsFile::max_last_modified().value(), Dfs::now_ms());
    EXPECT_EQ(changed.size(), 1u);
    EXPECT_EQ(node.sent.size(), sent_before + 1);

    // A row that does not apply is still kept, passed on and signalled.
    const auto update_of_none = signed_row(system, 3, CollectionOperation::Update, R"([42,{"text":"x"}])");
    EXPECT_TRUE(dfs->network_change_collection(system.id(), row.file_id, update_of_none, Responder()));
    EXPECT_EQ(history(row).size(), history_before.size() + 1);
    EXPECT_EQ(changed.size(), 2u);
    EXPECT_FALSE(dfs->network_change_collection(system.id(), std::string(64, 'e'), next, Responder()));
}

// A directory time recorded far ahead of the clock (while this node's clock
// ran ahead) counts as none: the next change's time replaces it.
TEST_F(CollectionServiceTest, ADirectoryTimeFarAheadGivesWayToTheNextChange) {
    const Dfs::DirRow row = make();
    sqlite_tool(Dfs::Basic::dirsPath,
                fmt::format("UPDATE Dirs SET last_modified = {} WHERE actor_id = '{}'", Dfs::now_ms() + kYearMs,
                            system.id()));
    ASSERT_GT(Dfs::DirsFile::max_last_modified().value(), Dfs::now_ms());
    const auto change = dfs->add_collection_row(system.id(), row.file_id, {{"text", "one"}}, {});
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(Dfs::DirsFile::max_last_modified().value(), change->second.timestamp);
    EXPECT_EQ(Dfs::DirsFile::last_modified(system.id()).value(), change->second.timestamp);
}

TEST_F(CollectionServiceTest, DamagedDatabasesAreKeptAsideAndFetchedAgain) {
    struct Case {
        const char* name;
        bool data;      // the data database is damaged
        bool history;   // the history database is damaged
        bool restart;   // found at start, else when the collection is opened
    };
    const std::vector<Case> cases = {
        {"data, opened", true, false, false},
        {"history, at start", false, true, true},
        {"both, opened", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Dfs::DirRow row = make(fmt::format("damaged{}", &c - cases.data()));
        ASSERT_TRUE(dfs->add_collection_row(system.id(), row.file_id, {{"text", "one"}}, {}));
        ASSERT_TRUE(dfs->add_collection_row(system.id(), row.file_id, {{"text", "two"}}, {}));
        const auto [full_history, content] = served(row);
        const auto history_at_owner = history(row);
        const auto table_at_owner = table(row);
        ASSERT_EQ(table_at_owner.size(), 2u);

        std::vector<std::string> damaged;
        if (c.data) damaged.push_back(data_db(row));
        if (c.history) damaged.push_back(data_db(row) + ".collection");
        if (c.restart) dfs.reset();
        for (const std::string& file : damaged) write_file(file, std::string(3000, 'g'));
        testing_support::LogCapture log;
        const size_t asked_before = node.sent_of(MessageType::DfsFileState).size();
        if (c.restart) {
            dfs = std::make_unique<DfsController>(node);
        } else {
            EXPECT_FALSE(dfs->get_collection_rows(system.id(), row.file_id, {}, "").has_value());
            // Its holders are asked about it at once.
            const auto asked = node.sent_of(MessageType::DfsFileState);
            ASSERT_EQ(asked.size(), asked_before + 1);
            EXPECT_EQ(asked.back().mode, SendMode::Neighbours);
        }
        for (const std::string& file : damaged) {
            EXPECT_TRUE(logged_at(log, "Critical",
                                  file + " of collection " + system.id().to_string() + "/" + row.file_id +
                                      " is damaged (not an SQLite database): kept as " + file + ".damaged"))
                << log.text();
            EXPECT_EQ(read_file_bytes(file + ".damaged"), std::string(3000, 'g'));
        }
        EXPECT_EQ(row_of(system.id(), row.file_id)->state, Dfs::FileState::Known);

        // The holder's answer makes it whole again, as any download does.
        dfs->network_response_historical_collection(system.id(), row.file_id, full_history);
        EXPECT_TRUE(dfs->network_response_content_collection(system.id(), row.file_id, content));
        EXPECT_EQ(history(row), history_at_owner);
        EXPECT_EQ(table(row), table_at_owner);
        EXPECT_EQ(row_of(system.id(), row.file_id)->state, Dfs::FileState::Ready);
    }
}

// A holder whose copy of a held collection gives another fingerprint holds
// changes this node lacks (written while it was away): its copy is fetched.
// One whose copy gives the fingerprint of the content here is not asked.
TEST_F(CollectionServiceTest, AHolderWithOtherRowsIsFetchedFrom) {
    const Dfs::DirRow row = make();
    const std::string without_row = Dfs::Tables::ActorDirFile::collection_hash_size(system.id(), row.file_id).first;
    ASSERT_TRUE(dfs->add_collection_row(system.id(), row.file_id, {{"text", "one"}}, {}));
    const std::string held = row_of(system.id(), row.file_id)->hash;
    LoadManager& queue = *dfs->download_manager();
    const Dfs::FileLink link{system.id(), row.file_id};

    // The reports are checked in order: p1's queued nothing.
    dfs->network_response_file_state({system.id(), row.file_id, Dfs::FileState::Ready, held, false},
                                     FakeControllerNode::peer("p1"));
    dfs->network_response_file_state({system.id(), row.file_id, Dfs::FileState::Ready, without_row, false},
                                     FakeControllerNode::peer("p2"));
    ASSERT_TRUE(eventually([&] { return queue.queued(link); }));
    EXPECT_EQ(queue.queue()->at(link).network_identifiers, std::set<std::string>{"p2"});
}

namespace {

// A trigger that makes every statement of the kind on the table fail, in
// the database file, while the object lives.
class Refusal {
public:
    Refusal(std::string file, const std::string& kind, const std::string& table) : file_(std::move(file)) {
        if (kind.empty()) return;
        sqlite_tool(file_, fmt::format("CREATE TRIGGER refuse BEFORE {} ON {} BEGIN SELECT RAISE(ABORT, 'refused'); "
                                       "END;",
                                       kind, table));
        made_ = true;
    }
    ~Refusal() {
        if (made_) sqlite_tool(file_, "DROP TRIGGER refuse;");
    }
    Refusal(const Refusal&) = delete;
    Refusal& operator=(const Refusal&) = delete;

private:
    std::string file_;
    bool made_ = false;
};

}  // namespace

// The node's own change and its history row are written together or not at
// all: a change whose data write fails leaves no history row, one whose
// history row is refused leaves the table as it was; either is reported, and
// nothing is signalled or sent.
TEST_F(CollectionServiceTest, AnOwnChangeIsKeptWithItsHistoryRowOrNotAtAll) {
    const Dfs::DirRow row = make();
    ASSERT_TRUE(dfs->add_collection_row(system.id(), row.file_id, {{"text", "one"}}, {}));
    struct Case {
        const char* name;
        CollectionOperation operation;
        uint32_t id;         // the data row an update or removal names
        const char* store;   // "data" or "history": the database whose table refuses
        const char* kind;    // the statement it refuses; empty: none
    };
    const std::vector<Case> cases = {
        {"an add the data table refuses", CollectionOperation::Add, 0, "data", "INSERT"},
        {"an update the data table refuses", CollectionOperation::Update, 1, "data", "UPDATE"},
        {"a removal the data table refuses", CollectionOperation::Remove, 1, "data", "DELETE"},
        {"an add whose history row is refused", CollectionOperation::Add, 0, "history", "INSERT"},
        {"an update whose history row is refused", CollectionOperation::Update, 1, "history", "INSERT"},
        {"a removal whose history row is refused", CollectionOperation::Remove, 1, "history", "INSERT"},
        {"an update of an id no data row has", CollectionOperation::Update, 42, "data", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto history_before = history(row);
        const auto table_before = table(row);
        const auto file_row_before = row_of(system.id(), row.file_id);
        const size_t signalled = changed.size();
        const size_t sent = node.sent.size();
        const bool in_data = std::string(c.store) == "data";
        Refusal refusal(in_data ? data_db(row) : data_db(row) + ".collection", c.kind,
                        in_data ? "Notes" : "historical_chain");
        DfsController::CollectionChange result = std::unexpected(DfsError::DirError);
        switch (c.operation) {
            case CollectionOperation::Add:
                result = dfs->add_collection_row(system.id(), row.file_id, {{"text", "two"}}, {});
                break;
            case CollectionOperation::Update:
                result = dfs->update_collection_row(system.id(), row.file_id, c.id, {{"text", "ONE"}}, {});
                break;
            default:
                result = dfs->remove_collection_row(system.id(), row.file_id, c.id);
                break;
        }
        EXPECT_EQ(result, DfsController::CollectionChange(std::unexpected(DfsError::Unknown)));
        EXPECT_EQ(history(row), history_before);
        EXPECT_EQ(table(row), table_before);
        EXPECT_EQ(row_of(system.id(), row.file_id), file_row_before);
        EXPECT_EQ(changed.size(), signalled);
        EXPECT_EQ(node.sent.size(), sent);
    }
    // Without a refusal the same change goes through, numbered after the
    // rows kept.
    const auto added = dfs->add_collection_row(system.id(), row.file_id, {{"text", "two"}}, {});
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->second.id, 2u);
    EXPECT_EQ(history(row).size(), 3u);
    EXPECT_EQ(table(row), (std::vector<std::string>{"1|one", "2|two"}));
}

// An own change that is kept is reported, signalled and sent once, whatever
// becomes of the collection's file row: a row the busy directory refuses
// (here a trigger refuses it) is written later by the settling, tried again
// for as long as the directory refuses it, with the collection's
// fingerprint as it stands, the change's time and the author's signature.
// A file state asked meanwhile names the content's hash.
TEST_F(CollectionServiceTest, AFileRowTheDirectoryRefusedIsWrittenLater) {
    const std::string directory = "dfs/" + system.id().to_string() + "/.dir";
    const std::string refused = "refused while busy";
    const auto refusals = [&](const testing_support::LogCapture& log) {
        const std::string all = log.text();
        size_t count = 0;
        for (size_t at = all.find(refused); at != std::string::npos; at = all.find(refused, at + 1)) ++count;
        return count;
    };
    struct Case {
        const char* name;
        bool settling_refused;  // the first settling too, until it is freed
    };
    for (const Case& c : {Case{"the change's write refused", false}, Case{"the first settling refused too", true}}) {
        SCOPED_TRACE(c.name);
        const Dfs::DirRow row = make(c.name);
        const auto before = row_of(system.id(), row.file_id);
        const size_t signalled = changed.size();
        const size_t sent = node.sent_of(MessageType::DfsCollectionRowChange).size();
        testing_support::LogCapture log;
        sqlite_tool(directory,
                    "CREATE TRIGGER busy BEFORE UPDATE ON Files BEGIN SELECT RAISE(ABORT, '" + refused + "'); END");
        const auto added = dfs->add_collection_row(system.id(), row.file_id, {{"text", "one"}}, {});
        ASSERT_TRUE(added.has_value());
        EXPECT_EQ(table(row), std::vector<std::string>{"1|one"});
        EXPECT_EQ(changed.size(), signalled + 1);
        const auto changes = node.sent_of(MessageType::DfsCollectionRowChange);
        ASSERT_EQ(changes.size(), sent + 1);
        EXPECT_EQ(std::get<2>(FakeControllerNode::payload_of<ChangePayload>(changes.back())), added->second);
        const size_t refused_once = refusals(log);
        EXPECT_GE(refused_once, 1u) << "the file row was not written";
        EXPECT_EQ(row_of(system.id(), row.file_id), before);
        const size_t states = node.sent_of(MessageType::DfsFileState).size();
        dfs->network_request_file_state(system.id(), row.file_id, FakeControllerNode::peer("p1"));
        const auto fingerprint = Dfs::Tables::ActorDirFile::collection_hash_size(system.id(), row.file_id);
        if (c.settling_refused) {
            ASSERT_TRUE(eventually_with_events([&] { return refusals(log) > refused_once; }))
                << "no settling was tried";
            EXPECT_EQ(row_of(system.id(), row.file_id), before);
        }
        sqlite_tool(directory, "DROP TRIGGER busy");

        ASSERT_TRUE(eventually_with_events([&] { return row_of(system.id(), row.file_id)->hash == fingerprint.first; }))
            << "the stale fingerprint stays";
        const Dfs::DirRow stored = *row_of(system.id(), row.file_id);
        EXPECT_EQ(stored.size, fingerprint.second);
        EXPECT_EQ(stored.last_modified, added->second.timestamp);
        EXPECT_TRUE(oracle_verifies(system.id(), stored, public_key(system)));
        EXPECT_EQ(node.sent_of(MessageType::DfsCollectionRowChange).size(), sent + 1);
        EXPECT_EQ(changed.size(), signalled + 1);
        ASSERT_TRUE(eventually_with_events([&] { return node.sent_of(MessageType::DfsFileState).size() > states; }));
        const auto answers = node.sent_of(MessageType::DfsFileState);
        ASSERT_EQ(answers.size(), states + 1);
        EXPECT_EQ(FakeControllerNode::payload_of<Dfs::Packets::FileState>(answers.back()).hash, fingerprint.first);
    }
}

// A peer's change row is written into the history exactly as signed, with
// its change, or refused: a time past the range the history keeps, an id
// another row holds, or a write of either part that fails leaves both
// databases as they were, and the row is neither passed on nor signalled.
TEST_F(CollectionServiceTest, AChangeRowIsKeptAsSignedWithItsChangeOrRefused) {
    const Dfs::DirRow row = make();
    ASSERT_TRUE(dfs->add_collection_row(system.id(), row.file_id, {{"text", "one"}}, {}));
    // A row of the owner after the history's last one, at a time.
    const auto change = [&](CollectionOperation operation, std::string data, uint64_t time, uint32_t id = 2) {
        HistoricalCollectionRow made = signed_row(system, id, operation, std::move(data));
        made.timestamp = time;
        made.sign = system.key().sign(Utils::calculate_hash_blake3(made)).value();
        return made;
    };
    constexpr uint64_t kPastRange = 9'223'372'036'854'775'808ULL;  // 2^63
    constexpr uint64_t kLatest = ~uint64_t{0};
    constexpr uint64_t kTime = 1'700'000'000'000ULL;
    struct Case {
        const char* name;
        HistoricalCollectionRow row;
        const char* store;  // "data" or "history": the database whose table refuses
        const char* kind;   // the statement it refuses; empty: none
    };
    const std::vector<Case> cases = {
        {"an add at a time past the range", change(CollectionOperation::Add, R"({"text":"two"})", kPastRange), "", ""},
        {"an update at a time past the range", change(CollectionOperation::Update, R"([1,{"text":"ONE"}])", kPastRange),
         "", ""},
        {"a removal at the latest time", change(CollectionOperation::Remove, "1", kLatest), "", ""},
        {"an add whose id another row holds", change(CollectionOperation::Add, R"({"text":"two"})", kTime, 1), "", ""},
        {"an add the data table refuses", change(CollectionOperation::Add, R"({"text":"two"})", kTime), "data",
         "INSERT"},
        {"an update the data table refuses", change(CollectionOperation::Update, R"([1,{"text":"ONE"}])", kTime),
         "data", "UPDATE"},
        {"a removal the data table refuses", change(CollectionOperation::Remove, "1", kTime), "data", "DELETE"},
        {"an add whose history row is refused", change(CollectionOperation::Add, R"({"text":"2"})", kTime),
         "history", "INSERT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto history_before = history(row);
        const auto table_before = table(row);
        const size_t signalled = changed.size();
        const size_t sent = node.sent.size();
        const bool in_data = std::string(c.store) == "data";
        Refusal refusal(in_data ? data_db(row) : data_db(row) + ".collection", c.kind,
                        in_data ? "Notes" : "historical_chain");
        EXPECT_FALSE(dfs->network_change_collection(system.id(), row.file_id, c.row, FakeControllerNode::peer("p1")));
        EXPECT_EQ(history(row), history_before);
        EXPECT_EQ(table(row), table_before);
        EXPECT_EQ(changed.size(), signalled);
        EXPECT_EQ(node.sent.size(), sent);
    }
    // The same change at a time in range is taken.
    EXPECT_TRUE(dfs->network_change_collection(system.id(), row.file_id,
                                               change(CollectionOperation::Add, R"({"text":"two"})", kTime),
                                               FakeControllerNode::peer("p1")));
    EXPECT_EQ(table(row), (std::vector<std::string>{"1|one", "2|two"}));
    EXPECT_EQ(history(row).size(), 3u);
}

// A content reply builds the table only from a history written whole here,
// right before it: one with no such history reply (the record of a failed
// write gone past the bound, or a reply that never came) is refused like a
// download that failed, even where the history held here lacks rows.
TEST_F(CollectionServiceTest, AContentReplyIsBuiltOnlyFromAHistoryWrittenWhole) {
    const Dfs::DirRow row = make();
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(dfs->add_collection_row(system.id(), row.file_id, {{"text", text}}, {}));
    }
    const auto [full_history, content] = served(row);
    ASSERT_EQ(full_history.size(), 4u);
    const auto table_at_owner = table(row);

    // This node lacks the content and has queued its download; a history
    // reply written in part (its later rows failed) left the first two rows.
    std::filesystem::remove(data_db(row));
    std::filesystem::remove(data_db(row) + ".collection");
    Dfs::Tables::ActorDirFile::update_file_state(system.id(), row.file_id, Dfs::FileState::Known);
    LoadManager& queue = *dfs->download_manager();
    const Dfs::FileLink link{system.id(), row.file_id};
    queue.add_to_queue(system.id(), *row_of(system.id(), row.file_id), "p1", false);
    ASSERT_TRUE(queue.queue()->contains(link));
    {
        auto partial =
            HistoricalCollection::create(&node, system, system.id(), row.file_id, notes_template(), DataSecurity::Plain, {});
        ASSERT_TRUE(partial.has_value());
        ASSERT_TRUE(partial->replace_rows_in_database(History(full_history.begin(), full_history.begin() + 2)));
    }
    QSignalSpy downloaded(dfs.get(), &DfsController::downloaded);

    EXPECT_FALSE(dfs->network_response_content_collection(system.id(), row.file_id, content));
    EXPECT_TRUE(table(row).empty()) << "no table made of the partial history";
    EXPECT_TRUE(queue.queue()->contains(link));
    EXPECT_EQ(row_of(system.id(), row.file_id)->state, Dfs::FileState::Known);
    EXPECT_EQ(downloaded.count(), 0);

    // The holder's next answer, history first, completes it.
    dfs->network_response_historical_collection(system.id(), row.file_id, full_history);
    EXPECT_TRUE(dfs->network_response_content_collection(system.id(), row.file_id, content));
    EXPECT_EQ(table(row), table_at_owner);
    EXPECT_FALSE(queue.queue()->contains(link));
    EXPECT_EQ(downloaded.count(), 1);
    // Each history reply serves one content reply.
    EXPECT_FALSE(dfs->network_response_content_collection(system.id(), row.file_id, content));
}
