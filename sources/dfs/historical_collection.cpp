/*
 * Keeps a data table in one SQLite file and, in a second file beside it, a chain of signed rows
 * from which that table can be rebuilt. Row 0 of the chain holds the table's template or a link to
 * it, and later rows hold adds, updates and removals. An own change is brought to stored form,
 * numbered, timed and signed, then written to both files in one transaction; a received change
 * keeps its own number and signature and goes through the same data writers. A creation must be
 * written before changes, because stored form and table name both derive from it.
 */
#include "dfs/historical_collection.h"

#include <algorithm>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_clock.h"
#include "dfs/dfs_path.h"
#include "utils/constants.h"
#include "utils/db_row_convert.h"
#include "utils/db_transaction.h"
#include "utils/hashing.h"
#include "utils/json_convert.h"
#include "utils/logger.h"
#include "utils/sql_validator.h"
#include "utils/utf8_text.h"

namespace {

using Dfs::Historical::HISTORICAL_TABLE;

// Table historical_chain: a plain INTEGER PRIMARY KEY, prev_id unique (NULL
// for the first row), the five operations.
DbSchema historical_schema() {
    using namespace sqlite::literals;
    // SQLite counts NULLs in a UNIQUE column as distinct, so prev_id alone would allow several
    // first rows; the primary key stops that, since append_history gives the first row id 0. The
    // unique prev_id in turn keeps two rows from following the same predecessor.
    DbSchema schema(HISTORICAL_TABLE);
    schema.add_columns(
        "id"_int.primary_key(SqlAutoincrement::NoAutoincrement), "prev_id"_int.unique(), "actor_id"_text.not_null(),
        "operation"_int.not_null().between(0, 4, SqlInclusiveness::Inclusive, SqlInclusiveness::Inclusive),
        "data"_json.not_null(), "timestamp"_int.not_null(), "sign"_blob.not_null());
    return schema;
}

// The schema under which a history database is attached to its data
// database, and its table there.
const std::string kHistorySchema = "history";
// Must stay below kHistorySchema: globals of one source file are initialised in order of
// definition, and this one is built from it.
const std::string kAttachedHistory = kHistorySchema + "." + HISTORICAL_TABLE;

// Whether historical_chain can hold the row: its operation one of the five,
// its time within the INTEGER range (a later time would be stored as another
// number, and the row would no longer verify).
bool fits_history(const HistoricalCollectionRow& row) {
    const auto operation = static_cast<int32_t>(row.operation);
    // The time is unsigned while SQLite integers are signed 64-bit, so 9223372036854775807 is the
    // last value that fits and one more is refused.
    constexpr auto kLatest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return operation >= 0 && operation <= 4 && row.timestamp <= kLatest;
}

// get_row puts the column name into the SQL text, where it cannot be bound as a parameter, so the
// name has to equal one of the row type's own field keys.
bool is_history_column(const std::string& column) {
    bool found = false;
    magic::for_each_member<HistoricalCollectionRow>([&](auto member) {
        found = found || magic::detail::field_key(decltype(member)::name) == column;
    });
    return found;
}

// An empty result and a row that does not convert give the same error, so callers cannot tell a
// missing row from an unreadable one.
std::expected<HistoricalCollectionRow, CollectionError> first_history_row(const std::vector<DbRow>& rows) {
    if (rows.empty()) return std::unexpected(CollectionError::HistoricalFileUnavailable);
    auto row = Utils::from_dbrow<HistoricalCollectionRow>(rows.front());
    if (!row) return std::unexpected(CollectionError::HistoricalFileUnavailable);
    return std::move(*row);
}

// The value of an Update row: [data row id, object of the changed values].
std::string update_text(std::uint32_t id, const DbRow& values) {
    // Id 7 with the one value name = x becomes [7,{"name":"x"}]. apply_change and in_stored_form
    // read this back as a pair, so the order of the two elements is part of the format.
    boost::json::array array;
    array.emplace_back(id);
    array.push_back(json_convert::detail::to_json_impl(values));
    return boost::json::serialize(array);
}

// The database row of a history row: its JSON form flattened, "id" and
// "timestamp" as decimal text. None when historical_chain cannot hold the
// row as it is: every write of a history row takes its values from here.
std::optional<DbRow> history_values(const HistoricalCollectionRow& row) {
    if (!fits_history(row)) return std::nullopt;
    DbRow values = Utils::to_dbrow(row);
    values["id"] = std::to_string(row.id);
    values["timestamp"] = std::to_string(row.timestamp);
    return values;
}

// The two template operations are left out: they describe the table itself, and take_change
// refuses them through this test.
bool is_change(CollectionOperation operation) {
    return operation == CollectionOperation::Add || operation == CollectionOperation::Update ||
           operation == CollectionOperation::Remove;
}

// The data table's columns as the template declares them.
std::vector<DBColumn> columns_of(const Dfs::CollectionTemplate& collection_template) {
    // The types pass through the same column_type_of mapping for each field, and stored_form hands
    // the list to canonical_row to decide how each value is kept.
    std::vector<DBColumn> columns;
    columns.reserve(collection_template.m_fields.size());
    for (const auto& field : collection_template.m_fields) {
        columns.push_back({field.m_name, column_type_name(Dfs::column_type_of(field.m_type))});
    }
    return columns;
}

// The history's path is the data path with a fixed suffix, so either file can be found from the
// same owner and file id. An empty data path is refused, as the suffix alone would otherwise pass
// for a path.
std::optional<FsPath> history_path_of(const FsPath& data) {
    if (data.native().empty()) return std::nullopt;
    auto path = FsPath::create(data.native() + Dfs::Basic::COLLECTION_FILE);
    if (!path) return std::nullopt;
    return std::move(*path);
}

}  // namespace

