#pragma once
// DfsVector: one vector, a shared table kept as a DFS file in its owner's
// directory, opened for one local writer. Every participant writes rows
// under its own actor and signs each with its own key; a holder takes a row
// from a peer only when its signature verifies, and a row is never deleted
// but replaced by its writer's tombstone.
//
// Files, for owner O and file id F:
//   dfs/O/F          SQLite, one table "Vector": the template's primary field
//                    (when it has one), "actor", "sign", "timestamp",
//                    "status", then the template's fields (BLOB when the
//                    vector is encrypted)
//   dfs/O/F.vector   the companion: the template's JSON, or the JSON of the
//                    link to a stored template
//
// The key column is the primary field, or "actor" without one (one row per
// writer then). A row is live when its "status" is "1"; a tombstone holds
// "-" in every template column, status "0", a new time and signature.
//
// A row is written only when it does not displace another writer's row (the
// same key, or the same value in a unique column: writers keep to their own
// rows) and, for rows from peers, when it is not older than the stored row of
// its key (a replayed copy undoes neither a removal nor a newer row).
//
// A short-lived value: nothing is cached, every operation opens the database
// and closes it. No locks of its own; a read and the following write are not
// atomic against another object on the same file. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/describe/enum.hpp>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/key_private.h"
#include "chain/key_public.h"
#include "dfs/collection_template.h"
#include "dfs/data_security.h"
#include "dfs/dfs_node.h"
#include "dfs/dfs_packets.h"
#include "utils/db_connector.h"
#include "utils/db_row.h"
#include "utils/fs_path.h"

enum class DfsVectorError : int32_t {
    TemplateUnavailable = 0,  // no template, companion or table, or no path for the owner and file id
    DatabaseUnavailable = 1,  // the vector database does not open
    RowNotFound = 2,          // no (live) row matched, or its values do not decrypt
    InvalidSchema = 4,        // the template gives no table schema
    CryptoFailed = 8,         // a value cannot be protected or opened
};
BOOST_DESCRIBE_ENUM(DfsVectorError, TemplateUnavailable, DatabaseUnavailable, RowNotFound, InvalidSchema,
                    CryptoFailed)

class DfsVector {
public:
    // Sets every member but the template. A file id Dfs::Path::file_path
    // refuses leaves the vector without paths: every operation then fails.
    DfsVector(Dfs::DfsNode* node, const Actor<KeyPrivate>& writer, const ActorId& owner_id,
              const std::string& file_id, Dfs::DataSecurity security, const Dfs::DataSecurityData& security_data);

    // Makes the table and the companion file from a template given inline or
    // by link (the companion then holds the link, named after the template).
    // A template Dfs::CollectionTemplate::validate would not take with the
    // vector columns (no fields, two columns of one name, texts its JSON
    // would not keep) is refused (InvalidSchema) before anything is written;
    // a table or companion that cannot be written is TemplateUnavailable,
    // and leaves neither file made here behind.
    static std::expected<DfsVector, DfsVectorError> create(Dfs::DfsNode* node, const Actor<KeyPrivate>& writer,
                                                           const ActorId& owner_id, const std::string& file_id,
                                                           const Dfs::DfsTemplateVariant& vector_template,
                                                           Dfs::DataSecurity security,
                                                           const Dfs::DataSecurityData& security_data);
    // A stored vector, its template read from the companion file.
    static std::expected<DfsVector, DfsVectorError> load(Dfs::DfsNode* node, const Actor<KeyPrivate>& writer,
                                                         const ActorId& owner_id, const std::string& file_id,
                                                         Dfs::DataSecurity security,
                                                         const Dfs::DataSecurityData& security_data);
    // A vector with an empty template, on which a received package is
    // applied.
    static std::expected<DfsVector, DfsVectorError> load_network(Dfs::DfsNode* node, const Actor<KeyPrivate>& writer,
                                                                 const ActorId& owner_id, const std::string& file_id,
                                                                 Dfs::DataSecurity security,
                                                                 const Dfs::DataSecurityData& security_data);

    // The template of the companion file (a linked one read from its stored
    // file); Critical "[DfsVector] Can't find {}" or "[DfsVector] Can't parse
    // {}" with the companion's path when it does not read or parse.
    std::optional<Dfs::CollectionTemplate> read_template();

    // The live row whose key column equals the key, values decrypted with the
    // vector's protection.
    std::expected<DbRow, DfsVectorError> read_row(const std::string& key);
    // "SELECT * FROM Vector <clause>" (the caller's own text), each row
    // decrypted; RowNotFound also for an empty vector.
    std::expected<std::vector<DbRow>, DfsVectorError> read_rows(const std::string& clause);

    // The vector's row protection, chosen by the parameters' alternative;
    // protected values are raw bytes. The primary column is never converted,
    // nor, when decrypting, "actor", "sign", "timestamp" and "status". An
    // empty row means "unchanged": std::monostate, or, when decrypting, key
    // material that is not found (encrypting then fails with CryptoFailed).
    std::expected<DbRow, DfsVectorError> encrypt_data(const DbRow& row, const Dfs::DataSecurityData& security_data);
    std::expected<DbRow, DfsVectorError> decrypt_data(const DbRow& row, const Dfs::DataSecurityData& security_data);

