#include "dfs/dfs_vector.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_clock.h"
#include "dfs/dfs_path.h"
#include "utils/constants.h"
#include "utils/db_transaction.h"
#include "utils/decimal_text.h"
#include "utils/file_utils.h"
#include "utils/hashing.h"
#include "utils/json_convert.h"
#include "utils/logger.h"
#include "utils/sql_validator.h"

namespace {

const std::string kTable = "Vector";

Dfs::FieldBuilder required_field(std::string name, int32_t type) {
    Dfs::FieldBuilder field;
    field.m_name = std::move(name);
    field.m_type = Dfs::FieldType{type};
    field.m_required = true;
    return field;
}

// The bytes of a file, or nothing for a vector without paths.
std::expected<std::vector<uint8_t>, Utils::ContentError> content_of(const FsPath& path) {
    if (path.native().empty()) return std::unexpected(Utils::ContentError::Unreadable);
    return Utils::read_file_content(path);
}

std::string text_of(const DbRow& row, const std::string& column) {
    const auto found = row.find(column);
    return found == row.end() ? std::string() : found->second;
}

// The template a companion text names: the template it holds (one with
// fields), or the stored template its link names. `unparsable` tells a text
// that is no template JSON at all.
std::optional<Dfs::CollectionTemplate> companion_template(std::string_view text, bool& unparsable) {
    auto parsed = Json::deserialize<Dfs::CollectionTemplate>(text);
    unparsable = !parsed;
    if (!parsed) return std::nullopt;
    if (!parsed->m_fields.empty()) return std::move(*parsed);
    // A link parses as a template without fields.
    const auto link = Json::deserialize<Dfs::CollectionTemplateLink>(text);
    if (!link) return std::nullopt;
    return Dfs::Tables::ActorDirFile::get_collection_template_file_id(link->owner_id, link->file_id);
}

// What making table "Vector" found before it, so that a step that fails
// after it can take back what it made.
struct MadeTable {
    bool file_existed = false;
    bool table_existed = false;
};

// Makes table "Vector" with the statement; none when the database does not
// open or the statement fails, and a database file made on the way is
// removed again.
std::optional<MadeTable> make_table(const FsPath& path, const std::string& statement) {
    MadeTable made{path.exists(), false};
    auto db = Dfs::Path::open_database(path);
    if (db) {
        made.table_existed = db->table_exists(kTable);
        if (db->create_table(statement)) return made;
        db->close();
    }
    Dfs::Path::remove_unless_existed(path, made.file_existed);
    return std::nullopt;
}

// Takes back what make_table made.
void unmake_table(const FsPath& path, const MadeTable& made) {
    if (!made.table_existed) {
        if (auto db = Dfs::Path::open_database(path)) (void)db->drop_table(kTable);
    }
    Dfs::Path::remove_unless_existed(path, made.file_existed);
}

// Whether two templates are the same as they travel (the local owner and
// file id of a stored template's copy aside).
bool same_template(const Dfs::CollectionTemplate& a, const Dfs::CollectionTemplate& b) {
    return a.m_name == b.m_name && a.m_fields == b.m_fields && a.primary == b.primary;
}

}  // namespace

DfsVector::DfsVector(Dfs::DfsNode* node, const Actor<KeyPrivate>& writer, const ActorId& owner_id,
                     const std::string& file_id, Dfs::DataSecurity security,
                     const Dfs::DataSecurityData& security_data)
    : node_(node),
      actor_(writer),
      owner_id_(owner_id),
      file_id_(file_id),
      security_(security),
      security_data_(security_data),
      encrypted_(security != Dfs::DataSecurity::Plain || security_data.index() != 0) {
    auto path = Dfs::Path::file_path(owner_id, file_id);
    if (!path) return;
    auto companion = FsPath::create(path->native() + Dfs::Basic::VECTOR_FILE);
    if (!companion) return;
    file_path_ = std::move(*path);
    template_path_ = std::move(*companion);
}

std::optional<DbConnector> DfsVector::open() const { return Dfs::Path::open_database(file_path_); }

std::string DfsVector::key_column() const { return template_.primary ? template_.primary->m_name : "actor"; }

