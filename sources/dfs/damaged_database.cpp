#include "dfs/damaged_database.h"

#include <array>
#include <cstdint>
#include <fstream>

#include <fmt/format.h>
#include <sqlite3.h>

#include "utils/db_connector.h"
#include "utils/file_utils.h"
#include "utils/logger.h"

namespace Dfs::Damage {

namespace {

namespace fs = std::filesystem;

constexpr size_t kHeaderSize = 100;
constexpr char kMagic[] = "SQLite format 3";  // and its terminating zero: 16 bytes

uint32_t big_endian(const std::array<unsigned char, kHeaderSize>& header, size_t at, size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | header[at + i];
    return value;
}

// Whether SQLite may restore the file from a journal beside it: its header
// then does not tell how the file will read.
bool has_journal(const fs::path& file) {
    std::error_code error;
    for (const char* suffix : {"-journal", "-wal"}) {
        const fs::path journal = fs::path(file.native() + suffix);
        if (fs::exists(journal, error) && fs::file_size(journal, error) > 0 && !error) return true;
    }
    return false;
}

// What the header says is wrong with the file of that size.
std::optional<std::string> header_damage(const fs::path& file, uintmax_t size) {
    if (size == 0) return std::string("the file is empty");
    if (size < kHeaderSize) return fmt::format("the file is truncated: {} bytes, shorter than a database header", size);
    std::array<unsigned char, kHeaderSize> header{};
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header.data()), kHeaderSize)) return std::string("its header does not read");
    if (!std::equal(std::begin(kMagic), std::end(kMagic), header.begin())) {
        return std::string("not an SQLite database");
    }
    const uint32_t raw_page_size = big_endian(header, 16, 2);
    const uint64_t page_size = raw_page_size == 1 ? 65536 : raw_page_size;
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
        return fmt::format("its header is damaged: page size {}", raw_page_size);
    }
    if (size % page_size != 0) {
        return fmt::format("the file is truncated: {} bytes, not a whole number of {}-byte pages", size, page_size);
    }
    // The page count of the header holds while the change counter equals
    // the "version valid for" number beside it.
    const uint32_t pages = big_endian(header, 28, 4);
    const bool count_valid = pages != 0 && big_endian(header, 24, 4) == big_endian(header, 92, 4);
    if (count_valid && size < pages * page_size) {
        return fmt::format("the file is truncated: {} of {} bytes", size, pages * page_size);
    }
    return std::nullopt;
}

// SQLite's verdict: nullopt when quick_check answers "ok".
std::optional<std::string> check_damage(const fs::path& file) {
    DbConnector db(file);
    if (!db.open()) return std::string("it does not open as a database");
    const auto rows = db.select("PRAGMA quick_check", "", {});
    std::optional<std::string> reason;
    if (rows.empty()) {
        reason = fmt::format("its integrity check does not run: {}", sqlite3_errmsg(db.getDb()));
    } else {
        const auto verdict = rows.front().find("quick_check");
        if (verdict == rows.front().end() || verdict->second != "ok") {
            reason = fmt::format("its integrity check fails: {}",
                                 verdict == rows.front().end() ? std::string("no verdict") : verdict->second);
        }
    }
    db.close();
    return reason;
}

}  // namespace

std::optional<std::string> database_damage(const fs::path& file, bool thorough) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    const uintmax_t size = fs::file_size(file, error);
    if (error) return fmt::format("its size does not read: {}", error.message());
    // An empty file is no database whatever a journal holds: SQLite would
    // take it for a new one.
    if (size == 0) return std::string("the file is empty");
    const auto header = has_journal(file) ? std::nullopt : header_damage(file, size);
    if (!header && !thorough) return std::nullopt;
    const auto checked = check_damage(file);
    if (!checked) return std::nullopt;
    return header ? header : checked;
}

std::optional<fs::path> set_aside(const fs::path& file) {
    const auto aside = Utils::set_aside(file, Utils::KeptCopy::Damaged, Utils::SetAsideBy::MoveDatabase);
    if (!aside) {
        LOG_CRITICAL("[Dfs] {} cannot be kept aside: {}", file.native(), aside.error().message());
        return std::nullopt;
    }
    return *aside;
}

}  // namespace Dfs::Damage
