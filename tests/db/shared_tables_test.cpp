/*
 * Pins shared constants to literal values and runs the shared SQL texts against a real database
 * file. The statements are checked first for the columns they create, then for the rows their
 * constraints refuse. Since insert reports a refusal just as false, the sqlite3 tool repeats
 * refused rows on the same file and its error text names the constraint. The last test checks the
 * query that finds the end of a chain of Files rows linked through prev_file_id.
 */
#include <gtest/gtest.h>

#include "db_test_support.h"
#include "utils/constants.h"
#include "utils/db_connector.h"

namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;

// Keeps the order in which table_columns lists the columns, so comparing two Columns values checks
// their order as well as names and types.
Columns columns_of(DbConnector& db, const std::string& table) {
    Columns out;
    for (const auto& column : db.table_columns(table)) out.emplace_back(column.name, column.type);
    return out;
}

// A valid Files row; tests change one cell at a time.
DbRow file_row(const std::string& id) {
    // The name is built from the id because folder and name together must be unique and the folder
    // is the same for all: ids 1 and 2 give n1 and n2. prev_file_id is left out and so stays NULL,
    // which makes the row the start of a chain.
    return {{"file_id", id},     {"actor_id", "a"}, {"hash", "h"},          {"folder", "f"},
            {"name", "n" + id},  {"size", "1"},     {"created", "1"},       {"last_modified", "1"},
            {"type", "10"},      {"encryption", "0"}, {"state", "2"},       {"sign", "s"}};
}

// Writes a row as SQL text for the command-line tool, which gets no bound values. Names and values
// are gathered in the same pass, so their positions match. No quotes are added here: escape_string
// has to supply them.
std::string files_insert(const DbRow& row) {
    std::string names, values;
    for (const auto& [key, value] : row) {
        names += (names.empty() ? "" : ", ") + key;
        values += (values.empty() ? "" : ", ") + SqlValidator::escape_string(value);
    }
    return "INSERT INTO Files (" + names + ") VALUES (" + values + ");";
}

class SharedTablesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(db.open()); }

    // The order matters: file is built from folder, and db from file. The path is kept as a member
    // so that the sqlite3 tool can open the same database.
    dbtest::TempFolder folder;
    std::string file = folder.path("shared.db");
    DbConnector db{file};
};

}  // namespace

TEST(SharedConstants, NamesAndNumbers) {
    EXPECT_EQ(ChainConst::DAG_RANGE_PATH, "dag/range");
    EXPECT_EQ(ChainConst::DAG_CACHE_FOLDER, "dag/cache");
    EXPECT_EQ(ChainConst::TRANSACTION_CACHE, "dag/cache/SelfTransactions.db");
    EXPECT_EQ(ChainConst::BALANCE_CACHE, "dag/cache/BalanceCache.db");
    // The difference is one less than the interval itself, 19 against 20; both are pinned, so
    // changing one alone fails here.
    EXPECT_EQ(CONTROL_INTERVAL_DIFF, BigNumber(19));
    EXPECT_EQ(CONTROL_INTERVAL, BigNumber(20));
    EXPECT_EQ(Config::DataStorage::SECTION_SIZE, BigNumber(10000));
    EXPECT_EQ(ChainConst::MAX_TOKEN_COUNT.to_string(NumeralBase::Dec), "1000000000000");
    EXPECT_EQ(Token::one_billion.to_string(NumeralBase::Dec), "1000000000");
    EXPECT_EQ(Token::mvth_token_id.value(), "468faf2f1be6504a9a26f7f027f7e43380b0d77d");
    EXPECT_EQ(morvath_version, "0.4.8.11");
    EXPECT_EQ(Dfs::Basic::fsActrRootW, L"dfs");
    EXPECT_EQ(Dfs::Tables::filesTableFull, "SELECT * FROM Files");
    // Compared as exact text, runs of spaces included, so even a change of layout in the statement
    // fails.
    EXPECT_EQ(Config::DataStorage::actorsTableCreate,
              "CREATE TABLE IF NOT EXISTS Actors (id   TEXT PRIMARY KEY NOT NULL, type INT              NOT NULL  );");
    EXPECT_EQ(std::string(Config::DataStorage::DagCacheCreate),
              "\nCREATE TABLE IF NOT EXISTS balance_cache (\n    actor_id TEXT NOT NULL,\n    token_id TEXT NOT NULL,\n"
              "    balance TEXT NOT NULL,\n    PRIMARY KEY(actor_id, token_id)\n);\n");
}

