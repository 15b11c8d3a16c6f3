/*
 * Runs FsPath against real files: validation, normalisation, queries, directory listing and lock
 * detection. The fixture gives each test its own temporary folder, and its helpers write small
 * files there and turn text into FsPath values. The lock tests need a second process, because
 * fcntl locks never conflict within the process that owns them. One helper forks a child that
 * holds a lock while the parent's object lives, the other forks a child that reports whether it
 * sees the parent's lock. Both use pipes to keep parent and child in step.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "utils/fs_path.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed afterwards.
class FsPathTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fspath-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The temporary folder may itself be reached through a symbolic link. FsPath resolves
        // links in the existing part, so the expected paths built from dir_ must be resolved too
        // or the comparisons would fail.
        dir_ = fs::canonical(pattern);
    }
    void TearDown() override {
        // With an error code, a failed removal is ignored instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The stream is a temporary that closes at the end of its statement, so the content is on file
    // before the path is returned. The parent folder must exist already; the helper does not
    // create it.
    std::string file(const std::string& name, const std::string& content = "x") {
        const fs::path path = dir_ / name;
        std::ofstream(path) << content;
        return path.string();
    }

    // An ASSERT needs a function returning void, so a refused text is recorded as a failure here
    // and the test goes on with an empty path.
    FsPath make(const std::string& text) {
        auto path = FsPath::create(text);
        EXPECT_TRUE(path.has_value()) << text;
        return path.value_or(FsPath());
    }

    fs::path dir_;
};

TEST_F(FsPathTest, CreateRefusesInvalidText) {
    // Besides malformed separators and dot components, this refuses a colon, the bare root and
    // "con", a reserved device name on Windows but an ordinary file name on Linux.
    for (const char* text : {"", "a/", "..", ".", "a/../b", "a/./b", "a//b", "a:b", "/", "dfs/con"}) {
        const auto path = FsPath::create(std::string(text));
        ASSERT_FALSE(path.has_value()) << text;
        EXPECT_EQ(path.error(), FsError::InvalidPath) << text;
    }
}

TEST_F(FsPathTest, CreateTurnsBackslashesIntoSlashes) {
    fs::create_directories(dir_ / "a" / "b");
    const std::string slashed = (dir_ / "a/b/c.txt").string();
    std::string backslashed = slashed;
    std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
    EXPECT_EQ(make(backslashed), make(slashed));
    EXPECT_EQ(make(backslashed).native(), slashed);
    // Stays relative as long as the working folder holds no "x"; an existing leading part would be
    // made absolute.
    EXPECT_EQ(make("x\\y").native(), "x/y");
    EXPECT_EQ(FsPath::create("x\\y").value().native(), "x/y");
    EXPECT_EQ(FsPath::create(fs::path("x\\y")).value().native(), "x/y");
}

TEST_F(FsPathTest, CreateIsWeaklyCanonical) {
    // The working folder belongs to the whole process, so it is put back at the end, before the
    // teardown deletes the folder it points to.
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    fs::create_directory(dir_ / "dfs");
    fs::create_directory_symlink(dir_ / "dfs", dir_ / "link");
    // The existing leading part becomes absolute, symbolic links resolved.
    EXPECT_EQ(make("dfs/x").native(), (dir_ / "dfs/x").string());
    // "link" exists and resolves to "dfs"; the missing "x/y" is then attached unchanged.
    EXPECT_EQ(make("link/x/y").native(), (dir_ / "dfs/x/y").string());
    // Nothing of it exists: the relative path stays as it is.
    EXPECT_EQ(make("nothing/x").native(), "nothing/x");
    fs::current_path(previous);
}

TEST_F(FsPathTest, AppendValidatesAndKeepsThePathOnRefusal) {
    FsPath path = make(dir_.string());
    const std::string before = path.native();
    // The same path object goes through all refusals, so one partial change would show in the
    // later rounds too. "\\etc" is refused like "/etc", because the backslash counts as a slash.
    for (const char* bad : {"a:b", "/etc", "\\etc", "..", "a/../../b", "", "x/"}) {
        const auto appended = path.append(bad);
        ASSERT_FALSE(appended.has_value()) << bad;
        EXPECT_EQ(appended.error(), FsError::InvalidPath) << bad;
        EXPECT_EQ(path.native(), before) << bad;
    }
    ASSERT_TRUE(path.append("a/b"));
    EXPECT_EQ(path.native(), before + "/a/b");
    ASSERT_TRUE(path.append("c\\d.txt"));
    EXPECT_EQ(path.native(), before + "/a/b/c/d.txt");

    EXPECT_EQ(FsPath::validate_path_component("a\\b").value(), "a/b");
    EXPECT_EQ(FsPath::validate_path_component("a|b").error(), FsError::InvalidPath);
}

TEST_F(FsPathTest, NameParts) {
    const FsPath path = make("/a/b.txt");
    EXPECT_EQ(path.filename().value(), "b.txt");
    EXPECT_EQ(path.extension().value(), ".txt");
    EXPECT_EQ(path.parent_path().value().native(), "/a");
    EXPECT_EQ(make("/a/b").extension().value(), "");
    // The relative text is put behind the working folder; "rel/x" need not exist.
    EXPECT_EQ(make("rel/x").absolute().value().native(), (fs::current_path() / "rel/x").string());
    EXPECT_NE(make("/a/b"), make("/a/c"));
}

TEST_F(FsPathTest, TypeSizeAndPermissionQueries) {
    const FsPath empty = make(file("empty", ""));
    const FsPath full = make(file("full", "12345"));
    const FsPath folder = make(dir_.string());
    const FsPath missing = make((dir_ / "missing").string());

    EXPECT_TRUE(full.exists());
    EXPECT_FALSE(missing.exists());
    EXPECT_FALSE(FsPath().exists());
    EXPECT_TRUE(full.is_regular_file().value());
    EXPECT_FALSE(full.is_directory().value());
    EXPECT_TRUE(folder.is_directory().value());
    // A missing file is a plain "no" for the type queries, whereas its size below is an error.
    EXPECT_FALSE(missing.is_directory().value());
    EXPECT_FALSE(missing.is_regular_file().value());

    EXPECT_EQ(full.file_size().value(), 5u);
    EXPECT_EQ(missing.file_size().error(), FsError::QueryFailed);
    EXPECT_TRUE(full.exists_and_size_not_zero());
    EXPECT_FALSE(empty.exists_and_size_not_zero());
    EXPECT_FALSE(folder.exists_and_size_not_zero());
    EXPECT_FALSE(missing.exists_and_size_not_zero());

    // The expected answers follow the mode bits. An access check would answer differently for
    // root, who may write to a read-only file.
    fs::permissions(dir_ / "full", fs::perms::owner_read);
    EXPECT_TRUE(full.has_read_permission().value());
    EXPECT_FALSE(full.has_write_permission().value());
    fs::permissions(dir_ / "full", fs::perms::owner_write);
    EXPECT_FALSE(full.has_read_permission().value());
    EXPECT_TRUE(full.has_write_permission().value());
    // The permissions of a missing file are unknown: all bits set.
    EXPECT_TRUE(missing.has_read_permission().value());
}

TEST_F(FsPathTest, DirectorySizeAndListing) {
    fs::create_directories(dir_ / "sub" / "deeper");
    file("a", "123");
    file("sub/b", "4567");
    file("sub/deeper/c", "89");
    fs::create_symlink(dir_ / "a", dir_ / "sub/link-to-a");      // counts with the target's size
    fs::create_directory_symlink(dir_ / "sub", dir_ / "loop");  // not entered
    // a (3) + sub/b (4) + sub/deeper/c (2) + link-to-a (3) = 12. Entering "loop" would count the
    // files of "sub" again.
    EXPECT_EQ(make(dir_.string()).directory_size().value(), 3u + 4u + 2u + 3u);
    EXPECT_EQ(make((dir_ / "missing").string()).directory_size().error(), FsError::QueryFailed);

    const FsPath folder = make((dir_ / "sub").string());
    std::set<std::string> names;
    auto it = folder.begin().value();
    const auto end = folder.end().value();
    while (it != end) {
        // The copy returned by the postfix increment must still refer to the old entry after the
        // iterator has moved on.
        const auto before = it++;
        names.insert(before->filename().value());
    }
    EXPECT_EQ(names, (std::set<std::string>{"b", "deeper", "link-to-a"}));
    EXPECT_EQ(make((dir_ / "missing").string()).begin().error(), FsError::IteratorFailed);
}

TEST_F(FsPathTest, LastWriteTimeInWholeSeconds) {
    const FsPath path = make(file("t"));
    const auto written = path.last_write_time().value();
    EXPECT_EQ(written.time_since_epoch() % std::chrono::seconds(1), FsPath::TimePoint::duration::zero());
    // Cutting to whole seconds can put the time up to a second before the actual write; the rest
    // of the margin is for a slow machine.
    EXPECT_LE(std::chrono::abs(std::chrono::system_clock::now() - written), std::chrono::seconds(5));
    EXPECT_EQ(make((dir_ / "missing").string()).last_write_time().error(), FsError::QueryFailed);
}

// Locks for is_file_locked: a child process that holds an fcntl lock on the
// file until told to go, or that reports whether it sees a lock.
class ChildLock {
public:
    // Returns only after the child has sent its one-byte answer, so the lock is already held. The
    // second pipe never carries data: closing its write end is the signal to go.
    ChildLock(const std::string& path, short type) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // A write lock needs a descriptor open for writing and a read lock one open for
            // reading; this mode serves both.
            const int fd = ::open(path.c_str(), O_RDWR);
            // The zeroed start and length mean from the first byte to the end of the file, however
            // long.
            struct flock lock {};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            // The read ends with zero bytes once the parent closes its end. The child closed its
            // own copy of that end above, otherwise it would wait forever. Leaving through _exit
            // drops the lock and skips the exit handlers inherited from the parent.
            char go;
            (void)!::read(release[0], &go, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char ok = '0';
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, '1');
        ::close(ready[0]);
        release_ = release[1];
    }
    // Waiting for the child to end guarantees that its lock is gone when the scope closes, which
    // the check after the scopes relies on.
    ~ChildLock() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// Whether another process sees a lock of any kind on the whole file.
bool other_process_sees_lock(const std::string& path) {
    int result[2];
    EXPECT_EQ(::pipe(result), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock lock {};
        // A write lock conflicts with read and write locks alike; asking for a read lock would
        // overlook other readers.
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // F_GETLK sets the type to F_UNLCK when nothing conflicts. A file that cannot be opened
        // also answers '0'.
        const char seen = (fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) ? '1' : '0';
        (void)!::write(result[1], &seen, 1);
        ::_exit(0);
    }
    ::close(result[1]);
    char seen = '0';
    EXPECT_EQ(::read(result[0], &seen, 1), 1);
    ::close(result[0]);
    ::waitpid(pid, nullptr, 0);
    return seen == '1';
}

TEST_F(FsPathTest, IsFileLockedSeesOtherProcessesLocks) {
    const std::string name = file("locked");
    const FsPath path = make(name);
    EXPECT_FALSE(path.is_file_locked().value());
    {
        ChildLock child(name, F_WRLCK);
        EXPECT_TRUE(path.is_file_locked().value());
    }
    {
        ChildLock child(name, F_RDLCK);
        EXPECT_TRUE(path.is_file_locked().value());
    }
    EXPECT_FALSE(path.is_file_locked().value());
    // A lock on another file does not count.
    const std::string other = file("other");
    ChildLock child(other, F_WRLCK);
    EXPECT_FALSE(path.is_file_locked().value());
    EXPECT_FALSE(make((dir_ / "missing").string()).is_file_locked().value());
    EXPECT_FALSE(make(dir_.string()).is_file_locked().value());
}

TEST_F(FsPathTest, IsFileLockedIgnoresAndKeepsOwnLocks) {
    const std::string name = file("own");
    const int fd = ::open(name.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);

    EXPECT_FALSE(make(name).is_file_locked().value());
    // Asking must not have released the lock (closing any descriptor of the
    // file would have).
    EXPECT_TRUE(other_process_sees_lock(name));
    ::close(fd);
    // Closing the descriptor released the lock, which also shows that the helper can answer no.
    EXPECT_FALSE(other_process_sees_lock(name));
}

}  // namespace
