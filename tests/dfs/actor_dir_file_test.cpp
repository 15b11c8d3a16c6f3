// The actor directory table, read back with the sqlite3 tool: the table, the
// chain of rows, received rows, searches, state changes, tombstones, content
// paths and content.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "common/log_capture.h"
#include "dfs/actor_dir_file.h"
#include "dfs/dfs_clock.h"
#include "dfs/dfs_path.h"
#include "dfs_test_support.h"
#include "utils/json_convert.h"

using namespace dfs_test;
using namespace Dfs::Tables::ActorDirFile;
using Dfs::DfsError;
using Dfs::DirRow;
using Dfs::FileState;

namespace {

// The ULL suffix keeps the product in 64 bits: 31,536,000,000 does not fit in 32. The tests use it
// as a distance ahead of the clock and need it to exceed Dfs::kFutureBoundMs.
constexpr uint64_t kYearMs = 365ULL * 24 * 3600 * 1000;

// Gives each test its own data folder and a new actor, who is both the owner of the directory and,
// unless a test says otherwise, the signer of its rows. make_row only fills a struct, as a
// received row would be; add writes it as the owner's own row.
class ActorDirFileTest : public ::testing::Test {
protected:
    DataFolder folder;
    Actor<KeyPrivate> owner = new_actor();

    std::string db() const { return actorDbPath(owner.id()).string(); }
    // Knows the owner's key only.
    KeyLookup owner_keys() const {
        // The lambda keeps a pointer to the fixture, so the lookup must not outlive the test. An
        // id other than the owner's has no key, which the caller sees as an empty optional.
        return [this](const ActorId& id) -> std::optional<KeyPublic> {
            if (id != owner.id()) return std::nullopt;
            return KeyPublic(owner.key().public_key());
        };
    }

    // Tests count on the fixed values: the hash of 64 c's for searches and the size of 3 for
    // totals. The chain link, the times and the signature are left at their defaults.
    DirRow make_row(const std::string& file_id, const std::string& name, std::optional<std::string> in = {}) {
        DirRow row;
        row.actor_id = owner.id();
        row.file_id = file_id;
        row.hash = std::string(64, 'c');
        row.folder = std::move(in);
        row.name = name;
        row.size = 3;
        row.state = FileState::Ready;
        return row;
    }
    // add_dir_row fills in the row it is given, so the returned copy carries the chain link and
    // the times. The check is an EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    DirRow add(const std::string& file_id, const std::string& name, std::optional<std::string> in = {}) {
        DirRow row = make_row(file_id, name, std::move(in));
        EXPECT_TRUE(add_dir_row(owner.id(), row, owner)) << file_id;
        return row;
    }
    // The chain columns as sqlite3 prints them: NULL is "null".
    std::string prev_of(const std::string& file_id) {
        // The tool prints NULL and the empty text alike, and the two mean different things in the
        // chain, so coalesce makes NULL visible. A file without a row gives "missing".
        const auto lines = sqlite_tool(db(), "select coalesce(prev_file_id, 'null') from Files where file_id = '" +
                                            file_id + "'");
        return lines.empty() ? "missing" : lines.front();
    }
};

}  // namespace

TEST_F(ActorDirFileTest, TableColumns) {
    Dfs::initialize_actor_folder(owner.id());
    // The fields are index, name, type, not-null flag, default and primary key flag. Only
    // prev_file_id and folder may be NULL.
    EXPECT_EQ(sqlite_tool(db(), "pragma table_info(Files)"),
              (std::vector<std::string>{
                  "0|file_id|TEXT|1||1", "1|prev_file_id|TEXT|0||0", "2|actor_id|TEXT|1||0", "3|hash|TEXT|1||0",
                  "4|folder|TEXT|0||0", "5|name|TEXT|1||0", "6|size|INTEGER|1||0", "7|created|INTEGER|1||0",
                  "8|last_modified|INTEGER|1||0", "9|type|INTEGER|1||0", "10|encryption|INTEGER|1||0",
                  "11|state|INTEGER|1||0", "12|sign|TEXT|1||0"}));
}

