/*
 * Checks, unpacks and moves an update archive in separate steps, each returning an empty expected
 * on success or the text of its refusal. The steps share no state, so their order is the caller's
 * duty: signature and listing are checked before extract writes anything, and install takes the
 * tree that extract has accepted. Reading the archive is left to the external tar program, while
 * the final move consists of renames that are recorded so they can be undone. StagingFolder ties
 * the working files to a scope, so an early return removes them too.
 */
#include "SRC/update_installer.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <QList>

#include "SRC/host_process.h"
#include "chain/cryptography.h"
#include "utils/hashing.h"

namespace fs = std::filesystem;

namespace UpdateInstaller {

namespace {

// Exactly N bytes from 2N hex digits, else nothing.
template <size_t N>
std::optional<std::array<uint8_t, N>> decode_hex(std::string_view text) {
    // The exact length is required first; it keeps the index 2 * i + 1 below inside the text.
    if (text.size() != 2 * N) return std::nullopt;
    std::array<uint8_t, N> bytes{};
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < N; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return bytes;
}

// A member name the installer accepts: relative, without "..", without the
// backslash with which the listing escapes unusual characters.
bool acceptable_name(const QByteArray& name) {
    if (name.isEmpty() || name.startsWith('/') || name.contains('\\')) return false;
    // Whole parts are compared, so "a/../b" is refused while "a..b" passes. The empty part behind
    // the slash of a folder name such as "lib/" passes as well.
    for (const QByteArray& part : name.split('/')) {
        if (part == "..") return false;
    }
    return true;
}

QList<QByteArray> listing_lines(const QByteArray& output) {
    QList<QByteArray> lines = output.split('\n');
    // Text that ends in a newline splits into one empty part too many: "a\nb\n" gives three parts,
    // of which two are kept. Empty output becomes an empty list, which check_listing reports as an
    // empty archive.
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
    return lines;
}

std::string text_of(const fs::path& path) { return path.string(); }

}  // namespace

StagingFolder::StagingFolder(const fs::path& parent) {
    std::string pattern = (parent / "Veltrane_Update.XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in pattern's own buffer, so path_ is
    // taken from it only after the call succeeded.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

StagingFolder::~StagingFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

std::expected<void, std::string> verify_signature(const QByteArray& archive, const QByteArray& signature_text,
                                                  const std::string& key_hex) {
    const auto key = decode_hex<32>(key_hex);
    if (!key) return std::unexpected(std::string("no usable update key is set"));
    const auto signature = decode_hex<64>(signature_text.trimmed().toStdString());
    if (!signature) return std::unexpected(std::string("the signature file is not 128 hex characters"));
    // No sodium_init here: the node alone initialises the library, and the
    // check at start runs before the node exists. Ed25519 verification is
    // plain computation (SHA-512 and curve arithmetic) and needs nothing of
    // what that set-up prepares (CPU dispatch, the random source).
    const std::string hash =
        Utils::calculate_hash(std::string_view(archive.constData(), static_cast<size_t>(archive.size())));
    const auto verified = Cryptography::verify(hash, *key, *signature);
    // A check that could not be carried out and a check that answered false are refused alike.
    if (!verified || !*verified) return std::unexpected(std::string("the signature does not verify"));
    return {};
}

std::expected<void, std::string> check_listing(const QString& archive) {
    const QString quoting = QStringLiteral("--quoting-style=escape");
    // Two listings are taken because a verbose line mixes the name with other columns: the first
    // gives clean names, the second the member types. The quoting option turns a newline inside a
    // name into an escape, so one member stays one line.
    const auto names = HostProcess::run(QStringLiteral("tar"), {quoting, QStringLiteral("-tzf"), archive});
    const auto details = HostProcess::run(QStringLiteral("tar"), {quoting, QStringLiteral("-tvzf"), archive});
    if (!names.finished || names.exit_code != 0 || !details.finished || details.exit_code != 0) {
        return std::unexpected(std::string("the archive cannot be listed"));
    }
    const QList<QByteArray> name_lines = listing_lines(names.output);
    const QList<QByteArray> detail_lines = listing_lines(details.output);
    if (name_lines.isEmpty()) return std::unexpected(std::string("the archive is empty"));
    // Line i of both listings must describe the same member; with unequal counts a type could be
    // paired with the wrong name.
    if (name_lines.size() != detail_lines.size()) return std::unexpected(std::string("the listing is ambiguous"));
    for (qsizetype i = 0; i < name_lines.size(); ++i) {
        // The first character of a verbose line is the member type: '-' for a file, 'd' for a
        // folder. Links ('l', 'h') and devices are refused, and so is an empty line, through the
        // '?'.
        const char type = detail_lines[i].isEmpty() ? '?' : detail_lines[i][0];
        if (type != '-' && type != 'd') {
            return std::unexpected("the member " + name_lines[i].toStdString() + " is not a file or a folder");
        }
        if (!acceptable_name(name_lines[i])) {
            return std::unexpected("the member name " + name_lines[i].toStdString() + " is not accepted");
        }
    }
    return {};
}

std::expected<void, std::string> extract(const QString& archive, const fs::path& folder) {
    const auto done = HostProcess::run(
        QStringLiteral("tar"), {QStringLiteral("--no-same-owner"), QStringLiteral("--no-same-permissions"),
                                QStringLiteral("-xzf"), archive, QStringLiteral("-C"),
                                QString::fromStdString(folder.string())});
    if (!done.finished || done.exit_code != 0) return std::unexpected(std::string("the archive tool failed"));
    std::error_code ec;
    // A failing step of the walk sets ec and ends the loop, so the check of ec after it tells a
    // complete walk from a broken one.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The status of the entry itself is read, not of what it points to; a symbolic link to a
        // regular file would otherwise pass as a file.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) {
            return std::unexpected("the unpacked " + text_of(it->path()) + " is not a file or a folder");
        }
        struct stat info {};
        // The mask drops the file-type bits and the two set-id bits and keeps the rest: 04755
        // becomes 0755.
        if (::lstat(it->path().c_str(), &info) != 0 ||
            ::chmod(it->path().c_str(), info.st_mode & ~static_cast<mode_t>(S_ISUID | S_ISGID) & 07777) != 0) {
            return std::unexpected("the mode of " + text_of(it->path()) + " cannot be set");
        }
    }
    if (ec) return std::unexpected("the unpacked files cannot be read: " + ec.message());
    return {};
}

std::expected<void, std::string> install(const fs::path& from, const fs::path& to, const fs::path& aside) {
    std::error_code ec;
    // Sorted, so that every folder comes before what it holds.
    std::vector<fs::path> entries;
    // The whole tree is recorded before anything moves, because the renames below would change the
    // folders while they are being walked.
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        entries.push_back(it->path().lexically_relative(from));
    }
    if (ec) return std::unexpected("the unpacked files cannot be read: " + ec.message());
    std::sort(entries.begin(), entries.end());

