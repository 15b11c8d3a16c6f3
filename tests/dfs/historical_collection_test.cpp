// Historical collections in real data folders (both databases read with the
// sqlite3 tool): the history rows, their hash and signatures (b3sum,
// python3-nacl), own changes, received changes applied in a second folder,
// and what a template or history from elsewhere cannot make the node do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/log_capture.h"
#include "dfs/actor_dir_file.h"
#include "dfs/dfs_path.h"
#include "dfs/historical_collection.h"
#include "dfs_test_support.h"
#include "utils/base64.h"
#include "utils/hashing.h"
#include "utils/json_convert.h"

using namespace dfs_test;
using Dfs::CollectionTemplate;
using Dfs::DataSecurity;

namespace {

// Ids of 64 lowercase hex digits name a content file here; OpeningCollections shows that "ABC" and
// an id behind "../" are refused. The tests below give further files the same shape with the
// digits d, e and f.
const std::string kFile = std::string(64, 'c');
const Dfs::DataSecurityData kPlain{};

// Rows carry "id" and "timestamp"; "title" is unique.
CollectionTemplate notes() {
    // Only title passes the fourth argument that makes a column unique, which UpdatesAndRemovals
    // depends on. The add_row calls leave out id and timestamp, because the collection fills in
    // both.
    return make_template("Notes", {field("id", 0), field("timestamp", 0), field("text", 5), field("title", 5, true)});
}

// The fixture opens profile folder a and stays in it for the length of a test. cwd is initialized
// from a.enter(), so it must be declared after a; members are destroyed in reverse, so the folder
// is left before the profile goes.
class CollectionTest : public ::testing::Test {
protected:
    ProfileNode a{"a"};
    testing_support::ScopedCwd cwd = a.enter();

    // Creates the collection on kFile with the writer as both signer and owner. The actor folder
    // is set up first because both databases are placed in it. The result is moved out, so the
    // caller holds the one handle.
    HistoricalCollection make(const CollectionTemplate& with = notes()) {
        Dfs::initialize_actor_folder(a.writer.id());
        auto made = HistoricalCollection::create(a.node.get(), a.writer, a.writer.id(), kFile, with,
                                                 DataSecurity::Plain, kPlain);
        EXPECT_TRUE(made.has_value());
        return std::move(*made);
    }
    // The path is relative and resolves only while the process stands in the profile folder. The
    // history database sits beside it under the same name plus ".collection".
    std::string data_db() const { return "dfs/" + a.writer.id().to_string() + "/" + kFile; }
    std::string history_db() const { return data_db() + ".collection"; }
};

}  // namespace

TEST(HistoricalRow, HashOfItsMembers) {
    // The members hold different values, so a digest taken over another order of them, or over
    // fewer, would not match. The signature is filled too, to show that it stays out of the hash.
    HistoricalCollectionRow row;
    row.id = 5;
    row.prev_id = 4;
    row.operation = CollectionOperation::Add;
    row.data = "{}";
    row.timestamp = 1000;
    row.actor_id = ActorId(std::string(40, 'a'));
    row.sign.fill(9);
    // The hashed text is the members joined without separators: id 5, prev_id 4, operation 2 for
    // Add, data {}, timestamp 1000, then the 40 letters of the actor. That gives
    // "542{}1000aaaa...", with no trace of sign.
    EXPECT_EQ(Utils::calculate_hash_blake3(row), b3sum("542{}1000" + std::string(40, 'a')));
    // The written-out digest pins the format by itself, so a change that moved the row hash and
    // the b3sum helper together would still be noticed.
    EXPECT_EQ(Utils::calculate_hash_blake3(row), "a31cb9ff2c271b3c587a169dbab8e3104b4421cb47d54fa9abed0544791cd614");
    HistoricalCollectionRow first = row;
    // An absent prev_id must not hash like 0. Row 0 has no predecessor while row 1 points to id 0,
    // so treating both alike would let one stand for the other.
    first.prev_id.reset();
    HistoricalCollectionRow zero = row;
    zero.prev_id = 0;
    EXPECT_NE(Utils::calculate_hash_blake3(first), Utils::calculate_hash_blake3(zero));
}