TEST_F(ActorDirFileTest, RowsChainAndReadBack) {
    const DirRow first = add("0a", "one");
    const DirRow second = add("0b", "two");
    // The first row of a chain stores the empty text as its link, and the next one stores the
    // file_id of the row before it.
    EXPECT_EQ(prev_of("0a"), "");
    EXPECT_EQ(prev_of("0b"), "0a");
    EXPECT_EQ(first.prev_file_id, std::optional<std::string>(""));
    // The bound lies in the year 2020 when read as milliseconds, so a time taken in seconds would
    // fail here.
    EXPECT_GT(first.created, 1'600'000'000'000u);
    EXPECT_EQ(first.created, first.last_modified);

    const auto read = get_dir_row(owner.id(), "0a", "file_id");
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(read->prev_file_id.has_value()) << "the empty text reads back as no value";
    // The written row has an empty link and the row read back has none, yet both must hash alike;
    // otherwise the signature of a chain's first row would not verify after a read.
    EXPECT_EQ(read->calculate_hash(owner.id()), first.calculate_hash(owner.id()));
    EXPECT_TRUE(read->verify(owner.id(), KeyPublic(owner.key().public_key())));
    EXPECT_EQ(read->state, FileState::Ready);

    const auto all = get_dir_rows(owner.id(), 0);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 2u);
    // The second argument is a lower bound on the change time: 0 takes every row, and one
    // millisecond past the newest change takes none.
    const auto map = get_dir_rows_map(owner.id(), second.last_modified + 1);
    ASSERT_TRUE(map.has_value());
    EXPECT_TRUE(map->empty());
    EXPECT_EQ(get_dir_rows_map(owner.id(), 0)->at("0b").name, "two");
}

TEST_F(ActorDirFileTest, ReceivedRows) {
    DirRow ready = make_row("01", "ready");
    DirRow removed = make_row("02", "removed");
    removed.state = FileState::Removed;
    DirRow tombstone = make_row("03", "");
    tombstone.hash.clear();
    DirRow again = make_row("01", "other name");
    ready.prev_file_id = "p1";
    removed.prev_file_id = "p2";
    // The call succeeds although not every row is stored: the tombstone, with neither name nor
    // hash, is skipped, and the second row for "01" does not replace the first. The removed row is
    // kept with its state, 0.
    ASSERT_TRUE(add_dir_rows(owner.id(), {ready, removed, tombstone, again}));
    EXPECT_EQ(sqlite_tool(db(), "select file_id, name, state from Files order by file_id"),
              (std::vector<std::string>{"01|ready|1", "02|removed|0"}));

    // Two rows that do not chain: no single tail, so the next own row heads a
    // chain of its own.
    add("0a", "own");
    // No stored row has the empty link yet, so the own row can take it.
    EXPECT_EQ(prev_of("0a"), "");
}

TEST_F(ActorDirFileTest, ANewHeadDisplacesNoReceivedHead) {
    DirRow head = make_row("01", "their head");
    // This received row already holds the empty link. The other one points to a row that is not
    // here, so again there is no single tail to continue from.
    head.prev_file_id = "";
    DirRow other = make_row("02", "their other");
    other.prev_file_id = "zz";
    ASSERT_TRUE(add_dir_rows(owner.id(), {head, other}));

    const DirRow own = add("0a", "own");
    // With the empty link taken, the new row goes without one and NULL is stored. Taking the empty
    // link as well would set it against the received head, which must stay.
    EXPECT_FALSE(own.prev_file_id.has_value());
    EXPECT_EQ(prev_of("0a"), "null");
    EXPECT_EQ(sqlite_tool(db(), "select file_id from Files order by file_id"),
              (std::vector<std::string>{"01", "02", "0a"}));
    const auto read = get_dir_row(owner.id(), "0a", "file_id");
    ASSERT_TRUE(read.has_value());
    // The signature must also hold for a row stored with a NULL link.
    EXPECT_TRUE(read->verify(owner.id(), KeyPublic(owner.key().public_key())));
}

