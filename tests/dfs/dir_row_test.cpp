// The file record: its hash (checked with b3sum), its signature (checked with
// python3-nacl), its user label and its JSON form.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_error.h"
#include "dfs/dir_row.h"
#include "dfs_test_support.h"
#include "utils/json_convert.h"
#include "utils/logger.h"

using namespace dfs_test;
using Dfs::DirRow;
using Dfs::FileState;
using Dfs::FileType;

// Defines the exact text that is hashed: the fields are joined without separators, unset strings
// add nothing and numbers are written in decimal. For a default row that is 40 zeros of owner, 40
// of actor_id and one "0" each for size, created and last_modified, 83 in all, then type "10" and
// encryption "0".
TEST(DirRow, HashOfTheDefaultRowAndItsTombstone) {
    const DirRow row;
    const std::string input = std::string(83, '0') + "100";
    EXPECT_EQ(row.calculate_hash(ActorId()), b3sum(input));
    EXPECT_EQ(row.calculate_hash(ActorId()), "f4228a840e2756e25ba712274e9a830ee8aa4e67d52d36c7019a98b0c63e5056");

    DirRow removed;
    removed.state = FileState::Removed;
    // Removal adds the word "removed" at the end, so a tombstone never shares the hash, or a
    // signature over it, of the live row.
    EXPECT_EQ(removed.calculate_hash(ActorId()), b3sum(input + "removed"));
    EXPECT_EQ(removed.calculate_hash(ActorId()), "1f53e6c4fbf5143f64e4668ca6528d959efee0e45236cd6ab341f5b73c762b22");
}

TEST(DirRow, WhatTheHashCovers) {
    const ActorId owner(std::string(40, 'a'));
    DirRow row;
    row.actor_id = ActorId(std::string(40, 'b'));
    row.file_id = "0f";
    row.prev_file_id = "0e";
    row.hash = std::string(64, 'c');
    row.folder = ":Vector";
    row.name = "abc";
    row.size = 12;
    row.created = 1700000000000;
    row.last_modified = 1700000000001;
    row.encryption = true;
    // The owner is not a field of the row but comes first in the text. The digits split as size
    // 12, created 1700000000000, last_modified 1700000000001, type 10, then encryption 1.
    const std::string expected = b3sum(owner.to_string() + row.actor_id.to_string() + "0f0e" + row.hash +
                                       ":Vectorabc121700000000000170000000000110" + "1");
    EXPECT_EQ(row.calculate_hash(owner), expected);

    // Known and Ready (and the other live states) hash alike.
    for (FileState state : {FileState::Ready, FileState::Partial, FileState::Unknown}) {
        DirRow other = row;
        other.state = state;
        EXPECT_EQ(other.calculate_hash(owner), expected);
    }
    // An empty optional and one holding "" hash alike.
    DirRow empty_prev = row;
    empty_prev.prev_file_id = "";
    DirRow no_prev = row;
    no_prev.prev_file_id.reset();
    EXPECT_EQ(empty_prev.calculate_hash(owner), no_prev.calculate_hash(owner));

    // A vector's size and time of change do not count; a file's do.
    for (FileType type : {FileType::File, FileType::Vector}) {
        DirRow base = row;
        base.type = type;
        DirRow grown = base;
        grown.size = 99;
        DirRow touched = base;
        touched.last_modified = 5;
        // Equality is expected for a vector and inequality for a file, so one pair of checks
        // covers both rules.
        const bool same = type == FileType::Vector;
        EXPECT_EQ(grown.calculate_hash(owner) == base.calculate_hash(owner), same);
        EXPECT_EQ(touched.calculate_hash(owner) == base.calculate_hash(owner), same);
    }
    // The content hash still counts for a vector, so changed content gives a new row hash even
    // though size and time are ignored.
    DirRow rehashed = row;
    rehashed.type = FileType::Vector;
    DirRow content = rehashed;
    content.hash = std::string(64, 'd');
    EXPECT_NE(content.calculate_hash(owner), rehashed.calculate_hash(owner));
}

