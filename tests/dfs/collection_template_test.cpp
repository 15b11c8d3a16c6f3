// Collection templates: their JSON forms, the columns their fields give, and
// templates named by link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

#include "dfs/collection_template.h"
#include "dfs/dfs_path.h"
#include "dfs_test_support.h"
#include "utils/db_connector.h"
#include "utils/json_convert.h"
#include "utils/msgpack_describe.h"

using namespace dfs_test;
using Dfs::CollectionTemplate;
using Dfs::FieldBuilder;
using Dfs::FieldType;

namespace {

// A column whose SQL is refused comes back as "<refused>", so the comparison in the calling test
// fails with readable text instead of reading an empty result.
std::string column_text(const FieldBuilder& built) {
    const auto column = built.to_db_column();
    EXPECT_TRUE(column.has_value());
    const auto text = column->to_sql();
    return text ? *text : "<refused>";
}

}  // namespace

TEST(CollectionTemplate, JsonAndSchema) {
    FieldBuilder name = field("name", 5);
    name.m_unique = true;
    auto username = CollectionTemplate::create("Username");
    ASSERT_TRUE(username.has_value());
    username->add_fields({name});
    // Only members that are set are written: the field has no "required", "min" or "is_primary"
    // key, and the template no "primary" key until use_id() sets one.
    EXPECT_EQ(Json::serialize(*username), R"({"name":"Username","fields":[{"name":"name","type":5,"unique":true}]})");
    const auto schema = username->to_db_schema();
    ASSERT_TRUE(schema.has_value());
    EXPECT_EQ(schema->table_name(), "Username");
    ASSERT_EQ(schema->columns().size(), 1u);
    EXPECT_EQ(*schema->columns()[0].to_sql(), "name TEXT UNIQUE");

    // The primary field is not a column of the schema.
    auto with_id = CollectionTemplate::create("Ids");
    with_id->use_id();
    // to_db_schema() leaves the primary field out, yet the field can still give a column of its
    // own, as the check on with_id->primary below shows.
    EXPECT_TRUE(with_id->to_db_schema()->columns().empty());
    EXPECT_EQ(Json::serialize(*with_id),
              R"({"name":"Ids","fields":[],"primary":{"name":"id","type":5,"required":true,"unique":true}})");
    EXPECT_EQ(column_text(*with_id->primary), "id TEXT NOT NULL UNIQUE");

    // Fields are appended or put in front, in list order.
    with_id->add_fields({field("c", 0)}).preadd_fields({field("a", 0), field("b", 0)});
    std::vector<std::string> names;
    for (const auto& f : with_id->m_fields) names.push_back(f.m_name);
    // Fields put in front keep the order of their own list: adding {a, b} before c gives a, b, c
    // and not b, a, c.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(with_id->name(), "Ids");
}

