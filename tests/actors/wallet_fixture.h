#pragma once
// Shared support of the wallet tests: a fresh data folder made the current
// directory, a node holding only the actor directory and the account
// controller, and the independent tools that open profile files (the argon2
// reference program for the key, python3-nacl for the boxes).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/actor_index.h"
#include "common/oracle.h"
#include "common/temp_dir.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"

namespace wallet_test {

// A data folder that is the current directory while the object lives.
struct DataFolder {
    testing_support::TempDir dir;
    testing_support::ScopedCwd cwd{dir.path()};
};

inline std::unique_ptr<HalvoryNode> make_node() {
    auto node = std::make_unique<HalvoryNode>(false, false, false);
    node->create_account_managers();
    return node;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path().empty() ? "." : path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The secret-box key of a login hash, computed by the argon2 reference
// program: Argon2id, 2 passes, 64 MiB, one lane, the built-in salt.
inline std::string argon2_key_hex(const std::string& hash) {
    const Oracle::Result r =
        Oracle::run("argon2", {"7777777777777777", "-id", "-t", "2", "-m", "16", "-p", "1", "-l", "32", "-r"}, hash);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = Oracle::lines(r.out);
    return lines.empty() ? std::string() : lines.front();
}

// Opens a random-nonce secret box (nonce | mac | ciphertext) with python3-nacl.
inline Oracle::Result nacl_open_random(const std::string& key_hex, const std::string& box) {
    return Oracle::python(
        "import sys,nacl.secret\n"
        "key=bytes.fromhex(sys.stdin.buffer.readline().strip().decode())\n"
        "data=sys.stdin.buffer.read()\n"
        "sys.stdout.buffer.write(nacl.secret.SecretBox(key).decrypt(data))\n",
        key_hex + "\n" + box);
}

// Opens the seed form: base64 of mac | ciphertext, nonce = first 24 key bytes.
inline Oracle::Result nacl_open_seed_form(const std::string& key_hex, const std::string& text) {
    return Oracle::python(
        "import sys,base64,nacl.secret\n"
        "key=bytes.fromhex(sys.stdin.readline().strip())\n"
        "t=sys.stdin.readline().strip()\n"
        "box=base64.urlsafe_b64decode(t+'='*(-len(t)%4))\n"
        "print(nacl.secret.SecretBox(key).decrypt(box, key[:24]).hex())\n",
        key_hex + "\n" + text + "\n");
}

}  // namespace wallet_test
