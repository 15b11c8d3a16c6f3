/*
 * Checks the file helpers and the folder lock against a real file system: whole-file reads and
 * writes, chunks at an offset, sizes, times, MIME types, leftover temporaries, and numbered copies
 * of files set aside. Each test works in its own temporary folder, prepares files with plain
 * streams, calls the helper, then reads the folder back independently of the helper under test.
 * Failures are checked by error value and often by the logged line as well. Two tests mount a
 * small tmpfs to get a full disk or a read-only folder, and the lock test asks a separate Python
 * process whether the lock is held.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/oracle.h"
#include "common/temp_dir.h"
#include "utils/file_utils.h"
#include "utils/folder_lock.h"

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::TempDir;
using Utils::ContentError;
using Utils::FileChunkError;

namespace {

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value. A
// refused path therefore marks the test as failed and yields a default `FsPath`, and the caller
// carries on with it.
FsPath make_path(const fs::path& path) {
    auto created = FsPath::create(path.string());
    EXPECT_TRUE(created.has_value()) << path;
    return created ? *created : FsPath();
}

// Reads in binary, so zero bytes and line ends arrive unchanged. A file that cannot be opened
// gives an empty string, just like an empty file, so tests that care about the difference also
// check existence or size.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file. The stream is a temporary, so it is flushed and closed at the end
// of the statement and the bytes are visible to the next call.
void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Names in the folder other than the ones given: temporary files left behind.
std::vector<std::string> other_entries(const fs::path& dir, std::initializer_list<std::string> expected) {
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) others.push_back(name);
    }
    return others;
}

}  // namespace

TEST(FileContent, ReadCases) {
    TempDir dir;
    put(dir.file("empty"), "");
    // The explicit length 4 keeps the embedded zero byte, at which a plain C string would end.
    // Together with 0xff it shows that the content is treated as raw bytes, not text.
    put(dir.file("data"), std::string("a\0b\xff", 4));
    fs::create_directory(dir.file("folder"));

    LogCapture log;
    EXPECT_EQ(Utils::read_file_content(make_path(dir.file("missing"))), std::unexpected(ContentError::Unreadable));
    EXPECT_EQ(Utils::read_file_content(make_path(dir.file("folder"))), std::unexpected(ContentError::Unreadable));
    EXPECT_FALSE(log.contains("missing"));  // a missing file leaves no line here

    EXPECT_EQ(Utils::read_file_content(make_path(dir.file("empty"))), std::unexpected(ContentError::EmptyFile));
    EXPECT_TRUE(log.contains("File is empty: " + dir.file("empty").string()));

    EXPECT_EQ(Utils::read_file_content(make_path(dir.file("data"))), bytes_of(std::string("a\0b\xff", 4)));

    // A large file comes back whole.
    std::string large(3'000'001, 'x');
    // One differing byte deep inside the file makes a lost, repeated or shifted block visible; in
    // a run of equal letters only the total length could give it away.
    large[1'234'567] = 'y';
    put(dir.file("large"), large);
    const auto read = Utils::read_file_content(make_path(dir.file("large")));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::string(read->begin(), read->end()), large);
}

TEST(FileContent, WriteReplacesWholeFileAndKeepsMode) {
    TempDir dir;
    const FsPath path = make_path(dir.file("settings"));

    LogCapture log;
    // Empty content is refused before the target is touched: here no file appears, and further
    // down the existing one keeps its text. Both the string and the byte-span overload follow this
    // rule.
    EXPECT_EQ(Utils::write_file_content(path, std::string()), std::unexpected(ContentError::EmptyContent));
    EXPECT_TRUE(log.contains("Content is empty for file: " + dir.file("settings").string()));
    EXPECT_FALSE(fs::exists(dir.file("settings")));  // not created

    ASSERT_TRUE(Utils::write_file_content(path, std::string("first version, longer")).has_value());
    EXPECT_EQ(slurp(dir.file("settings")), "first version, longer");
    ::chmod(dir.file("settings").c_str(), 0600);

    EXPECT_EQ(Utils::write_file_content(path, std::span<const uint8_t>()), std::unexpected(ContentError::EmptyContent));
    EXPECT_EQ(slurp(dir.file("settings")), "first version, longer");  // not truncated

    const std::vector<uint8_t> second = bytes_of("second");
    // The second text is shorter than the first, so a write that failed to drop the old tail would
    // leave "second" followed by remains of the first version.
    ASSERT_TRUE(Utils::write_file_content(path, second).has_value());
    EXPECT_EQ(slurp(dir.file("settings")), "second");
    // The mode 0600 set above must survive the replacement. A helper that puts a new file in the
    // old one's place has to carry the permissions over, or a private file would take on default
    // ones.
    EXPECT_EQ(fs::status(dir.file("settings")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(other_entries(dir.path(), {"settings"}).empty());

    // An empty file through the replace helper itself.
    ASSERT_TRUE(Utils::replace_file_content(path, {}).has_value());
    // `replace_file_content` accepts empty content and leaves a file of size 0; the refusal of
    // empty content belongs to `write_file_content` alone.
    EXPECT_EQ(fs::file_size(dir.file("settings")), 0u);

    // No folder to write into.
    const FsPath nowhere = make_path(dir.file("no/such/file"));
    EXPECT_EQ(Utils::write_file_content(nowhere, std::string("x")), std::unexpected(ContentError::Unwritable));
    EXPECT_TRUE(log.contains("Failed to open file for writing: " + dir.file("no/such/file").string() +
                             ": No such file or directory"));

    // A folder in the way of the file: nothing replaced, nothing left over.
    fs::create_directory(dir.file("taken"));
    // A folder holds the target's name, so the write must fail. The checks below make sure the
    // folder is still there and that no temporary file stays beside it.
    EXPECT_EQ(Utils::write_file_content(make_path(dir.file("taken")), std::string("x")),
              std::unexpected(ContentError::Unwritable));
    EXPECT_TRUE(fs::is_directory(dir.file("taken")));
    EXPECT_TRUE(other_entries(dir.path(), {"settings", "taken"}).empty());
}

// A full disk while the new content is written leaves the old file whole.
TEST(FileContent, FullDiskKeepsOldContent) {
    TempDir dir;
    const fs::path mount_point = dir.file("small");
    fs::create_directory(mount_point);
    // Mounting needs privileges, so the test is skipped where it is not allowed. The 64k limit has
    // room for the 20,000 old bytes but not for the 100,000 new ones, so the second write runs out
    // of space part of the way through.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    // Declared after `dir`, so it is destroyed first and the mount is gone before the temporary
    // folder is. MNT_DETACH lets the unmount go through even if something still has a file open
    // there. The destructor also covers an early return from a failed ASSERT.
    struct Unmount {
        fs::path point;
        ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{mount_point};

    const FsPath path = make_path(mount_point / "section");
    ASSERT_TRUE(Utils::write_file_content(path, std::string(20'000, 'o')).has_value());

    LogCapture log;
    EXPECT_EQ(Utils::write_file_content(path, std::string(100'000, 'n')), std::unexpected(ContentError::Unwritable));
    EXPECT_TRUE(log.contains("Failed to write file: " + (mount_point / "section").string() +
                             ": No space left on device"));
    // The old bytes can only survive if the new content is written somewhere else first.
    // Truncating the target and then writing would have lost them by the time the disk was full.
    EXPECT_EQ(slurp(mount_point / "section"), std::string(20'000, 'o'));
    EXPECT_TRUE(other_entries(mount_point, {"section"}).empty());
}

// Readers running alongside a writer see either the old or the new content.
TEST(FileContent, ConcurrentReadersNeverSeeAPartialFile) {
    TempDir dir;
    const FsPath path = make_path(dir.file("section"));
    // The two contents differ in both letter and length, so a prefix of either one, or a mix of
    // the two, equals neither.
    const std::string a(200'000, 'a');
    const std::string b(100'000, 'b');
    ASSERT_TRUE(Utils::write_file_content(path, a).has_value());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The file starts out holding `a`, and i = 0 writes `b`, so each round changes the
        // content. The result is dropped on purpose: the reader loop judges the outcome.
        for (int i = 0; i < 200; ++i) (void)Utils::write_file_content(path, i % 2 ? a : b);
        done = true;
    });
    int torn = 0;
    while (!done) {
        const auto read = Utils::read_file_content(path);
        // A failed read counts as torn too: the file existed before the writer started, so its
        // name must never be missing or its content empty, not even for a moment during a
        // replacement.
        if (!read) {
            ++torn;
            continue;
        }
        const std::string text(read->begin(), read->end());
        if (text != a && text != b) ++torn;
    }
    // Joined before the check. The loop counts faults instead of using ASSERT, because an early
    // return would destroy a thread that is still joinable and terminate the program.
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST(FileChunk, ReadCases) {
    TempDir dir;
    put(dir.file("f"), "0123456789");
    const FsPath path = make_path(dir.file("f"));
    struct Case {
        uint64_t offset;
        uint64_t size;
        std::expected<std::string, FileChunkError> expected;
    };
    // A size reaching past the end is cut to what is there: offset 6 with size 100 gives the four
    // bytes "6789". The huge values guard against adding offset and size: 3 + UINT64_MAX wraps
    // round to 2, which would look like an end before the start, yet the seven bytes from offset 3
    // must come back.
    const Case cases[] = {
        {0, 4, "0123"},
        {6, 100, "6789"},  // up to the end
        {9, 1, "9"},
        {10, 1, std::unexpected(FileChunkError::NothingToDo)},  // at the end
        {11, 1, std::unexpected(FileChunkError::NothingToDo)},
        {UINT64_MAX, UINT64_MAX, std::unexpected(FileChunkError::NothingToDo)},
        {0, 0, std::unexpected(FileChunkError::NothingToDo)},
        {3, UINT64_MAX, "3456789"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::read_file_chunk(path, c.offset, c.size), c.expected) << c.offset << "+" << c.size;
    }
    // A missing file gets the same answer as an offset past the end, so callers cannot tell the
    // two apart by the error.
    EXPECT_EQ(Utils::read_file_chunk(make_path(dir.file("missing")), 0, 1),
              std::unexpected(FileChunkError::NothingToDo));
}

TEST(FileChunk, WritePadsOverwritesAndRespectsLimit) {
    TempDir dir;
    const FsPath path = make_path(dir.file("fragmented"));
    constexpr uint64_t kLimit = 2000;

    // Writing at offset 1000 into a file that does not exist creates it and fills the gap with
    // zeros: 1000 zero bytes, then "tail", 1004 bytes in all.
    ASSERT_TRUE(Utils::write_file_chunk(path, "tail", 1000, kLimit).has_value());
    EXPECT_EQ(slurp(dir.file("fragmented")), std::string(1000, '\0') + "tail");

    ASSERT_TRUE(Utils::write_file_chunk(path, "head", 0, kLimit).has_value());
    // The file is 1004 bytes long and this chunk ends at 1002. The last two letters, "il", must
    // stay, so opening the file for a chunk must not truncate it.
    ASSERT_TRUE(Utils::write_file_chunk(path, "TA", 1000, kLimit).has_value());  // inside: in place
    EXPECT_EQ(slurp(dir.file("fragmented")), "head" + std::string(996, '\0') + "TAil");

    // The limit is inclusive: 1997 + 3 ends exactly at 2000 and is accepted.
    ASSERT_TRUE(Utils::write_file_chunk(path, "end", kLimit - 3, kLimit).has_value());
    EXPECT_EQ(fs::file_size(dir.file("fragmented")), kLimit);

    LogCapture log;
    const FsPath other = make_path(dir.file("other"));
    // Each chunk ends beyond the limit. 1997 + 4 is 2001, one too many; offset 2001 is over the
    // limit even with no data. The last two would slip through a plain sum, as UINT64_MAX - 1 + 3
    // wraps to 1 and UINT64_MAX + 1 wraps to 0, so the offset has to be compared without
    // overflowing.
    for (const auto& [offset, data] : std::vector<std::pair<uint64_t, std::string>>{
             {kLimit - 3, "four"}, {kLimit + 1, ""}, {UINT64_MAX - 1, "xyz"}, {UINT64_MAX, "x"}}) {
        EXPECT_EQ(Utils::write_file_chunk(other, data, offset, kLimit), std::unexpected(FileChunkError::BeyondLimit))
            << offset;
    }
    EXPECT_FALSE(fs::exists(dir.file("other")));  // nothing created for a refused chunk
    EXPECT_TRUE(log.contains("Chunk beyond the allowed size of file"));

    // A folder in the way.
    fs::create_directory(dir.file("folder"));
    // Within the limit, a target that cannot be opened gives OpenFailed, whether a folder has its
    // name or its parent folder does not exist. Parent folders are not created.
    EXPECT_EQ(Utils::write_file_chunk(make_path(dir.file("folder")), "x", 0, kLimit),
              std::unexpected(FileChunkError::OpenFailed));
    EXPECT_EQ(Utils::write_file_chunk(make_path(dir.file("nofolder/x")), "x", 0, kLimit),
              std::unexpected(FileChunkError::OpenFailed));
    EXPECT_TRUE(log.contains("Failed to create file: " + dir.file("nofolder/x").string()));
}

TEST(FileSize, PrepareAndExtend) {
    TempDir dir;
    // Size 0 on a missing file makes an empty file.
    ASSERT_TRUE(prepare_file(make_path(dir.file("zero")), 0).has_value());
    EXPECT_TRUE(fs::exists(dir.file("zero")));
    EXPECT_EQ(fs::file_size(dir.file("zero")), 0u);

    ASSERT_TRUE(prepare_file(make_path(dir.file("ten")), 10).has_value());
    EXPECT_EQ(slurp(dir.file("ten")), std::string(10, '\0'));

    put(dir.file("short"), "abc");
    // Three bytes grow to six: the existing content stays in front and zeros are added behind it.
    // `prepare_file` sets a minimum size and does not shrink, as the next call shows.
    ASSERT_TRUE(prepare_file(make_path(dir.file("short")), 6).has_value());
    EXPECT_EQ(slurp(dir.file("short")), std::string("abc\0\0\0", 6));
    ASSERT_TRUE(prepare_file(make_path(dir.file("short")), 2).has_value());  // long enough: unchanged
    EXPECT_EQ(slurp(dir.file("short")), std::string("abc\0\0\0", 6));

    // A missing parent folder is reported as WriteFailed here, while `write_file_chunk` reports
    // OpenFailed for the same situation.
    EXPECT_EQ(prepare_file(make_path(dir.file("no/such")), 4), std::unexpected(FileChunkError::WriteFailed));

    put(dir.file("grow"), "xyz");
    // The caller passes the current size, 3, and the wanted size, 5; the function does not depend
    // on the first being right, as the next case shows.
    ASSERT_TRUE(extend_file_size(dir.file("grow"), 3, 5).has_value());
    EXPECT_EQ(slurp(dir.file("grow")), std::string("xyz\0\0", 5));
    // A stale current size does not overwrite the last byte of a longer file.
    put(dir.file("stale"), "12345");
    // The file already has five bytes although the caller says one. Growing it by blindly writing
    // a zero at index 4 would destroy the "5".
    ASSERT_TRUE(extend_file_size(dir.file("stale"), 1, 5).has_value());
    EXPECT_EQ(slurp(dir.file("stale")), "12345");
    EXPECT_EQ(extend_file_size(dir.file("missing"), 0, 5), std::unexpected(FileChunkError::WriteFailed));
    // Unlike `prepare_file`, extending does not create the file.
    EXPECT_FALSE(fs::exists(dir.file("missing")));
}

TEST(FileTimes, ModificationTimeInMilliseconds) {
    TempDir dir;
    put(dir.file("f"), "x");
    // `utimensat` takes the access time first and the modification time second. They differ in
    // their nanoseconds, so reading the wrong one would give 000 instead of 123. The 123,999,999
    // ns are cut to 123 ms, not rounded up to 124. Despite the function's name, it is the
    // modification time that comes back.
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 123'999'999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("f").c_str(), times, 0), 0);
    EXPECT_EQ(Utils::read_file_creation_time_ms(dir.file("f")), 1'700'000'000'123);

    // Nanoseconds count forward from the second even before the epoch: -2 s plus 500,000,000 ns is
    // -1.5 s, so the result is -2000 + 500 = -1500 ms.
    const timespec before_epoch[2] = {{-2, 500'000'000}, {-2, 500'000'000}};  // -1.5 s
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("f").c_str(), before_epoch, 0), 0);
    EXPECT_EQ(Utils::read_file_creation_time_ms(dir.file("f")), -1'500);

    EXPECT_EQ(Utils::read_file_creation_time_ms(dir.file("missing")), std::nullopt);
}

TEST(FileTypes, MimeTypeByNameAndContent) {
    TempDir dir;
    put(dir.file("data.json"), "{\"a\": 1}");
    // The name has no extension, so the type can only come from the content. The length 16 is
    // given because the header contains zero bytes.
    put(dir.file("picture"), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    EXPECT_EQ(Utils::fileMimeType(QString::fromStdString(dir.file("data.json").string())),
              QStringLiteral("application/json"));
    EXPECT_EQ(Utils::fileMimeSuffix(QString::fromStdString(dir.file("data.json").string())), QStringLiteral("json"));
    EXPECT_EQ(Utils::fileMimeType(QString::fromStdString(dir.file("picture").string())), QStringLiteral("image/png"));
    EXPECT_EQ(Utils::fileMimeSuffix(QString::fromStdString(dir.file("picture").string())), QStringLiteral("png"));
}

// What a write killed half-way leaves beside its target goes at start; other
// files, deeper folders, links and this process's own temporaries stay.
TEST(FileContent, StaleTemporariesAreRemoved) {
    TempDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "dag" / "0");
    fs::create_directories(root / "a" / "b" / "c");
    TempDir outside;
    // Carries this process's id, so it may belong to a write still in progress and must stay even
    // though its name fits the pattern.
    const std::string own = fmt::format(".x.{}-3.tmp", ::getpid());
    // A temporary is named dot, target name, dot, process id, dash, counter, ".tmp". The first
    // belongs to a target called ".settings", hence the two dots. The three lie at depths 0, 1 and
    // 2, which the limit of 2 passed below still covers.
    const std::vector<fs::path> stale{root / "..settings.123-0.tmp", root / "dag" / ".range.4242-7.tmp",
                                      root / "dag" / "0" / ".5.99-12.tmp"};
    // Each name misses the rule in one way: this process's id, no leading dot, no id and counter,
    // a counter that is not a number or is absent, a longer suffix, or an empty target name. The
    // last two have fitting names but lie out of reach, one at depth 3 and one behind a symbolic
    // link.
    const std::vector<fs::path> kept{root / own,
                                     root / "notes.tmp",
                                     root / ".x.tmp",
                                     root / ".x.12-ab.tmp",
                                     root / ".x.12-.tmp",
                                     root / ".x.12-3.tmpl",
                                     root / "x.12-3.tmp",
                                     root / "..12-3.tmp",
                                     root / "a" / "b" / "c" / ".deep.1-1.tmp",
                                     outside.path() / ".linked.5-5.tmp"};
    for (const auto& path : stale) put(path, "partial");
    for (const auto& path : kept) put(path, "keep");
    // A folder may carry a temporary's name; it is neither removed nor counted.
    fs::create_directory(root / ".folder.1-1.tmp");
    fs::create_directory_symlink(outside.path(), root / "dag" / "link");

    LogCapture log;
    // The return value is the number of files removed, and each removal is logged with its full
    // path. A root that does not exist gives 0 instead of an error.
    EXPECT_EQ(Utils::remove_stale_temporaries(root, 2), stale.size());
    for (const auto& path : stale) {
        EXPECT_FALSE(fs::exists(path)) << path;
        EXPECT_TRUE(log.contains(path.native())) << path;
    }
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_directory(root / ".folder.1-1.tmp"));
    EXPECT_EQ(Utils::remove_stale_temporaries(root / "missing", 2), 0u);
}

// One process per data folder: while the lock lives, another process's
// flock (Python's, an independent client of the same kernel lock) finds it
// held and reads this process's id from the file, and a second lock of the
// folder is refused with that id. Once released the folder is free again.
TEST(FolderLock, HeldAgainstEveryOtherTakerForItsLife) {
    TempDir dir;
    const fs::path file = dir.path() / FolderLock::kFileName;
    // Opens the file with "r+", which does not truncate, so the holder's id can still be read when
    // the lock is refused. LOCK_NB makes the attempt return at once instead of waiting. A lock the
    // probe does get ends with the Python process, so probing does not disturb later steps.
    const auto probe = [&] {
        const Oracle::Result r = Oracle::python(
            "import fcntl,sys\n"
            "f=open(sys.stdin.read().strip(),'r+')\n"
            "try:\n"
            "    fcntl.flock(f,fcntl.LOCK_EX|fcntl.LOCK_NB)\n"
            "    print('free')\n"
            "except BlockingIOError:\n"
            "    print('held',f.read().strip())\n",
            file.string());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return Oracle::lines(r.out);
    };
    const std::string self = std::to_string(::getpid());
    {
        // A longer id left by an earlier holder is cut away.
        put(file, "123456789\n");
        auto lock = FolderLock::acquire(dir.path());
        ASSERT_TRUE(lock.has_value());
        EXPECT_EQ(slurp(file), self + "\n");
        EXPECT_EQ(probe(), std::vector<std::string>{"held " + self});

        // Refused even within the same process: `flock` locks belong to the open file, not to the
        // process, so a second open of the file competes with the first.
        const auto second = FolderLock::acquire(dir.path());
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().error, FolderLockError::Held);
        EXPECT_EQ(second.error().holder, ::getpid());

        // Moved, the lock is still held once.
        FolderLock moved = std::move(*lock);
        EXPECT_EQ(probe(), std::vector<std::string>{"held " + self});
    }
    EXPECT_EQ(probe(), std::vector<std::string>{"free"});
    EXPECT_TRUE(FolderLock::acquire(dir.path()).has_value());

    const auto missing = FolderLock::acquire(dir.path() / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().error, FolderLockError::OpenFailed);
}

namespace {

// Sorted because directory iteration has no defined order, so expected lists must be in byte order
// as well. Folders and dangling links are listed like files.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A file set aside again and again keeps its three newest copies: the copy's
// number is one above the highest present, whatever the gaps, what a crash
// left behind, or the files' times. Journal files share their copy's number
// and go with it; names outside the scheme stay, and so do folders and links
// at a copy's name, which are no copies. A file set aside again with the
// bytes of a kept copy makes that copy the newest. Each file present before
// holds its own name, the file set aside holds `content`.
TEST(KeptCopies, NumberedAfterTheHighestAndTheThreeNewestStay) {
    using Utils::KeptCopy;
    using Utils::SetAsideBy;
    // `before` lists regular files, `folders` and `links` other entries made at the start, and
    // `after` the whole folder at the end in sorted order. `expected` is the name of the copy that
    // `set_aside` returns.
    struct Case {
        const char* name;
        std::vector<std::string> before;
        KeptCopy kind;
        SetAsideBy how;
        std::string expected;
        std::vector<std::string> after;
        std::string content = "now";
        std::vector<std::string> folders = {};
        std::vector<std::string> links = {};  // dangling
        // The folder, once filled: a tmpfs remounted read-only (as root, who
        // writes where the permissions say no), else one without write
        // permission.
        bool read_only = false;
    };
    // The plain "f.damaged" counts as number 0. In the journal case, the lone
    // "f.damaged.3-journal" uses up number 3, so the new copy is 4; the lone journal is no copy,
    // so copies 1, 2 and 4 stay and 0 goes with its journal. Folders and links use up numbers the
    // same way. 18446744073709551615 is the largest 64-bit value, so no number can follow it.
    const std::vector<Case> cases = {
        {"first copy", {}, KeptCopy::Damaged, SetAsideBy::Copy, "f.damaged", {"f", "f.damaged"}},
        {"after the first", {"f.damaged"}, KeptCopy::Damaged, SetAsideBy::Copy, "f.damaged.1",
         {"f", "f.damaged", "f.damaged.1"}},
        {"a fourth drops the oldest", {"f.damaged", "f.damaged.1", "f.damaged.2"}, KeptCopy::Damaged,
         SetAsideBy::Move, "f.damaged.3", {"f.damaged.1", "f.damaged.2", "f.damaged.3"}},
        {"after the highest, gaps kept", {"f.damaged.7", "f.damaged.2"}, KeptCopy::Damaged, SetAsideBy::Move,
         "f.damaged.8", {"f.damaged.2", "f.damaged.7", "f.damaged.8"}},
        {"one too many left by a crash", {"f.damaged", "f.damaged.1", "f.damaged.2", "f.damaged.3"},
         KeptCopy::Damaged, SetAsideBy::Copy, "f.damaged.4", {"f", "f.damaged.2", "f.damaged.3", "f.damaged.4"}},
        {"journals go with their copy",
         {"f-journal", "f-wal", "f.damaged", "f.damaged-journal", "f.damaged.1", "f.damaged.2", "f.damaged.2-wal",
          "f.damaged.3-journal"},
         KeptCopy::Damaged, SetAsideBy::MoveDatabase, "f.damaged.4",
         {"f.damaged.1", "f.damaged.2", "f.damaged.2-wal", "f.damaged.3-journal", "f.damaged.4",
          "f.damaged.4-journal", "f.damaged.4-wal"}},
        {"a plain move leaves the journals", {"f-journal"}, KeptCopy::Damaged, SetAsideBy::Move, "f.damaged",
         {"f-journal", "f.damaged"}},
        {"other names stay",
         {"f.1700000000000.damaged", "f.damaged.01", "f.damaged.0", "f.damagedx", "g.damaged", "f.refused"},
         KeptCopy::Damaged, SetAsideBy::Move, "f.damaged",
         {"f.1700000000000.damaged", "f.damaged", "f.damaged.0", "f.damaged.01", "f.damagedx", "f.refused",
          "g.damaged"}},
        {"refused copies", {"f.refused", "f.damaged.5"}, KeptCopy::Refused, SetAsideBy::Move, "f.refused.1",
         {"f.damaged.5", "f.refused", "f.refused.1"}},
        {"the same bytes are kept once, as the newest", {"f.damaged", "f.damaged.1", "f.damaged.2"},
         KeptCopy::Damaged, SetAsideBy::Copy, "f.damaged.3", {"f", "f.damaged", "f.damaged.2", "f.damaged.3"},
         "f.damaged.1"},
        {"the same bytes as the newest", {"f.damaged", "f.damaged.1"}, KeptCopy::Damaged, SetAsideBy::Copy,
         "f.damaged.1", {"f", "f.damaged", "f.damaged.1"}, "f.damaged.1"},
        {"the same bytes as the oldest of four", {"f.damaged", "f.damaged.1", "f.damaged.2", "f.damaged.3"},
         KeptCopy::Damaged, SetAsideBy::Copy, "f.damaged.4", {"f", "f.damaged.2", "f.damaged.3", "f.damaged.4"},
         "f.damaged"},
        {"a folder and a link at copies' names are no copies", {"f.damaged", "f.damaged.1"}, KeptCopy::Damaged,
         SetAsideBy::Move, "f.damaged.4", {"f.damaged", "f.damaged.1", "f.damaged.2", "f.damaged.3", "f.damaged.4"},
         "now", {"f.damaged.2"}, {"f.damaged.3"}},
        {"a folder of a dropped number stays", {"f.damaged.1", "f.damaged.2", "f.damaged.3"}, KeptCopy::Damaged,
         SetAsideBy::Copy, "f.damaged.4", {"f", "f.damaged", "f.damaged.2", "f.damaged.3", "f.damaged.4"}, "now",
         {"f.damaged"}},
        // The copy that holds the bytes cannot become the newest: it is
        // returned as it is, and nothing is dropped.
        {"the same bytes as an older copy, no number above the highest",
         {"f.damaged", "f.damaged.1", "f.damaged.2", "f.damaged.18446744073709551615"}, KeptCopy::Damaged,
         SetAsideBy::Copy, "f.damaged",
         {"f", "f.damaged", "f.damaged.1", "f.damaged.18446744073709551615", "f.damaged.2"}, "f.damaged"},
        {"the same bytes as an older copy in a read-only folder", {"f.damaged", "f.damaged.1"}, KeptCopy::Damaged,
         SetAsideBy::Copy, "f.damaged", {"f", "f.damaged", "f.damaged.1"}, "f.damaged", {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path where = dir.path();
        const bool root = ::geteuid() == 0;
        // Makes the folder writable again when the case ends, also after a failed ASSERT. Declared
        // after `dir`, it runs before the temporary folder is destroyed. The unmount comes first,
        // so that the chmod reaches the folder underneath and not the read-only mount.
        struct Writable {
            fs::path folder;
            bool mounted = false;
            ~Writable() {
                if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
                if (!folder.empty()) ::chmod(folder.c_str(), 0755);
            }
        } writable;
        if (c.read_only) {
            where = dir.file("ro");
            fs::create_directory(where);
            writable.folder = where;
            // Permission bits do not stop root, so a root run needs a mount that can be made
            // read-only. Other users cannot mount and get by with chmod.
            if (root) {
                ASSERT_EQ(::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
                writable.mounted = true;
            }
        }
        put(where / "f", c.content);
        // A file's content is its original name, so it can be recognised after a rename. That is
        // also how a case makes "f" a duplicate: its `content` is set to the name of an existing
        // copy.
        for (const std::string& name : c.before) put(where / name, name);
        for (const std::string& name : c.folders) fs::create_directory(where / name);
        for (const std::string& name : c.links) fs::create_symlink(where / "missing", where / name);
        // Comes after the files are in place, since nothing can be created in the folder from here
        // on.
        if (c.read_only) {
            ASSERT_EQ(root ? ::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr)
                           : ::chmod(where.c_str(), 0555),
                      0)
                << std::strerror(errno);
        }
        LogCapture log;
        const auto kept = Utils::set_aside(where / "f", c.kind, c.how);
        ASSERT_TRUE(kept.has_value()) << kept.error().message();
        EXPECT_EQ(*kept, where / c.expected);
        EXPECT_EQ(slurp(*kept), c.content);
        EXPECT_EQ(names_in(where), c.after);
        if (c.how == SetAsideBy::MoveDatabase) {
            // "f-wal" holds its own old name, so finding that text beside the new copy proves that
            // the journal was moved along and not made afresh.
            EXPECT_EQ(slurp(where / (c.expected + "-wal")), "f-wal");
        }
        // A file is dropped when its bytes are nowhere any more (a journal
        // or a copy may have moved to another name).
        for (const std::string& name : c.before) {
            const bool dropped = std::none_of(c.after.begin(), c.after.end(), [&](const std::string& kept) {
                // `symlink_status` looks at the entry itself, so links and folders are passed over
                // and only real files are read. A copy renumbered from 1 to 3 still has its bytes
                // in the folder and so does not count as dropped.
                return fs::is_regular_file(fs::symlink_status(where / kept)) && slurp(where / kept) == name;
            });
            // Compared for equality, so it fails both when a dropped file goes unlogged and when a
            // removal is logged for a file whose bytes are still there.
            EXPECT_EQ(log.contains("Removed " + (where / name).native() + ", an older copy of " + (where / "f").native()),
                      dropped)
                << name << "\n" << log.text();
        }
    }
}

// The copies kept are those of the latest damages: a damage that repeats an
// earlier one is the latest when it comes.
TEST(KeptCopies, TheLatestDamagesAreKept) {
    TempDir dir;
    // A, B and C take numbers 0, 1 and 2. The second A matches number 0, which becomes number 3,
    // leaving B, C and A. D then takes 4 and pushes out B, now the oldest, although A was first
    // seen before it.
    for (const std::string damage : {"A", "B", "C", "A", "D"}) {
        put(dir.file("f"), damage);
        const auto kept = Utils::set_aside(dir.file("f"), Utils::KeptCopy::Damaged, Utils::SetAsideBy::Copy);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(slurp(*kept), damage);
    }
    std::vector<std::string> held;
    for (const std::string& name : names_in(dir.path())) {
        if (name != "f") held.push_back(name + "=" + slurp(dir.file(name)));
    }
    EXPECT_EQ(held, (std::vector<std::string>{"f.damaged.2=C", "f.damaged.3=A", "f.damaged.4=D"}));
}

// Nothing is set aside, and nothing dropped, when there is nothing to keep.
TEST(KeptCopies, FailuresDropNothing) {
    using Utils::KeptCopy;
    using Utils::SetAsideBy;
    TempDir dir;
    // Four copies, one more than are normally kept, so a call that trimmed old copies before
    // noticing its failure would be caught.
    const std::vector<std::string> copies{"f.damaged", "f.damaged.1", "f.damaged.2", "f.damaged.3"};
    for (const std::string& name : copies) put(dir.file(name), name);
    fs::create_directory(dir.file("folder"));
    EXPECT_FALSE(Utils::set_aside(dir.file("f"), KeptCopy::Damaged, SetAsideBy::Copy));
    EXPECT_FALSE(Utils::set_aside(dir.file("f"), KeptCopy::Damaged, SetAsideBy::Move));
    // A folder is no file to set aside: the call fails and the folder stays where it is.
    EXPECT_FALSE(Utils::set_aside(dir.file("folder"), KeptCopy::Damaged, SetAsideBy::Copy));
    std::vector<std::string> expected = copies;
    expected.push_back("folder");
    EXPECT_EQ(names_in(dir.path()), expected);
}

// Backups are numbered the same way and never dropped; the backups of a file
// are found under both schemes, this one and the "<file>.<ms>.backup" of
// earlier versions.
TEST(KeptCopies, BackupsAreNumberedAndFoundUnderEveryName) {
    struct Case {
        const char* name;
        std::vector<std::string> present;
        std::string next;
        std::vector<std::string> found;  // in any order
    };
    // Names with a number before ".backup" are found but do not affect the next number.
    // "x.backup.3-journal" is no backup, yet it uses up 3, so the next is 4. When the largest
    // 64-bit number is taken, the lowest free one is used instead: "x.backup" exists, so the
    // result is "x.backup.1".
    const std::vector<Case> cases = {
        {"none", {"x", "y.backup"}, "x.backup", {}},
        {"earlier versions' only", {"x.1700000000000.backup", "x.17.backup"}, "x.backup",
         {"x.1700000000000.backup", "x.17.backup"}},
        {"after the highest, none dropped",
         {"x.backup", "x.backup.1", "x.backup.2", "x.backup.5", "x.17.backup"}, "x.backup.6",
         {"x.backup", "x.backup.1", "x.backup.2", "x.backup.5", "x.17.backup"}},
        {"other names", {"x.1a.backup", "x..backup", "x.backup.01", "x.backupx", "x.backup.3-journal"},
         "x.backup.4", {}},
        {"no number above the highest", {"x.backup", "x.backup.18446744073709551615"}, "x.backup.1",
         {"x.backup", "x.backup.18446744073709551615"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const std::string& name : c.present) put(dir.file(name), name);
        // Only works out a name: the count of entries checked at the end of the loop shows that
        // neither this call nor the search creates or removes a file.
        EXPECT_EQ(Utils::backup_copy_path(dir.file("x")), dir.file(c.next));
        std::vector<std::string> found;
        for (const fs::path& path : Utils::backup_copies(dir.file("x"))) {
            EXPECT_EQ(path.parent_path(), dir.path());
            found.push_back(path.filename().native());
        }
        std::vector<std::string> expected = c.found;
        // `backup_copies` promises no order, so both lists are sorted before they are compared.
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
        EXPECT_EQ(names_in(dir.path()).size(), c.present.size());
    }
    // A relative file names its copies relative too.
    TempDir dir;
    // From here on, relative names refer to the temporary folder. The results must come back
    // without a folder in front, as neither an absolute path nor "./x.backup" would compare equal.
    testing_support::ScopedCwd cwd(dir.path());
    EXPECT_EQ(Utils::backup_copy_path("x"), fs::path("x.backup"));
    put("x", "now");
    EXPECT_EQ(Utils::set_aside("x", Utils::KeptCopy::Refused, Utils::SetAsideBy::Move), fs::path("x.refused"));
}