std::expected<std::string, DfsVectorError> DfsVector::table_statement(
    const Dfs::CollectionTemplate& vector_template) const {
    // No row of a template without fields has a hash, so none could ever be
    // stored.
    if (vector_template.m_fields.empty()) return std::unexpected(DfsVectorError::InvalidSchema);
    // The companion keeps the template (or its name) as JSON, which must
    // read back as the same template.
    if (!vector_template.has_clean_texts()) return std::unexpected(DfsVectorError::InvalidSchema);
    // The table is a template of its own, checked whole as every template
    // is: the primary field and the vector columns ahead of the template's
    // fields. A field named like a vector column or like the primary field
    // would be a second column of that name.
    Dfs::CollectionTemplate table;
    table.m_name = kTable;
    if (vector_template.primary) table.m_fields.push_back(*vector_template.primary);
    Dfs::FieldBuilder actor = Dfs::Field::ActorId("actor");
    actor.m_required = true;
    if (!vector_template.primary) actor.m_unique = true;
    table.m_fields.push_back(std::move(actor));
    table.m_fields.push_back(required_field("sign", 6));
    table.m_fields.push_back(required_field("timestamp", 13));
    table.m_fields.push_back(required_field("status", 3));
    for (Dfs::FieldBuilder field : vector_template.m_fields) {
        if (encrypted_) field.m_type = Dfs::FieldType{6};
        table.m_fields.push_back(std::move(field));
    }
    auto statement = table.validate();
    if (!statement) return std::unexpected(DfsVectorError::InvalidSchema);
    return std::move(*statement);
}

// ---------------------------------------------------------------------------
// Factories

std::expected<DfsVector, DfsVectorError> DfsVector::create(Dfs::DfsNode* node, const Actor<KeyPrivate>& writer,
                                                           const ActorId& owner_id, const std::string& file_id,
                                                           const Dfs::DfsTemplateVariant& vector_template,
                                                           Dfs::DataSecurity security,
                                                           const Dfs::DataSecurityData& security_data) {
    DfsVector vector(node, writer, owner_id, file_id, security, security_data);
    if (vector.file_path_.native().empty()) return std::unexpected(DfsVectorError::TemplateUnavailable);
    auto read = Dfs::read_template_from_variant(vector_template);
    if (!read) return std::unexpected(DfsVectorError::TemplateUnavailable);
    vector.template_ = std::move(read->first);
    const auto statement = vector.table_statement(vector.template_);
    if (!statement) return std::unexpected(statement.error());

    std::string companion;
    if (read->second) {
        Dfs::CollectionTemplateLink link = std::get<Dfs::CollectionTemplateLink>(vector_template);
        link.name = vector.template_.name();
        companion = Json::serialize(link);
    } else {
        companion = Json::serialize(vector.template_);
    }
    // The table is made before the companion that names its template: a
    // vector whose table cannot be made leaves no companion, and one whose
    // companion cannot be written no table it made.
    const auto made = make_table(vector.file_path_, *statement);
    if (!made) return std::unexpected(DfsVectorError::TemplateUnavailable);
    if (!Utils::write_file_content(vector.template_path_, companion)) {
        unmake_table(vector.file_path_, *made);
        return std::unexpected(DfsVectorError::TemplateUnavailable);
    }
    return vector;
}

std::expected<DfsVector, DfsVectorError> DfsVector::load(Dfs::DfsNode* node, const Actor<KeyPrivate>& writer,
                                                         const ActorId& owner_id, const std::string& file_id,
                                                         Dfs::DataSecurity security,
                                                         const Dfs::DataSecurityData& security_data) {
    if (owner_id.is_zero() || file_id.empty()) return std::unexpected(DfsVectorError::TemplateUnavailable);
    DfsVector vector(node, writer, owner_id, file_id, security, security_data);
    if (vector.file_path_.native().empty()) return std::unexpected(DfsVectorError::TemplateUnavailable);
    auto read = vector.read_template();
    if (!read) return std::unexpected(DfsVectorError::TemplateUnavailable);
    vector.template_ = std::move(*read);
    return vector;
}

