#pragma once
// Collection templates: the description of the data table of a collection or
// a vector, a table name, an ordered list of fields (Dfs::FieldBuilder) and
// an optional primary field. Built in code, stored as DFS files (their JSON
// text), named inline or by reference (Dfs::CollectionTemplateLink) when a
// collection or vector is made, and turned into the table's schema.
//
// Forms: JSON {"name":...,"fields":[...],"primary":{...}} ("primary" left out
// when there is none); MessagePack [name, [fields...], nil|field]. A field is
// JSON {"name":...,"type":n, then each option that is present} and
// MessagePack an array of its 15 members, absent options as nil. The owner
// and file id a template read from a stored file carries never leave the
// process.
//
// Templates come from peers, so they reach SQL only through DbColumn and
// DbSchema: a name SqlValidator::validate_identifier refuses, a default
// that is not one default term, or two fields with one name, leaves the
// schema without statement text, and a statement SQLite does not prepare is
// refused too. Every collection and vector, made here or received, takes its
// template only once validate() accepts it whole, so that nothing is written
// for a template that gives no table or whose JSON would not read back as
// the same template.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "chain/actor_id.h"
#include "utils/db_schema.h"

namespace Dfs {

// Field types 0 to 13; the values have no names. Each maps to a column type
// (0, 2, 3, 13 INTEGER; 4 REAL; 6 BLOB; 7 JSON; every other value TEXT).
enum class FieldType : int32_t {};

// The column type of a field type.
ColumnType column_type_of(FieldType type);

// One field of a template. Every member but the first two is an option,
// absent unless set; a present boolean option counts as set whatever its
// value. The bounds, lengths, pattern and allowed values are carried with
// the template but no table enforces them; m_max_depth is only carried.
struct FieldBuilder {
    std::string m_name;                                        // column name
    FieldType m_type{};                                        // field type
    std::optional<bool> m_required;                            // NOT NULL
    std::optional<bool> m_unique;                              // UNIQUE
    std::optional<bool> m_is_primary;                          // primary key, with m_autoincrement
    std::optional<SqlAutoincrement> m_autoincrement;           // primary key mode
    std::optional<std::string> m_default;                      // default value, one default term
    std::optional<std::string> m_min;                          // decimal lower bound
    std::optional<std::string> m_max;                          // decimal upper bound
    std::optional<uint64_t> m_min_length;                      // shortest text
    std::optional<uint64_t> m_max_length;                      // longest text
    std::optional<std::string> m_pattern;                      // pattern of a text
    std::optional<std::vector<std::string>> m_allowed_values;  // the only values
    std::optional<uint64_t> m_max_depth;
    std::optional<bool> m_default_now;                         // default CURRENT_TIMESTAMP, type 13 only

    // m_min and m_max as decimal texts.
    FieldBuilder& between(long min, long max);

    // The column of the field: a primary key (with m_is_primary and
    // m_autoincrement both present, and nothing else), or NOT NULL, UNIQUE
    // and a default as set. Always a column; a refused name or default is
    // recorded in it and reported by the schema's statement text.
    std::expected<DbColumn, SqlCreateError> to_db_column() const;

    // Whether the column keeps its values distinct (UNIQUE or a primary key).
    bool distinct() const { return m_unique.has_value() || (m_is_primary && m_autoincrement); }

    bool operator==(const FieldBuilder&) const = default;
};

BOOST_DESCRIBE_STRUCT(FieldBuilder, (),
                      (m_name, m_type, m_required, m_unique, m_is_primary, m_autoincrement, m_default, m_min,
                       m_max, m_min_length, m_max_length, m_pattern, m_allowed_values, m_max_depth,
                       m_default_now))

class CollectionTemplate {
public:
    std::optional<FieldBuilder> primary;  // the primary field, when the template has one
    std::string m_name;                   // template name = table name of its schema
    std::vector<FieldBuilder> m_fields;   // the fields, in column order
    ActorId m_owner;                      // owner of the stored template file it was read from; local
    std::string m_file_id;                // file id of that file; local

    // A template with that name, no fields and no primary field.
    static std::expected<CollectionTemplate, SqlCreateError> create(std::string name);

    // Appends the fields, or inserts them before the existing ones, in list
    // order.
    CollectionTemplate& add_fields(std::initializer_list<FieldBuilder> fields);
    CollectionTemplate& preadd_fields(std::initializer_list<FieldBuilder> fields);
    // The primary field "id": type 5, required and unique.
    CollectionTemplate& use_id();

    std::string name() const { return m_name; }

    // Records the owner and file id of the stored template file.
    void set_actor_file(const ActorId& owner, std::string file_id) {
        m_owner = owner;
        m_file_id = std::move(file_id);
    }

    // The table named m_name with one column per field, in order. The
    // primary field is not a column of it.
    std::expected<DbSchema, SqlCreateError> to_db_schema() const;

    // Whether every text of the template (its name; each field's and the
    // primary field's name, default, bounds, pattern and allowed values) is
    // UTF-8 without a NUL: the texts its JSON form keeps as they are, so
    // that the template's JSON reads back as the same template.
    bool has_clean_texts() const;
    // The template checked whole, as every collection or vector made here
    // or received takes it before anything is written: clean texts
    // (ForbiddenCharacter otherwise) and a table schema with a statement
    // (names SQL takes, one name per column, at most one primary key,
    // defaults of one term, at least one field), and a statement SQLite
    // prepares (NotPrepared otherwise). The statement of the template's
    // table.
    std::expected<std::string, SqlCreateError> validate() const;

    bool operator==(const CollectionTemplate&) const = default;

    // Only these members are serialised, in this order.
    BOOST_DESCRIBE_CLASS(CollectionTemplate, (), (m_name, m_fields, primary), (), ())
};

// A template stored as a DFS file: its owner, file id and name.
// JSON {"owner_id":..,"file_id":..,"name":..}.
struct CollectionTemplateLink {
    ActorId owner_id;
    std::string file_id;
    std::string name;

    bool operator==(const CollectionTemplateLink&) const = default;
};
BOOST_DESCRIBE_STRUCT(CollectionTemplateLink, (), (owner_id, file_id, name))

// A template given by reference (0) or inline (1).
using DfsTemplateVariant = std::variant<CollectionTemplateLink, CollectionTemplate>;

namespace Field {

// An actor id: type 1, exactly 40 characters long.
FieldBuilder ActorId(std::string name);
// A flag: type 2, between 0 and 1.
FieldBuilder Bool(std::string name);

}  // namespace Field

// The template of the variant, paired with whether it came from a link: an
// inline one as given; a linked one as read from its stored file (stamped
// with owner and file id; the link's name is not consulted), nothing when
// that file does not read or parse.
std::optional<std::pair<CollectionTemplate, bool>> read_template_from_variant(const DfsTemplateVariant& variant);

}  // namespace Dfs
