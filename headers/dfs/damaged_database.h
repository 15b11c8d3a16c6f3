#pragma once
// Damaged DFS databases: an actor's directory table ("dfs/<actor>/.dir") or
// a collection's two databases ("dfs/<actor>/<file id>" and its
// ".collection" history). A damaged file is judged here, kept aside under a
// name of its own (never overwritten; the oldest beyond the three newest
// copies are dropped) and the caller takes
// the repair from there: the rows or the content are fetched again from
// peers.
//
// The judgement is cheap first: the 100-byte header of an SQLite file
// (its magic text, page size, and the page count it records against the
// file's size) is read without SQLite. SQLite's own "PRAGMA quick_check"
// runs when the caller asks for it, and always before a file whose header
// looks wrong is called damaged: under SQLite's locks a file another
// connection is just writing, or one a hot journal restores, reads sound.
// An empty file is damaged without more ado (SQLite would take it for a new
// database): the makers of the DFS databases hold it empty only while they
// make it, under their own lock.
//
// Threads: any.

#include <filesystem>
#include <optional>
#include <string>

namespace Dfs::Damage {

// Why the database file is damaged, as a short text for the log ("the file
// is empty", "not an SQLite database", "the file is truncated: ...", "its
// integrity check fails: ..."); nullopt when it is sound or does not exist.
// `thorough`: a file whose header looks sound is checked with quick_check
// too.
std::optional<std::string> database_damage(const std::filesystem::path& file, bool thorough);

// Moves the file aside as "<file>.damaged", or "<file>.damaged.<n>" after
// the highest copy present (Utils::set_aside), so that an earlier copy is
// never overwritten; the three newest copies are kept. SQLite's journal
// files of it go along under the new name (they belong to the damaged file
// and would be applied to a new one). The path it is kept as; nullopt
// (after a Critical line) when it could not be moved.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& file);

}  // namespace Dfs::Damage