TEST_F(CollectionTest, CreationAndOwnRows) {
    HistoricalCollection collection = make();
    // Each entry reads position, name, type, not-null flag, default and primary-key flag. prev_id
    // may be null because the creation row has no predecessor; the other columns apart from the
    // key are declared not null.
    EXPECT_EQ(sqlite_tool(history_db(), "pragma table_info(historical_chain)"),
              (std::vector<std::string>{"0|id|INTEGER|0||1", "1|prev_id|INTEGER|0||0", "2|actor_id|TEXT|1||0",
                                        "3|operation|INTEGER|1||0", "4|data|JSON|1||0", "5|timestamp|INTEGER|1||0",
                                        "6|sign|BLOB|1||0"}));
    EXPECT_EQ(sqlite_tool(data_db(), "select name from sqlite_master where type = 'table'"),
              std::vector<std::string>{"Notes"});

    // The creation row already holds history id 0, so the first own change gets id 1 and points
    // back to 0.
    const auto first = collection.add_row({{"text", "one"}, {"title", "t1"}}, DataSecurity::Plain, kPlain);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(first->prev_id, std::optional<uint32_t>(0));
    // coalesce turns the null prev_id into the word none, which keeps it apart from a stored 0.
    // Operation 1 is a creation with the template inline, and 2 is an added row.
    EXPECT_EQ(
        sqlite_tool(history_db(), "select id, coalesce(prev_id, 'none'), operation, actor_id from historical_chain"),
        (std::vector<std::string>{"0|none|1|" + a.writer.id().to_string(), "1|0|2|" + a.writer.id().to_string()}));
    // The comparison runs inside SQLite and yields 1 when equal, so the final 1 shows that the
    // data row carries the timestamp of its history row.
    EXPECT_EQ(sqlite_tool(data_db(), "select id, text, title, timestamp = " + std::to_string(first->timestamp) +
                                         " from Notes"),
              std::vector<std::string>{"1|one|t1|1"});

    // Every history row is signed by the writer over its hash.
    const auto history = collection.get_historical_rows();
    ASSERT_TRUE(history.has_value());
    ASSERT_EQ(history->size(), 2u);
    for (const auto& row : *history) {
        // Two verifiers must agree: an independent one given the public key and the hash, and the
        // collection's own. An error made alike in signing and verifying would pass the second but
        // not the first.
        EXPECT_TRUE(nacl_verifies(a.writer.key().public_key(), Utils::calculate_hash_blake3(row), row.sign));
        EXPECT_TRUE(collection.historical_collection_row_verify(row));
    }
    EXPECT_EQ(collection.get_last_row()->id, 1u);
    EXPECT_EQ(collection.get_row("operation", "2")->id, 1u);
    // The column name comes from the caller, so text that is more than a name must end in an error
    // and not become part of a statement.
    EXPECT_EQ(collection.get_row("operation; drop", "2").error(), CollectionError::HistoricalFileUnavailable);

    // A second creation over the history takes the next id; row 0 stays.
    auto again = HistoricalCollection::create(a.node.get(), a.writer, a.writer.id(), kFile,
                                              make_template("Other", {field("x", 0)}),
                                              DataSecurity::Plain, kPlain);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->get_last_row()->id, 2u);
    // The later creation names the template Other and is stored as row 2, yet get_creation still
    // answers from row 0. The first creation fixes what the collection is.
    const auto creation = again->get_creation();
    ASSERT_TRUE(creation.has_value());
    EXPECT_EQ(std::get<CollectionTemplate>(*creation).m_name, "Notes");
}