// A constructor cannot return an error, so a path that cannot be formed leaves both path members
// empty. They are assigned together at the end, which is why create and load need to test
// file_path_ alone.
HistoricalCollection::HistoricalCollection(Dfs::DfsNode* node, const Actor<KeyPrivate>& writer,
                                           const ActorId& owner_id, const std::string& file_id,
                                           Dfs::DataSecurity security, const Dfs::DataSecurityData& security_data)
    : node_(node),
      actor_(writer),
      owner_id_(owner_id),
      file_id_(file_id),
      security_(security),
      security_data_(security_data) {
    auto path = Dfs::Path::file_path(owner_id, file_id);
    if (!path) return;
    auto history = history_path_of(*path);
    if (!history) return;
    file_path_ = std::move(*path);
    historical_path_ = std::move(*history);
}

// Opens the history as the main database, where its table goes by its plain name. Under open_both
// the same table has to be named through the attached schema.
std::optional<DbConnector> HistoricalCollection::open_history() const {
    return Dfs::Path::open_database(historical_path_);
}

std::optional<DbConnector> HistoricalCollection::open_data() const { return Dfs::Path::open_database(file_path_); }

// The data file is the main database and the history is attached to it, so one connection and one
// transaction reach both. Methods that write the data table can therefore use its plain name
// whether they run here or on open_data.
std::expected<DbConnector, CollectionError> HistoricalCollection::open_both(CollectionOperation operation) const {
    // The history is attached only when it is there: SQLite would make an
    // empty file of a missing one.
    if (!historical_path_.exists_and_size_not_zero()) return std::unexpected(CollectionError::HistoricalFileUnavailable);
    auto db = open_data();
    // The error follows the operation: an Add that cannot open the data file reports InsertFailed,
    // an Update reports UpdateFailed.
    if (!db) return std::unexpected(failure_of(operation));
    if (!db->attach(historical_path_.native(), kHistorySchema)) {
        return std::unexpected(CollectionError::HistoricalFileUnavailable);
    }
    return std::move(*db);
}

// ---------------------------------------------------------------------------
// Creation and opening

namespace {

// Makes the history table, then the creation row and the data table. A
// creation that fails on the way leaves no file it made: no history without
// a creation row, no data file without its table.
template <typename Template>
std::expected<HistoricalCollection, CollectionError> create_collection(HistoricalCollection collection,
                                                                       Template&& make_table) {
    const FsPath history_path = collection.get_historical_path();
    const FsPath data_path = collection.get_file_path();
    // Noted before anything is opened, because opening a SQLite database can create its file.
    // Asked later, the answer would be yes for files made here and undo would leave them behind.
    const bool history_existed = history_path.exists();
    const bool data_existed = data_path.exists();
    const auto undo = [&] {
        Dfs::Path::remove_unless_existed(history_path, history_existed);
        Dfs::Path::remove_unless_existed(data_path, data_existed);
    };
    // Built before any file is touched, so this return needs no undo.
    const auto statement = historical_schema().to_sql();
    if (!statement) return std::unexpected(CollectionError::InvalidSchema);
    auto history = DbConnector(history_path);
    if (!history.open()) {
        LOG_CRITICAL("[History] Can't create historical file");
        undo();
        return std::unexpected(CollectionError::HistoricalFileUnavailable);
    }
    const bool made = history.create_table(*statement);
    // Closed before make_table, which opens the same file on its own connection, and before undo
    // may remove the file.
    history.close();
    if (!made) {
        undo();
        return std::unexpected(CollectionError::HistoricalFileUnavailable);
    }
    // The callables reduce their result to a bool, so a failure in write_creation reaches the
    // caller as Unknown, whatever its own error was.
    if (!make_table(collection)) {
        undo();
        return std::unexpected(CollectionError::Unknown);
    }
    return collection;
}

}  // namespace

// The linked template is looked up and validated here although create_table looks it up again: a
// bad link is then refused before a history file exists.
std::expected<HistoricalCollection, CollectionError> HistoricalCollection::create(
    Dfs::DfsNode* node, const Actor<KeyPrivate>& writer, const ActorId& owner_id, const std::string& file_id,
    const ActorId& template_owner_id, const std::string& template_file_id, Dfs::DataSecurity security,
    const Dfs::DataSecurityData& security_data) {
    HistoricalCollection collection(node, writer, owner_id, file_id, security, security_data);
    if (collection.file_path_.native().empty()) return std::unexpected(CollectionError::CollectionFileUnavailable);
    const auto stored = Dfs::Tables::ActorDirFile::get_collection_template_file_id(template_owner_id, template_file_id);
    if (!stored || !stored->validate()) return std::unexpected(CollectionError::Unknown);
    return create_collection(std::move(collection), [&](HistoricalCollection& made) {
        return made.create_table(template_owner_id, template_file_id).has_value();
    });
}