TEST_F(SharedTablesTest, EveryStatementCreatesItsTable) {
    namespace DS = Config::DataStorage;
    // This form of create_table takes a complete statement, not a table name with a column list.
    ASSERT_TRUE(db.create_table(DS::actorsTableCreate));
    ASSERT_TRUE(db.create_table(DS::TX_CACHE_CREATE));
    ASSERT_TRUE(db.create_table(DS::DagCacheCreate));
    ASSERT_TRUE(db.create_table(Dfs::Tables::ActorDirFile::CreateTableQuery));
    ASSERT_TRUE(db.create_table(Dfs::Tables::DirsFile::CreateTableQuery));
    // Created twice: IF NOT EXISTS.
    ASSERT_TRUE(db.create_table(Dfs::Tables::DirsFile::CreateTableQuery));

    // The types are the declared ones, without constraints such as PRIMARY KEY or NOT NULL.
    EXPECT_EQ(columns_of(db, "Actors"), (Columns{{"id", "TEXT"}, {"type", "INT"}}));
    EXPECT_EQ(columns_of(db, "Transactions"),
              (Columns{{"type", "INT"}, {"sender", "TEXT"}, {"receiver", "TEXT"}, {"amount", "TEXT"},
                       {"meta", "TEXT"}, {"token", "TEXT"}, {"timestamp", "TEXT"}, {"section", "TEXT"},
                       {"hash", "TEXT"}, {"signature", "TEXT"}}));
    EXPECT_EQ(columns_of(db, "balance_cache"),
              (Columns{{"actor_id", "TEXT"}, {"token_id", "TEXT"}, {"balance", "TEXT"}}));
    EXPECT_EQ(columns_of(db, "Files"),
              (Columns{{"file_id", "TEXT"}, {"prev_file_id", "TEXT"}, {"actor_id", "TEXT"}, {"hash", "TEXT"},
                       {"folder", "TEXT"}, {"name", "TEXT"}, {"size", "INTEGER"}, {"created", "INTEGER"},
                       {"last_modified", "INTEGER"}, {"type", "INTEGER"}, {"encryption", "INTEGER"},
                       {"state", "INTEGER"}, {"sign", "TEXT"}}));
    EXPECT_EQ(columns_of(db, "Dirs"), (Columns{{"actor_id", "TEXT"}, {"last_modified", "INTEGER"}}));

    // The tables the node no longer creates are valid statements too (each in
    // its own file where two share the name Transactions).
    DbConnector old(folder.path("old.db"));
    ASSERT_TRUE(old.open());
    for (const std::string& text :
         {DS::BlockTableCreate, DS::TxBlockTableCreate, DS::SignBlockTableCreate, DS::GenesisBlockTableCreate,
          DS::RowGenesisBlockTableCreate, DS::tokensCacheTableCreate, DS::notificationTableCreate,
          Dfs::FragmentsOld::CreateTableQueryFragments, Dfs::HistoricalOld::CreateTableHistoricalChain,
          Dfs::Tables::permissionTableCreate}) {
        EXPECT_TRUE(old.create_table(text)) << text;
    }
    // Ten statements must leave ten tables; two that shared a name would give a smaller count.
    EXPECT_EQ(old.table_names().size(), 10u);
    EXPECT_TRUE(old.insert("Signatures", {{"actorId", "a"}, {"signature", "s"}, {"isApprove", "1"}}));
    // The actorId differs from the row above, so a repeated actor cannot be the reason for the
    // refusal; isApprove accepts 1 but not 2.
    EXPECT_FALSE(old.insert("Signatures", {{"actorId", "b"}, {"signature", "s"}, {"isApprove", "2"}}));
}