std::expected<DfsVector, DfsVectorError> DfsVector::load_network(Dfs::DfsNode* node, const Actor<KeyPrivate>& writer,
                                                                 const ActorId& owner_id, const std::string& file_id,
                                                                 Dfs::DataSecurity security,
                                                                 const Dfs::DataSecurityData& security_data) {
    DfsVector vector(node, writer, owner_id, file_id, security, security_data);
    if (vector.file_path_.native().empty()) return std::unexpected(DfsVectorError::TemplateUnavailable);
    return vector;
}

// ---------------------------------------------------------------------------
// Reading

std::optional<Dfs::CollectionTemplate> DfsVector::read_template() {
    const auto content = content_of(template_path_);
    if (!content) {
        LOG_CRITICAL("[DfsVector] Can't find {}", template_path_.native());
        return std::nullopt;
    }
    const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
    bool unparsable = false;
    auto read = companion_template(text, unparsable);
    if (unparsable) LOG_CRITICAL("[DfsVector] Can't parse {}", template_path_.native());
    return read;
}

std::expected<DbRow, DfsVectorError> DfsVector::read_row(const std::string& key) {
    auto db = open();
    if (!db) return std::unexpected(DfsVectorError::DatabaseUnavailable);
    // The key column is named by the template, which may come from a peer.
    const std::string column = key_column();
    if (!SqlValidator::validate_identifier(column)) return std::unexpected(DfsVectorError::RowNotFound);
    const auto rows =
        db->select(fmt::format("SELECT * FROM {} WHERE {} = :{} AND status = '1'", kTable, column, column), kTable,
                   {{column, key}});
    db->close();
    if (rows.empty()) return std::unexpected(DfsVectorError::RowNotFound);
    auto plain = decrypt_data(rows.front(), security_data_);
    if (!plain) return std::unexpected(DfsVectorError::RowNotFound);
    return plain->empty() ? rows.front() : std::move(*plain);
}

std::expected<std::vector<DbRow>, DfsVectorError> DfsVector::read_rows(const std::string& clause) {
    auto db = open();
    if (!db) return std::unexpected(DfsVectorError::DatabaseUnavailable);
    auto rows = db->select(fmt::format("SELECT * FROM {} {}", kTable, clause), "", {});
    db->close();
    if (rows.empty()) return std::unexpected(DfsVectorError::RowNotFound);
    for (DbRow& row : rows) {
        auto plain = decrypt_data(row, security_data_);
        if (!plain) return std::unexpected(DfsVectorError::RowNotFound);
        if (!plain->empty()) row = std::move(*plain);
    }
    return rows;
}

// ---------------------------------------------------------------------------
// Protection, hash and signature

std::expected<DbRow, DfsVectorError> DfsVector::encrypt_data(const DbRow& row,
                                                             const Dfs::DataSecurityData& security_data) {
    if (std::holds_alternative<std::monostate>(security_data)) return DbRow{};
    const auto cipher =
        node_ == nullptr ? std::nullopt : Dfs::ValueCipher::for_parameters(*node_, security_data);
    if (!cipher) return std::unexpected(DfsVectorError::CryptoFailed);
    std::set<std::string> keep;
    if (template_.primary) keep.insert(template_.primary->m_name);
    auto converted = Dfs::convert_row(*cipher, row, true, Dfs::ValueText::Raw, keep);
    if (!converted) return std::unexpected(DfsVectorError::CryptoFailed);
    return std::move(*converted);
}

std::expected<DbRow, DfsVectorError> DfsVector::decrypt_data(const DbRow& row,
                                                             const Dfs::DataSecurityData& security_data) {
    if (std::holds_alternative<std::monostate>(security_data)) return DbRow{};
    const auto cipher =
        node_ == nullptr ? std::nullopt : Dfs::ValueCipher::for_parameters(*node_, security_data);
    if (!cipher) return DbRow{};
    std::set<std::string> keep{"actor", "sign", "timestamp", "status"};
    if (template_.primary) keep.insert(template_.primary->m_name);
    auto converted = Dfs::convert_row(*cipher, row, false, Dfs::ValueText::Raw, keep);
    if (!converted) return std::unexpected(DfsVectorError::CryptoFailed);
    return std::move(*converted);
}