// Takes the template itself instead of a link, and validates it before create_collection makes a
// file.
std::expected<HistoricalCollection, CollectionError> HistoricalCollection::create(
    Dfs::DfsNode* node, const Actor<KeyPrivate>& writer, const ActorId& owner_id, const std::string& file_id,
    const Dfs::CollectionTemplate& collection_template, Dfs::DataSecurity security,
    const Dfs::DataSecurityData& security_data) {
    HistoricalCollection collection(node, writer, owner_id, file_id, security, security_data);
    if (collection.file_path_.native().empty()) return std::unexpected(CollectionError::CollectionFileUnavailable);
    if (!collection_template.validate()) return std::unexpected(CollectionError::Unknown);
    return create_collection(std::move(collection), [&](HistoricalCollection& made) {
        return made.create_table(collection_template).has_value();
    });
}

std::expected<std::string, CollectionError> HistoricalCollection::create_table(const ActorId& template_owner_id,
                                                                               const std::string& template_file_id) {
    const auto stored = Dfs::Tables::ActorDirFile::get_collection_template_file_id(template_owner_id, template_file_id);
    if (!stored) return std::unexpected(CollectionError::Unknown);
    // The creation row keeps where the template lies and its name, not its fields. Reading the
    // collection later therefore needs the template file to be found again through ActorDirFile.
    const Dfs::CollectionTemplateLink link{template_owner_id, template_file_id, stored->name()};
    return write_creation(*stored, CollectionOperation::TemplateLink, Json::serialize(link));
}

// The whole template goes into the creation row as JSON, so the collection can be read and rebuilt
// without looking up another file.
std::expected<std::string, CollectionError> HistoricalCollection::create_table(
    const Dfs::CollectionTemplate& collection_template) {
    return write_creation(collection_template, CollectionOperation::TemplateInline,
                          Json::serialize(collection_template));
}

// Returns the SQL that made the data table. The two files are written on separate connections
// here, not in one transaction as record_change does, so each failure has to be undone by hand.
std::expected<std::string, CollectionError> HistoricalCollection::write_creation(
    const Dfs::CollectionTemplate& collection_template, CollectionOperation operation, std::string data) {
    // The template is checked whole first: one that gives no table, or
    // whose JSON would not read back as the same template, gets no creation
    // row and no table.
    const auto statement = collection_template.validate();
    if (!statement) return std::unexpected(CollectionError::InvalidSchema);

    // The table is made before the creation row that names it: a collection
    // whose table cannot be made is not recorded.
    const bool data_existed = file_path_.exists();
    auto db = open_data();
    if (!db) {
        Dfs::Path::remove_unless_existed(file_path_, data_existed);
        return std::unexpected(CollectionError::CollectionFileUnavailable);
    }
    // Remembered so that undoing a failed creation drops the table just when this call made it; a
    // table that stood before keeps its rows.
    const bool table_existed = db->table_exists(collection_template.name());
    if (!db->create_table(*statement)) {
        // The connection is closed before the file is removed, since an open database may hold the
        // file.
        db->close();
        Dfs::Path::remove_unless_existed(file_path_, data_existed);
        return std::unexpected(CollectionError::CollectionFileUnavailable);
    }

    // The id, time and signature are left for append_history to fill in. In an empty history the
    // row gets id 0, the one id that get_creation looks for.
    HistoricalCollectionRow creation;
    creation.operation = operation;
    creation.data = std::move(data);
    creation.actor_id = actor_.id();
    // When the history does not take the creation row (a write that
    // failed), the table made for it goes again.
    if (!insert_historical_row(creation)) {
        if (!table_existed) (void)db->drop_table(collection_template.name());
        db->close();
        Dfs::Path::remove_unless_existed(file_path_, data_existed);
        return std::unexpected(CollectionError::HistoricalFileUnavailable);
    }
    // Set after both writes have succeeded, so a failed creation leaves the object without a table
    // name and the methods that check it refuse to work.
    table_name_ = collection_template.name();
    return *statement;
}

