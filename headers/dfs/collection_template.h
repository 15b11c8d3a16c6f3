#pragma once
// Collection templates: the description of the data table of a collection or
// a vector, a table name, an ordered list of fields (Dfs::FieldBuilder) and
// an optional primary field.
//
// Forms: JSON {"name":...,"fields":[...],"primary":{...}} ("primary" left out
// when there is none); MessagePack [name, [fields...], nil|field]. A field is
// JSON {"name":...,"type":n, then each option that is present} and
// MessagePack an array of its 15 members, absent options as nil. The owner
// and file id a template read from a stored file carries never leave the
// process.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "chain/actor_id.h"
#include "utils/db_schema.h"

namespace Dfs {

// Field types 0 to 13; the values have no names. Each maps to a column type
// (0, 2, 3, 13 INTEGER; 4 REAL; 6 BLOB; 7 JSON; every other value TEXT).
enum class FieldType : int32_t {};

// One field of a template. Every member but the first two is an option,
// absent unless set; a present boolean option counts as set whatever its
// value.
struct FieldBuilder {
    std::string m_name;                                    // column name
    FieldType m_type{};                                    // field type
    std::optional<bool> m_required;                        // NOT NULL
    std::optional<bool> m_unique;                          // UNIQUE
    std::optional<bool> m_is_primary;                      // primary key, with m_autoincrement
    std::optional<SqlAutoincrement> m_autoincrement;       // primary key mode
    std::optional<std::string> m_default;                  // default value, one default term
    std::optional<std::string> m_min;                      // decimal lower bound (carried only)
    std::optional<std::string> m_max;                      // decimal upper bound (carried only)
    std::optional<uint64_t> m_min_length;                  // shortest text (carried only)
    std::optional<uint64_t> m_max_length;                  // longest text (carried only)
    std::optional<std::string> m_pattern;                  // pattern of a text (carried only)
    std::optional<std::vector<std::string>> m_allowed_values;  // the only values (carried only)
    std::optional<uint64_t> m_max_depth;                   // carried only
    std::optional<bool> m_default_now;                     // default CURRENT_TIMESTAMP, type 13 only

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

    // Records the owner and file id of the stored template file.
    void set_actor_file(const ActorId& owner, std::string file_id) {
        m_owner = owner;
        m_file_id = std::move(file_id);
    }

    bool operator==(const CollectionTemplate&) const = default;

    // Only these members are serialised, in this order.
    BOOST_DESCRIBE_CLASS(CollectionTemplate, (), (m_name, m_fields, primary), (), ())
};

}  // namespace Dfs