std::optional<std::string> DfsVector::calculate_hash(const DbRow& row) const {
    const auto status = row.find("status");
    const auto timestamp = row.find("timestamp");
    if (status == row.end() || timestamp == row.end()) return std::nullopt;
    // A one-character status, a 13-digit time, the 40-character owner and a
    // 64-character file id.
    std::string text = status->second + timestamp->second + owner_id_.to_string() + file_id_;
    if (text.size() != 118) return std::nullopt;
    if (template_.primary) {
        const auto key = row.find(template_.primary->m_name);
        if (key == row.end()) return std::nullopt;
        text += key->second;
    }
    bool found = false;
    bool any_value = false;
    for (const auto& field : template_.m_fields) {
        const auto value = row.find(field.m_name);
        if (value == row.end()) continue;
        found = true;
        any_value = any_value || !value->second.empty();
        text += value->second;
    }
    if (!found || !any_value) return std::nullopt;
    return Utils::calculate_hash(text);
}

bool DfsVector::verify(const DbRow& row) {
    WriterKeys keys;
    return verify(row, keys);
}

bool DfsVector::verify(const DbRow& row, WriterKeys& keys) {
    const auto actor = row.find("actor");
    const auto sign = row.find("sign");
    if (actor == row.end() || sign == row.end() || node_ == nullptr) return false;
    const auto writer_id = ActorId::create(actor->second);
    if (!writer_id) return false;
    const auto hash = calculate_hash(row);
    if (!hash) return false;
    auto known = keys.find(*writer_id);
    if (known == keys.end()) {
        std::optional<KeyPublic> key;
        if (auto writer = node_->known_actor(*writer_id)) key = writer->key();
        known = keys.emplace(*writer_id, std::move(key)).first;
    }
    if (!known->second) return false;
    Cryptography::Signature signature{};
    std::copy_n(sign->second.begin(), std::min(sign->second.size(), signature.size()), signature.begin());
    const auto valid = known->second->verify(*hash, signature);
    return valid.has_value() && *valid;
}

bool DfsVector::forged(const DbRow& row) {
    const auto actor = row.find("actor");
    if (actor == row.end() || node_ == nullptr) return false;
    const auto writer_id = ActorId::create(actor->second);
    if (!writer_id || !node_->known_actor(*writer_id)) return false;
    return !verify(row);
}

bool DfsVector::holds_forgery(const Dfs::Packets::DfsVectorContentPackage& package) const {
    DfsVector checker = *this;
    // No honest node sends a companion that is no template, or that names
    // another template than the package carries; a link to a template not
    // stored here proves nothing, and the package's template is used.
    bool unparsable = false;
    auto companion = companion_template(package.content, unparsable);
    if (unparsable || (companion && !same_template(*companion, package.collection_template))) return true;
    checker.template_ = companion ? std::move(*companion) : package.collection_template;
    return std::any_of(package.rows.begin(), package.rows.end(), [&](const DbRow& row) { return checker.forged(row); });
}

// ---------------------------------------------------------------------------
// Writing

DfsVector::Admission DfsVector::admit(DbConnector& db, const DbRow& row, bool keep_newer) const {
    const std::string writer = text_of(row, "actor");

    // A write displaces every row that shares a unique value with it: each
    // such row must be the writer's own.
    std::vector<std::string> distinct;
    if (!template_.primary) {
        distinct.push_back("actor");
    } else if (template_.primary->distinct()) {
        distinct.push_back(template_.primary->m_name);
    }
    for (const auto& field : template_.m_fields) {
        if (field.distinct()) distinct.push_back(field.m_name);
    }
    for (const std::string& column : distinct) {
        const auto value = row.find(column);
        if (column == "actor" || value == row.end()) continue;
        if (!SqlValidator::validate_identifier(column)) return Admission::Refuse;
        const auto holders = db.select(fmt::format("SELECT actor FROM {} WHERE {} = :{}", kTable, column, column),
                                       kTable, {{column, value->second}});
        for (const DbRow& holder : holders) {
            if (text_of(holder, "actor") != writer) return Admission::Refuse;
        }
    }
    if (!keep_newer) return Admission::Write;

    // A row from a peer is not older than the writer's stored row of its key,
    // live or removed.
    const std::string key = key_column();
    const auto key_value = row.find(key);
    const auto time = Utils::read_unsigned_decimal(text_of(row, "timestamp"));
    if (key_value == row.end() || !time || !SqlValidator::validate_identifier(key)) return Admission::Refuse;
    const bool by_writer = key == "actor";
    const std::string text =
        by_writer ? fmt::format("SELECT status, timestamp FROM {} WHERE actor = :actor", kTable)
                  : fmt::format("SELECT status, timestamp FROM {} WHERE {} = :{} AND actor = :actor", kTable, key, key);
    DbRow binds{{"actor", writer}};
    if (!by_writer) binds.emplace(key, key_value->second);
    for (const DbRow& stored : db.select(text, kTable, binds)) {
        const uint64_t stored_time = Utils::read_unsigned_decimal(text_of(stored, "timestamp")).value_or(0);
        if (stored_time > *time) return text_of(stored, "status") == "1" ? Admission::KeepStored : Admission::Refuse;
    }
    return Admission::Write;
}