// Makes an object for a collection that already exists: both files must be there and not empty,
// and the table name is taken from the creation row. The data database itself is not opened here.
std::expected<HistoricalCollection, CollectionError> HistoricalCollection::load(
    Dfs::DfsNode* node, const Actor<KeyPrivate>& writer, const ActorId& owner_id, const std::string& file_id,
    Dfs::DataSecurity security, const Dfs::DataSecurityData& security_data) {
    HistoricalCollection collection(node, writer, owner_id, file_id, security, security_data);
    if (collection.file_path_.native().empty()) return std::unexpected(CollectionError::CollectionFileUnavailable);
    if (!collection.historical_path_.exists_and_size_not_zero()) {
        LOG_WARNING("[HistoricalCollection] Can't find historical file, or size == 0: {}",
                    collection.historical_path_.native());
        return std::unexpected(CollectionError::HistoricalFileUnavailable);
    }
    if (!collection.file_path_.exists_and_size_not_zero()) {
        LOG_WARNING("[HistoricalCollection] Can't find collection file, or size == 0: {}",
                    collection.file_path_.native());
        return std::unexpected(CollectionError::CollectionFileUnavailable);
    }
    const auto creation = collection.get_creation();
    if (!creation) return std::unexpected(creation.error());
    // An inline template carries the name itself. For a link the name comes from the template
    // file, and if that is not found the name stays empty and the check below ends the load.
    if (const auto* inline_template = std::get_if<Dfs::CollectionTemplate>(&*creation)) {
        collection.table_name_ = inline_template->name();
    } else {
        const auto& link = std::get<Dfs::CollectionTemplateLink>(*creation);
        if (const auto stored = Dfs::Tables::ActorDirFile::get_collection_template_file_id(link.owner_id,
                                                                                           link.file_id)) {
            collection.table_name_ = stored->name();
        }
    }
    // The name comes from a creation row or template file that may have
    // come from a peer: it reaches statements only as an identifier.
    if (collection.table_name_.empty() || !SqlValidator::validate_identifier(collection.table_name_)) {
        return std::unexpected(CollectionError::Unknown);
    }
    return collection;
}

// Reads row 0 and returns the template or the link just as recorded, without following the link. A
// missing or unconvertible row gives HistoricalFileUnavailable; data that does not parse, or a row
// 0 with another operation, gives Unknown.
std::expected<Dfs::DfsTemplateVariant, CollectionError> HistoricalCollection::get_creation() {
    auto db = open_history();
    if (!db) return std::unexpected(CollectionError::HistoricalFileUnavailable);
    const auto creation =
        first_history_row(db->select(fmt::format("SELECT * FROM {} WHERE id = 0;", HISTORICAL_TABLE), "", {}));
    if (!creation) return std::unexpected(creation.error());
    if (creation->operation == CollectionOperation::TemplateInline) {
        auto read = Json::deserialize<Dfs::CollectionTemplate>(creation->data);
        if (!read) return std::unexpected(CollectionError::Unknown);
        return Dfs::DfsTemplateVariant(std::move(*read));
    }
    if (creation->operation == CollectionOperation::TemplateLink) {
        auto read = Json::deserialize<Dfs::CollectionTemplateLink>(creation->data);
        if (!read) return std::unexpected(CollectionError::Unknown);
        return Dfs::DfsTemplateVariant(std::move(*read));
    }
    return std::unexpected(CollectionError::Unknown);
}

// Goes one step further than get_creation: an inline template and a link both end as a template.
// Each failure on the way becomes an empty result, so the reason is lost to the caller.
std::optional<Dfs::CollectionTemplate> HistoricalCollection::creation_template() {
    const auto creation = get_creation();
    if (!creation) return std::nullopt;
    auto read = Dfs::read_template_from_variant(*creation);
    if (!read) return std::nullopt;
    return std::move(read->first);
}

// ---------------------------------------------------------------------------
// Values in the form the data table keeps

std::optional<DbRow> HistoricalCollection::stored_form(const Dfs::CollectionTemplate& collection_template,
                                                       const DbRow& values) {
    // Every value travels as a JSON string of a history row: UTF-8 text
    // without a NUL, in a column of the template or not.
    for (const auto& [column, value] : values) {
        if (!Utils::is_utf8_text(value)) return std::nullopt;
    }
    // Canonical form depends on the declared column types, so the same text may be kept
    // differently under two templates; the caller has to pass the template of this collection.
    return DbConnector::canonical_row(columns_of(collection_template), values);
}

// Tells whether a received row already carries its values in the form this node would store. The
// values are compared and not converted, because changing signed data would break its signature.
bool HistoricalCollection::in_stored_form(const Dfs::CollectionTemplate& collection_template,
                                          const HistoricalCollectionRow& row) {
    const auto kept = [&](const DbRow& values) {
        const auto stored = stored_form(collection_template, values);
        return stored && *stored == values;
    };
    // The reader would cut a string at a NUL the JSON escapes.
    if (Json::holds_nul(row.data)) return false;
    switch (row.operation) {
        case CollectionOperation::Add: {
            const auto values = Json::deserialize<DbRow>(row.data);
            // Data that does not parse passes: it holds no values to compare, and take_change
            // keeps such a row in the history without touching the table.
            return !values || kept(*values);
        }
        case CollectionOperation::Update: {
            const auto change = Json::deserialize<std::pair<std::uint32_t, DbRow>>(row.data);
            return !change || kept(change->second);
        }
        case CollectionOperation::Remove:
            // The data of a Remove row is the bare decimal id, such as 7, so it is tested as if it
            // were the value of the id column.
            return kept({{"id", row.data}});
        default:
            return true;
    }
}