TEST_F(CollectionTest, ChangedRowsDoNotVerify) {
    HistoricalCollection collection = make();
    const auto row = collection.add_row({{"text", "x"}}, DataSecurity::Plain, kPlain);
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(collection.historical_collection_row_verify(*row));
    HistoricalCollectionRow data = *row;
    // The data is {"text":"x"}, so index 2 is the first t and the text stays valid JSON. The row
    // therefore fails on its signature and not on parsing.
    data.data[2] = 'X';
    HistoricalCollectionRow time = *row;
    time.timestamp += 1;
    HistoricalCollectionRow unsigned_row = *row;
    unsigned_row.sign.fill(0);
    HistoricalCollectionRow stranger = *row;
    // The actor id is part of the hash and also names whose key must have signed, so another id
    // breaks the row on both counts.
    stranger.actor_id = new_actor().id();
    for (const auto& changed : {data, time, unsigned_row, stranger}) {
        EXPECT_FALSE(collection.historical_collection_row_verify(changed));
    }
}

TEST_F(CollectionTest, UpdatesAndRemovals) {
    HistoricalCollection collection = make();
    // The seven rows leave title unset. SQLite lets a unique column hold many nulls, so none of
    // them keeps another out.
    for (int i = 1; i <= 7; ++i) {
        ASSERT_TRUE(collection.add_row({{"text", std::to_string(i)}}, DataSecurity::Plain, kPlain));
    }
    // One removal from the middle and one at the end. Each is a change of its own in the history,
    // which keeps the added rows 3 and 7.
    ASSERT_TRUE(collection.remove_row(3));
    ASSERT_TRUE(collection.remove_row(7));
    // The inner select sorts the ids before they are joined, because group_concat alone promises
    // no order.
    EXPECT_EQ(sqlite_tool(data_db(), "select group_concat(id) from (select id from Notes order by id)"),
              std::vector<std::string>{"1,2,4,5,6"});
    // Operation 4 is a removal, and its data is just the row id as a bare number, not a JSON
    // object.
    EXPECT_EQ(sqlite_tool(history_db(), "select data from historical_chain where operation = 4"),
              (std::vector<std::string>{"3", "7"}));

    // The timestamp is read before the update so that the row can later be shown to have kept it.
    const std::string before = sqlite_tool(data_db(), "select timestamp from Notes where id = 2").front();
    // id and timestamp belong to the collection, so the caller's 99 and 5 must be dropped. The
    // history data is the pair of row id and remaining values, [2,{"text":"new"}], and row 2 keeps
    // its id and old timestamp.
    const auto updated = collection.update_row(2, {{"text", "new"}, {"id", "99"}, {"timestamp", "5"}},
                                               DataSecurity::Plain, kPlain);
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(updated->data, R"([2,{"text":"new"}])");
    EXPECT_EQ(sqlite_tool(data_db(), "select id, text, timestamp from Notes where text = 'new'"),
              std::vector<std::string>{"2|new|" + before});

    // A change that fails keeps no history row.
    EXPECT_EQ(collection.update_row(42, {{"text", "none"}}, DataSecurity::Plain, kPlain).error(),
              CollectionError::UpdateFailed);
    // The history holds the creation as 0, seven additions as 1 to 7, two removals as 8 and 9, and
    // the update as 10. The failed update of row 42 must leave 10 as the last id.
    EXPECT_EQ(collection.get_last_row()->id, updated->id);
    // Removing a row that does not exist succeeds, unlike updating one: the wanted state, no row
    // 42, already holds.
    EXPECT_TRUE(collection.remove_row(42).has_value());

    // A row a unique value keeps out counts as added; a write that fails does not.
    const auto duplicate = collection.add_row({{"text", "a"}, {"title", "same"}}, DataSecurity::Plain, kPlain);
    ASSERT_TRUE(duplicate.has_value());
    EXPECT_TRUE(collection.add_row({{"text", "b"}, {"title", "same"}}, DataSecurity::Plain, kPlain).has_value());
    // Both calls returned a row, but the table holds one. The result of add_row therefore does not
    // prove that its values are in the table.
    EXPECT_EQ(sqlite_tool(data_db(), "select count(*) from Notes where title = 'same'"),
              std::vector<std::string>{"1"});
    const uint32_t last = collection.get_last_row()->id;
    // The template has no column colour, so the insert itself fails. The last history id is taken
    // before and compared after, to show that no row of the failed attempt stays.
    EXPECT_EQ(collection.add_row({{"colour", "red"}}, DataSecurity::Plain, kPlain).error(),
              CollectionError::InsertFailed);
    EXPECT_EQ(collection.get_last_row()->id, last);

    const auto all = collection.get_collection_rows("");
    ASSERT_TRUE(all.has_value());
    // Six rows remain: 1, 2, 4, 5 and 6 from the start, plus the first one titled "same".
    ASSERT_EQ(all->size(), 6u);
    EXPECT_EQ(all->front().at("id"), "1");
    // A filter that matches nothing is reported as RowNotFound and not as an empty list, so
    // callers must treat that error as a normal answer.
    EXPECT_EQ(collection.get_collection_rows("WHERE id = 1000").error(), CollectionError::RowNotFound);
}

