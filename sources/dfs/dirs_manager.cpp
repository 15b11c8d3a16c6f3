#include "dfs/dirs_manager.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_clock.h"
#include "dfs/dfs_controller.h"
#include "utils/constants.h"
#include "utils/logger.h"
#include "utils/msgpack_describe.h"

DirsManager::DirsManager(DfsController& controller) : controller_(controller) {
    std::error_code ignored;
    std::filesystem::create_directories(Dfs::Basic::DFS_FOLDER, ignored);
    if (!Dfs::DirsFile::create_file()) LOG_FATAL("[DirsManager] Can't create basic .dirs file");
    // Times far ahead of the clock (taken from peers by older versions)
    // would keep every later change from being recorded.
    const uint64_t now = Dfs::now_ms();
    if (const size_t settled = Dfs::DirsFile::settle_future(now + Dfs::kFutureBoundMs, now); settled > 0) {
        LOG_WARNING("[DirsManager] {} directory times lay in the future: set to now", settled);
    }
}

void DirsManager::update_dirs(const ActorId& actor, uint64_t t) {
    // A time far ahead would keep every later change from being recorded.
    if (Dfs::too_far_ahead(t)) return;
    const auto greatest = Dfs::DirsFile::max_last_modified();
    if (!greatest) return;
    if (Dfs::too_far_ahead(*greatest)) {
        // Recorded while this node's clock ran ahead and was set right
        // since: such times give way to this change's.
        if (const size_t settled = Dfs::DirsFile::settle_future(Dfs::now_ms() + Dfs::kFutureBoundMs, t); settled > 0) {
            LOG_WARNING("[DirsManager] {} directory times lay in the future: set to {}", settled, t);
        }
    } else if (*greatest >= t) {
        return;
    }
    Dfs::DirsFile::update_row(actor, t);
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

void DirsManager::ask_all_neighbours() {
    controller_.node().send_message(MessagePack::serialize(true), MessageType::DfsTempSyncAll, SendMode::Neighbours,
                                    MessageStatus::Response, Responder());
}

void DirsManager::network_request_all(const Responder& responder) {
    controller_.post_job([this, responder] {
        // The rows answered name the vectors as they stand.
        controller_.settle_fingerprints();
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
    const auto keys = controller_.key_lookup();
    for (const auto& [owner, rows] : pairs) {
        Dfs::initialize_actor_folder(owner);

        std::vector<Dfs::DirRow> verified;     // live rows whose author's signature holds
        std::vector<Dfs::DirRow> provisional;  // live vector rows changed since their author signed them
        uint64_t newest = 0;                   // of the rows whose signature holds
        size_t refused = 0;
        for (const Dfs::DirRow& row : rows) {
            if (!row.has_valid_text() || Dfs::too_far_ahead(row.last_modified)) {
                ++refused;
                continue;
            }
            const bool removed = row.state == Dfs::FileState::Removed;
            const ActorId& signer = removed ? owner : row.actor_id;
            const auto key = node.known_actor(signer);
            if (!key) {
                wait_for_signer(signer, Waiting{owner, row, identifier});
                continue;
            }
            if (removed) {
                if (controller_.apply_tombstone(owner, row, key->key())) newest = std::max(newest, row.last_modified);
            } else if (row.verify(owner, key->key())) {
                verified.push_back(row);
                newest = std::max(newest, row.last_modified);
            } else if (row.type == Dfs::FileType::Vector) {
                // A vector's row keeps its signature while the vector's
                // content moves on: it cannot be checked, only kept aside.
                provisional.push_back(row);
            }
        }
        if (refused > 0) {
            LOG_WARNING("[DirsManager] {} rows of {} refused: texts that are not UTF-8 text or a time ahead of the "
                        "clock",
                        refused, owner);
        }

        // The owner's rows are written together: one transaction (per
        // Dfs::kRowsPerTransaction rows) instead of one per row.
        std::vector<Dfs::DirRow> known = verified;
        for (Dfs::DirRow& row : known) row.state = Dfs::FileState::Known;
        std::unordered_set<std::string> inserted;
        for (const Dfs::DirRow& row :
             Dfs::Tables::ActorDirFile::store_answer_rows(owner, known, provisional, keys)) {
            inserted.insert(row.file_id);
        }
        if (newest != 0) update_dirs(owner, newest);

        // Downloads: of every row whose file is held here as a live row. The
        // sender holds a signed row of those it sent verified, and of those
        // carrying the signature of the standing row held here.
        std::vector<Dfs::DirRow> from_signed;
        std::vector<Dfs::DirRow> from_unsigned;
        const auto held_live = [&](const Dfs::DirRow& row) -> std::optional<Dfs::DirRow> {
            auto held = Dfs::Tables::ActorDirFile::get_dir_row(owner, row.file_id, "file_id");
            if (!held || held->state == Dfs::FileState::Removed) return std::nullopt;
            return *held;
        };
        for (const Dfs::DirRow& row : verified) {
            if (held_live(row)) from_signed.push_back(row);
        }
        for (const Dfs::DirRow& row : provisional) {
            const auto held = held_live(row);
            if (!held) continue;
            if (!inserted.contains(row.file_id) && held->sign == row.sign &&
                Dfs::Tables::ActorDirFile::row_stands(owner, *held, keys)) {
                from_signed.push_back(row);
            } else {
                from_unsigned.push_back(row);
            }
        }
        LoadManager* queue = controller_.download_manager();
        if (!from_signed.empty()) queue->add_to_queue(owner, from_signed, identifier, true);
        if (!from_unsigned.empty()) queue->add_to_queue(owner, from_unsigned, identifier, false);
    }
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
