#pragma once
// A DFS controller on a fake node in a data folder of its own, with the
// profile's system and main actors, a peer the directory knows, and the
// independent checks of stored rows (b3sum and python3-nacl).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_path.h"
#include "dfs/dirs_manager.h"
#include "dfs_test_support.h"
#include "fake_controller_node.h"
#include "utils/json_convert.h"

namespace dfs_test {

// Whether python3-nacl verifies the row's signature under the key over the
// row's hash text assembled in Python from its fields and hashed by b3sum.
inline bool oracle_verifies(const ActorId& owner, const Dfs::DirRow& row, const KeyPublic& key) {
    const auto result = Oracle::python(
        "import sys,json,subprocess,nacl.signing,nacl.exceptions\n"
        "r=json.loads(sys.stdin.read())\n"
        "t=r['owner']+r['actor_id']+r['file_id']+r.get('prev_file_id','')+r['hash']+r.get('folder','')+r['name']\n"
        "if r['type']!=30: t+=str(r['size'])\n"
        "t+=str(r['created'])\n"
        "if r['type']!=30: t+=str(r['last_modified'])\n"
        "t+=str(r['type'])+('1' if r['encryption'] else '0')\n"
        "if r['state']==0: t+='removed'\n"
        "h=subprocess.run(['b3sum','--no-names'],input=t.encode(),capture_output=True,check=True).stdout.split()[0]\n"
        "try:\n"
        "    nacl.signing.VerifyKey(bytes.fromhex(r['key'])).verify(h,bytes.fromhex(r['sign_hex']))\n"
        "    print('ok')\n"
        "except nacl.exceptions.BadSignatureError:\n"
        "    print('bad')\n",
        [&] {
            std::string json = Json::serialize(row);
            json.pop_back();
            return json + ",\"owner\":\"" + owner.to_string() + "\",\"key\":\"" + Oracle::hex(key.public_key()) +
                   "\",\"sign_hex\":\"" + Oracle::hex(row.sign) + "\"}";
        }());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out == "ok\n";
}

// The row as the directory table gives it back: an empty prev_file_id or
// folder reads as none.
inline Dfs::DirRow as_stored(Dfs::DirRow row) {
    if (row.prev_file_id && row.prev_file_id->empty()) row.prev_file_id.reset();
    if (row.folder && row.folder->empty()) row.folder.reset();
    return row;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Waits for the condition with a deadline (the pool's jobs run on their own).
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// eventually, running the main thread's events meanwhile: the controller's
// timers (the settling of fingerprints, the report of dropped messages)
// fire there.
template <class Condition>
bool eventually_with_events(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return condition();
        },
        limit);
}

inline std::string read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ControllerTest : public ::testing::Test {
protected:
    DataFolder folder;
    FakeControllerNode node;
    Actor<KeyPrivate> system = new_actor();
    Actor<KeyPrivate> main = new_actor();
    Actor<KeyPrivate> peer = new_actor();
    std::unique_ptr<DfsController> dfs;

    void SetUp() override {
        std::filesystem::create_directories("tmp");
        node.own = {system, main};
        node.learn(peer);
        dfs = std::make_unique<DfsController>(node);
    }
    void TearDown() override { dfs.reset(); }

    // A source file of the host with the bytes.
    std::filesystem::path source(const std::string& name, const std::string& bytes) {
        const auto path = std::filesystem::current_path() / ("src-" + name);
        write_file(path, bytes);
        return path;
    }
    Dfs::DirRow store_plain(const std::string& name, const std::string& bytes, const std::string& in = "") {
        auto row = dfs->store_file(system.id(), system.id(), source(name, bytes), in, name,
                                   Dfs::DataSecurity::Plain, {});
        EXPECT_TRUE(row.has_value()) << (row ? "" : fmt::format("{}", row.error()));
        return row.value_or(Dfs::DirRow{});
    }
    std::vector<Dfs::DirRow> rows_of(const ActorId& owner) {
        return Dfs::Tables::ActorDirFile::get_dir_rows(owner, 0).value_or(std::vector<Dfs::DirRow>{});
    }
    std::optional<Dfs::DirRow> row_of(const ActorId& owner, const std::string& file_id) {
        auto row = Dfs::Tables::ActorDirFile::get_dir_row(owner, file_id, "file_id");
        if (!row) return std::nullopt;
        return *row;
    }
    // A row of the actor's directory written by `author` and signed by it,
    // as a peer would announce it.
    static Dfs::DirRow signed_row(const ActorId& owner, const Actor<KeyPrivate>& author, const std::string& file_id,
                                  const std::string& name, uint64_t time = 1'700'000'000'000ULL) {
        Dfs::DirRow row;
        row.actor_id = author.id();
        row.file_id = file_id;
        row.prev_file_id = std::string();
        row.hash = std::string(64, 'a');
        row.name = name;
        row.size = 10;
        row.created = time;
        row.last_modified = time;
        row.state = Dfs::FileState::Ready;
        row.sign = row.signature(owner, author.key()).value();
        return row;
    }
    static KeyPublic public_key(const Actor<KeyPrivate>& actor) { return KeyPublic(actor.key().public_key()); }
};

}  // namespace dfs_test
