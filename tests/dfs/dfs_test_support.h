#pragma once
// Shared support of the DFS tests: a data folder made the current directory,
// actors with key pairs, a fake of the node's DFS side, and the independent
// tools the tests compare against (b3sum, sqlite3, python3-nacl).

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/actor.h"
#include "chain/actor_index.h"
#include "common/log_capture.h"
#include "common/oracle.h"
#include "common/temp_dir.h"
#include "dfs/collection_template.h"
#include "dfs/dfs_node.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"

namespace dfs_test {

// A data folder that is the current directory while the object lives.
struct DataFolder {
    testing_support::TempDir dir;
    testing_support::ScopedCwd cwd{dir.path()};
};

inline Actor<KeyPrivate> new_actor() {
    Actor<KeyPrivate> actor;
    actor.create(ActorType::User);
    return actor;
}

inline Actor<KeyPublic> public_of(const Actor<KeyPrivate>& actor) {
    return Actor<KeyPublic>(actor.id(), actor.type(), KeyPublic(actor.key().public_key()));
}

// A template field of the type, unique when asked.
inline Dfs::FieldBuilder field(const std::string& name, int type, bool unique = false) {
    Dfs::FieldBuilder built;
    built.m_name = name;
    built.m_type = Dfs::FieldType{type};
    if (unique) built.m_unique = true;
    return built;
}

// A template of that name and those fields, without a primary field.
inline Dfs::CollectionTemplate make_template(const std::string& name, std::vector<Dfs::FieldBuilder> fields) {
    Dfs::CollectionTemplate made;
    made.m_name = name;
    made.m_fields = std::move(fields);
    return made;
}

// The node's DFS side: the profile's actors and the directory's actors.
class FakeNode : public Dfs::DfsNode {
public:
    std::vector<Actor<KeyPrivate>> own;
    std::vector<Actor<KeyPublic>> known;
    mutable int own_lookups = 0;
    int known_lookups = 0;

    std::optional<Actor<KeyPrivate>> own_actor(const ActorId& id) const override {
        ++own_lookups;
        for (const auto& actor : own) {
            if (actor.id() == id) return actor;
        }
        return std::nullopt;
    }
    std::optional<Actor<KeyPublic>> known_actor(const ActorId& id) override {
        ++known_lookups;
        for (const auto& actor : known) {
            if (actor.id() == id) return actor;
        }
        return std::nullopt;
    }
};

// A node in its own data folder with the actor directory, the account
// controller and a freshly registered profile; `writer` is the profile's
// system actor. The folder is the current directory only while `enter` lives
// (two such nodes take turns).
struct ProfileNode {
    testing_support::TempDir dir;
    std::unique_ptr<HalvoryNode> node;
    Actor<KeyPrivate> writer;

    explicit ProfileNode(const std::string& login = "writer") {
        testing_support::ScopedCwd cwd(dir.path());
        node = std::make_unique<HalvoryNode>(false, false, false);
        node->create_account_managers();
        const auto profile = node->accountController()->create_profile(AccountController::login_hash(login, "pw"));
        EXPECT_TRUE(profile.has_value());
        if (profile) writer = profile->actors().front();
    }
    ~ProfileNode() {
        auto cwd = enter();
        node.reset();
    }
    ProfileNode(const ProfileNode&) = delete;
    ProfileNode& operator=(const ProfileNode&) = delete;

    testing_support::ScopedCwd enter() const { return testing_support::ScopedCwd(dir.path()); }
    // Stores another node's actor in this node's directory.
    void learn(const Actor<KeyPrivate>& actor) {
        auto cwd = enter();
        EXPECT_TRUE(node->actorIndex()->save_actor(public_of(actor)).has_value());
    }
};

// The whole file as text; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// BLAKE3 of the input as b3sum prints it.
inline std::string b3sum(const std::string& data) {
    const auto result = Oracle::run("b3sum", {"--no-names"}, data);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const auto lines = Oracle::lines(result.out);
    return lines.empty() ? std::string() : lines.front();
}

// What the sqlite3 tool prints for the statement (lines of "|"-joined
// columns).
inline std::vector<std::string> sqlite_tool(const std::string& file, const std::string& sql) {
    const auto result = Oracle::run("sqlite3", {file, sql});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return Oracle::lines(result.out);
}

// Whether python3-nacl verifies the Ed25519 signature of the text.
inline bool nacl_verifies(const std::array<uint8_t, 32>& public_key, const std::string& text,
                          const std::array<uint8_t, 64>& signature) {
    const auto result = Oracle::python(
        "import sys,nacl.signing,nacl.exceptions\n"
        "key,text,sig=sys.stdin.read().split()\n"
        "try:\n"
        "    nacl.signing.VerifyKey(bytes.fromhex(key)).verify(bytes.fromhex(text),bytes.fromhex(sig))\n"
        "    print('ok')\n"
        "except nacl.exceptions.BadSignatureError:\n"
        "    print('bad')\n",
        Oracle::hex(public_key) + " " + Oracle::hex(text) + " " + Oracle::hex(signature));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out == "ok\n";
}

// Whether a captured line holds the message at the level ("Critical",
// "Warning", ...).
inline bool logged_at(const testing_support::LogCapture& log, const std::string& level, const std::string& message) {
    for (const auto& line : Oracle::lines(log.text())) {
        if (line.find(message) != std::string::npos && line.find("[" + level + "]") != std::string::npos) return true;
    }
    return false;
}

}  // namespace dfs_test
