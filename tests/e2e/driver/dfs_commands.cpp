// Commands of the DFS: local stores and removals, and two forgeries sent past
// the local checks (a row changed after signing, a removal signed with a key
// that is not the owner's).
//
//   store <owner> <author> <path> <folder> <name> <mode>
//       folder "-" for none; mode plain or self (protected for the author)
//       -> "file_id=<id> hash=<hash> size=<bytes>"
//   remove <owner> <file id>
//   forge-store <owner> <author>            -> "file_id=<id>"
//   forge-remove <owner> <file id> <signer>
//   send-dir-rows <peer identifier> <payload hex>
//       the bytes, as they are, as the payload of a directory answer
//       (DfsSyncDirRows 55, Response) to the connected peer -> "sent"
#include <chrono>

#include <fmt/format.h>

#include "chain/actor_id.h"
#include "dfs/actor_dir_file.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_packets.h"
#include "driver.h"
#include "managers/halvory_node.h"
#include "network/network_manager.h"
#include "utils/hex.h"

namespace {

uint64_t now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

const Driver::Command kStore("store", [](const Driver::CallPtr& call) {
    if (!call->expect_args(6, 6, "<owner> <author> <path> <folder|-> <name> <plain|self>")) return;
    const auto owner = call->actor_arg(0);
    const auto author = call->actor_arg(1);
    if (!owner || !author) return;
    const auto& args = call->args();
    const std::string folder = args[3] == "-" ? std::string() : args[3];
    Dfs::DataSecurity security = Dfs::DataSecurity::Plain;
    Dfs::DataSecurityData data;
    if (args[5] == "self") {
        security = Dfs::DataSecurity::Self;
        data = Dfs::DataSecuritySelf{*author};
    } else if (args[5] != "plain") {
        call->fail("mode: plain or self");
        return;
    }
    const auto row = call->node()->dfs()->store_file(*owner, *author, args[2], folder, args[4], security, data);
    if (!row) {
        call->fail(fmt::format("{}", row.error()));
        return;
    }
    call->ok(fmt::format("file_id={} hash={} size={}", row->file_id, row->hash, row->size));
});

const Driver::Command kRemove("remove", [](const Driver::CallPtr& call) {
    if (!call->expect_args(2, 2, "<owner> <file id>")) return;
    const auto owner = call->actor_arg(0);
    if (!owner) return;
    if (call->node()->dfs()->remove_stored_file(*owner, call->args()[1])) {
        call->ok("removed");
    } else {
        call->fail("not removed");
    }
});

// A row signed by the author, then renamed: its signature no longer holds.
const Driver::Command kForgeStore("forge-store", [](const Driver::CallPtr& call) {
    if (!call->expect_args(2, 2, "<owner> <author>")) return;
    const auto owner = call->actor_arg(0);
    const auto author_id = call->actor_arg(1);
    if (!owner || !author_id) return;
    const auto author = call->node()->own_actor(*author_id);
    if (!author) {
        call->fail("the author is not an actor of the profile");
        return;
    }
    Dfs::DirRow row;
    row.actor_id = *author_id;
    row.file_id = DfsController::create_file_id_from("forged");
    row.prev_file_id = std::string();
    row.hash = std::string(64, 'f');
    row.name = "genuine.txt";
    row.size = 1;
    row.created = now_ms();
    row.last_modified = row.created;
    row.state = Dfs::FileState::Ready;
    row.sign = row.signature(*owner, author->key()).value();
    row.name = "forged.txt";
    const std::string id = call->node()->network()->send_broadcast(Dfs::FileData{*owner, row},
                                                                   MessageType::DfsStoreFile, MessageStatus::NoStatus);
    if (id.empty()) {
        call->fail("not sent");
        return;
    }
    call->ok(fmt::format("file_id={}", row.file_id));
});

// The removal of a stored file, signed with another actor of the profile.
const Driver::Command kForgeRemove("forge-remove", [](const Driver::CallPtr& call) {
    if (!call->expect_args(3, 3, "<owner> <file id> <signer>")) return;
    const auto owner = call->actor_arg(0);
    const auto signer_id = call->actor_arg(2);
    if (!owner || !signer_id) return;
    const std::string& file_id = call->args()[1];
    const auto signer = call->node()->own_actor(*signer_id);
    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(*owner, file_id, "file_id");
    if (!signer || !row) {
        call->fail("no such signer or file");
        return;
    }
    const uint64_t time = now_ms();
    const auto signature = row->tombstone(time).signature(*owner, signer->key());
    const std::string id = call->node()->network()->send_broadcast(
        Dfs::Packets::RemoveFile{*owner, file_id, signature.value(), time}, MessageType::DfsFileRemove,
        MessageStatus::NoStatus);
    if (id.empty()) {
        call->fail("not sent");
        return;
    }
    call->ok("sent");
});

// A directory answer whose payload the test made itself, unchecked.
const Driver::Command kSendDirRows("send-dir-rows", [](const Driver::CallPtr& call) {
    if (!call->expect_args(2, 2, "<peer identifier> <payload hex>")) return;
    const std::string payload = Utils::from_hex(call->args()[1]);
    if (payload.empty() || payload.size() * 2 != call->args()[1].size()) {
        call->fail("not hex");
        return;
    }
    Responder responder;
    responder.identifiers.insert(call->args()[0]);
    NetworkManager* network = call->node()->network();
    if (!network->send_message_checker(MessageType::DfsSyncDirRows, SendMode::Focused, MessageStatus::Response,
                                       responder) ||
        network->send_message_send(payload, MessageType::DfsSyncDirRows, SendMode::Focused, MessageStatus::Response,
                                   responder)
            .empty()) {
        call->fail("not sent");
        return;
    }
    call->ok("sent");
});

}  // namespace
