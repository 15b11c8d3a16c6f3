#pragma once
// The node's shared names and numbers: folders and database files (relative
// to the data folder, which is the process's current directory), the
// ledger's section arithmetic and token limits, and the CREATE TABLE
// statements of the fixed SQLite tables. Every component that touches these
// files takes the names from here.
//
// The constants are inline variables: each is built during static
// initialisation, after the constants it is made from (they are defined in
// that order below), and never changed afterwards, so every thread may read
// them without a lock.

#include <string>

#include "build_info.h"
#include "chain/actor_id.h"
#include "utils/bignumber.h"
#include "utils/bignumber_float.h"
#include "utils/db_mutex.h"

namespace ChainConst {

inline const std::string DAG_FOLDER = "dag";
inline const std::string DAG_RANGE = "range";
inline const std::string DAG_RANGE_PATH = DAG_FOLDER + "/" + DAG_RANGE;
inline const std::string DAG_CACHE_FOLDER = DAG_FOLDER + "/cache";
// History of the node's own transactions.
inline const std::string TRANSACTION_CACHE = DAG_CACHE_FOLDER + "/SelfTransactions.db";
// Balance cache and actor-section index.
inline const std::string BALANCE_CACHE = DAG_CACHE_FOLDER + "/BalanceCache.db";
inline const std::string ACTORS_FOLDER = "actors";
inline const std::string TMP_FOLDER = "tmp";
// Largest supply of a token: 10 to the 12th.
inline const BigNumberFloat MAX_TOKEN_COUNT{std::string("1000000000000"), NumeralBase::Dec};

}  // namespace ChainConst

inline const std::string NetworkCacheFile = "tmp/network.cache";

// A control hash every 20 sections.
inline const BigNumber CONTROL_INTERVAL{20};
inline const BigNumber CONTROL_INTERVAL_DIFF = CONTROL_INTERVAL - 1;

// The program's version, shown to the user and compared by the update check.
inline const std::string morvath_version = MORVATH_VERSION;

namespace Config::DataStorage {

// Sections per folder of the ledger store.
inline const BigNumber SECTION_SIZE{10000};

inline const std::string actorsTable = "Actors";
inline const std::string actorsTableCreate =
    "CREATE TABLE IF NOT EXISTS " + actorsTable + " (id   TEXT PRIMARY KEY NOT NULL, type INT              NOT NULL  );";

// The own-transaction history.
inline const std::string TX_CACHE_TABLE = "Transactions";
inline const std::string TX_CACHE_CREATE =
    "CREATE TABLE IF NOT EXISTS " + TX_CACHE_TABLE +
    " (type INT NOT NULL, sender TEXT NOT NULL, receiver TEXT NOT NULL, amount TEXT NOT NULL, meta TEXT, "
    "token TEXT NOT NULL, timestamp TEXT NOT NULL, section TEXT NOT NULL, hash TEXT NOT NULL UNIQUE, "
    "signature TEXT NOT NULL);";

// The balance cache: one balance per actor and token.
inline constexpr char DagCacheCreate[] =
    "\nCREATE TABLE IF NOT EXISTS balance_cache (\n"
    "    actor_id TEXT NOT NULL,\n"
    "    token_id TEXT NOT NULL,\n"
    "    balance TEXT NOT NULL,\n"
    "    PRIMARY KEY(actor_id, token_id)\n"
    ");\n";

// Tables defined for older stores; the node creates none of them.
inline const std::string BlockTable = "Block";
inline const std::string BlockTableCreate =
    "CREATE TABLE IF NOT EXISTS " + BlockTable +
    " (type TEXT NOT NULL, id TEXT NOT NULL, date TEXT NOT NULL, data TEXT, prevHash TEXT NOT NULL, "
    "hash TEXT NOT NULL);";
inline const std::string TxBlockTable = "Transactions";
inline const std::string TxBlockTableCreate =
    "CREATE TABLE IF NOT EXISTS " + TxBlockTable +
    " (type INT NOT NULL, sender TEXT NOT NULL, receiver TEXT NOT NULL, amount TEXT NOT NULL, data TEXT, "
    "token TEXT NOT NULL, prev_block TEXT NOT NULL, hash TEXT NOT NULL, signature TEXT NOT NULL);";
inline const std::string SignTable = "Signatures";
inline const std::string SignBlockTableCreate =
    "CREATE TABLE IF NOT EXISTS " + SignTable +
    " (actorId TEXT PRIMARY KEY NOT NULL, signature TEXT NOT NULL, isApprove INTEGER CHECK(isApprove IN (0, 1)));";
inline const std::string GenesisBlockTable = "GenesisBlock";
inline const std::string GenesisBlockTableCreate =
    "CREATE TABLE IF NOT EXISTS " + GenesisBlockTable +
    " (type TEXT NOT NULL, id TEXT NOT NULL, date TEXT NOT NULL, data TEXT, prevHash TEXT NOT NULL, "
    "hash TEXT NOT NULL, prevGenHash TEXT);";
inline const std::string RowGenesisBlockTable = "GenesisDataRow";
inline const std::string RowGenesisBlockTableCreate =
    "CREATE TABLE IF NOT EXISTS " + RowGenesisBlockTable +
    " (actorId TEXT NOT NULL, state TEXT NOT NULL, token TEXT NOT NULL, type TEXT NOT NULL);";
inline const std::string tokensCacheTable = "Tokens";
inline const std::string tokensCacheTableCreate =
    "CREATE TABLE IF NOT EXISTS " + tokensCacheTable +
    " (tokenId TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, color TEXT NOT NULL, canStaking INT NOT NULL);";
inline const std::string notificationTable = "Notifications";
inline const std::string notificationTableCreate =
    "CREATE TABLE IF NOT EXISTS " + notificationTable +
    " (type INT NOT NULL, amount TEXT NOT NULL, sender TEXT NOT NULL, receiver TEXT NOT NULL, hash TEXT NOT NULL, "
    "timestamp INT NOT NULL, message TEXT);";

}  // namespace Config::DataStorage