TEST_F(ActorDirFileTest, Searches) {
    add("0a", "abc", ":Vector");
    add("0b", "abc");
    add("0c", "gone", "f");
    // The row stays in the table and only its state changes, which the searches and get_dir_row
    // treat differently below.
    update_file_state(owner.id(), "0c", FileState::Removed);

    // An empty folder means any folder. Two rows match, so only the name is checked and not which
    // of them is returned.
    const auto anywhere = search_file_by_folder_and_name(owner.id(), "", "abc");
    ASSERT_TRUE(anywhere.has_value());
    EXPECT_EQ(anywhere->name, "abc");
    const auto in_folder = search_file_by_folder_and_name(owner.id(), ":Vector", "abc");
    ASSERT_TRUE(in_folder.has_value());
    EXPECT_EQ(in_folder->file_id, "0a");
    EXPECT_EQ(search_file_by_folder_and_name(owner.id(), "f", "gone").error(), DfsError::NotExists);
    EXPECT_EQ(search_file_by_folder_and_name(owner.id(), "", "none").error(), DfsError::NotExists);
    // All three rows share this hash, the removed one included, so the state shows that a live row
    // was chosen.
    EXPECT_EQ(search_file_by_hash(owner.id(), std::string(64, 'c'))->state, FileState::Ready);
    EXPECT_EQ(search_file_by_hash(owner.id(), "d").error(), DfsError::NotExists);

    // A missing row is a DirError here, while the searches above report NotExists.
    EXPECT_EQ(get_dir_row(owner.id(), "ff", "file_id").error(), DfsError::DirError);
    // The third argument is a column name, which SQL cannot bind as a parameter, so names outside
    // a known set are refused. Even rowid, which SQLite would accept, is not in it.
    EXPECT_EQ(get_dir_row(owner.id(), "0a", "file_id; DROP TABLE Files").error(), DfsError::DirError);
    EXPECT_EQ(get_dir_row(owner.id(), "0a", "rowid").error(), DfsError::DirError);
    // Unlike the searches, a direct lookup also returns a removed row.
    EXPECT_EQ(get_dir_row(owner.id(), "gone", "name")->file_id, "0c");
    EXPECT_EQ(sqlite_tool(db(), "select count(*) from Files"), std::vector<std::string>{"3"});
}

TEST_F(ActorDirFileTest, StatesAndRefusedRows) {
    add("0a", "a");
    // Neither Known nor Unknown is written over the stored state: the row stays Ready, which is 1.
    update_file_state(owner.id(), "0a", FileState::Known);
    EXPECT_EQ(sqlite_tool(db(), "select state from Files"), std::vector<std::string>{"1"});
    update_file_state(owner.id(), "0a", FileState::Unknown);
    EXPECT_EQ(sqlite_tool(db(), "select state from Files"), std::vector<std::string>{"1"});

    DirRow dictionary = make_row("0d", "d");
    dictionary.type = Dfs::FileType::Dictionary;
    // The type alone makes the call fail, and the count below shows that nothing was written.
    EXPECT_FALSE(add_dir_row(owner.id(), dictionary, owner));
    EXPECT_EQ(sqlite_tool(db(), "select count(*) from Files"), std::vector<std::string>{"1"});

    // A row another key signs does not verify.
    DirRow stranger_row = make_row("0e", "e");
    // add_dir_row signs with the actor it is given and does not insist that this is the
    // directory's owner. The mismatch shows only when the row is verified against the owner's key.
    ASSERT_TRUE(add_dir_row(owner.id(), stranger_row, new_actor()));
    EXPECT_FALSE(get_dir_row(owner.id(), "0e", "file_id")->verify(owner.id(), KeyPublic(owner.key().public_key())));
}

