// The controller's local store: refusals, stored rows checked with b3sum and
// python3-nacl, protected names and contents, the export, the quota and the
// mode.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "controller_fixture.h"
#include "utils/base64.h"
#include "utils/halvory_settings.h"
#include "utils/hlv_utils.h"

using namespace dfs_test;
using Dfs::DataSecurity;
using Dfs::DfsError;

// Drives the controller's store, export, quota and start-up over real files in the current
// directory and a fake node that records what is sent. The tests store through store_file or
// store_plain, then compare the returned row with the directory table, the file on disk, the size
// counters, the Qt signals and the announced message. Hashes and signatures are recomputed with
// outside tools, so an error shared by the code that writes and the code that reads would still
// show. The last two tests build their own controller, because what they check happens in its
// constructor and the settings or rows must exist before it runs.
TEST_F(ControllerTest, StoreRefusalsChangeNothing) {
    const std::string small(100, 'x');
    const auto exact = std::filesystem::current_path() / "exact";
    const auto over = std::filesystem::current_path() / "over";
    // Sparse files: only their sizes matter.
    write_file(exact, "");
    write_file(over, "");
    std::filesystem::resize_file(exact, DfsController::kMaxFileSize);
    std::filesystem::resize_file(over, DfsController::kMaxFileSize + 1);
    std::filesystem::create_directories("a-folder");

    // One refused call. disk_free is handed to the node before the call, and error and line are
    // what the call must answer and log. A null line demands silence, so adding a log message to a
    // quiet refusal breaks the test.
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string folder;
        std::string file_name;
        DataSecurity security;
        Dfs::DataSecurityData data;
        int64_t disk_free;
        DfsError error;
        const char* line;  // nullptr: no "[Dfs]" line at all
    };
    // The margin is 10,000 bytes, so room is 10,100. With exactly that much free, the 100-byte
    // file is refused: what is left after the margin must be larger than the file, not equal to
    // it.
    const int64_t room = 100 + DfsController::kWriteMargin;
    // Rows with 1 << 30 free bytes (1,073,741,824) have space for even the oversized file, so
    // their errors cannot come from the quota. The 700 MiB row turns this round: with 1000 bytes
    // free it ends in StorageFull, which shows that the size limit let 734,003,200 bytes pass
    // without the test having to store them.
    const std::vector<Case> cases = {
        {"quote in the name", source("q", small), "", "it's", DataSecurity::Plain, {}, 1 << 30,
         DfsError::InvalidName, nullptr},
        {"quote in the folder", source("q", small), "o'k", "f", DataSecurity::Plain, {}, 1 << 30,
         DfsError::InvalidName, nullptr},
        {"missing path", std::filesystem::current_path() / "none", "", "f", DataSecurity::Plain, {}, 1 << 30,
         DfsError::NotExists, "[Dfs] Can't load file: file doesn't exist"},
        {"a folder", std::filesystem::current_path() / "a-folder", "", "f", DataSecurity::Plain, {}, 1 << 30,
         DfsError::NotFile, nullptr},
        {"one byte over 700 MiB", over, "", "f", DataSecurity::Plain, {}, 1 << 30, DfsError::MaxFileSize, nullptr},
        // 700 MiB itself passes the size limit and meets the quota.
        {"700 MiB", exact, "", "f", DataSecurity::Plain, {}, 1000, DfsError::StorageFull,
         "[Dfs] Can't store file f: 734003200 bytes do not fit the 1000 bytes available"},
        {"invalid name", source("q", small), "", "a/b", DataSecurity::Plain, {}, 1 << 30, DfsError::InvalidName,
         "[Dfs] Can't load file: invalid name"},
        {"available minus 10,000 bytes", source("q", small), "", "f", DataSecurity::Plain, {}, room,
         DfsError::StorageFull, "[Dfs] Can't store file f: 100 bytes do not fit the 10100 bytes available"},
        {"self with key parameters", source("q", small), "", "f", DataSecurity::Self, Dfs::DataSecurityKey{},
         1 << 30, DfsError::IncorrectSecurityData, nullptr},
        {"actor with a foreign own id", source("q", small), "", "f", DataSecurity::Actor,
         Dfs::DataSecurityActor{peer.id(), system.id()}, 1 << 30, DfsError::Unknown, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        node.disk_free = c.disk_free;
        // The log capture and the signal spy are made anew for each case, so a line or signal from
        // an earlier case cannot satisfy or spoil this one.
        testing_support::LogCapture log;
        QSignalSpy stored(dfs.get(), &DfsController::stored);
        const auto result =
            dfs->store_file(system.id(), system.id(), c.path, c.folder, c.file_name, c.security, c.data);
        // This has to be an ASSERT: reading error() from a result that holds a value is undefined
        // behaviour.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        } else {
            EXPECT_FALSE(log.contains("[Dfs]")) << log.text();
        }
        // A refusal must leave no row, signal, message or counted byte. The cases share one
        // controller, so something left behind by one would also fail those after it.
        EXPECT_TRUE(rows_of(system.id()).empty());
        EXPECT_EQ(stored.count(), 0);
        EXPECT_EQ(node.sent_count(), 0u);
        EXPECT_EQ(dfs->sizeTaken(), 0u);
    }
    // One byte more of room and the same file is stored.
    node.disk_free = room + 1;
    // The arguments equal those of the "available minus 10,000 bytes" case. Now 10,101 - 10,000
    // leaves 101 bytes, one more than the file needs, which pins the bound from the other side.
    EXPECT_TRUE(dfs->store_file(system.id(), system.id(), source("q", small), "", "f", DataSecurity::Plain, {}));
}