TEST_F(CollectionTest, KeyProtectedValues) {
    HistoricalCollection collection = make();
    Dfs::DataSecurityKey key;
    key.key.fill(0x11);
    const auto row = collection.add_row({{"text", "secret"}}, DataSecurity::Key, key);
    ASSERT_TRUE(row.has_value());
    const std::string stored = sqlite_tool(data_db(), "select text from Notes").front();
    // The history and the table must hold the same encrypted text. Encrypting separately for each
    // would give two different texts, and a receiver replaying the history would end with other
    // values than the sender.
    EXPECT_EQ(row->data, R"({"text":")" + stored + R"("})");
    // The stored text is URL-safe base64 without padding, so the script restores it first. The 6
    // letters of "secret" with a 24-byte nonce and a 16-byte tag make 46 bytes, hence 62
    // characters, and -62 % 4 adds two equals signs.
    const auto opened = Oracle::python(
        "import sys,base64,nacl.secret\n"
        "k,t=sys.stdin.read().split()\n"
        "print(nacl.secret.SecretBox(bytes.fromhex(k)).decrypt(base64.urlsafe_b64decode(t+'='*(-len(t)%4))).decode())"
        "\n",
        Oracle::hex(key.key) + " " + stored);
    EXPECT_EQ(opened.out, "secret\n") << opened.err;
    // A mode that does not go with the key handed in is refused before anything is written, so the
    // history still counts two rows: the creation and the one addition.
    EXPECT_EQ(collection.add_row({{"text", "x"}}, DataSecurity::Self, key).error(), CollectionError::Unknown);
    EXPECT_EQ(sqlite_tool(history_db(), "select count(*) from historical_chain"), std::vector<std::string>{"2"});
}