TEST(CollectionTemplate, ColumnsOfFields) {
    FieldBuilder seq = field("seq", 0);
    seq.m_is_primary = true;
    seq.m_autoincrement = SqlAutoincrement::Autoincrement;
    seq.m_required = true;
    // m_required is set too, but a key column gets no NOT NULL beside PRIMARY KEY.
    EXPECT_EQ(column_text(seq), "seq INTEGER PRIMARY KEY AUTOINCREMENT");
    // NoAutoincrement is still a present key mode: it drops the AUTOINCREMENT word and keeps
    // PRIMARY KEY.
    seq.m_autoincrement = SqlAutoincrement::NoAutoincrement;
    EXPECT_EQ(column_text(seq), "seq INTEGER PRIMARY KEY");
    seq.m_autoincrement.reset();
    // The flag is reset rather than set to false, because a flag holding false still counts as
    // present, as the column t shows below.
    seq.m_required.reset();
    // m_is_primary is still true here, so that flag alone does not make the column a key.
    EXPECT_EQ(column_text(seq), "seq INTEGER");

    FieldBuilder optional_text = field("t", 8);
    optional_text.m_required = false;
    optional_text.m_unique = false;
    EXPECT_EQ(column_text(optional_text), "t TEXT NOT NULL UNIQUE") << "a present flag counts whatever its value";

    FieldBuilder created = field("created", 13);
    // With both defaults set, the type decides: type 13 takes the current time and ignores "5",
    // while type 3 below ignores m_default_now and takes "5".
    created.m_default_now = true;
    created.m_default = "5";
    EXPECT_EQ(column_text(created), "created INTEGER DEFAULT CURRENT_TIMESTAMP");
    FieldBuilder counted = field("n", 3);
    counted.m_default_now = true;
    counted.m_default = "5";
    EXPECT_EQ(column_text(counted), "n INTEGER DEFAULT 5");

    // Each field type number with the SQL type its column gets. A number that stands for no type,
    // such as -1, does not fail but falls back on TEXT.
    const std::vector<std::pair<int, const char*>> types = {{0, "INTEGER"}, {1, "TEXT"}, {2, "INTEGER"},
                                                            {3, "INTEGER"}, {4, "REAL"},  {5, "TEXT"},
                                                            {6, "BLOB"},    {7, "JSON"},  {12, "TEXT"},
                                                            {13, "INTEGER"}, {14, "TEXT"}, {-1, "TEXT"}};
    for (const auto& [type, name] : types) EXPECT_EQ(column_text(field("f", type)), std::string("f ") + name) << type;

    // The lengths of an ActorId field, like the bounds of a Bool field below, are kept in the JSON
    // only. Their columns carry no constraint for them.
    EXPECT_EQ(Json::serialize(Dfs::Field::ActorId("actor")),
              R"({"name":"actor","type":1,"min_length":40,"max_length":40})");
    EXPECT_EQ(column_text(Dfs::Field::ActorId("actor")), "actor TEXT");
    EXPECT_EQ(Json::serialize(Dfs::Field::Bool("flag")), R"({"name":"flag","type":2,"min":"0","max":"1"})");
    EXPECT_EQ(column_text(Dfs::Field::Bool("flag")), "flag INTEGER");
    FieldBuilder range = field("r", 0);
    // between() stores its bounds as text, so -5 becomes the string "-5". This is also why the
    // Bool field writes "0" and "1" in quotes.
    range.between(-5, 7);
    EXPECT_EQ(*range.m_min, "-5");
    EXPECT_EQ(*range.m_max, "7");
}

TEST(CollectionTemplate, ReadingJson) {
    // Reading is lenient about how a value is written: the string "4" is read as the number 4, the
    // number 1 as true, and a null primary as no primary at all. Both texts must therefore pass
    // the same checks.
    for (const char* text : {R"({"name":"T","fields":[{"name":"a","type":"4","unique":1}]})",
                             R"({"name":"T","fields":[{"name":"a","type":4,"unique":true}],"primary":null})"}) {
        const auto read = Json::deserialize<CollectionTemplate>(text);
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_FALSE(read->primary.has_value());
        ASSERT_EQ(read->m_fields.size(), 1u);
        EXPECT_EQ(read->m_fields[0].m_type, FieldType{4});
        EXPECT_EQ(read->m_fields[0].m_unique, std::optional<bool>(true));
    }
    EXPECT_FALSE(Json::deserialize<CollectionTemplate>(R"({"fields":[{"type":null}]})").has_value());
    EXPECT_FALSE(Json::deserialize<CollectionTemplate>("[]").has_value());
}

TEST(CollectionTemplate, NamesAndDefaultsSqlDoesNotTake) {
    DataFolder folder;
    FieldBuilder bad_default = field("v", 0);
    // Pasted into a CREATE TABLE statement, this text would close the column list and start a
    // second statement that drops Files.
    bad_default.m_default = "0); DROP TABLE Files; --";
    // The cases cover the places where a template's text enters the statement: a field name with a
    // space, a field name that is a keyword, a default, and the table name.
    const std::vector<CollectionTemplate> refused = {
        make_template("T", {field("a b", 0)}),
        make_template("T", {field("select", 0)}),
        make_template("T", {bad_default}),
        make_template("t; x", {field("a", 0)}),
    };
    DbConnector db(std::string("t.db"));
    ASSERT_TRUE(db.open());
    // This is the table the bad default names. If that text were ever run, Files would be gone
    // from table_names() at the end.
    ASSERT_TRUE(db.query("CREATE TABLE Files (x INTEGER)"));
    for (const auto& t : refused) {
        const auto schema = t.to_db_schema();
        // Making the schema succeeds even for these templates. The refusal comes when the schema
        // is turned into SQL, and create_table() must refuse it likewise.
        ASSERT_TRUE(schema.has_value());
        EXPECT_FALSE(schema->to_sql().has_value()) << Json::serialize(t);
        EXPECT_FALSE(db.create_table(*schema).has_value());
    }
    // The exact list proves two things: Files was not dropped, and no refused template left a
    // table behind.
    EXPECT_EQ(db.table_names(), std::vector<std::string>{"Files"});
}

