// Commands of the DFS transfer: crafted fragments and file states sent past
// the local checks, and a report of every completed download.
//
//   forge-fragment <owner> <file id> <offset>
//       a DfsFileFragment (60) of 1,000 bytes 'X' at the offset, numbered as
//       the offset says, to the neighbours -> "sent"
//   forge-state <owner> <file id> <hash>
//       a DfsFileExistNotification (58) reporting the file Ready with the
//       hash, to the neighbours -> "sent"
//   watch-downloads
//       from now on every completed download logs
//       "[Driver] downloaded <owner> <file id> <ms since the epoch>"
#include <charconv>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "chain/actor_id.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_packets.h"
#include "driver.h"
#include "managers/halvory_node.h"
#include "network/network_manager.h"
#include "utils/logger.h"

namespace {

uint64_t now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void answer_sent(const Driver::CallPtr& call, const std::string& id) {
    if (id.empty()) {
        call->fail("not sent");
    } else {
        call->ok("sent");
    }
}

const Driver::Command kForgeFragment("forge-fragment", [](const Driver::CallPtr& call) {
    if (!call->expect_args(3, 3, "<owner> <file id> <offset>")) return;
    const auto owner = ActorId::create(call->args()[0]);
    if (!owner) {
        call->fail("not an actor id");
        return;
    }
    Dfs::Packets::FragmentData fragment;
    fragment.owner_id = *owner;
    fragment.file_id = call->args()[1];
    const std::string& offset = call->args()[2];
    if (std::from_chars(offset.data(), offset.data() + offset.size(), fragment.offset).ec != std::errc()) {
        call->fail("not an offset");
        return;
    }
    fragment.data = std::string(1000, 'X');
    fragment.size = fragment.data.size();
    fragment.fragment = fragment.offset / LoadManager::kFragmentSize + 1;
    fragment.total = fragment.fragment;
    answer_sent(call, call->node()->network()->send_message(fragment, MessageType::DfsFileFragment,
                                                            SendMode::Neighbours, MessageStatus::NoStatus));
});

const Driver::Command kForgeState("forge-state", [](const Driver::CallPtr& call) {
    if (!call->expect_args(3, 3, "<owner> <file id> <hash>")) return;
    const auto owner = ActorId::create(call->args()[0]);
    if (!owner) {
        call->fail("not an actor id");
        return;
    }
    const Dfs::Packets::FileState state{*owner, call->args()[1], Dfs::FileState::Ready, call->args()[2], false};
    answer_sent(call, call->node()->network()->send_message(state, MessageType::DfsFileExistNotification,
                                                            SendMode::Neighbours, MessageStatus::NoStatus));
});

const Driver::Command kWatchDownloads("watch-downloads", [](const Driver::CallPtr& call) {
    if (!call->expect_args(0, 0, "")) return;
    QObject::connect(
        call->node()->dfs(), &DfsController::downloaded, call->node()->dfs(),
        [](ActorId owner, Dfs::DirRow row) {
            LOG_UNTAGGED("[Driver] downloaded {} {} {}", owner, row.file_id, now_ms());
        },
        Qt::DirectConnection);
    call->ok("watching");
});

}  // namespace