bool DfsVector::store_add(DbRow& row) {
    auto protected_row = encrypt_data(row, security_data_);
    if (!protected_row) return false;
    if (!protected_row->empty()) row = std::move(*protected_row);
    row["timestamp"] = std::to_string(Dfs::now_ms());
    if (text_of(row, "status") != "0") row["status"] = "1";
    // Not hashed; set before the row is put in its stored form, which would
    // refuse a protected value the caller left in the column.
    row["actor"] = actor_.id().value();
    {
        // Signed in the form the table gives back ("3.0" in a REAL column
        // reads back as "3"): the stored row verifies as it is read.
        auto db = open();
        if (!db) return false;
        auto stored = DbConnector::canonical_row(db->table_columns(kTable), row);
        if (!stored) return false;
        row = std::move(*stored);
    }
    const auto hash = calculate_hash(row);
    if (!hash) return false;
    const auto signature = actor_.key().sign(*hash);
    if (!signature) return false;
    row["sign"] = std::string(signature->begin(), signature->end());
    return local_add(row, false);
}

bool DfsVector::in_stored_form(const DbRow& row) {
    auto db = open();
    return db && in_form(db->table_columns(kTable), row);
}

bool DfsVector::in_form(const std::vector<DBColumn>& columns, const DbRow& row) {
    const auto stored = DbConnector::canonical_row(columns, row);
    return stored && *stored == row;
}

bool DfsVector::local_add(const DbRow& row, bool keep_newer) {
    const AddOutcome outcome = add_outcome(row, keep_newer);
    return outcome == AddOutcome::Written || outcome == AddOutcome::KeptStored;
}

DfsVector::AddOutcome DfsVector::add_outcome(const DbRow& row, bool keep_newer) {
    if (!verify(row)) return AddOutcome::Unverified;
    auto db = open();
    if (!db) return AddOutcome::NotWritten;
    if (!in_form(db->table_columns(kTable), row)) return AddOutcome::Refused;
    switch (admit(*db, row, keep_newer)) {
        case Admission::Refuse:
            return AddOutcome::Refused;
        case Admission::KeepStored:
            return AddOutcome::KeptStored;
        case Admission::Write:
            break;
    }
    return db->replace(kTable, row) ? AddOutcome::Written : AddOutcome::NotWritten;
}

std::optional<DbRow> DfsVector::remove(const std::string& key) {
    auto stored = read_row(key);
    if (!stored || text_of(*stored, "actor") != actor_.id().value()) return std::nullopt;
    DbRow tombstone = std::move(*stored);
    const std::string primary = template_.primary ? template_.primary->m_name : std::string();
    for (auto& [column, value] : tombstone) {
        if (column != primary) value = "-";
    }
    for (const auto& field : template_.m_fields) {
        if (field.m_name != primary) tombstone[field.m_name] = "-";
    }
    tombstone["status"] = "0";
    if (!store_add(tombstone)) return std::nullopt;
    return tombstone;
}

// ---------------------------------------------------------------------------
// Whole vectors

std::expected<Dfs::Packets::DfsVectorContentPackage, DfsVectorError> DfsVector::generate_content_package(
    const std::string&) {
    Dfs::Packets::DfsVectorContentPackage package;
    package.owner_id = owner_id_;
    package.file_id = file_id_;
    if (auto rows = read_rows("")) package.rows = std::move(*rows);
    const auto content = content_of(template_path_);
    if (!content) return std::unexpected(DfsVectorError::TemplateUnavailable);
    auto read = read_template();
    if (!read) return std::unexpected(DfsVectorError::TemplateUnavailable);
    package.collection_template = std::move(*read);
    package.content.assign(content->begin(), content->end());
    return package;
}