// Converts in place, and leaves the values untouched when it returns false. The template is read
// from the creation row on each call, so a history without a readable row 0 accepts no adds or
// updates.
bool HistoricalCollection::put_in_stored_form(DbRow& values) {
    const auto collection_template = creation_template();
    if (!collection_template) return false;
    auto stored = stored_form(*collection_template, values);
    if (!stored) return false;
    values = std::move(*stored);
    return true;
}

// ---------------------------------------------------------------------------
// Own changes

std::expected<HistoricalCollectionRow, CollectionError> HistoricalCollection::add_row(
    const DbRow& row, Dfs::DataSecurity security, const Dfs::DataSecurityData& security_data) {
    // Order matters: values are encrypted, then put in stored form, then serialised. The signed
    // JSON and the data table thus hold the same text, and a table rebuilt from the history
    // matches the one written here.
    DbRow values = row;
    if (security != Dfs::DataSecurity::Plain) {
        auto protected_values = encrypt_data(row, security, security_data);
        if (!protected_values) return std::unexpected(CollectionError::Unknown);
        values = std::move(*protected_values);
    }
    if (!put_in_stored_form(values)) return std::unexpected(CollectionError::Unknown);
    HistoricalCollectionRow history;
    history.operation = CollectionOperation::Add;
    history.data = Json::serialize(values);
    history.actor_id = actor_.id();
    // Runs after append_history has numbered and timed the row, since the data row borrows both
    // values from it.
    return record_change(std::move(history), [&](DbConnector& db, const HistoricalCollectionRow& made) {
        DbRow stored = values;
        // A data row has the id of the history row that added it. With the creation at 0, the
        // first add gets 1; if an update then takes 2, the next add gets 3, so gaps in the data
        // ids are normal. An id or timestamp passed in by the caller is overwritten.
        stored["id"] = std::to_string(made.id);
        stored["timestamp"] = std::to_string(made.timestamp);
        return insert_data(db, stored);
    });
}

// Changes just the columns given. The target id is stored inside the history data, because the
// history row's own id numbers the change and not the data row.
std::expected<HistoricalCollectionRow, CollectionError> HistoricalCollection::update_row(
    std::uint32_t id, const DbRow& row, Dfs::DataSecurity security, const Dfs::DataSecurityData& security_data) {
    DbRow values = row;
    if (security != Dfs::DataSecurity::Plain) {
        auto protected_values = encrypt_data(row, security, security_data);
        if (!protected_values) return std::unexpected(CollectionError::Unknown);
        values = std::move(*protected_values);
    }
    // The data row keeps the id and time of its add, so a caller may pass a whole row read earlier
    // without moving it. They are erased before serialising, which keeps them out of the signed
    // change too.
    values.erase("id");
    values.erase("timestamp");
    if (!put_in_stored_form(values)) return std::unexpected(CollectionError::Unknown);
    HistoricalCollectionRow history;
    history.operation = CollectionOperation::Update;
    history.data = update_text(id, values);
    history.actor_id = actor_.id();
    return record_change(std::move(history), [&](DbConnector& db, const HistoricalCollectionRow&) {
        // An id that matches no data row becomes UpdateFailed here, and record_change then returns
        // without committing, so no history row is left for it.
        return as_change_result(CollectionOperation::Update, update_data(db, std::to_string(id), values));
    });
}

// Needs neither encryption nor stored form: the one value recorded is an id written by to_string.
std::expected<HistoricalCollectionRow, CollectionError> HistoricalCollection::remove_row(std::uint32_t id) {
    HistoricalCollectionRow history;
    history.operation = CollectionOperation::Remove;
    history.data = std::to_string(id);
    history.actor_id = actor_.id();
    return record_change(std::move(history), [&](DbConnector& db, const HistoricalCollectionRow&) {
        return remove_data(db, std::to_string(id));
    });
}

// Shared path of add_row, update_row and remove_row, which differ in the row they prepare and the
// data write they pass in. The returned row is complete with id, prev_id, time and signature.
std::expected<HistoricalCollectionRow, CollectionError> HistoricalCollection::record_change(
    HistoricalCollectionRow row, const ApplyChange& apply) {
    auto db = open_both(row.operation);
    if (!db) return std::unexpected(db.error());
    // Both files change in this one transaction or neither does: a history
    // row is never kept for a change the table does not show, nor a change
    // without its history row. The last row is read inside it, so that two
    // writers never take one id.
    DbTransaction transaction(*db);
    if (!transaction.active()) return std::unexpected(failure_of(row.operation));
    // The history comes first because apply may need the id and time given here, as add_row does.
    if (!append_history(*db, kAttachedHistory, row)) return std::unexpected(CollectionError::HistoricalFileUnavailable);
    // Returning before commit abandons the history row written just above as well.
    if (const auto applied = apply(*db, row); !applied) return std::unexpected(applied.error());
    if (!transaction.commit()) return std::unexpected(failure_of(row.operation));
    return row;
}