namespace Dfs::Basic {

inline const std::string DFS_FOLDER = "dfs";
inline const std::string dirsPath = "dfs/.dirs";
inline const std::string fsMapName = ".dir";
inline const std::wstring fsActrRootW = L"dfs";
inline const std::string separator = "/";
inline const std::string COLLECTION_FILE = ".collection";
inline const std::string VECTOR_FILE = ".vector";
inline const std::string TEMPLATE_COLLECTION = ":Collection";
inline const std::string TEMPLATE_COLLECTION_TEMPLATE = ":CollectionTemplate";
inline const std::string TEMPLATE_CONTRACTS = ":Contracts";
inline const std::string TEMPLATE_VECTOR = ":Vector";
inline const std::string TEMPLATE_CHAT = ":Chat";
// The built-in priority actor (a build setting): its files are kept in light
// mode too, and its directory heads every directory answer.
inline const std::string PRIORITY_ACTOR = HALVORY_DFS_PRIORITY_ACTOR;

}  // namespace Dfs::Basic

namespace Dfs::Historical {

// The table of a collection's change history.
inline const std::string HISTORICAL_TABLE = "historical_chain";

}  // namespace Dfs::Historical

namespace Dfs::Tables {

namespace ActorDirFile {
// One per actor directory database: the actor's file records.
inline const std::string TableName = "Files";
inline const std::string CreateTableQuery =
    "CREATE TABLE IF NOT EXISTS " + TableName +
    "(file_id       TEXT PRIMARY KEY  NOT NULL,"
    "prev_file_id  TEXT                UNIQUE,"
    "actor_id      TEXT              NOT NULL,"
    "hash          TEXT              NOT NULL,"
    "folder        TEXT                     ,"
    "name          TEXT              NOT NULL,"
    "size          INTEGER           NOT NULL,"
    "created       INTEGER           NOT NULL,"
    "last_modified INTEGER           NOT NULL,"
    "type          INTEGER           NOT NULL CHECK (type BETWEEN 0 AND 39),"
    "encryption    INTEGER           NOT NULL CHECK (encryption BETWEEN 0 AND 1),"
    "state         INTEGER           NOT NULL CHECK (state BETWEEN 0 AND 4),"
    "sign          TEXT              NOT NULL,"
    "UNIQUE(folder, name));";
}  // namespace ActorDirFile

namespace DirsFile {
// The global directory table: when each actor's directory last changed.
inline const std::string TableName = "Dirs";
inline const std::string CreateTableQuery =
    "CREATE TABLE IF NOT EXISTS " + TableName +
    "(actor_id      TEXT PRIMARY KEY NOT NULL,last_modified INTEGER          NOT NULL );";
}  // namespace DirsFile

// The file id of the one Files row that no other row names as its
// predecessor; no row when there are none or several such rows.
inline const std::string last_file_id_query =
    "WITH end_files AS (SELECT f1.file_id, f1.prev_file_id, COUNT(*) OVER() as cnt FROM " + ActorDirFile::TableName +
    " f1 LEFT JOIN " + ActorDirFile::TableName +
    " f2 ON f1.file_id = f2.prev_file_id WHERE f2.prev_file_id IS NULL ) SELECT file_id FROM end_files WHERE cnt = 1";

inline const std::string filesTableFull = "SELECT * FROM " + ActorDirFile::TableName;

inline const std::string permissionTable = "PermissionTable";
inline const std::string permissionTableCreate =
    "CREATE TABLE IF NOT EXISTS " + permissionTable +
    " (fileHash TEXT NOT NULL, permission TEXT NOT NULL, userId TEXT NOT NULL, signature TEXT NOT NULL);";

}  // namespace Dfs::Tables

namespace Dfs::FragmentsOld {

inline const std::string TableNameFragments = "Fragments";
inline const std::string CreateTableQueryFragments =
    "CREATE TABLE IF NOT EXISTS " + TableNameFragments +
    "(pos INTEGER PRIMARY KEY NOT NULL, storedPos INTEGER NOT NULL, size INTEGER NOT NULL, fragHash TEXT NOT NULL);";

}  // namespace Dfs::FragmentsOld

namespace Dfs::HistoricalOld {

inline const std::string TableNameHC = "HistoricalChain";
inline const std::string CreateTableHistoricalChain =
    "CREATE TABLE IF NOT EXISTS " + TableNameHC +
    "(num INTEGER PRIMARY KEY NOT NULL, prevNum INTEGER NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, "
    "hash TEXT NOT NULL);";

}  // namespace Dfs::HistoricalOld

namespace Utils {

inline const std::string NOTIFIACATION_CACHE = "tmp/NotificationCache.db";
inline const std::wstring filePrefix = L"file://";

}  // namespace Utils

namespace Token {

inline const BigNumberFloat one_billion{std::string("1000000000"), NumeralBase::Dec};
// The token of the storage and traffic rewards and of the wallet transfers
// (MVTH), one id for the whole network. The zero id is the native coin.
inline const ActorId mvth_token_id{std::string("468faf2f1be6504a9a26f7f027f7e43380b0d77d")};

}  // namespace Token
