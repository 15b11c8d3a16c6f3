#pragma once
// Support for the database tests: the sqlite3 command-line tool as an
// independent reader and writer of database files, and file names inside a
// test's temporary folder.

#include <string>

#include "common/log_capture.h"
#include "common/oracle.h"
#include "common/temp_dir.h"

namespace dbtest {

using testing_support::LogCapture;

// Runs the sqlite3 command-line tool on a database file with one SQL text.
inline Oracle::Result sqlite3_tool(const std::string& database, const std::string& sql) {
    return Oracle::run("sqlite3", {database, sql});
}

// A fresh folder for one test, with names of files inside it as text.
class TempFolder {
public:
    std::string path(const std::string& name) const { return dir_.file(name).string(); }

private:
    testing_support::TempDir dir_;
};

}  // namespace dbtest
