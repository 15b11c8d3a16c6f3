#pragma once
// HistoricalCollection: the handle on one collection, a DFS file of type
// Collection holding a typed table (its columns from a collection template)
// and beside it the collection's change history: an append-only list of
// history rows, each one change (creation, add, update, remove) with the
// actor that made it, its hash and that actor's signature.
//
// Files, for owner O and file id F:
//   dfs/O/F               the data database: one table named after the
//                         template; every row added carries "id" (the id of
//                         the history row that added it) and "timestamp"
//   dfs/O/F.collection    the history database: table historical_chain
//
// Own changes are written to the history (numbered after its last row,
// stamped, signed with the writer's key) and applied to the data table in
// one transaction over both files (the history attached to the data
// database): a change that fails leaves neither its history row nor its
// data. Received history rows are checked (historical_collection_row_verify)
// by their caller, then written as they are and applied in arrival order,
// the same way (take_change). A history row the history table cannot hold
// as it is (a time beyond the INTEGER range) is never written. A whole
// history and a table rebuilt from it are each written in transactions
// (replace_rows_in_database, rebuild_table).
//
// Nothing is kept between calls but the members: every operation opens the
// database it needs and closes it. No locks of its own; statements run under
// the database layer's process-wide lock. Any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_private.h"
#include "dfs/collection_template.h"
#include "dfs/data_security.h"
#include "dfs/dfs_node.h"
#include "dfs/historical_collection_row.h"
#include "utils/db_connector.h"
#include "utils/db_row.h"
#include "utils/fs_path.h"

class HistoricalCollection {
public:
    // The file id must be one Dfs::Path::file_path accepts (create and load
    // check it); with another, every operation fails.
    HistoricalCollection(Dfs::DfsNode* node, const Actor<KeyPrivate>& writer, const ActorId& owner_id,
                         const std::string& file_id, Dfs::DataSecurity security,
                         const Dfs::DataSecurityData& security_data);

    // A new collection whose template is a stored DFS file (creation row
    // TemplateLink), or given inline (TemplateInline). Over an existing
    // history the creation row gets the next id. A template
    // Dfs::CollectionTemplate::validate refuses (no fields, names SQL does
    // not take, two fields of one name, texts its JSON would not keep) is
    // refused with Unknown before anything is written; so is a creation
    // whose tables or creation row cannot be written, which leaves no file
    // it made behind.
    static std::expected<HistoricalCollection, CollectionError> create(
        Dfs::DfsNode* node, const Actor<KeyPrivate>& writer, const ActorId& owner_id, const std::string& file_id,
        const ActorId& template_owner_id, const std::string& template_file_id, Dfs::DataSecurity security,
        const Dfs::DataSecurityData& security_data);
    static std::expected<HistoricalCollection, CollectionError> create(
        Dfs::DfsNode* node, const Actor<KeyPrivate>& writer, const ActorId& owner_id, const std::string& file_id,
        const Dfs::CollectionTemplate& collection_template, Dfs::DataSecurity security,
        const Dfs::DataSecurityData& security_data);
    // Makes the data table, then writes the creation row; the table's
    // statement. InvalidSchema for a template validate() refuses,
    // CollectionFileUnavailable when the table cannot be made,
    // HistoricalFileUnavailable when the history does not take the row (the
    // table and data file made for it are taken back).
    std::expected<std::string, CollectionError> create_table(const ActorId& template_owner_id,
                                                             const std::string& template_file_id);
    std::expected<std::string, CollectionError> create_table(const Dfs::CollectionTemplate& collection_template);

    // An existing collection, its table name from the creation row.
    static std::expected<HistoricalCollection, CollectionError> load(
        Dfs::DfsNode* node, const Actor<KeyPrivate>& writer, const ActorId& owner_id, const std::string& file_id,
        Dfs::DataSecurity security, const Dfs::DataSecurityData& security_data);

    // The template the creation row (id 0) names, by link or inline.
    std::expected<Dfs::DfsTemplateVariant, CollectionError> get_creation();
    // That template itself (a linked one read from its stored file).
    std::optional<Dfs::CollectionTemplate> creation_template();