// Writes to the history alone, as the creation row has no matching data row. The caller's row is
// filled in even when the commit fails, so its id counts only after true is returned.
bool HistoricalCollection::insert_historical_row(HistoricalCollectionRow& row) {
    auto db = open_history();
    if (!db) return false;
    DbTransaction transaction(*db);
    if (!transaction.active()) return false;
    return append_history(*db, HISTORICAL_TABLE, row) && transaction.commit();
}

// Must run inside the caller's write transaction, as it reads the last id and then uses the next
// one. The table name is passed in because the history may be the main database or an attached
// one.
bool HistoricalCollection::append_history(DbConnector& db, const std::string& table, HistoricalCollectionRow& row) {
    if (const auto last =
            first_history_row(db.select(fmt::format("SELECT * FROM {} ORDER BY id DESC LIMIT 1;", table), "", {}))) {
        // After a last row with id 4, the new row gets prev_id 4 and id 5.
        row.prev_id = last->id;
        row.id = last->id + 1;
    } else {
        row.id = 0;
    }
    row.timestamp = Dfs::now_ms();
    // Signing comes after id, prev_id and time are set, because a receiver hashes the row with
    // those values in place; a later change to them would make the signature fail.
    historical_collection_row_sign(row);
    const auto values = history_values(row);
    // Any outcome but Added fails the append, so an id or prev_id already taken is an error here
    // and not a silent skip.
    return values && db.insert_outcome(table, *values) == InsertOutcome::Added;
}

void HistoricalCollection::historical_collection_row_sign(HistoricalCollectionRow& row) {
    // The signature covers the BLAKE3 hash of the row, and historical_collection_row_verify
    // computes the hash with the same function. A change to how rows are hashed would invalidate
    // the signatures of histories already stored.
    const auto signature = actor_.key().sign(Utils::calculate_hash_blake3(row));
    if (signature) row.sign = *signature;
}

std::expected<DbRow, CollectionError> HistoricalCollection::encrypt_data(const DbRow& row, Dfs::DataSecurity security,
                                                                        const Dfs::DataSecurityData& data) {
    // Encryption needs the node, and without one this is an error, so add_row and update_row stop
    // before unencrypted values are written under a protected mode.
    if (node_ == nullptr) return std::unexpected(CollectionError::CryptoFailed);
    return Dfs::encrypt_collection_row(*node_, row, security, data);
}

std::expected<DbRow, CollectionError> HistoricalCollection::decrypt_data(const DbRow& row, Dfs::DataSecurity security,
                                                                        const Dfs::DataSecurityData& data) {
    // Without a node the result is an empty row and not an error, unlike encrypt_data, so a caller
    // has to look at the content.
    if (node_ == nullptr) return DbRow{};
    return Dfs::decrypt_collection_row(*node_, row, security, data);
}

// ---------------------------------------------------------------------------
// Received changes

bool HistoricalCollection::historical_collection_row_verify(const HistoricalCollectionRow& row) {
    // Answers whether the actor named in the row signed it. No node, an unknown actor and a wrong
    // signature all give false, and whether the row's id and prev_id fit the chain is not
    // examined.
    if (node_ == nullptr) return false;
    const auto writer = node_->known_actor(row.actor_id);
    if (!writer) return false;
    const auto valid = writer->key().verify(Utils::calculate_hash_blake3(row), row.sign);
    // The verifier can fail as well as answer no, so both the presence of a result and its value
    // are tested.
    return valid.has_value() && *valid;
}

// Stores a row as it came, with its id, time and signature, where append_history would assign new
// ones. The data table is not changed.
bool HistoricalCollection::insert_row_to_database(const HistoricalCollectionRow& row) {
    const auto values = history_values(row);
    if (!values) return false;
    auto db = open_history();
    return db && db->insert_outcome(HISTORICAL_TABLE, *values) == InsertOutcome::Added;
}

// Takes a row signed elsewhere into both files. The result is true when the data table took the
// change and false when just the history did; on an error neither is kept. Signature and stored
// form are checked by separate methods, not here.
std::expected<bool, CollectionError> HistoricalCollection::take_change(const HistoricalCollectionRow& row) {
    if (!is_change(row.operation)) return std::unexpected(CollectionError::Unknown);
    const auto values = history_values(row);
    if (!values) return std::unexpected(CollectionError::HistoricalFileUnavailable);
    auto db = open_both(row.operation);
    if (!db) return std::unexpected(db.error());
    DbTransaction transaction(*db);
    if (!transaction.active()) return std::unexpected(failure_of(row.operation));
    // A row whose id or prev_id another row holds is not this history's.
    if (db->insert_outcome(kAttachedHistory, *values) != InsertOutcome::Added) {
        return std::unexpected(CollectionError::HistoricalFileUnavailable);
    }
    // A change that names no data row, or whose data does not read, is kept
    // in the history as signed without changing the table (a table rebuilt
    // from the history leaves it out the same way); a data write that fails
    // takes the history row with it.
    bool changed = true;
    // apply_change is called directly because as_change_result would turn RowNotFound into
    // UpdateFailed, and a change to an absent row could then not be told from a failed write.
    // InsertFailed, UpdateFailed and RemoveFailed leave without a commit.
    if (const auto applied = apply_change(*db, row); !applied) {
        if (applied.error() != CollectionError::RowNotFound && applied.error() != CollectionError::Unknown) {
            return std::unexpected(applied.error());
        }
        changed = false;
    }
    if (!transaction.commit()) return std::unexpected(failure_of(row.operation));
    return changed;
}