// SQLite judges the statement: with each keyword of its grammar as a field's
// name, whatever the check takes, the sqlite3 tool makes a table of.
TEST(CollectionTemplate, EveryKeywordTakenAsANameMakesATable) {
    DataFolder folder;
    std::string script;
    int taken = 0;
    std::vector<std::string> not_prepared;
    for (int i = 0; i < sqlite3_keyword_count(); ++i) {
        const char* text = nullptr;
        int length = 0;
        ASSERT_EQ(sqlite3_keyword_name(i, &text, &length), SQLITE_OK);
        // SQLite hands out the keyword without a terminating NUL, so the string has to be built
        // from the length.
        std::string word(text, static_cast<size_t>(length));
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF. The search for "on" below relies on the lower case.
        for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The index makes the table names distinct (k0, k1 and so on), so all the statements can
        // run in one database without clashing.
        const auto statement = make_template("k" + std::to_string(i), {field(word, 0), field("v", 5)}).validate();
        if (statement) {
            script += *statement + "\n";
            ++taken;
        } else if (statement.error() == SqlError::NotPrepared) {
            // Only words refused as NotPrepared are collected. A word refused with another error
            // is neither counted nor listed.
            not_prepared.push_back(word);
        }
    }
    // Without this, a check that refused every keyword would pass, since zero tables would match
    // zero taken.
    EXPECT_GT(taken, 0);
    EXPECT_NE(std::find(not_prepared.begin(), not_prepared.end(), "on"), not_prepared.end());
    // With -bail the tool stops at the first statement that fails and exits with a nonzero code,
    // so one keyword wrongly taken fails the test.
    const auto made = Oracle::run("sqlite3", {"-bail", "k.db", script});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    EXPECT_EQ(sqlite_tool("k.db", "SELECT count(*) FROM sqlite_master WHERE type = 'table'"),
              std::vector<std::string>{std::to_string(taken)});
}

TEST(CollectionTemplate, TemplateOfAVariant) {
    DataFolder folder;
    const ActorId owner = new_actor().id();
    const CollectionTemplate stored = make_template("Stored", {field("a", 0)});
    std::filesystem::create_directories(Dfs::Path::actorPath(owner));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the link below is read. It would not create the directory itself, hence the call above.
    std::ofstream(Dfs::Path::filePath(owner, "0c")) << Json::serialize(stored);

    const CollectionTemplate given = make_template("Given", {field("b", 1)});
    const auto inline_read = Dfs::read_template_from_variant(given);
    ASSERT_TRUE(inline_read.has_value());
    EXPECT_EQ(inline_read->first, given);
    // The second member tells whether the template came through a link: false for one given
    // directly, true for one read from its file.
    EXPECT_FALSE(inline_read->second);

    const auto linked = Dfs::read_template_from_variant(Dfs::CollectionTemplateLink{owner, "0c", "ignored"});
    ASSERT_TRUE(linked.has_value());
    EXPECT_TRUE(linked->second);
    // The name comes from the stored file and not from the link, which says "ignored". The owner
    // and file id are filled in from the link.
    EXPECT_EQ(linked->first.m_name, "Stored");
    EXPECT_EQ(linked->first.m_owner, owner);
    EXPECT_EQ(linked->first.m_file_id, "0c");
    // A matching name does not help: the template is looked up by owner and file id, and no file
    // 0d was written.
    EXPECT_FALSE(Dfs::read_template_from_variant(Dfs::CollectionTemplateLink{owner, "0d", "Stored"}).has_value());
    EXPECT_EQ(Json::serialize(Dfs::CollectionTemplateLink{owner, "0c", "n"}),
              R"({"owner_id":")" + owner.to_string() + R"(","file_id":"0c","name":"n"})");
}