    struct Moved {
        fs::path relative;
        bool replaced;
    };
    std::vector<Moved> moved;
    std::vector<fs::path> made_folders;
    // Goes through the records backwards. A replaced file is renamed back over the new one, and a
    // file that had no predecessor is removed. Folders come last, deepest first, since fs::remove
    // takes a folder only when it is empty. Errors are ignored so that one failure does not stop
    // the remaining steps.
    auto undo = [&] {
        std::error_code ignored;
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            if (it->replaced) {
                fs::rename(aside / it->relative, to / it->relative, ignored);
            } else {
                fs::remove(to / it->relative, ignored);
            }
        }
        for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it) fs::remove(*it, ignored);
    };
    auto fail = [&](std::string reason) -> std::expected<void, std::string> {
        undo();
        return std::unexpected(std::move(reason));
    };

    for (const fs::path& relative : entries) {
        const fs::path source = from / relative;
        const fs::path target = to / relative;
        const fs::file_status source_status = fs::symlink_status(source, ec);
        if (ec) return fail("cannot read " + text_of(source));
        // A missing target also sets ec here, which is normal for a new file, so only the status
        // is looked at. Links are not followed: a link in a file's place is itself moved aside.
        const fs::file_status target_status = fs::symlink_status(target, ec);
        const bool target_exists = fs::exists(target_status);
        if (fs::is_directory(source_status)) {
            if (target_exists) {
                if (!fs::is_directory(target_status)) return fail(text_of(target) + " is not a folder");
                // A folder that was already there is not recorded, so undo leaves it alone.
                continue;
            }
            if (!fs::create_directory(target, ec)) return fail("cannot make the folder " + text_of(target));
            made_folders.push_back(target);
            continue;
        }
        if (target_exists && fs::is_directory(target_status)) return fail(text_of(target) + " is a folder");
        if (target_exists) {
            fs::create_directories((aside / relative).parent_path(), ec);
            // This rename overwrites the ec of create_directories; if the folder could not be
            // made, the rename fails too and reports it.
            fs::rename(target, aside / relative, ec);
            if (ec) return fail("cannot move " + text_of(target) + " aside");
        }
        fs::rename(source, target, ec);
        if (ec) {
            std::error_code ignored;
            // This entry is not in moved yet, so undo would miss it; the old file is put back here
            // first.
            if (target_exists) fs::rename(aside / relative, target, ignored);
            return fail("cannot move the new " + text_of(target) + " into place");
        }
        moved.push_back({relative, target_exists});
    }
    return {};
}

}  // namespace UpdateInstaller