bool DfsVector::handle_package(const Dfs::Packets::DfsVectorContentPackage& package, bool companion_signed) {
    if (template_path_.native().empty() || package.content.empty()) return false;
    // Every later load reads the template from the companion: the package's
    // rows are checked against that one, and a package whose companion
    // names another template than it carries is refused. A companion the
    // author signed may link to a template that has not reached this node
    // yet (a chat vector ahead of the network's templates): the package's
    // template stands in for it until it comes.
    bool unparsable = false;
    auto companion = companion_template(package.content, unparsable);
    if (!companion && !unparsable && companion_signed && !package.collection_template.m_fields.empty()) {
        companion = package.collection_template;
    }
    if (!companion || companion->m_fields.empty() || !same_template(*companion, package.collection_template)) {
        return false;
    }
    // The template is checked whole, as the node's own vectors' are, before
    // anything is written.
    const auto statement = table_statement(*companion);
    if (!statement) return false;
    // A vector held here keeps its companion: another one would re-type it
    // and its writers' rows would stop verifying.
    bool companion_written = false;
    if (template_path_.exists_and_size_not_zero()) {
        const auto held = Utils::read_file_content(template_path_);
        if (!held || std::string_view(reinterpret_cast<const char*>(held->data()), held->size()) != package.content) {
            return false;
        }
    } else if (!Utils::write_file_content(template_path_, package.content)) {
        return false;
    } else {
        companion_written = true;
    }
    template_ = std::move(*companion);
    // A table that cannot be made takes back a companion written for it.
    if (!make_table(file_path_, *statement)) {
        Dfs::Path::remove_unless_existed(template_path_, !companion_written);
        return false;
    }
    auto db = open();
    if (!db) return false;
    // A row whose values the table would give back in another form (a NUL
    // or other text that is not UTF-8, a number not written as the table
    // reads it) would stop verifying once stored: it is left out.
    const auto columns = db->table_columns(kTable);
    size_t refused = 0;
    // The rows go in transactions of at most Dfs::kRowsPerTransaction rows:
    // one flush each, and a failure or a kill leaves none of a transaction's
    // rows. Each row's signature is checked before its transaction opens, so
    // the file's write lock is held only while the rows are admitted and
    // written; a writer's key is looked up once per package.
    WriterKeys keys;
    std::vector<const DbRow*> verified;
    for (size_t first = 0; first < package.rows.size(); first += Dfs::kRowsPerTransaction) {
        const size_t end = std::min(package.rows.size(), first + Dfs::kRowsPerTransaction);
        verified.clear();
        for (size_t i = first; i < end; ++i) {
            if (!in_form(columns, package.rows[i])) {
                ++refused;
                continue;
            }
            if (verify(package.rows[i], keys)) verified.push_back(&package.rows[i]);
        }
        if (verified.empty()) continue;
        DbTransaction transaction(*db);
        if (!transaction.active()) return false;
        for (const DbRow* row : verified) {
            // A row the table refuses is left out, as a row the rules refuse
            // is; a transaction SQLite ended (a full disk, an I/O error)
            // fails the package.
            if (admit(*db, *row, true) == Admission::Write) (void)db->replace(kTable, *row);
            if (!transaction.active()) return false;
        }
        if (!transaction.commit()) return false;
    }
    if (refused > 0) {
        LOG_WARNING("[DfsVector] {} rows of {}/{} refused: values not in the form the vector keeps", refused,
                    owner_id_, file_id_);
    }
    return true;
}

std::optional<std::pair<std::string, uint64_t>> DfsVector::calculate_template_file_hash() {
    if (template_path_.native().empty()) return std::nullopt;
    auto hash = Utils::calculate_hash_file(template_path_);
    if (!hash) return std::nullopt;
    return std::make_pair(std::move(*hash), static_cast<uint64_t>(template_path_.file_size().value_or(1)));
}

std::optional<std::pair<std::string, uint64_t>> DfsVector::data_hash_size() {
    auto db = open();
    if (!db) return std::nullopt;
    auto result = db->hash_size(key_column());
    db->close();
    return result;
}