// A template is taken only whole: every text clean and a table with one name
// per column and at most one primary key. Whatever is taken reads back from its JSON (the form stored
// templates, creation rows and companions keep) and its MessagePack form
// (the form packages carry) as the same template; a text refused would not.
TEST(CollectionTemplate, TemplatesTakenReadBackAsThemselves) {
    using namespace std::string_literals;
    // Takes the field by value and returns the changed copy, so that a case can be written as a
    // single expression.
    const auto with = [](FieldBuilder built, const std::function<void(FieldBuilder&)>& change) {
        change(built);
        return built;
    };
    const auto one = [](FieldBuilder built) { return make_template("T", {field("a", 0), std::move(built)}); };
    CollectionTemplate odd_primary = make_template("T", {field("a", 0)});
    odd_primary.use_id();
    odd_primary.primary->m_pattern = "^[0-9a-f]{64}$";
    // Copied after the pattern is set, so it differs from the accepted odd_primary only in its
    // name, where the byte 0xFF can never occur in UTF-8.
    CollectionTemplate unclean_primary = odd_primary;
    unclean_primary.primary->m_name = "id\xff";

    struct Case {
        const char* name;
        CollectionTemplate made;
        // Empty when validate() must take the template, otherwise the error it must give.
        std::optional<SqlError> refused;
    };
    // Some refusals hang on details. SQLite compares column names without regard to ASCII case, so
    // Name and name clash. C0 AF is an overlong form and ED A0 80 a surrogate, neither valid
    // UTF-8. The s suffix on literals with \0 keeps the text from ending at the NUL.
    const std::vector<Case> cases = {
        {"field types and key modes outside their enumerations",
         make_template("T", {field("t14", 14), field("tneg", -1), field("tmax", INT32_MAX), field("tmin", INT32_MIN),
                             with(field("k", 0),
                                  [](auto& f) {
                                      f.m_is_primary = true;
                                      f.m_autoincrement = static_cast<SqlAutoincrement>(-5);
                                  })}),
         std::nullopt},
        {"flags present as false",
         one(with(field("f", 13),
                  [](auto& f) {
                      // A present false must not come back as absent: the column would lose its
                      // NOT NULL and UNIQUE, which depend on presence alone.
                      f.m_required = false;
                      f.m_unique = false;
                      f.m_is_primary = false;
                      f.m_default_now = false;
                  })),
         std::nullopt},
        {"lengths and depth at the ends of their range",
         one(with(field("s", 5),
                  [](auto& f) {
                      f.m_min_length = 0;
                      // The largest value must survive exactly. A reader that went through a
                      // double would round 18446744073709551615 up to 18446744073709551616.
                      f.m_max_length = UINT64_MAX;
                      f.m_max_depth = UINT64_MAX;
                  })),
         std::nullopt},
        {"texts beyond ASCII, quotes and empty lists",
         one(with(field("s", 5),
                  [](auto& f) {
                      // The single quotes belong to the value, because a default is written into
                      // the statement as SQL and a text default has to be a literal.
                      f.m_default = "'r\u00e9sum\u00e9'";
                      f.m_min = "-1e999";
                      // A bound does not become part of the column's SQL, so text like this is
                      // kept, whereas a default that breaks out of the statement is refused.
                      f.m_max = "\"; DROP";
                      f.m_pattern = "^[a-z\u00e9]+$";
                      // An empty list must come back as a present, empty list and not as an absent
                      // one.
                      f.m_allowed_values = std::vector<std::string>{};
                  })),
         std::nullopt},
        {"allowed values beyond ASCII", one(with(field("s", 5), [](auto& f) {
             f.m_allowed_values = std::vector<std::string>{"", "\u00e9", "a'b", "\U0001F600"};
         })),
         std::nullopt},
        {"a primary field with a pattern", odd_primary, std::nullopt},
        {"two fields of one name", make_template("T", {field("Name", 5), field("name", 5)}),
         SqlError::DuplicateColumn},
        {"a default that is not UTF-8", one(with(field("s", 5), [](auto& f) { f.m_default = "'\xff'"; })),
         SqlError::ForbiddenCharacter},
        {"a bound that is not UTF-8", one(with(field("s", 3), [](auto& f) { f.m_min = "1\xc0\xaf"; })),
         SqlError::ForbiddenCharacter},
        {"a pattern with a NUL", one(with(field("s", 5), [](auto& f) { f.m_pattern = "a\0b"s; })),
         SqlError::ForbiddenCharacter},
        {"an allowed value that is not UTF-8",
         one(with(field("s", 5), [](auto& f) { f.m_allowed_values = std::vector<std::string>{"ok", "\xed\xa0\x80"}; })),
         SqlError::ForbiddenCharacter},
        {"an allowed value with a NUL",
         one(with(field("s", 5), [](auto& f) { f.m_allowed_values = std::vector<std::string>{"a\0"s}; })),
         SqlError::ForbiddenCharacter},
        {"a primary field whose name is not UTF-8", unclean_primary, SqlError::ForbiddenCharacter},
        {"one primary key with AUTOINCREMENT", one(with(field("k", 0), [](auto& f) {
             f.m_is_primary = true;
             f.m_autoincrement = SqlAutoincrement::Autoincrement;
         })),
         std::nullopt},
        {"two primary keys",
         Json::deserialize<CollectionTemplate>(
             R"({"name":"t","fields":[{"name":"a","type":0,"is_primary":true,"autoincrement":1},)"
             R"({"name":"b","type":0,"is_primary":true,"autoincrement":1}]})")
             .value(),
         SqlError::DuplicatePrimaryKey},
        {"AUTOINCREMENT on a TEXT field", one(with(field("k", 5), [](auto& f) {
             // The same flags as in the case above on type 5, whose column is TEXT. SQLite allows
             // AUTOINCREMENT only on an INTEGER PRIMARY KEY.
             f.m_is_primary = true;
             f.m_autoincrement = SqlAutoincrement::Autoincrement;
         })),
         SqlError::AutoincrementNotInteger},
        {"a keyword SQLite does not take as a name",
         Json::deserialize<CollectionTemplate>(R"({"name":"t","fields":[{"name":"on","type":0}]})").value(),
         SqlError::NotPrepared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto statement = c.made.validate();
        // Success is mapped to an empty optional, so one comparison covers both a taken template
        // and the exact error of a refused one.
        EXPECT_EQ(statement ? std::nullopt : std::optional<SqlError>(statement.error()), c.refused);
        const std::string json = Json::serialize(c.made);
        const auto from_json = Json::deserialize<CollectionTemplate>(json);
        // Only recorded here, since the expected answer depends on the case. A text that cannot be
        // read and one that reads back differently both count as not kept.
        const bool json_keeps = from_json.has_value() && *from_json == c.made;
        const auto from_msgpack = MessagePack::deserialize<CollectionTemplate>(MessagePack::serialize(c.made));
        ASSERT_TRUE(from_msgpack.has_value());
        // The MessagePack form must return every template unchanged, refused ones included, even
        // where their texts are not valid UTF-8.
        EXPECT_EQ(*from_msgpack, c.made);
        if (!c.refused) {
            EXPECT_TRUE(json_keeps) << json;
            // The statement SQLite takes.
            DataFolder folder;
            DbConnector db(std::string("t.db"));
            ASSERT_TRUE(db.open());
            // This passes the statement validate() returned, so what is run is the very text that
            // was checked.
            EXPECT_TRUE(db.create_table(*statement));
        } else if (*c.refused == SqlError::ForbiddenCharacter) {
            // Asked only of refusals for a forbidden character. Templates refused for duplicate
            // columns, keys or keywords hold clean text, so their JSON may well keep them.
            EXPECT_FALSE(json_keeps) << "refused for a text its JSON keeps: " << json;
        }
    }
}