TEST_F(CollectionTest, OpeningCollections) {
    // The returned handle is dropped at once. What load finds afterwards comes from the two files
    // on disk.
    make();
    {
        auto loaded = HistoricalCollection::load(a.node.get(), a.writer, a.writer.id(), kFile, DataSecurity::Plain,
                                                 kPlain);
        ASSERT_TRUE(loaded.has_value());
        ASSERT_TRUE(loaded->add_row({{"text", "x"}}, DataSecurity::Plain, kPlain));
        EXPECT_EQ(loaded->get_collection_rows("")->size(), 1u);
    }
    testing_support::LogCapture log;
    const std::string other = std::string(64, 'd');
    // With neither file present, load reports the history, so that file is looked at before the
    // data file. Copying only the history under the new id below moves the failure on to the data
    // file.
    EXPECT_EQ(HistoricalCollection::load(a.node.get(), a.writer, a.writer.id(), other, DataSecurity::Plain, kPlain)
                  .error(),
              CollectionError::HistoricalFileUnavailable);
    EXPECT_TRUE(logged_at(log, "Warning", "[HistoricalCollection] Can't find historical file, or size == 0: "))
        << log.text();
    std::filesystem::copy_file(history_db(), "dfs/" + a.writer.id().to_string() + "/" + other + ".collection");
    EXPECT_EQ(HistoricalCollection::load(a.node.get(), a.writer, a.writer.id(), other, DataSecurity::Plain, kPlain)
                  .error(),
              CollectionError::CollectionFileUnavailable);
    EXPECT_TRUE(logged_at(log, "Warning", "[HistoricalCollection] Can't find collection file, or size == 0: "))
        << log.text();

    // A file id that names no content file touches nothing.
    const ActorId elsewhere = new_actor().id();
    // One id leads out of the folder, the other is too short and in capitals. The owner is an
    // actor whose folder was not set up, so a folder found afterwards would show that the id was
    // checked too late.
    for (const std::string& refused : {std::string("../") + kFile, std::string("ABC")}) {
        EXPECT_EQ(HistoricalCollection::create(a.node.get(), a.writer, elsewhere, refused, notes(), DataSecurity::Plain,
                                               kPlain)
                      .error(),
                  CollectionError::CollectionFileUnavailable);
        EXPECT_EQ(HistoricalCollection::load(a.node.get(), a.writer, elsewhere, refused, DataSecurity::Plain, kPlain)
                      .error(),
                  CollectionError::CollectionFileUnavailable);
    }
    EXPECT_FALSE(std::filesystem::exists(Dfs::Path::actorPath(elsewhere)));
}

TEST_F(CollectionTest, LinkedTemplates) {
    const ActorId owner = a.writer.id();
    Dfs::initialize_actor_folder(owner);
    const std::string template_file = std::string(64, 'e');
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // create reads the template.
    std::ofstream(Dfs::Path::filePath(owner, template_file)) << Json::serialize(notes());
    auto made = HistoricalCollection::create(a.node.get(), a.writer, owner, kFile, owner, template_file,
                                             DataSecurity::Plain, kPlain);
    ASSERT_TRUE(made.has_value());
    // Operation 0 marks a creation by link. Its data holds the owner, file id and name but no
    // fields, so the columns can be learnt only from the template file.
    EXPECT_EQ(sqlite_tool(history_db(), "select operation, data from historical_chain"),
              std::vector<std::string>{R"(0|{"owner_id":")" + owner.to_string() + R"(","file_id":")" + template_file +
                                       R"(","name":"Notes"})"});
    const auto creation = made->get_creation();
    ASSERT_TRUE(creation.has_value());
    EXPECT_EQ(std::get<Dfs::CollectionTemplateLink>(*creation).file_id, template_file);
    ASSERT_TRUE(made->add_row({{"text", "x"}}, DataSecurity::Plain, kPlain));
    EXPECT_TRUE(HistoricalCollection::load(a.node.get(), a.writer, owner, kFile, DataSecurity::Plain, kPlain));

    // Since the history keeps just the link, removing the template file makes an existing
    // collection impossible to load and a new one impossible to create.
    std::filesystem::remove(Dfs::Path::filePath(owner, template_file));
    EXPECT_EQ(HistoricalCollection::load(a.node.get(), a.writer, owner, kFile, DataSecurity::Plain, kPlain).error(),
              CollectionError::Unknown);
    EXPECT_EQ(HistoricalCollection::create(a.node.get(), a.writer, owner, std::string(64, 'f'), owner, template_file,
                                           DataSecurity::Plain, kPlain)
                  .error(),
              CollectionError::Unknown);
}