    // The values in the form the data table keeps them and gives them back:
    // every value UTF-8 text without a NUL (as the JSON of a history row
    // carries it), and a value of a column of the template in its canonical
    // form (DbConnector::canonical_value: "0700" for an INTEGER is "700").
    // None when a value has no such form.
    static std::optional<DbRow> stored_form(const Dfs::CollectionTemplate& collection_template,
                                            const DbRow& values);
    // Whether a received change holds its values in that form (a Remove its
    // row id in the form of the column "id"; no JSON string with a NUL,
    // which the reader would cut). A change whose data does not read is left
    // to change_collection, which refuses it.
    static bool in_stored_form(const Dfs::CollectionTemplate& collection_template,
                               const HistoricalCollectionRow& row);

    FsPath get_file_path() const { return file_path_; }
    FsPath get_historical_path() const { return historical_path_; }

    // Own changes, each recorded as a history row, which is returned. Values
    // are protected under the given mode (not under Plain) and put in their
    // stored form (Unknown when one has none) before anything is written;
    // "id" and "timestamp" are the collection's own columns. The history row
    // and the data change are written together or not at all: a data write
    // that fails gives InsertFailed, UpdateFailed (also for an id no data
    // row has) or RemoveFailed, a history that is missing or refuses the row
    // HistoricalFileUnavailable, and nothing is written then.
    std::expected<HistoricalCollectionRow, CollectionError> add_row(const DbRow& row, Dfs::DataSecurity security,
                                                                    const Dfs::DataSecurityData& security_data);
    std::expected<HistoricalCollectionRow, CollectionError> update_row(std::uint32_t id, const DbRow& row,
                                                                       Dfs::DataSecurity security,
                                                                       const Dfs::DataSecurityData& security_data);
    std::expected<HistoricalCollectionRow, CollectionError> remove_row(std::uint32_t id);

    // Numbers the row after the history's last one, stamps, signs and
    // stores it; the row is completed in place. Whether it was stored.
    bool insert_historical_row(HistoricalCollectionRow& row);
    // Sets `sign` from the row's hash with the writer's key (unchanged when
    // signing fails).
    void historical_collection_row_sign(HistoricalCollectionRow& row);

    // The collection's row protection (see Dfs::encrypt_collection_row).
    std::expected<DbRow, CollectionError> encrypt_data(const DbRow& row, Dfs::DataSecurity security,
                                                       const Dfs::DataSecurityData& data);
    std::expected<DbRow, CollectionError> decrypt_data(const DbRow& row, Dfs::DataSecurity security,
                                                       const Dfs::DataSecurityData& data);

    // Received changes.
    // True when the row's signature is valid for its actor_id, whose key the
    // directory must hold (an unknown actor is asked of the neighbours).
    bool historical_collection_row_verify(const HistoricalCollectionRow& row);
    // Writes the row as it is into the history; whether it was stored. A
    // row whose id or prev_id is taken, that breaks another constraint, or
    // that the table cannot hold as it is (a time beyond the INTEGER range)
    // is left out.
    bool insert_row_to_database(const HistoricalCollectionRow& row);
    // A received Add, Update or Remove row: written into the history as it
    // is and applied to the data table, in one transaction. True when the
    // table changed, false when the row was kept without changing it (an
    // update of an id no data row has, data that does not read, as a table
    // rebuilt from the history leaves it out). An error, with nothing
    // written, for another operation (Unknown), a row the history cannot
    // hold or whose id or prev_id another row holds, or a missing history
    // (HistoricalFileUnavailable), and a data write that fails (InsertFailed,
    // UpdateFailed, RemoveFailed).
    std::expected<bool, CollectionError> take_change(const HistoricalCollectionRow& row);
    // Applies an Add, Update or Remove row to the data table. A creation row
    // is refused with Unknown.
    std::expected<void, CollectionError> change_collection(const HistoricalCollectionRow& row);
    // Writes rows received as a whole history into it, each in place of the
    // rows that hold its id or prev_id, in transactions of at most
    // Dfs::kRowsPerTransaction rows (a failed one leaves none of its rows,
    // and ends the writing). Rows the history table cannot hold (an
    // operation other than the five, a time beyond its range) are left out.
    // False when the history does not open or a write fails: the history
    // then lacks rows.
    bool replace_rows_in_database(const std::vector<HistoricalCollectionRow>& rows);
    // Makes the data table anew, empty, from the history's creation row (its
    // inline template, or the stored template it links), for a history held
    // without its data file. False when the creation row or its template
    // does not read, or the table cannot be made.
    bool restore_table();
    // Deletes every row of the data table; false when it does not open or
    // the statement fails.
    bool clear_table();
    // Deletes every row of the data table and applies the changes (Add,
    // Update, Remove) in their order, in one transaction: a change that
    // fails is left out as change_collection leaves it, and a failure of the
    // transaction (or a kill) leaves the table as it was. False when the
    // table does not open or the transaction fails.
    bool rebuild_table(const std::vector<HistoricalCollectionRow>& changes);