TEST_F(ControllerTest, PlainStoreSignsAnnouncesAndCounts) {
    // A spy counts only what is emitted after it is attached, so both must exist before the store.
    QSignalSpy stored(dfs.get(), &DfsController::stored);
    QSignalSpy added(dfs.get(), &DfsController::added);
    const std::string bytes = "the plain content\n";
    const Dfs::DirRow row = store_plain("notes.txt", bytes, "docs");

    EXPECT_EQ(row.name, "notes.txt");
    EXPECT_EQ(row.folder, std::optional<std::string>("docs"));
    EXPECT_FALSE(row.encryption);
    EXPECT_EQ(row.state, Dfs::FileState::Ready);
    EXPECT_EQ(row.size, bytes.size());
    // The first row of a directory holds an empty previous id, which is not the same as an absent
    // one. A change to nullopt here would alter the row that is compared and announced.
    EXPECT_EQ(row.prev_file_id, std::optional<std::string>(""));
    EXPECT_EQ(row.file_id.size(), 64u);
    // The content's BLAKE3 as b3sum computes it, and the signature as
    // python3-nacl checks it over the hash text Python assembles.
    EXPECT_EQ(b3sum(read_file_bytes(Dfs::Path::filePath(system.id(), row.file_id))), row.hash);
    // The file on disk and the source bytes share one hash, so plain content is stored unchanged.
    EXPECT_EQ(b3sum(bytes), row.hash);
    EXPECT_TRUE(oracle_verifies(system.id(), row, public_key(system)));
    EXPECT_EQ(row_of(system.id(), row.file_id), as_stored(row));

    ASSERT_EQ(stored.count(), 1);
    ASSERT_EQ(added.count(), 1);
    // Both counters agree here because the single row is Ready. They part once a row is known but
    // not held, as in CountsEveryDirectoryAtConstruction.
    EXPECT_EQ(dfs->sizeTaken(), bytes.size());
    EXPECT_EQ(dfs->totalDfsSize(), bytes.size());
    EXPECT_EQ(Dfs::DirsFile::last_modified(system.id()), row.last_modified);
    const auto announced = node.sent_of(MessageType::DfsStoreFile);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].mode, SendMode::Broadcast);
    EXPECT_EQ(announced[0].status, MessageStatus::NoStatus);
    const auto data = FakeControllerNode::payload_of<Dfs::FileData>(announced[0]);
    EXPECT_EQ(data.owner_id, system.id());
    EXPECT_EQ(data.dir_row, row);

    // The next row of the directory chains to the first.
    EXPECT_EQ(store_plain("more.txt", "x").prev_file_id, std::optional<std::string>(row.file_id));
}