// Writes many history rows in batches. An empty list succeeds, and false can still mean that
// earlier batches were committed, since each batch is its own transaction.
bool HistoricalCollection::replace_rows_in_database(const std::vector<HistoricalCollectionRow>& rows) {
    auto db = open_history();
    if (!db) return false;
    // One flush per transaction; a failure or a kill leaves none of a
    // transaction's rows.
    for (size_t first = 0; first < rows.size(); first += Dfs::kRowsPerTransaction) {
        // The last batch may be shorter: with batches of n rows, 2n + 1 rows make three
        // transactions, the third with one row.
        const size_t end = std::min(rows.size(), first + Dfs::kRowsPerTransaction);
        DbTransaction transaction(*db);
        if (!transaction.active()) return false;
        for (size_t i = first; i < end; ++i) {
            // A row the table cannot hold is left out; any other write that
            // fails (a full volume, a lock held too long) fails the call.
            const auto values = history_values(rows[i]);
            if (!values) continue;
            // SQLite can roll back a transaction by itself on errors such as a full disk. Without
            // the second test, the following rows would be written one by one outside any
            // transaction.
            if (!db->replace(HISTORICAL_TABLE, *values) || !transaction.active()) return false;
        }
        if (!transaction.commit()) return false;
    }
    return true;
}

// Makes the data table again from the creation row and sets its name, but puts no rows in it;
// filling it is the work of rebuild_table.
bool HistoricalCollection::restore_table() {
    const auto collection_template = creation_template();
    if (!collection_template) return false;
    const auto statement = collection_template->validate();
    if (!statement) return false;
    auto db = open_data();
    if (!db || !db->create_table(*statement)) return false;
    table_name_ = collection_template->name();
    return true;
}

// Empties the data table and leaves the history as it is, so the rows can be replayed. The name is
// checked because a table name cannot be bound as a parameter.
bool HistoricalCollection::clear_table() {
    if (!SqlValidator::validate_identifier(table_name_)) return false;
    auto db = open_data();
    return db && db->query(fmt::format("DELETE FROM {}", table_name_));
}

// Replaces the whole table content by replaying changes. They must come in history order: an
// update placed before its add would find no row and be lost. Deletion and replay share one
// transaction, so a failure keeps the old content.
bool HistoricalCollection::rebuild_table(const std::vector<HistoricalCollectionRow>& changes) {
    if (!SqlValidator::validate_identifier(table_name_)) return false;
    auto db = open_data();
    if (!db) return false;
    DbTransaction transaction(*db);
    if (!transaction.active() || !db->query(fmt::format("DELETE FROM {}", table_name_))) return false;
    for (const auto& row : changes) {
        (void)apply_change(*db, row);
        // The result of a single change is dropped, so one that does not apply is passed over. If
        // SQLite has ended the transaction, though, going on would write rows outside it, so the
        // rebuild stops.
        if (!transaction.active()) return false;
    }
    return transaction.commit();
}

// Applies a change to the data table alone, on its own connection and without adding a history
// row.
std::expected<void, CollectionError> HistoricalCollection::change_collection(const HistoricalCollectionRow& row) {
    auto db = open_data();
    if (!db) return std::unexpected(failure_of(row.operation));
    return as_change_result(row.operation, apply_change(*db, row));
}

// Replays one history row on an open connection and leaves the transaction to the caller.
// RowNotFound and Unknown come back unchanged, because callers treat them differently.
std::expected<void, CollectionError> HistoricalCollection::apply_change(DbConnector& db,
                                                                        const HistoricalCollectionRow& row) {
    switch (row.operation) {
        case CollectionOperation::Add: {
            // The data row gets its id and time from the history row, as in add_row, so a replayed
            // add gives the same data row as the original one.
            auto values = Json::deserialize<DbRow>(row.data);
            if (!values) return std::unexpected(CollectionError::Unknown);
            (*values)["id"] = std::to_string(row.id);
            (*values)["timestamp"] = std::to_string(row.timestamp);
            return insert_data(db, *values);
        }
        case CollectionOperation::Update: {
            // Reads what update_text wrote: [7,{"name":"x"}] sets name to x in data row 7,
            // whatever the id of the history row.
            const auto change = Json::deserialize<std::pair<std::uint32_t, DbRow>>(row.data);
            if (!change) return std::unexpected(CollectionError::Unknown);
            return update_data(db, std::to_string(change->first), change->second);
        }
        case CollectionOperation::Remove:
            return remove_data(db, row.data);
        default:
            return std::unexpected(CollectionError::Unknown);
    }
}

