/*
 * Builds a collection's table description out of field builders and turns it into SQL that SQLite
 * has agreed to prepare. Fields gather in a template through chained calls, each becomes a
 * database column, and the columns form a schema that renders the statement. Validation runs this
 * path from text checks to a trial prepare and stops at the first error. A template can also be
 * resolved from a variant that holds it inline or links to a stored one.
 */
#include "dfs/collection_template.h"

#include <algorithm>

#include "dfs/actor_dir_file.h"
#include "utils/db_connector.h"
#include "utils/utf8_text.h"

namespace Dfs {

// Switches on the raw number, so a renumbered enum would silently change column types. Any value
// not listed becomes TEXT: 1 and 5, used below, both end up there.
ColumnType column_type_of(FieldType type) {
    switch (static_cast<int32_t>(type)) {
        case 0:
        case 2:
        case 3:
        case 13:
            return ColumnType::INTEGER;
        case 4:
            return ColumnType::REAL;
        case 6:
            return ColumnType::BLOB;
        case 7:
            return ColumnType::JSON;
        default:
            return ColumnType::TEXT;
    }
}

// Bounds are kept as decimal text, so between(0, 1) stores "0" and "1".
FieldBuilder& FieldBuilder::between(long min, long max) {
    m_min = std::to_string(min);
    m_max = std::to_string(max);
    return *this;
}

std::expected<DbColumn, SqlCreateError> FieldBuilder::to_db_column() const {
    DbColumn column(m_name, column_type_of(m_type));
    // The second test asks whether m_autoincrement is set, not whether it is true; a stored false
    // still makes a primary key. This branch returns early, so NOT NULL, UNIQUE and defaults are
    // not applied to such a column.
    if (m_is_primary && m_autoincrement) {
        column.primary_key(*m_autoincrement);
        return column;
    }
    if (m_required) column.not_null();
    if (m_unique) column.unique();
    // For type 13 the current-time default wins over an explicit m_default; for other types
    // m_default_now is ignored and m_default applies if set.
    if (m_default_now && static_cast<int32_t>(m_type) == 13) {
        column.default_value("CURRENT_TIMESTAMP");
    } else if (m_default) {
        column.default_value(*m_default);
    }
    return column;
}

std::expected<CollectionTemplate, SqlCreateError> CollectionTemplate::create(std::string name) {
    CollectionTemplate created;
    created.m_name = std::move(name);
    return created;
}

CollectionTemplate& CollectionTemplate::add_fields(std::initializer_list<FieldBuilder> fields) {
    m_fields.insert(m_fields.end(), fields.begin(), fields.end());
    return *this;
}

// The new fields go ahead of existing ones but keep their own order: adding {a, b} before {c}
// gives a, b, c, which is also the column order in the schema.
CollectionTemplate& CollectionTemplate::preadd_fields(std::initializer_list<FieldBuilder> fields) {
    m_fields.insert(m_fields.begin(), fields.begin(), fields.end());
    return *this;
}

CollectionTemplate& CollectionTemplate::use_id() {
    FieldBuilder id;
    id.m_name = "id";
    id.m_type = FieldType{5};
    id.m_required = true;
    id.m_unique = true;
    primary = std::move(id);
    return *this;
}

std::expected<DbSchema, SqlCreateError> CollectionTemplate::to_db_schema() const {
    DbSchema schema(m_name);
    for (const FieldBuilder& field : m_fields) {
        auto column = field.to_db_column();
        if (!column) return std::unexpected(column.error());
        schema.add_column(std::move(*column));
    }
    return schema;
}

namespace {

// An absent text passes, since there is nothing to check.
bool clean(const std::optional<std::string>& text) { return !text || Utils::is_utf8_text(*text); }

bool field_texts_clean(const FieldBuilder& field) {
    if (!Utils::is_utf8_text(field.m_name) || !clean(field.m_default) || !clean(field.m_min) ||
        !clean(field.m_max) || !clean(field.m_pattern)) {
        return false;
    }
    // No list of allowed values passes, and so does an empty one, because all_of is true for an
    // empty range.
    if (!field.m_allowed_values) return true;
    return std::all_of(field.m_allowed_values->begin(), field.m_allowed_values->end(),
                       [](const std::string& value) { return Utils::is_utf8_text(value); });
}

}  // namespace

bool CollectionTemplate::has_clean_texts() const {
    if (!Utils::is_utf8_text(m_name)) return false;
    if (primary && !field_texts_clean(*primary)) return false;
    return std::all_of(m_fields.begin(), m_fields.end(),
                       [](const FieldBuilder& field) { return field_texts_clean(field); });
}

std::expected<std::string, SqlCreateError> CollectionTemplate::validate() const {
    // Text is checked before any SQL is built from it, so bad UTF-8 is reported as
    // ForbiddenCharacter rather than as a later failure.
    if (!has_clean_texts()) return std::unexpected(SqlError::ForbiddenCharacter);
    const auto schema = to_db_schema();
    if (!schema) return std::unexpected(schema.error());
    auto statement = schema->to_sql();
    if (!statement) return statement;
    // SQLite has the last word: a name the checks above take may still be a
    // keyword of its grammar ("on", "when", "references").
    if (!DbConnector::prepares(*statement)) return std::unexpected(SqlError::NotPrepared);
    return statement;
}

namespace Field {

FieldBuilder ActorId(std::string name) {
    FieldBuilder field;
    field.m_name = std::move(name);
    field.m_type = FieldType{1};
    // Equal limits describe a length of exactly 40.
    field.m_min_length = 40;
    field.m_max_length = 40;
    return field;
}

FieldBuilder Bool(std::string name) {
    FieldBuilder field;
    field.m_name = std::move(name);
    field.m_type = FieldType{2};
    // between returns a reference to the local field; returning by value copies it before the
    // local is destroyed.
    return field.between(0, 1);
}

}  // namespace Field

// The flag is false for an inline template, which is copied, and true for one loaded through a
// link. A failed lookup gives nullopt.
std::optional<std::pair<CollectionTemplate, bool>> read_template_from_variant(const DfsTemplateVariant& variant) {
    if (const auto* inline_template = std::get_if<CollectionTemplate>(&variant)) {
        return std::make_pair(*inline_template, false);
    }
    const auto& link = std::get<CollectionTemplateLink>(variant);
    auto stored = Tables::ActorDirFile::get_collection_template_file_id(link.owner_id, link.file_id);
    if (!stored) return std::nullopt;
    return std::make_pair(std::move(*stored), true);
}

}  // namespace Dfs