TEST_F(SharedTablesTest, ConstraintsRefuseWhatTheyShould) {
    ASSERT_TRUE(db.create_table(Dfs::Tables::ActorDirFile::CreateTableQuery));
    ASSERT_TRUE(db.create_table(Config::DataStorage::TX_CACHE_CREATE));
    ASSERT_TRUE(db.create_table(Config::DataStorage::DagCacheCreate));
    ASSERT_TRUE(db.create_table(Config::DataStorage::actorsTableCreate));
    // The duplicate cases below collide with this row: file_id 1, folder f, name n1.
    ASSERT_TRUE(db.insert("Files", file_row("1")));

    // what labels a failure message, row is the row to try, and tool_error is the part of the
    // tool's error output that identifies the constraint.
    struct Case {
        std::string what;
        DbRow row;
        std::string tool_error;
    };
    auto changed = [](const std::string& id, const std::string& column, const std::string& value) {
        DbRow row = file_row(id);
        row[column] = value;
        return row;
    };
    // Row 3 follows row 1. Row 4 then claims the same predecessor and must be refused, since a
    // file can have at most one successor.
    DbRow linked = file_row("3");
    linked["prev_file_id"] = "1";
    ASSERT_TRUE(db.insert("Files", linked));
    DbRow same_prev = file_row("4");
    same_prev["prev_file_id"] = "1";
    // Each row should break a single rule, or the tool could name another constraint. That is why
    // most cases use a new id, and why the case that reuses file_id 1 also changes the name: with
    // n1 it would collide on folder and name too.
    const Case refused[] = {
        {"type 40", changed("10", "type", "40"), "CHECK constraint failed: type BETWEEN 0 AND 39"},
        {"type -1", changed("11", "type", "-1"), "CHECK constraint failed: type BETWEEN 0 AND 39"},
        {"encryption 2", changed("12", "encryption", "2"), "CHECK constraint failed: encryption BETWEEN 0 AND 1"},
        {"state 5", changed("13", "state", "5"), "CHECK constraint failed: state BETWEEN 0 AND 4"},
        {"same folder and name", changed("14", "name", "n1"), "UNIQUE constraint failed: Files.folder, Files.name"},
        {"same prev_file_id", same_prev, "UNIQUE constraint failed: Files.prev_file_id"},
        {"same file_id", changed("1", "name", "other"), "UNIQUE constraint failed: Files.file_id"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(db.insert("Files", c.row)) << c.what;
        // The insert above must have left nothing behind, so the tool meets the same table
        // contents and has to fail for the expected reason.
        const auto tool = dbtest::sqlite3_tool(file, files_insert(c.row));
        EXPECT_NE(tool.exit_code, 0) << c.what;
        EXPECT_NE(tool.err.find(c.tool_error), std::string::npos) << c.what << ": " << tool.err;
    }
    // Rows 1 and 3 remain: none of the refused attempts, by either route, stored anything.
    EXPECT_EQ(db.count("Files", ""), 2);

    // NULL prev_file_id (and NULL folder) may repeat.
    const auto no_prev = dbtest::sqlite3_tool(file, files_insert(file_row("20")));
    EXPECT_EQ(no_prev.exit_code, 0) << no_prev.err;
    EXPECT_TRUE(db.insert("Files", file_row("21")));
    DbRow no_folder = file_row("22");
    no_folder.erase("folder");
    // Row 1 already has the name n1, but a UNIQUE constraint in SQLite treats NULLs as distinct.
    // Rows 22 and 23 can therefore both hold a NULL folder with n1.
    no_folder["name"] = "n1";
    EXPECT_TRUE(db.insert("Files", no_folder));
    no_folder["file_id"] = "23";
    EXPECT_TRUE(db.insert("Files", no_folder));
    // The edges of every range are accepted.
    EXPECT_TRUE(db.insert("Files", changed("30", "type", "39")));
    EXPECT_TRUE(db.insert("Files", changed("31", "encryption", "1")));
    EXPECT_TRUE(db.insert("Files", changed("32", "state", "4")));

    // Transactions: one row per hash.
    const DbRow tx = {{"type", "1"},      {"sender", "s"},    {"receiver", "r"}, {"amount", "1.0"}, {"token", "t"},
                      {"timestamp", "1"}, {"section", "a"},   {"hash", "h"},     {"signature", "g"}};
    EXPECT_TRUE(db.insert("Transactions", tx));
    DbRow tx_same_hash = tx;
    // With another sender the row is no full copy, yet the equal hash is enough to refuse it.
    tx_same_hash["sender"] = "other";
    EXPECT_FALSE(db.insert("Transactions", tx_same_hash));
    const auto tool_tx = dbtest::sqlite3_tool(
        file, "INSERT INTO Transactions (type, sender, receiver, amount, token, timestamp, section, hash, signature) "
              "VALUES (1, 'x', 'r', '1', 't', '1', 'a', 'h', 'g');");
    EXPECT_NE(tool_tx.err.find("UNIQUE constraint failed: Transactions.hash"), std::string::npos) << tool_tx.err;

    // balance_cache: one balance per actor and token; replace overwrites it.
    EXPECT_TRUE(db.insert("balance_cache", {{"actor_id", "a"}, {"token_id", "t"}, {"balance", "1"}}));
    // The key is the pair of actor and token: a with t is taken, while a with u on the next line
    // is free.
    EXPECT_FALSE(db.insert("balance_cache", {{"actor_id", "a"}, {"token_id", "t"}, {"balance", "2"}}));
    EXPECT_TRUE(db.insert("balance_cache", {{"actor_id", "a"}, {"token_id", "u"}, {"balance", "2"}}));
    EXPECT_TRUE(db.replace("balance_cache", {{"actor_id", "a"}, {"token_id", "t"}, {"balance", "3"}}));
    // Sorted by token, t comes first with the replaced 3, then u with its untouched 2.
    EXPECT_EQ(dbtest::sqlite3_tool(file, "SELECT balance FROM balance_cache ORDER BY token_id;").out, "3\n2\n");

    // Actors: one row per id, and the type must be given.
    EXPECT_TRUE(db.insert("Actors", {{"id", "a"}, {"type", "0"}}));
    EXPECT_FALSE(db.insert("Actors", {{"id", "a"}, {"type", "1"}}));
    EXPECT_FALSE(db.insert("Actors", {{"id", "b"}}));
    // The id c is new, so the missing type is the one thing left to refuse.
    const auto tool_actor = dbtest::sqlite3_tool(file, "INSERT INTO Actors (id) VALUES ('c');");
    EXPECT_NE(tool_actor.err.find("NOT NULL constraint failed: Actors.type"), std::string::npos) << tool_actor.err;
}

TEST_F(SharedTablesTest, LastFileIdOfAChain) {
    ASSERT_TRUE(db.create_table(Dfs::Tables::ActorDirFile::CreateTableQuery));
    // Runs the query anew at each call, so the same lambda serves the empty table, the single
    // chain and the two chains.
    auto last = [&] { return db.select(Dfs::Tables::last_file_id_query, "", {}); };
    EXPECT_TRUE(last().empty());

    // One chain 1 <- 2 <- 3: its last row is 3, whatever the insertion order.
    for (const auto& [id, prev] : std::vector<std::pair<std::string, std::string>>{{"3", "2"}, {"1", ""}, {"2", "1"}}) {
        DbRow row = file_row(id);
        // The start of the chain leaves the column out and gets NULL; an empty text would be a
        // value, and would count for the UNIQUE constraint.
        if (!prev.empty()) row["prev_file_id"] = prev;
        ASSERT_TRUE(db.insert("Files", row));
    }
    auto rows = last();
    ASSERT_EQ(rows.size(), 1u);
    // Rows 2 and 3 name 1 and 2 as predecessors; no row names 3, which makes it the end.
    EXPECT_EQ(rows[0].at("file_id"), "3");

    // A second, unlinked chain: two ends, no answer.
    ASSERT_TRUE(db.insert("Files", file_row("9")));
    // Now neither 3 nor 9 is named as a predecessor. The query gives no row instead of two, so an
    // empty result can mean an empty table or more than one end.
    EXPECT_TRUE(last().empty());
}
