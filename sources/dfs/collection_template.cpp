#include "dfs/collection_template.h"

#include "dfs/actor_dir_file.h"

namespace Dfs {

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

FieldBuilder& FieldBuilder::between(long min, long max) {
    m_min = std::to_string(min);
    m_max = std::to_string(max);
    return *this;
}

std::expected<DbColumn, SqlCreateError> FieldBuilder::to_db_column() const {
    DbColumn column(m_name, column_type_of(m_type));
    if (m_is_primary && m_autoincrement) {
        column.primary_key(*m_autoincrement);
        return column;
    }
    if (m_required) column.not_null();
    if (m_unique) column.unique();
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

namespace Field {

FieldBuilder ActorId(std::string name) {
    FieldBuilder field;
    field.m_name = std::move(name);
    field.m_type = FieldType{1};
    field.m_min_length = 40;
    field.m_max_length = 40;
    return field;
}

FieldBuilder Bool(std::string name) {
    FieldBuilder field;
    field.m_name = std::move(name);
    field.m_type = FieldType{2};
    return field.between(0, 1);
}

}  // namespace Field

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