TEST_F(ActorDirFileTest, TombstoneStaysInTheChain) {
    add("0a", "a", "f");
    // Filler bytes and not a real signature: the test only follows them into the row and back.
    std::array<uint8_t, 64> sign{};
    sign.fill(7);
    testing_support::LogCapture log;
    update_file_after_stored_remove(owner.id(), "0a", sign, 1234);
    update_file_state(owner.id(), "0a", FileState::Removed);
    EXPECT_TRUE(log.contains("update_file_after_stored_remove UPDATE Files SET folder = NULL")) << log.text();
    // The line reads: folder is NULL, name and hash are empty, size 0, the change time as given,
    // state 0 for Removed, then the type.
    EXPECT_EQ(sqlite_tool(db(), "select folder is null, name, hash, size, last_modified, state, type from Files"),
              std::vector<std::string>{"1|||0|1234|0|10"});
    const auto read = get_dir_row(owner.id(), "0a", "file_id");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->sign, sign);

    // Folder and name are free again after the removal. The link goes to the tombstone, which is
    // still the tail; had its row been deleted, the chain would have begun anew with an empty
    // link.
    add("0b", "a", "f");
    EXPECT_EQ(prev_of("0b"), "0a");
}

TEST_F(ActorDirFileTest, Metadata) {
    DirRow row = add("0a", "a");
    row.hash = std::string(64, 'f');
    row.size = 77;
    row.last_modified = 9;
    row.sign.fill(1);
    // The last argument decides whether the signature is written too. With false, the hash, size
    // and time change and the old signature stays.
    ASSERT_TRUE(update_file_metadata(owner.id(), row, false));
    EXPECT_EQ(sqlite_tool(db(), "select hash, size, last_modified from Files"),
              std::vector<std::string>{std::string(64, 'f') + "|77|9"});
    EXPECT_NE(get_dir_row(owner.id(), "0a", "file_id")->sign, row.sign);
    ASSERT_TRUE(update_file_metadata(owner.id(), row, true));
    EXPECT_EQ(get_dir_row(owner.id(), "0a", "file_id")->sign, row.sign);
    row.file_id = "0b";
    // An unknown file_id fails and does not insert a row.
    EXPECT_FALSE(update_file_metadata(owner.id(), row, true));
}