    // Reading the history and the data table.
    std::expected<HistoricalCollectionRow, CollectionError> get_last_row();
    std::expected<std::vector<HistoricalCollectionRow>, CollectionError> get_historical_rows();
    // The first history row whose column (one of the seven) has the value.
    std::expected<HistoricalCollectionRow, CollectionError> get_row(const std::string& column,
                                                                    const std::string& value);
    // The data rows, values as stored, "SELECT * FROM <table> <clause> ORDER
    // by id"; the clause is the caller's own text (empty, or a condition on
    // "id" built from a number), never received text.
    std::expected<std::vector<DbRow>, CollectionError> get_collection_rows(const std::string& clause);

private:
    // Checks the template whole (InvalidSchema, before anything is
    // written), creates the data table, then records the creation row.
    std::expected<std::string, CollectionError> write_creation(const Dfs::CollectionTemplate& collection_template,
                                                               CollectionOperation operation, std::string data);
    // Puts the values in the stored form of the collection's template;
    // false when the template does not read or a value has no such form.
    bool put_in_stored_form(DbRow& values);
    // The two databases, opened; nullopt when the path is unset or the file
    // does not open.
    std::optional<DbConnector> open_history() const;
    std::optional<DbConnector> open_data() const;
    // The data database with the history database attached: one transaction
    // of it writes both files or neither. HistoricalFileUnavailable when the
    // history is missing or does not attach, the operation's failure when
    // the data database does not open.
    std::expected<DbConnector, CollectionError> open_both(CollectionOperation operation) const;
    // Numbers the row after the last row of the history table `table` of the
    // open database, stamps, signs and inserts it; whether it was added.
    bool append_history(DbConnector& db, const std::string& table, HistoricalCollectionRow& row);
    // An own change: its history row appended and the change applied on the
    // data database, in one transaction of both files; the history row, or
    // the error of what failed (and nothing written).
    using ApplyChange =
        std::function<std::expected<void, CollectionError>(DbConnector& db, const HistoricalCollectionRow& row)>;
    std::expected<HistoricalCollectionRow, CollectionError> record_change(HistoricalCollectionRow row,
                                                                         const ApplyChange& apply);
    // Applies an Add, Update or Remove row on the open data database.
    std::expected<void, CollectionError> apply_change(DbConnector& db, const HistoricalCollectionRow& row);
    // The error of an operation whose data database does not open.
    static CollectionError failure_of(CollectionOperation operation);
    // The result of applying a change as the callers of change_collection
    // and update_row see it: an update of an id no data row has is
    // UpdateFailed.
    static std::expected<void, CollectionError> as_change_result(CollectionOperation operation,
                                                                 std::expected<void, CollectionError> result);
    // Inserts the values into the data table: a row a constraint keeps out
    // counts as inserted; InsertFailed when the write fails.
    std::expected<void, CollectionError> insert_data(DbConnector& db, const DbRow& values);
    // UpdateFailed when the write fails, RowNotFound when no data row has
    // the id.
    std::expected<void, CollectionError> update_data(DbConnector& db, const std::string& id, const DbRow& values);
    std::expected<void, CollectionError> remove_data(DbConnector& db, const std::string& id);

    Dfs::DfsNode* node_ = nullptr;  // not owned
    FsPath file_path_;
    FsPath historical_path_;
    Actor<KeyPrivate> actor_;
    ActorId owner_id_;
    std::string file_id_;
    std::string table_name_;
    Dfs::DataSecurity security_ = Dfs::DataSecurity::Plain;
    Dfs::DataSecurityData security_data_;
};