TEST(DirRow, TravelsInQueuedSignalsUnderItsName) {
    // Qt finds the argument types of queued connections by name, so the registered name has to
    // keep its namespace.
    EXPECT_STREQ(QMetaType::fromType<DirRow>().name(), "Dfs::DirRow");
}

TEST(DirRow, VisualPath) {
    DirRow row;
    row.name = "abc";
    EXPECT_EQ(row.visual_path(), "abc");
    // An empty folder acts like an unset one: no leading slash is added.
    row.folder = "";
    EXPECT_EQ(row.visual_path(), "abc");
    row.folder = ":Vector";
    EXPECT_EQ(row.visual_path(), ":Vector/abc");
}

TEST(DirRow, JsonForm) {
    // The unset prev_file_id and folder are left out of the output, while empty strings and zeros
    // are written. Enums are written as numbers.
    const std::string json = Json::serialize(DirRow());
    EXPECT_EQ(json,
              fmt::format("{{\"actor_id\":\"{}\",\"file_id\":\"\",\"hash\":\"\",\"name\":\"\",\"size\":0,"
                          "\"created\":0,\"last_modified\":0,\"type\":10,\"encryption\":false,\"state\":1,"
                          "\"sign\":\"{}\"}}",
                          std::string(40, '0'), std::string(86, 'A')));

    // A number in quotes is accepted for the type, and keys missing from the input do not make
    // parsing fail.
    const auto vector = Json::deserialize<DirRow>(R"({"type":"30"})");
    ASSERT_TRUE(vector.has_value());
    EXPECT_EQ(vector->type, FileType::Vector);
    // The type number is kept as it came, without a check against the enum. A null clears an
    // optional and reads as "" for a plain string.
    const auto undefined = Json::deserialize<DirRow>(R"({"type":7,"prev_file_id":null,"name":null})");
    ASSERT_TRUE(undefined.has_value());
    EXPECT_EQ(static_cast<int32_t>(undefined->type), 7);
    EXPECT_FALSE(undefined->prev_file_id.has_value());
    EXPECT_EQ(undefined->name, "");
    // Text that is no number fails the whole row instead of leaving size at 0.
    EXPECT_FALSE(Json::deserialize<DirRow>(R"({"size":"big"})").has_value());
}

TEST(DfsError, LogText) {
    EXPECT_EQ(fmt::format("{}", Dfs::DfsError::DirError), "DfsError::DirError");
    EXPECT_EQ(fmt::format("{}", Dfs::DfsError::MaxFileSize), "DfsError::MaxFileSize");
    // A value without a name still formats, as the bare prefix, so logging an unexpected code does
    // not throw.
    EXPECT_EQ(fmt::format("{}", static_cast<Dfs::DfsError>(19)), "DfsError::");
}

TEST(DirRow, AddedRowIsSignedByTheWriterForItsOwner) {
    DataFolder folder;
    const auto writer = new_actor();
    const ActorId owner = new_actor().id();
    DirRow row;
    row.actor_id = writer.id();
    row.file_id = "00aa";
    row.hash = std::string(64, 'e');
    row.name = "note";
    row.state = FileState::Ready;
    // The row is signed in place: the checks below read row.sign after this call. Writer and owner
    // are different actors here, so the two roles cannot be mixed up unnoticed.
    ASSERT_TRUE(Dfs::Tables::ActorDirFile::add_dir_row(owner, row, writer));

    const std::string hash = row.calculate_hash(owner);
    EXPECT_TRUE(nacl_verifies(writer.key().public_key(), hash, row.sign));
    // The owner is part of the signed hash, so the same row placed under another actor's directory
    // no longer verifies.
    EXPECT_FALSE(nacl_verifies(writer.key().public_key(), row.calculate_hash(writer.id()), row.sign));
    const KeyPublic key(writer.key().public_key());
    EXPECT_TRUE(row.verify(owner, key));
    EXPECT_FALSE(row.verify(writer.id(), key));
    // A default key gives a plain false, not an exception.
    EXPECT_FALSE(row.verify(owner, KeyPublic()));
}