// A vector's change time and fingerprint are written only into its file row
// as the caller read it: a removal or a row signed anew that lands between
// the read and the write stays as it is. A directory that refuses the write
// (busy; here a trigger refuses it) is told apart from such a change, so
// that the caller can try again.
TEST_F(ActorDirFileTest, AVectorsFileRowIsWrittenOnlyAsRead) {
    const KeyLookup keys = owner_keys();
    struct Case {
        const char* name;
        const char* file_id;
        std::function<void(const DirRow&)> meanwhile;  // after the read
        Refresh expected;
    };
    // Every case works on a file of its own, so the rows left by earlier cases do not matter. The
    // trigger acts on the whole table, which is why the loop drops it at its end.
    const std::vector<Case> cases = {
        {"unchanged", "0a", [](const DirRow&) {}, Refresh::Written},
        {"removed", "0b", [&](const DirRow& read) { update_file_state(owner.id(), read.file_id, FileState::Removed); },
         Refresh::Changed},
        {"signed anew",
         "0c",
         [&](const DirRow& read) {
             // The new hash is set before signing, because the signature has to cover it. Only
             // then is the row written together with its signature.
             DirRow again = read;
             again.hash = std::string(64, 'e');
             again.sign = again.signature(owner.id(), owner.key()).value();
             ASSERT_TRUE(update_file_metadata(owner.id(), again, true));
         },
         Refresh::Changed},
        {"directory busy", "0d",
         [&](const DirRow&) {
             // The trigger aborts each UPDATE of the table but leaves reads working, so the row
             // can still be compared before and after.
             sqlite_tool(db(), "CREATE TRIGGER busy BEFORE UPDATE ON Files BEGIN SELECT RAISE(ABORT, 'busy'); END");
         },
         Refresh::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirRow row = make_row(c.file_id, c.name);
        row.type = Dfs::FileType::Vector;
        ASSERT_TRUE(add_dir_row(owner.id(), row, owner));
        const DirRow read = *get_dir_row(owner.id(), c.file_id, "file_id");
        c.meanwhile(read);
        // Taken after the change in between, so that a refused write is measured against what that
        // change left and not against the first read.
        const DirRow before = *get_dir_row(owner.id(), c.file_id, "file_id");

        EXPECT_EQ(note_vector_change(owner.id(), read, read.last_modified + 5), c.expected);
        // A noted change leaves a mark of 1 and a refused one leaves none. The mark is read before
        // the refresh and handed to it.
        const uint64_t changes = refresh_mark(owner.id(), c.file_id);
        EXPECT_EQ(changes, c.expected == Refresh::Written ? 1u : 0u);
        // The row read at the start is passed again although the noted change has moved its time
        // by 5. That alone must not count as a change by somebody else, or no refresh could follow
        // a note.
        EXPECT_EQ(refresh_fingerprint(owner.id(), read, std::string(64, 'd'), 7, read.last_modified + 9, changes, keys),
                  c.expected);
        const DirRow after = *get_dir_row(owner.id(), c.file_id, "file_id");
        if (c.expected == Refresh::Written) {
            EXPECT_EQ(after.hash, std::string(64, 'd'));
            EXPECT_EQ(after.size, 7u);
            EXPECT_EQ(after.last_modified, read.last_modified + 9);
            // The fingerprint replaces the stored hash without a new signature, so the hash that
            // the owner signed must still be recoverable from the row.
            EXPECT_EQ(signed_hash(owner.id(), after, keys), std::optional<std::string>(read.hash));
        } else {
            EXPECT_EQ(after, before);
        }
        // A written refresh clears the mark; in the other cases there was none to clear.
        EXPECT_EQ(refresh_mark(owner.id(), c.file_id), 0u);
        sqlite_tool(db(), "DROP TRIGGER IF EXISTS busy");
    }
}

// A file row's change time never goes back. Rows of a vector do not come in
// the order they were written, and a refresh may hold a change time that a
// newer one passed after it read the row: the newer time found stays, and
// the fingerprint is written all the same. A collection's row is signed
// over the time given: with a newer time found, nothing is written.
TEST_F(ActorDirFileTest, AChangeTimeNeverGoesBack) {
    const KeyLookup keys = owner_keys();
    struct Case {
        const char* name;
        const char* file_id;
        Dfs::FileType type;
        // The write of the older time into the row as read.
        std::function<Refresh(const DirRow& read, uint64_t older)> write;
        Refresh expected;
        std::string hash;     // the hash then stored
        Refresh given_ahead;  // the write of a time far ahead of the clock
    };
    const std::string kept(64, 'c');
    const std::string fingerprint(64, 'd');
    // A vector's row is written without a new signature, so an older time can be dropped and the
    // rest kept. A collection's signature covers the time, so the row is taken whole or not at
    // all.
    const std::vector<Case> cases = {
        {"a vector's change noted", "0a", Dfs::FileType::Vector,
         [&](const DirRow& read, uint64_t older) { return note_vector_change(owner.id(), read, older); },
         Refresh::Written, kept, Refresh::Written},
        {"a vector's fingerprint refreshed", "0b", Dfs::FileType::Vector,
         [&](const DirRow& read, uint64_t older) {
             // The mark is read at the moment of the write, so it includes the newer change noted
             // in the loop.
             return refresh_fingerprint(owner.id(), read, fingerprint, 7, older, refresh_mark(owner.id(), "0b"), keys);
         },
         Refresh::Written, fingerprint, Refresh::Written},
        {"a collection's row signed anew", "0c", Dfs::FileType::Collection,
         [&](const DirRow& read, uint64_t older) {
             // Hash, size and time are set before signing and have to equal the values passed
             // below; otherwise the stored signature would not match the stored row.
             DirRow signed_row = read;
             signed_row.hash = fingerprint;
             signed_row.size = 7;
             signed_row.last_modified = older;
             const auto sign = signed_row.signature(owner.id(), owner.key()).value();
             return refresh_fingerprint(owner.id(), read, fingerprint, 7, older, 0, keys, sign);
         },
         Refresh::Changed, kept, Refresh::Changed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirRow row = make_row(c.file_id, c.name);
        row.type = c.type;
        ASSERT_TRUE(add_dir_row(owner.id(), row, owner));
        const DirRow read = *get_dir_row(owner.id(), c.file_id, "file_id");
        // A newer change noted after the read.
        const uint64_t newer = read.last_modified + 2000;
        // Stored through the real call, not by hand, for the collection's row as well.
        ASSERT_EQ(note_vector_change(owner.id(), read, newer), Refresh::Written);

        // The row as first read is used on purpose, as by a slow refresh. With T as its time, T +
        // 2000 is stored and T + 1000 is given, so T + 2000 must remain.
        EXPECT_EQ(c.write(read, read.last_modified + 1000), c.expected);
        const DirRow after = *get_dir_row(owner.id(), c.file_id, "file_id");
        EXPECT_EQ(after.last_modified, newer);
        EXPECT_EQ(after.hash, c.hash);
        EXPECT_EQ(after.sign, read.sign);

        // "Never goes back" holds among times within Dfs::kFutureBoundMs of
        // the clock: a stored time beyond it counts as none and gives way to
        // the next change's, and a time given beyond it is not taken.
        DirRow ahead = after;
        ahead.last_modified = Dfs::now_ms() + kYearMs;
        // update_file_metadata stores the time as it is given, and so can put the row a year
        // ahead.
        ASSERT_TRUE(update_file_metadata(owner.id(), ahead, false));
        // Read again, so that the next write starts from the row as it now stands.
        const DirRow pinned = *get_dir_row(owner.id(), c.file_id, "file_id");
        const uint64_t right = Dfs::now_ms();
        // The time given is almost a year older than the stored one and still wins, because the
        // stored one lies beyond the bound.
        EXPECT_EQ(c.write(pinned, right), Refresh::Written);
        const DirRow replaced = *get_dir_row(owner.id(), c.file_id, "file_id");
        EXPECT_EQ(replaced.last_modified, right);
        // For a vector the write succeeds but the time is left out; for a collection the whole
        // write is refused. Either way the stored time stays, as the next line checks.
        EXPECT_EQ(c.write(replaced, Dfs::now_ms() + kYearMs), c.given_ahead);
        EXPECT_EQ(get_dir_row(owner.id(), c.file_id, "file_id")->last_modified, right);
    }
}

TEST_F(ActorDirFileTest, UnopenableDirectoryFailsWithoutEndingTheProcess) {
    const ActorId actor = new_actor().id();
    // A directory now stands where the database file should be, so SQLite cannot open it.
    std::filesystem::create_directories(actorDbPath(actor));
    testing_support::LogCapture log;
    DirRow row = make_row("0a", "a");
    EXPECT_FALSE(update_file_metadata(actor, row, true));
    EXPECT_TRUE(logged_at(log, "Critical", "Database error")) << log.text();
    EXPECT_FALSE(add_dir_row(actor, row, owner));
    EXPECT_FALSE(add_dir_rows(actor, {row}));
    EXPECT_EQ(get_dir_rows(actor, 0).error(), DfsError::DirError);
    EXPECT_EQ(get_dir_row(actor, "0a", "file_id").error(), DfsError::DirError);
    EXPECT_EQ(search_file_by_folder_and_name(actor, "", "a").error(), DfsError::DirError);
    // These calls return nothing; the test passes here if they come back without an exception or
    // an abort.
    update_file_state(actor, "0a", FileState::Known);
    update_file_after_stored_remove(actor, "0a", row.sign, 1);
    Dfs::initialize_actor_folder(actor);
    // The same obstacle for a content file: its path is a directory, so there is nothing to hash.
    // An id that is not a plain file name gives the same empty result.
    std::filesystem::create_directories(Dfs::Path::filePath(actor, "0a"));
    EXPECT_EQ(calculate_collection_hash_size(actor, "0a", "actor"), std::make_pair(std::string(), uint64_t{0}));
    EXPECT_EQ(calculate_collection_hash_size(actor, "../.dir", "actor"), std::make_pair(std::string(), uint64_t{0}));
}

TEST_F(ActorDirFileTest, ContentPaths) {
    const ActorId& id = owner.id();
    const auto accepted = Dfs::Path::file_path(id, "0a");
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->native(), "dfs/" + id.to_string() + "/0a");
    EXPECT_TRUE(Dfs::Path::file_path(id, std::string(64, 'b')).has_value());
    // Three of these are exactly 64 characters long, like the accepted id: 30 + 1 + 33 with a
    // slash, 57 + 7 with .vector and 53 + 11 with .collection. The right length alone is therefore
    // not enough.
    for (const std::string& refused :
         {std::string("ABC"), std::string(), std::string(30, 'a') + "/" + std::string(33, 'a'),
          std::string(57, 'a') + ".vector", std::string(53, 'a') + ".collection", std::string("..")}) {
        const auto path = Dfs::Path::file_path(id, refused);
        ASSERT_FALSE(path.has_value()) << refused;
        EXPECT_EQ(path.error(), FsError::OperationFailed) << refused;
    }
}

TEST_F(ActorDirFileTest, Content) {
    std::filesystem::create_directories(Dfs::Path::actorPath(owner.id()));
    // The unnamed stream creates an empty file and closes it at once. An empty file, a missing one
    // and an id that leaves the folder all give the same error.
    std::ofstream(Dfs::Path::filePath(owner.id(), "0e"));
    EXPECT_EQ(get_file_content(owner.id(), "0e").error(), DfsError::NotReadable);
    EXPECT_EQ(get_file_content(owner.id(), "0f").error(), DfsError::NotReadable);
    EXPECT_EQ(get_file_content(owner.id(), "../.dir").error(), DfsError::NotReadable);
    // The stream is destroyed at the end of the statement, so the bytes are on file before the
    // read below.
    std::ofstream(Dfs::Path::filePath(owner.id(), "0a")) << "xyz";
    testing_support::LogCapture log;
    const auto content = get_file_content(owner.id(), "0a");
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(std::string(content->begin(), content->end()), "xyz");
    EXPECT_TRUE(log.contains("[Dfs] Read 3 bytes from actor " + owner.id().to_string() + " and file 0a")) << log.text();
}

TEST_F(ActorDirFileTest, Totals) {
    EXPECT_EQ(totalFileSize(owner.id()), 0u);
    add("0a", "a");
    add("0b", "b");
    // Two rows of size 3. No content was written, so the sum comes from the directory table.
    EXPECT_EQ(totalFileSize(owner.id()), 6u);
    EXPECT_EQ(dataAmountStoredSize(owner.id(), "x"), 0u);
    EXPECT_EQ(dataAmountStoredSize(owner.id(), "../../x"), 0u);
    // From the actor's folder, two levels up is the working directory, where this id would lead.
    // Asking for its size must not create anything there.
    EXPECT_FALSE(std::filesystem::exists("x"));
    EXPECT_EQ(*last_file_id(owner.id(), ""), "0b");
}

TEST_F(ActorDirFileTest, StoredTemplates) {
    Dfs::CollectionTemplate stored;
    stored.m_name = "Username";
    stored.m_fields.push_back(field("name", 5));
    std::filesystem::create_directories(Dfs::Path::actorPath(owner.id()));
    std::ofstream(Dfs::Path::filePath(owner.id(), "0c")) << Json::serialize(stored);
    std::ofstream(Dfs::Path::filePath(owner.id(), "0d")) << "not json";

    const auto read = get_collection_template_file_id(owner.id(), "0c");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->m_name, "Username");
    EXPECT_EQ(read->m_fields, stored.m_fields);
    // The owner and the file id were never set in the stored template, so the reader fills them in
    // from its arguments.
    EXPECT_EQ(read->m_owner, owner.id());
    EXPECT_EQ(read->m_file_id, "0c");
    // Content that does not parse and a file that does not exist both give no value.
    EXPECT_FALSE(get_collection_template_file_id(owner.id(), "0d").has_value());
    EXPECT_FALSE(get_collection_template_file_id(owner.id(), "0e").has_value());

    // A search by name needs directory rows; the reads by file id above worked without them.
    add("0c", "Username", ":templates");
    add("0d", "Broken", ":templates");
    add("0f", "Elsewhere", ":CollectionTemplate");
    // The name leads to a row, the row to a file id and that to the content, so a row whose
    // content does not parse gives no template either.
    EXPECT_EQ(get_collection_template_name(owner.id(), "Username")->m_file_id, "0c");
    EXPECT_FALSE(get_collection_template_name(owner.id(), "Broken").has_value());
    EXPECT_FALSE(get_collection_template_name(owner.id(), "Elsewhere").has_value());
}