// Used where a missing data row counts as failure of the operation itself; other errors and
// success pass through unchanged.
std::expected<void, CollectionError> HistoricalCollection::as_change_result(CollectionOperation operation,
                                                                            std::expected<void, CollectionError> result) {
    // An update that names no data row fails as the update.
    if (!result && result.error() == CollectionError::RowNotFound) return std::unexpected(failure_of(operation));
    return result;
}

// Names the error for a step that failed before the data write could give its own, such as opening
// the file or committing. Template operations have no error of their own and give Unknown.
CollectionError HistoricalCollection::failure_of(CollectionOperation operation) {
    switch (operation) {
        case CollectionOperation::Add: return CollectionError::InsertFailed;
        case CollectionOperation::Update: return CollectionError::UpdateFailed;
        case CollectionOperation::Remove: return CollectionError::RemoveFailed;
        default: return CollectionError::Unknown;
    }
}

// ---------------------------------------------------------------------------
// The data table

std::expected<void, CollectionError> HistoricalCollection::insert_data(DbConnector& db, const DbRow& values) {
    // Just Failed is an error here, which is looser than the history inserts, where anything but
    // Added is refused.
    if (db.insert_outcome(table_name_, values) == InsertOutcome::Failed) {
        return std::unexpected(CollectionError::InsertFailed);
    }
    return {};
}

std::expected<void, CollectionError> HistoricalCollection::update_data(DbConnector& db, const std::string& id,
                                                                       const DbRow& values) {
    // A missing row is kept apart from a failed write, since take_change accepts the first and
    // gives up on the second.
    switch (db.update_outcome(table_name_, values, {{"id", id}})) {
        case UpdateOutcome::Updated: return {};
        case UpdateOutcome::NoMatch: return std::unexpected(CollectionError::RowNotFound);
        case UpdateOutcome::Failed: break;
    }
    return std::unexpected(CollectionError::UpdateFailed);
}

std::expected<void, CollectionError> HistoricalCollection::remove_data(DbConnector& db, const std::string& id) {
    // There is no RowNotFound as in update_data: whatever makes delete_row return false is
    // reported as RemoveFailed.
    if (!db.delete_row(table_name_, {{"id", id}})) return std::unexpected(CollectionError::RemoveFailed);
    return {};
}

// ---------------------------------------------------------------------------
// Reading

std::expected<HistoricalCollectionRow, CollectionError> HistoricalCollection::get_last_row() {
    // Gives the row with the highest id at the time of the call. Another writer may append right
    // after, so append_history reads the last row again inside its transaction instead of relying
    // on this.
    auto db = open_history();
    if (!db) return std::unexpected(CollectionError::HistoricalFileUnavailable);
    return first_history_row(
        db->select(fmt::format("SELECT * FROM {} ORDER BY id DESC LIMIT 1;", HISTORICAL_TABLE), "", {}));
}

std::expected<std::vector<HistoricalCollectionRow>, CollectionError> HistoricalCollection::get_historical_rows() {
    auto db = open_history();
    if (!db) return std::unexpected(CollectionError::HistoricalFileUnavailable);
    const auto rows = db->select(fmt::format("SELECT * FROM {}", HISTORICAL_TABLE), "", {});
    db->close();
    // An empty result is handed on to the conversion and not turned into an error here, unlike in
    // get_collection_rows.
    return Utils::from_dbrows<HistoricalCollectionRow>(rows);
}

std::expected<HistoricalCollectionRow, CollectionError> HistoricalCollection::get_row(const std::string& column,
                                                                                      const std::string& value) {
    // The column name becomes part of the SQL, so it is checked first, while the value is bound:
    // column id gives WHERE id = :id.
    if (!is_history_column(column)) return std::unexpected(CollectionError::HistoricalFileUnavailable);
    auto db = open_history();
    if (!db) return std::unexpected(CollectionError::HistoricalFileUnavailable);
    // If several rows match, as with actor_id, the first one returned is used and the query sets
    // no order among them.
    return first_history_row(
        db->select(fmt::format("SELECT * FROM {} WHERE {} = :{}", HISTORICAL_TABLE, column, column), HISTORICAL_TABLE,
                   {{column, value}}));
}

// Values come back as the table holds them, so encrypted ones still need decrypt_data.
std::expected<std::vector<DbRow>, CollectionError> HistoricalCollection::get_collection_rows(
    const std::string& clause) {
    if (!SqlValidator::validate_identifier(table_name_))
        return std::unexpected(CollectionError::CollectionFileUnavailable);
    auto db = open_data();
    if (!db) return std::unexpected(CollectionError::CollectionFileUnavailable);
    // The clause is placed as SQL before the ordering: WHERE id > 5 works, but a LIMIT inside it
    // would not parse, because SQL wants LIMIT after ORDER BY.
    auto rows = db->select(fmt::format("SELECT * FROM {} {} ORDER by id", table_name_, clause), "", {});
    // A query without matches, even on a table that is just empty, is reported as RowNotFound, so
    // a successful result holds at least one row.
    if (rows.empty()) return std::unexpected(CollectionError::RowNotFound);
    return rows;
}