TEST_F(ControllerTest, SelfStoreProtectsNameAndContentAndExportsThemBack) {
    // The size is chosen to need several boxes: 150,000 bytes split into 60,000, 60,000 and
    // 30,000.
    const std::string bytes(150'000, 'q');
    const auto path = source("secret", bytes);
    const auto result = dfs->store_file(system.id(), system.id(), path, ":Chat", "secret name.txt",
                                        DataSecurity::Self, Dfs::DataSecuritySelf{system.id()});
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    const Dfs::DirRow& row = *result;
    EXPECT_TRUE(row.encryption);
    EXPECT_EQ(row.folder, std::optional<std::string>(":Chat"));
    // This is the URL-safe base64 alphabet without padding. It has no slash, so an encrypted name
    // cannot bring a path separator into the row.
    EXPECT_EQ(row.name.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << row.name;
    const auto name = Utils::from_base64(row.name);
    ASSERT_TRUE(name.has_value());
    // The layers come off in the reverse order of storing: base64 first, then the actor's own key.
    const auto plain_name = system.key().decrypt_self(*name).value();
    EXPECT_EQ(std::string(plain_name.begin(), plain_name.end()), "secret name.txt");
    // Three boxes of at most 60,000 bytes, 40 bytes each more.
    EXPECT_EQ(row.size, bytes.size() + 3 * 40);
    // The counters hold the stored size, as a recount of the table gives it.
    EXPECT_EQ(dfs->sizeTaken(), row.size);
    // The row's hash is taken over the encrypted bytes as they lie on disk, so checking it needs
    // no key.
    EXPECT_EQ(b3sum(read_file_bytes(Dfs::Path::filePath(system.id(), row.file_id))), row.hash);
    EXPECT_TRUE(oracle_verifies(system.id(), row, public_key(system)));

    // A user folder is protected too; a service folder is not.
    const auto in_folder = dfs->store_file(system.id(), system.id(), path, "private", "n", DataSecurity::Self,
                                           Dfs::DataSecuritySelf{system.id()});
    ASSERT_TRUE(in_folder.has_value());
    EXPECT_NE(in_folder->folder, std::optional<std::string>("private"));
    EXPECT_EQ(dfs->decrypt_name(in_folder->name, in_folder->folder, DataSecurity::Self,
                                Dfs::DataSecuritySelf{system.id()}),
              std::make_pair(std::string("n"), std::optional<std::string>("private")));

    std::filesystem::create_directories("out");
    const auto out = FsPath::create(std::filesystem::current_path() / "out").value();
    ASSERT_TRUE(dfs->export_file(system.id(), row.file_id, out).has_value());
    EXPECT_EQ(read_file_bytes("out/secret name.txt"), bytes);
    // The first export left its file in place, and a second one must refuse rather than overwrite
    // it.
    EXPECT_EQ(dfs->export_file(system.id(), row.file_id, out).error(), ExportFileError::TargetExists);
}

// The export succeeds once, and then one condition after another is spoiled. The order matters,
// since the exported file is reused for TargetExists and has to be removed before the content
// check can be reached.
TEST_F(ControllerTest, ExportRefusals) {
    const Dfs::DirRow row = store_plain("plain.txt", "plain bytes");
    std::filesystem::create_directories("out");
    const auto out = FsPath::create(std::filesystem::current_path() / "out").value();
    const auto missing = FsPath::create(std::filesystem::current_path() / "missing").value();
    ASSERT_TRUE(dfs->export_file(system.id(), row.file_id, out).has_value());
    EXPECT_EQ(read_file_bytes("out/plain.txt"), "plain bytes");

    EXPECT_EQ(dfs->export_file(system.id(), row.file_id, missing).error(), ExportFileError::NoDestination);
    EXPECT_EQ(dfs->export_file(system.id(), std::string(64, 'b'), out).error(), ExportFileError::NoRow);
    EXPECT_EQ(dfs->export_file(system.id(), row.file_id, out).error(), ExportFileError::TargetExists);

    // A peer's row named "../x", held Ready with its content: the name would
    // leave the folder.
    const std::string content = "peer bytes";
    // Hash, state and content are made to match for this row, which leaves its name as the reason
    // for the refusal.
    Dfs::DirRow foreign = signed_row(peer.id(), peer, std::string(64, 'e'), "../x");
    foreign.hash = b3sum(content);
    foreign.state = Dfs::FileState::Ready;
    ASSERT_TRUE(Dfs::Tables::ActorDirFile::add_dir_rows(peer.id(), {foreign}));
    // Passing a row marked Ready to add_dir_rows does not make it held: in
    // CountsEveryDirectoryAtConstruction such a row is not counted as taken. The state therefore
    // needs this separate update.
    Dfs::Tables::ActorDirFile::update_file_state(peer.id(), foreign.file_id, Dfs::FileState::Ready);
    write_file(Dfs::Path::filePath(peer.id(), foreign.file_id), content);
    EXPECT_EQ(dfs->export_file(peer.id(), foreign.file_id, out).error(), ExportFileError::NoPath);
    // From out, the name "../x" would land here, in the current directory.
    EXPECT_FALSE(std::filesystem::exists("x"));

    // One byte changed: the content no longer has the row's hash.
    write_file(Dfs::Path::filePath(system.id(), row.file_id), "plain bytez");
    // With the earlier export still there, TargetExists could hide the error wanted here. The
    // changed content has the same length as the original, so the hash has to catch it, not the
    // size.
    std::filesystem::remove("out/plain.txt");
    EXPECT_EQ(dfs->export_file(system.id(), row.file_id, out).error(), ExportFileError::NotVerified);
    // A known row is not held.
    Dfs::Tables::ActorDirFile::update_file_state(system.id(), row.file_id, Dfs::FileState::Known);
    // The content is still the altered one, yet the answer is NotReady, so the state is looked at
    // before the content is verified.
    EXPECT_EQ(dfs->export_file(system.id(), row.file_id, out).error(), ExportFileError::NotReady);
}

TEST_F(ControllerTest, QuotaAndFileIds) {
    node.disk_free = 5'000'000;
    EXPECT_EQ(dfs->bytesAvailable(), 5'000'000u);
    // The margin on its own: 4,989,999 bytes may be written with 5,000,000 free, while 4,990,000
    // may not.
    EXPECT_TRUE(dfs->writeAvailable(5'000'000 - 10'001));
    EXPECT_FALSE(dfs->writeAvailable(5'000'000 - 10'000));
    // Once the store reaches its limit, the fixed headroom of 2 GiB holds.
    node.disk_free = int64_t{1} << 50;
    // The counter is raised by the whole limit without storing anything. The disk was given 1 <<
    // 50 free bytes just before, so it is not what bounds the answer.
    dfs->increaseSizeTaken(dfs->bytesLimit());
    EXPECT_EQ(dfs->bytesAvailable(), DfsController::kFullHeadroom);
    // Unknown free space leaves nothing.
    node.disk_free = -1;
    // The node's figure is signed. Converted straight to an unsigned count, -1 would become an
    // enormous amount of room. The zero also wins over the full-store headroom, as the counter
    // still stands at its limit.
    EXPECT_EQ(dfs->bytesAvailable(), 0u);

    const std::string first = DfsController::create_file_id_from("db");
    EXPECT_EQ(first.size(), 64u);
    // The same name gives another id on the next call, so an id cannot be recomputed from the
    // name.
    EXPECT_NE(first, DfsController::create_file_id_from("db"));
    EXPECT_TRUE(Utils::is_hex_string_lower(first));
}

// The settings are written before the controller is built, because the constructor reads the mode.
// Only the restored light mode logs a line; a stored full mode and an absent one both start as
// Full without it.
TEST(ControllerMode, PersistedLightIsRestoredAtConstruction) {
    struct Case {
        std::optional<DfsMode> stored;
        DfsMode mode;
        bool line;
    };
    for (const Case& c : {Case{DfsMode::Light, DfsMode::Light, true}, Case{DfsMode::Full, DfsMode::Full, false},
                          Case{std::nullopt, DfsMode::Full, false}}) {
        // Declared first so that it is destroyed last: the controller goes while its data folder
        // still exists.
        DataFolder folder;
        HalvorySettings settings;
        settings.dfs_mode = c.stored;
        settings.first_node = "198.18.0.9";
        ASSERT_TRUE(Utils::write_settings(settings));
        FakeControllerNode node;
        testing_support::LogCapture log;
        DfsController dfs(node);
        EXPECT_EQ(dfs.mode(), c.mode);
        EXPECT_EQ(log.contains("[Dfs] Set mode to DfsMode::Light"), c.line) << log.text();
        EXPECT_EQ(Utils::read_settings().first_node, std::optional<std::string>("198.18.0.9"));
        // An absent mode stays absent, so falling back to Full is not written to the settings. The
        // unrelated first_node above would reveal a rewrite that drops other values.
        EXPECT_EQ(Utils::read_settings().dfs_mode, c.stored);
    }
}

TEST(ControllerSize, CountsEveryDirectoryAtConstruction) {
    DataFolder folder;
    FakeControllerNode node;
    const auto owner = new_actor();
    node.learn(owner);
    Dfs::DirRow ready;
    ready.actor_id = owner.id();
    ready.file_id = "0a";
    ready.hash = "h";
    ready.size = 7;
    ready.state = Dfs::FileState::Ready;
    // The copy keeps state Ready, but only the first row is passed to update_file_state below, so
    // this one counts as known and not held.
    Dfs::DirRow known = ready;
    known.file_id = "0b";
    known.size = 5;
    known.prev_file_id = "0a";
    ASSERT_TRUE(Dfs::Tables::ActorDirFile::add_dir_rows(owner.id(), {ready, known}));
    Dfs::Tables::ActorDirFile::update_file_state(owner.id(), ready.file_id, Dfs::FileState::Ready);
    testing_support::LogCapture log;
    DfsController dfs(node);
    // The total covers both rows, 7 + 5 = 12, while the size taken covers only the held one, 7.
    EXPECT_EQ(dfs.totalDfsSize(), 12u);
    EXPECT_EQ(dfs.sizeTaken(), 7u);
    EXPECT_TRUE(log.contains("[Dfs] Started. Current size: 7, available: ")) << log.text();
}