    // BLAKE3 hash text of status, timestamp (13 digits), owner, file id (64
    // characters), the primary value and the template's field values; none
    // when a part is missing or every field value is empty.
    std::optional<std::string> calculate_hash(const DbRow& row) const;
    // Whether "sign" is its writer's ("actor") signature of the row's hash.
    bool verify(const DbRow& row);
    // Whether the row is proven forged: its writer's key is known here and
    // does not verify it (an unknown writer proves nothing).
    bool forged(const DbRow& row);
    // Whether the package is proven forged: its companion is no template,
    // or names another template than the package carries, or a row is
    // forged under the companion's template (the package's own when the
    // companion links to a template not stored here).
    bool holds_forgery(const Dfs::Packets::DfsVectorContentPackage& package) const;

    // Whether every value of the row is in the form the vector's table
    // gives back (DbConnector::canonical_value by the table's column
    // types): UTF-8 text without a NUL, numbers written as they read back.
    // A row in another form would stop verifying once stored.
    bool in_stored_form(const DbRow& row);

    // Completes the writer's row (protection, "timestamp", "status",
    // values put in their stored form, "actor", "sign") in place and stores
    // it; false when a value has no stored form.
    bool store_add(DbRow& row);
    // Stores a complete signed row in its stored form. With keep_newer (rows
    // from peers) a row older than the stored row of its key is not written:
    // true when that row is live, false when it is a tombstone.
    bool local_add(const DbRow& row, bool keep_newer);
    // What local_add does with a row, told apart.
    enum class AddOutcome {
        Written,     // stored
        KeptStored,  // the stored live row of its key is newer: left as it is
        Unverified,  // no signature of its writer verifies it (an unknown writer included)
        Refused,     // not in its stored form, or the rules keep it out (another
                     // writer's unique value, older than a tombstone)
        NotWritten,  // the database did not open, or refused or failed the write
    };
    AddOutcome add_outcome(const DbRow& row, bool keep_newer);
    // The tombstone of the writer's own live row with that key, stored.
    std::optional<DbRow> remove(const std::string& key);

    // The whole vector: owner, file id, template, companion bytes and every
    // row as read (a vector without rows gives a package without rows).
    std::expected<Dfs::Packets::DfsVectorContentPackage, DfsVectorError> generate_content_package(
        const std::string& clause);
    // Applies a received package: its companion, which must read back as the
    // package's template (and be the one this vector holds, if any), its
    // table, and each of its rows that is in its stored form, verifies under
    // the companion's template and is admitted as by local_add with
    // keep_newer (a template the node's own vectors could not take is
    // refused before anything is written; a table that cannot be made
    // takes back the companion written for it). The rows are
    // written in transactions of at most Dfs::kRowsPerTransaction rows: a
    // package within that bound is applied whole or not at all. False when
    // the companion or the table is refused, or a transaction fails (its
    // rows are then left out).
    // `companion_signed`: the vector's file row, signed by its author, names
    // this companion. Such a companion may link to a template not stored
    // here yet; the package's own template is then used for its rows.
    bool handle_package(const Dfs::Packets::DfsVectorContentPackage& package, bool companion_signed = false);

    // BLAKE3 hash text and size (1 when unknown) of the companion file.
    std::optional<std::pair<std::string, uint64_t>> calculate_template_file_hash();
    // The database fingerprint ordered by the key column.
    std::optional<std::pair<std::string, uint64_t>> data_hash_size();

private:
    // Writers' keys as the actor directory holds them (nullopt: unknown),
    // looked up once for many rows.
    using WriterKeys = std::unordered_map<ActorId, std::optional<KeyPublic>>;
    bool verify(const DbRow& row, WriterKeys& keys);

    // What a write of a row into the table may do.
    enum class Admission {
        Write,       // write it
        KeepStored,  // the stored live row of its key is newer: leave it
        Refuse,      // it would displace another writer's row, or is older than a tombstone
    };
    Admission admit(DbConnector& db, const DbRow& row, bool keep_newer) const;
    // The key column: the primary field, or "actor".
    std::string key_column() const;
    // Whether the row is in the stored form of the columns.
    static bool in_form(const std::vector<DBColumn>& columns, const DbRow& row);
    // The CREATE statement of table "Vector" for a template, checked whole
    // (Dfs::CollectionTemplate::validate of the table's own template, and
    // the template's texts clean); InvalidSchema otherwise, also for a
    // template without fields.
    std::expected<std::string, DfsVectorError> table_statement(const Dfs::CollectionTemplate& vector_template) const;
    std::optional<DbConnector> open() const;

    Dfs::DfsNode* node_ = nullptr;  // not owned
    FsPath file_path_;
    FsPath template_path_;
    Actor<KeyPrivate> actor_;
    ActorId owner_id_;
    std::string file_id_;
    Dfs::DataSecurity security_ = Dfs::DataSecurity::Plain;
    Dfs::DataSecurityData security_data_;
    Dfs::CollectionTemplate template_;
    bool encrypted_ = false;
};
