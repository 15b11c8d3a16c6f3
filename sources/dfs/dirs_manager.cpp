#include "dfs/dirs_manager.h"

#include <algorithm>
#include <filesystem>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_controller.h"
#include "utils/constants.h"
#include "utils/logger.h"
#include "utils/msgpack_describe.h"

DirsManager::DirsManager(DfsController& controller) : controller_(controller) {
    std::error_code ignored;
    std::filesystem::create_directories(Dfs::Basic::DFS_FOLDER, ignored);
    if (!Dfs::DirsFile::create_file()) LOG_FATAL("[DirsManager] Can't create basic .dirs file");
}

void DirsManager::update_dirs(const ActorId& actor, uint64_t t) {
    const auto greatest = Dfs::DirsFile::max_last_modified();
    if (greatest && *greatest < t) Dfs::DirsFile::update_row(actor, t);
}

void DirsManager::sync(const std::string&) {}

void DirsManager::network_request_sync(const Responder& responder) {
    // A peer's question must not end the node: an unreadable table is
    // logged and left unanswered.
    const auto greatest = Dfs::DirsFile::max_last_modified();
    if (!greatest) {
        LOG_CRITICAL("[Dfs] Sync error");
        return;
    }
    if (responder.manager == nullptr) return;
    controller_.node().send_message(MessagePack::serialize(*greatest), MessageType::DfsSyncDirs, SendMode::Focused,
                                    MessageStatus::Response, responder);
}

void DirsManager::network_response_sync(uint64_t t, const Responder& responder) {
    send_from_last_modified(t, responder);
}

void DirsManager::send_from_last_modified(uint64_t t, const Responder& responder) {
    const uint64_t since = t > kLookBackMs ? t - kLookBackMs : t;
    const auto rows = Dfs::DirsFile::load_from_modified(since);
    if (rows.empty() || responder.manager == nullptr) return;
    controller_.node().send_message(MessagePack::serialize(rows), MessageType::DfsSyncDirsRows, SendMode::Focused,
                                    MessageStatus::Response, responder);
}

void DirsManager::network_response_from_last_modified(const std::vector<Dfs::DirsFile::DirsRow>&,
                                                      const Responder&) {}

void DirsManager::network_request_dir_rows(const Dfs::DirsFile::DirsRow&, const Responder&) {}

void DirsManager::temp_sync_all(const std::string& identifier) {
    Responder responder;
    if (!identifier.empty()) responder.identifiers.insert(identifier);
    controller_.node().send_message(MessagePack::serialize(true), MessageType::DfsTempSyncAll, SendMode::Focused,
                                    MessageStatus::Response, responder);
}

void DirsManager::network_request_all(const Responder& responder) {
    controller_.post_job([this, responder] {
        Dfs::ControllerNode& node = controller_.node();
        const ActorId priority(Dfs::Basic::PRIORITY_ACTOR);
        const ActorId network = node.network_id();
        std::vector<ActorId> order;
        for (ActorId& actor : node.directory_actor_ids()) {
            if (actor != network && actor != priority) order.push_back(std::move(actor));
        }
        order.insert(order.begin(), network);
        order.insert(order.begin(), priority);

        OwnerRows answer;
        for (const ActorId& actor : order) {
            auto rows = Dfs::Tables::ActorDirFile::get_dir_rows(actor, 0);
            if (!rows || rows->empty()) continue;
            answer.emplace_back(actor, std::move(*rows));
        }
        if (responder.manager == nullptr) return;
        node.send_message(MessagePack::serialize(answer), MessageType::DfsSyncDirRows, SendMode::Focused,
                          MessageStatus::Response, responder);
    });
}

void DirsManager::network_response_dir_rows(OwnerRows rows, const Responder& responder) {
    std::string identifier = responder.identifiers.empty() ? std::string() : *responder.identifiers.begin();
    controller_.post_job(
        [this, rows = std::move(rows), identifier = std::move(identifier)] { take_in(rows, identifier); });
}

void DirsManager::take_in(const OwnerRows& pairs, const std::string& identifier) {
    Dfs::ControllerNode& node = controller_.node();
    for (const auto& [owner, rows] : pairs) {
        Dfs::initialize_actor_folder(owner);
        if (rows.empty()) return;

        std::vector<Dfs::DirRow> accepted;
        std::vector<Dfs::DirRow> live;
        for (const Dfs::DirRow& row : rows) {
            const bool removed = row.state == Dfs::FileState::Removed;
            // A live collection or vector is taken as it comes: a change
            // renews its signature with the changing node's actor, or not at
            // all.
            if (!removed && (row.type == Dfs::FileType::Collection || row.type == Dfs::FileType::Vector)) {
                accepted.push_back(row);
                live.push_back(row);
                continue;
            }
            const ActorId& signer = removed ? owner : row.actor_id;
            const auto key = node.known_actor(signer);
            if (!key) {
                wait_for_signer(signer, Waiting{owner, row, identifier});
                continue;
            }
            if (removed) {
                if (take_in_removal(owner, row, key->key())) accepted.push_back(row);
                continue;
            }
            if (!row.verify(owner, key->key())) continue;
            accepted.push_back(row);
            live.push_back(row);
        }
        if (!live.empty()) Dfs::Tables::ActorDirFile::add_dir_rows(owner, live);
        if (accepted.empty()) continue;

        uint64_t newest = 0;
        for (const Dfs::DirRow& row : accepted) newest = std::max(newest, row.last_modified);
        update_dirs(owner, newest);
        controller_.download_manager()->add_to_queue(owner, accepted, identifier);
    }
}

bool DirsManager::take_in_removal(const ActorId& owner, const Dfs::DirRow& row, const KeyPublic& owner_key) {
    const auto stored = Dfs::Tables::ActorDirFile::get_dir_row(owner, row.file_id, "file_id");
    if (!stored) {
        // Not held here: the tombstone itself is stored once it verifies.
        return row.verify(owner, owner_key) && Dfs::Tables::ActorDirFile::insert_tombstone(owner, row);
    }
    if (stored->state == Dfs::FileState::Removed) return false;
    return controller_.apply_removal(owner, *stored, row.sign, row.last_modified, owner_key);
}

bool DirsManager::wait_for_signer(const ActorId& signer, Waiting waiting) {
    std::lock_guard lock(waiting_mutex_);
    if (waiting_count_ >= kMaxWaitingRows) {
        LOG_WARNING("[DirsManager] Too many rows wait for their signers; dropped {}/{}", waiting.owner,
                    waiting.row.file_id);
        return false;
    }
    waiting_[signer].push_back(std::move(waiting));
    ++waiting_count_;
    return true;
}

void DirsManager::actor_saved(const ActorId& actor) {
    std::vector<Waiting> rows;
    {
        std::lock_guard lock(waiting_mutex_);
        const auto found = waiting_.find(actor);
        if (found == waiting_.end()) return;
        rows = std::move(found->second);
        waiting_.erase(found);
        waiting_count_ -= rows.size();
    }
    controller_.post_job([this, rows = std::move(rows)] {
        // Each row is taken in as if it had just arrived, in the order they came.
        for (const Waiting& waiting : rows) take_in({{waiting.owner, {waiting.row}}}, waiting.identifier);
    });
}

size_t DirsManager::waiting_rows() const {
    std::lock_guard lock(waiting_mutex_);
    return waiting_count_;
}