TEST_F(CollectionTest, TableNamesFromElsewhereRunNoStatement) {
    // A template named "t; x" makes neither a creation row nor a table.
    Dfs::initialize_actor_folder(a.writer.id());
    EXPECT_EQ(HistoricalCollection::create(a.node.get(), a.writer, a.writer.id(), kFile,
                                           make_template("t; x", {field("id", 0)}),
                                           DataSecurity::Plain, kPlain)
                  .error(),
              CollectionError::Unknown);
    EXPECT_FALSE(std::filesystem::exists(history_db()));
    EXPECT_FALSE(std::filesystem::exists(data_db()));

    // A history whose creation row names such a table, beside a data file.
    sqlite_tool(history_db(), "create table historical_chain (id INTEGER PRIMARY KEY, prev_id INTEGER UNIQUE, "
                              "actor_id TEXT NOT NULL, operation INTEGER NOT NULL, data JSON NOT NULL, "
                              "timestamp INTEGER NOT NULL, sign BLOB NOT NULL)");
    // The constructor is used directly, without create or load, to get a handle that can write a
    // chosen row into the prepared history.
    HistoricalCollection handle(a.node.get(), a.writer, a.writer.id(), kFile, DataSecurity::Plain, kPlain);
    HistoricalCollectionRow creation;
    creation.operation = CollectionOperation::TemplateInline;
    // The table name carries a second statement. If it reached SQLite as text, table x in the data
    // file would be dropped, which the last check would show.
    creation.data = R"({"name":"t; DROP TABLE x","fields":[{"name":"id","type":0}]})";
    creation.actor_id = a.writer.id();
    handle.insert_row_to_database(creation);
    // The data file must exist and not be empty, or load would stop at its file check and never
    // reach the table name.
    sqlite_tool(data_db(), "create table x (id INTEGER)");
    EXPECT_EQ(HistoricalCollection::load(a.node.get(), a.writer, a.writer.id(), kFile, DataSecurity::Plain, kPlain)
                  .error(),
              CollectionError::Unknown);
    EXPECT_EQ(sqlite_tool(data_db(), "select name from sqlite_master where type = 'table'"),
              std::vector<std::string>{"x"});
}

// A creation whose data table or creation row cannot be written fails, and
// leaves no creation row without its table and no file it made.
TEST_F(CollectionTest, ACreationThatCannotBeWrittenLeavesNothing) {
    // SQLite takes an empty file for a new database and would fill it. This text is longer than a
    // database header and begins with other bytes, so opening it as a database fails.
    const std::string not_a_database = "not a database, " + std::string(4096, 'x');
    const auto plant = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    // No file gives nullopt, while a file with an empty table gives an empty list. The cases need
    // both answers, so existence is asked before the tool runs.
    const auto history_rows = [&]() -> std::optional<std::vector<std::string>> {
        if (!std::filesystem::exists(history_db())) return std::nullopt;
        return sqlite_tool(history_db(), "select id || '|' || operation from historical_chain order by id");
    };
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::optional<std::vector<std::string>> history_after;  // none: no history file
        bool data_planted;                                     // else no data file after
    };
    // The first case must leave no history at all. The second keeps the earlier creation row, 0|1,
    // and gains no second one. In the third the added column extra is not null and has no default,
    // so the creation row cannot be inserted and the table stays empty.
    const std::vector<Case> cases = {
        {"the data file is no database", [&] { plant(data_db(), not_a_database); }, std::nullopt, true},
        {"a history of one collection beside a data file that is no database",
         [&] {
             make();
             std::filesystem::remove(data_db());
             plant(data_db(), not_a_database);
         },
         std::vector<std::string>{"0|1"}, true},
        {"a history that does not take the creation row",
         [&] {
             sqlite_tool(history_db(), "create table historical_chain (id INTEGER PRIMARY KEY, prev_id INTEGER UNIQUE, "
                                       "actor_id TEXT NOT NULL, operation INTEGER NOT NULL, data JSON NOT NULL, "
                                       "timestamp INTEGER NOT NULL, sign BLOB NOT NULL, extra TEXT NOT NULL)");
         },
         std::vector<std::string>{}, false},
    };
    Dfs::initialize_actor_folder(a.writer.id());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one file id, so what the case before left must go before the next one
        // plants its files.
        std::filesystem::remove(history_db());
        std::filesystem::remove(data_db());
        c.plant();
        EXPECT_EQ(HistoricalCollection::create(a.node.get(), a.writer, a.writer.id(), kFile, notes(),
                                               DataSecurity::Plain, kPlain)
                      .error(),
                  CollectionError::Unknown);
        EXPECT_EQ(history_rows(), c.history_after);
        if (c.data_planted) {
            // A data file that was there before the attempt must keep its bytes; the cleanup may
            // remove only what the failed creation made.
            EXPECT_EQ(read_file(data_db()), not_a_database);
        } else {
            EXPECT_FALSE(std::filesystem::exists(data_db()));
        }
    }
}

TEST(CollectionExchange, HistoryRowsAppliedInAnotherFolder) {
    ProfileNode a("a");
    ProfileNode b("b");
    // b must know the writer of a, whose key is needed to verify the rows received from there.
    b.learn(a.writer);
    const ActorId owner = a.writer.id();
    // Declared outside the block because the rows must outlive the stay in folder a, which ends
    // with the block's cwd.
    std::vector<HistoricalCollectionRow> sent;
    std::vector<DbRow> rows_at_a;
    {
        auto cwd = a.enter();
        Dfs::initialize_actor_folder(owner);
        auto made = HistoricalCollection::create(a.node.get(), a.writer, owner, kFile, notes(), DataSecurity::Plain,
                                                 kPlain);
        ASSERT_TRUE(made.has_value());
        for (const char* text : {"one", "two", "three"}) {
            ASSERT_TRUE(made->add_row({{"text", text}}, DataSecurity::Plain, kPlain));
        }
        ASSERT_TRUE(made->update_row(2, {{"text", "TWO"}}, DataSecurity::Plain, kPlain));
        ASSERT_TRUE(made->remove_row(1));
        // Six rows are sent: the creation as 0, three additions as 1 to 3, the update of row 2 as
        // 4 and the removal of row 1 as 5.
        sent = *made->get_historical_rows();
        rows_at_a = *made->get_collection_rows("");
    }
    auto cwd = b.enter();
    Dfs::initialize_actor_folder(owner);
    // The copy gets its own creation row, signed by b, under id 0. The received row 0 is skipped
    // below because that id is already taken.
    auto copy = HistoricalCollection::create(b.node.get(), b.writer, owner, kFile, notes(), DataSecurity::Plain,
                                             kPlain);
    ASSERT_TRUE(copy.has_value());
    for (const auto& row : sent) {
        if (row.id == 0) continue;
        ASSERT_TRUE(copy->historical_collection_row_verify(row)) << row.id;
        // Each row is verified before it is stored, and stored before it is applied. Applying in
        // history order matters, since the update and the removal need rows that earlier entries
        // add.
        copy->insert_row_to_database(row);
        ASSERT_TRUE(copy->change_collection(row).has_value()) << row.id;
    }
    // Both sides must hold rows 2 and 3 with text TWO and three. Whole rows are compared, so ids
    // and timestamps must match too, not just the text.
    EXPECT_EQ(*copy->get_collection_rows(""), rows_at_a);
    EXPECT_EQ(copy->get_historical_rows()->size(), sent.size());
    // A creation row is no change to the table, so applying one is refused.
    HistoricalCollectionRow creation = sent.front();
    EXPECT_EQ(copy->change_collection(creation).error(), CollectionError::Unknown);
    // The last row sent is the removal, whose data must be a row id. The same text under Add fails
    // as Unknown, because there it is no set of values.
    HistoricalCollectionRow broken = sent.back();
    broken.data = "not a number";
    EXPECT_EQ(copy->change_collection(broken).error(), CollectionError::RemoveFailed);
    broken.operation = CollectionOperation::Add;
    EXPECT_EQ(copy->change_collection(broken).error(), CollectionError::Unknown);
}
