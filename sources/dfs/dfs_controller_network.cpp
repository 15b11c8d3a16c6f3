// Announcements and removals: stored rows go to every peer, rows peers
// announce are recorded as Known after their author's signature holds, and
// the owner's signed removal notices turn rows into tombstones everywhere.
// A row whose signature holds takes the place of stored rows that do not
// stand (ActorDirFile::store_verified_row); a removal the owner signed
// applies whatever row that does not stand is held for its file.
#include <mutex>
#include <utility>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_clock.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_packets.h"
#include "dfs/dfs_path.h"
#include "dfs/dirs_file.h"
#include "dfs/dirs_manager.h"
#include "utils/constants.h"
#include "utils/hashing.h"
#include "utils/logger.h"
#include "utils/msgpack_describe.h"

// Sends the row together with its owner, since the receiver needs both to check the signature.
// sync_stored sends the same payload to a single peer.
void DfsController::broadcast_stored(const ActorId& owner, const Dfs::DirRow& row) {
    node_.send_message(MessagePack::serialize(Dfs::FileData{owner, row}), MessageType::DfsStoreFile,
                       SendMode::Broadcast, MessageStatus::NoStatus, Responder());
}

// Checks an announced row from the cheapest test to the dearest and returns the file id only if
// the row was stored within this call. An empty result means refused, already held, or handed to a
// pool job. pass_on starts as true and turns false for bad text, a future time or a failed
// signature; an unknown author leaves it true, because this node could not judge the row.
std::string DfsController::network_store_file(const ActorId& owner, const Dfs::DirRow& row,
                                              Dfs::NetworkStoreFile flag, bool* pass_on) {
    if (pass_on != nullptr) *pass_on = true;
    // Rows that could not be stored as signed, or that name a time ahead of
    // every honest clock, go no further.
    if (!row.has_valid_text()) {
        // The file id may itself be the text that is not UTF-8, so it is made printable first. The
        // later messages can log it as it is.
        LOG_WARNING("[Dfs] Can't store file {}/{}: its texts are not UTF-8 text", owner,
                    Dfs::printable_text(row.file_id));
        if (pass_on != nullptr) *pass_on = false;
        return {};
    }
    if (Dfs::too_far_ahead(row.last_modified)) {
        LOG_WARNING("[Dfs] Can't store file {}/{}: its time {} lies in the future", owner, row.file_id,
                    row.last_modified);
        if (pass_on != nullptr) *pass_on = false;
        return {};
    }
    // The author is the row's actor, who may be someone other than the owner of the directory.
    const auto author = node_.known_actor(row.actor_id);
    if (!author) {
        LOG_WARNING("[Dfs] Can't store file {}/{}: unknown author {}", owner, row.file_id, row.actor_id);
        return {};
    }
    // store_announced does not check the signature again, so this has to come before both ways
    // that lead to it.
    if (!row.verify(owner, author->key())) {
        LOG_WARNING("[Dfs] Can't store file {}/{}: its signature does not verify", owner, row.file_id);
        if (pass_on != nullptr) *pass_on = false;
        return {};
    }
    if (content_here(owner, row.file_id)) {
        // Checking the row against the content held here reads it whole:
        // a pool job does, once for a burst of the same announcement.
        const auto key = std::make_pair(Dfs::FileLink{owner, row.file_id}, row.sign);
        {
            std::lock_guard lock(checks_mutex_);
            // The key holds the signature too: a repeat of a waiting row ends here, while a
            // differently signed row for the same file gets a check of its own.
            if (checked_announcements_.contains(key)) return {};
            if (checked_announcements_.size() >= kMaxWaitingAnswers) {
                // Called with checks_mutex_ held, as count_dropped_check takes no lock itself.
                count_dropped_check(true);
                return {};
            }
            checked_announcements_.insert(key);
        }
        // The job works on copies, as the references passed in may be gone by the time it runs.
        // The key is erased only after the check, so repeats that arrive while the content is
        // being read are still dropped.
        post_job([this, owner, row, flag, key] {
            store_announced(owner, row, flag);
            std::lock_guard lock(checks_mutex_);
            checked_announcements_.erase(key);
        });
        // The outcome is not known yet. If the job stores the row, this shows through the added
        // and stored signals, not through the result.
        return {};
    }
    return store_announced(owner, row, flag);
}

// The caller must hold checks_mutex_, which guards both counters. Only the first drop since the
// last report starts the timer: three announcements and two reports dropped within one delay start
// it once and give one line with 3 and 2.
void DfsController::count_dropped_check(bool announcement) {
    // Read before the increment below, after which the counters can no longer both be zero.
    const bool first = dropped_announcements_ == 0 && dropped_reports_ == 0;
    ++(announcement ? dropped_announcements_ : dropped_reports_);
    // A flood of them writes one line per delay, not one per message.
    if (first) start_timer(drop_report_timer_, kDropReportDelayMs);
}

// Takes the counts and zeroes them in one locked step, then logs without the lock. The zeroed
// counters let the next drop start the timer again.
void DfsController::report_dropped_checks() {
    size_t announcements = 0;
    size_t reports = 0;
    {
        std::lock_guard lock(checks_mutex_);
        std::swap(announcements, dropped_announcements_);
        std::swap(reports, dropped_reports_);
    }
    if (announcements == 0 && reports == 0) return;
    LOG_WARNING("[Dfs] Dropped {} announcements and {} holders' reports of files held here: {} of each were waiting "
                "for their check already",
                announcements, reports, kMaxWaitingAnswers);
}

// Looks only for a file on disk, whatever its size or the row's state, so it is cheap enough to
// call before deciding on a pool job. An invalid path counts as no content.
bool DfsController::content_here(const ActorId& owner, const std::string& file_id) {
    const auto path = Dfs::Path::file_path(owner, file_id);
    return path && path->exists();
}

// Stores a row whose signature the caller has verified, and updates directory, signals and
// counters only if the table took it. Runs either directly in network_store_file or in its pool
// job. The result is empty unless the row was stored.
std::string DfsController::store_announced(const ActorId& owner, const Dfs::DirRow& row,
                                           Dfs::NetworkStoreFile flag) {
    if (is_file_already_downloaded(owner, row.file_id, row.hash)) {
        LOG_SUCCESS("[Dfs] Ignoring file download: file already exists 👌😎👍");
        return {};
    }

    // Whatever state the peer sent, the row is stored as Known: a peer's word does not make the
    // content present here.
    Dfs::DirRow known = row;
    known.state = Dfs::FileState::Known;
    // The row of the file id this one replaces, for the counters.
    const auto replaced = Dfs::Tables::ActorDirFile::get_dir_row(owner, row.file_id, "file_id");
    // The old row had to be read before this call, which may overwrite it. Every result but Stored
    // returns without touching counters or signals.
    switch (Dfs::Tables::ActorDirFile::store_verified_row(owner, known, key_lookup(),
                                                          Dfs::Tables::ActorDirFile::RowSource::Announcement)) {
        case Dfs::Tables::ActorDirFile::AnnouncedRow::Stored:
            break;
        case Dfs::Tables::ActorDirFile::AnnouncedRow::NoDatabase:
            LOG_UNTAGGED("No dir file 1");
            return {};
        case Dfs::Tables::ActorDirFile::AnnouncedRow::Kept:
            LOG_WARNING("[Dfs] Announcement of {}/{} by {} dropped: it would replace a row of another author, a "
                        "newer row or a tombstone",
                        owner, row.file_id, row.actor_id);
            return {};
        case Dfs::Tables::ActorDirFile::AnnouncedRow::Unchanged:
            LOG_UNTAGGED("[Dfs] Announcement of {}/{} repeats the row held here", owner, row.file_id);
            return {};
        case Dfs::Tables::ActorDirFile::AnnouncedRow::WriteFailed:
            LOG_UNTAGGED("[Dfs] addFile: insert failed:{} {}",
                         Dfs::Tables::ActorDirFile::actorDbPath(owner).native(),
                         Dfs::Tables::ActorDirFile::TableName);
            return {};
    }

    dirs_manager_->update_dirs(owner, row.last_modified);
    const bool stored_flag = flag == Dfs::NetworkStoreFile::Stored;
    // A plain file announced as Stored emits both signals, anything else only added; a vector with
    // the Stored flag, for instance, emits just added. Both carry the row as announced, not the
    // copy set to Known.
    if (stored_flag && row.type == Dfs::FileType::File) Q_EMIT stored(owner, row);
    Q_EMIT added(owner, row);
    // A null first argument stands for a file id that had no row before.
    count_change(replaced ? &*replaced : nullptr, &known);
    LOG_UNTAGGED("[Dfs] File {}/{} was {}", owner, row.file_id, stored_flag ? "stored" : "added");
    return row.file_id;
}

void DfsController::sync_stored(const Dfs::FileData& data, const Responder& responder) {
    if (responder.manager == nullptr) return;
    node_.send_message(MessagePack::serialize(data), MessageType::DfsStoreFile, SendMode::Focused,
                       MessageStatus::Response, responder);
}

// Hashes the content on disk and compares it with the given hash; the hash in the stored row is
// not consulted. The stored row's type selects how to hash, so without a row the answer is false.
// This can read the whole file, which is why network_store_file moves it to a job when content
// exists.
bool DfsController::is_file_already_downloaded(const ActorId& owner, const std::string& file_id,
                                               const std::string& hash) {
    const auto path = Dfs::Path::file_path(owner, file_id);
    if (!path) {
        LOG_WARNING("[Dfs] Add file from network: incorrect dir row for owner {} and hash '{}'", owner, hash);
        return false;
    }
    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(owner, file_id, "file_id");
    if (!row) return false;
    if (!path->exists()) return false;
    switch (row->type) {
        case Dfs::FileType::File: {
            // A file that cannot be hashed counts as not downloaded.
            const auto content = Utils::calculate_hash_file(*path);
            return content && *content == hash;
        }
        case Dfs::FileType::Collection:
            return Dfs::Tables::ActorDirFile::collection_hash_size(owner, file_id).first == hash;
        case Dfs::FileType::Vector: {
            // A vector's fingerprint is ordered by its key column, as its
            // holders compute it (DfsVector::data_hash_size).
            if (const auto reader = node_.own_system_actor()) {
                auto vector = DfsVector::load(&node_, *reader, owner, file_id, Dfs::DataSecurity::Plain, {});
                if (vector) {
                    if (const auto data = vector->data_hash_size()) return data->first == hash;
                }
            }
            // Reached when there is no own system actor, or the vector does not load or yields no
            // fingerprint.
            return Dfs::Tables::ActorDirFile::calculate_collection_hash_size(owner, file_id, "actor").first == hash;
        }
        default:
            return false;
    }
}

// Removes a file on the owner's node and tells the peers. The tombstone is signed before anything
// changes, so a missing key or failed signature leaves row and content as they were.
bool DfsController::remove_stored_file(const ActorId& owner, const std::string& file_id) {
    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(owner, file_id, "file_id");
    // A tombstone is removed already: nothing is signed or sent again.
    if (!row || row->state == Dfs::FileState::Removed) return false;
    const auto actor = node_.own_actor(owner);
    if (!actor) {
        LOG_WARNING("[Dfs] Can't remove file, because no owner");
        return false;
    }
    // Taken once and used for the signature, the row, the directory and the notice. Receivers
    // rebuild the tombstone from this time, so a second reading of the clock would break their
    // verification.
    const uint64_t time = Dfs::now_ms();
    const Dfs::DirRow tombstone = row->tombstone(time);
    const auto signature = tombstone.signature(owner, actor->key());
    if (!signature) return false;
    const Dfs::Packets::RemoveFile notice{owner, file_id, *signature, time};

    // Must come before the state is set to Removed: it sets the row to Known and would otherwise
    // undo the tombstone.
    remove_local_file(owner, file_id);
    Dfs::Tables::ActorDirFile::update_file_state(owner, file_id, Dfs::FileState::Removed);
    Dfs::Tables::ActorDirFile::update_file_after_stored_remove(owner, file_id, *signature, time);
    // remove_local_file has already counted the step from Ready to Known. Counting on from Known
    // keeps a Ready file from being subtracted twice.
    Dfs::DirRow known = *row;
    known.state = Dfs::FileState::Known;
    count_change(&known, &tombstone);
    Dfs::DirsFile::update_row(owner, time);
    node_.send_message(MessagePack::serialize(notice), MessageType::DfsFileRemove, SendMode::Broadcast,
                       MessageStatus::NoStatus, Responder());
    Q_EMIT removed(owner, file_id);
    return true;
}

// Drops the content but keeps the row as Known. The row is read before the update, because only a
// row that was Ready changes the counters. Returns true even if there was no row or file.
bool DfsController::remove_local_file(const ActorId& owner, const std::string& file_id) {
    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(owner, file_id, "file_id");
    Dfs::Tables::ActorDirFile::update_file_state(owner, file_id, Dfs::FileState::Known);
    if (row && row->state == Dfs::FileState::Ready) {
        Dfs::DirRow known = *row;
        known.state = Dfs::FileState::Known;
        count_change(&*row, &known);
    }
    drop_content(owner, file_id);
    return true;
}

// Deletes the file and emits the signal, leaving row and counters to the caller.
void DfsController::drop_content(const ActorId& owner, const std::string& file_id) {
    if (const auto path = Dfs::Path::file_path(owner, file_id)) {
        std::error_code ignored;
        // With an error code the call does not throw, and a file that is already gone is no error.
        std::filesystem::remove(path->native(), ignored);
    }
    Q_EMIT localRemoved(owner, file_id);
}

// Handles a removal notice from a peer. The result does not say whether anything was removed: true
// also covers a missing row or an unknown owner, where the notice cannot be checked. False means a
// future time, or a signature that fails against a row that stands.
bool DfsController::network_remove_stored_file(const ActorId& owner, const std::string& file_id,
                                               const std::array<uint8_t, 64>& signature, uint64_t time) {
    if (Dfs::too_far_ahead(time)) {
        LOG_WARNING("[Dfs] Can't remove file {} / {}: its time {} lies in the future", owner,
                    Dfs::printable_text(file_id), time);
        return false;
    }
    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(owner, file_id, "file_id");
    // The notice carries only a signature and a time; without a row there is nothing to rebuild
    // the tombstone from.
    if (!row) return true;
    const auto key = node_.known_actor(owner);
    if (!key) {
        LOG_WARNING("[Dfs] Can't remove file, because no owner {}", owner);
        return true;
    }
    if (!apply_removal(owner, *row, signature, time, key->key())) {
        LOG_WARNING("[Dfs] Can't verify file remove {} / {}", owner, file_id);
        // Checked against a row that does not stand, the notice proves
        // nothing: it may be the owner's removal of the row this node lacks.
        return !Dfs::Tables::ActorDirFile::row_stands(owner, *row, key_lookup());
    }
    return true;
}

// Rebuilds the tombstone from the stored row and the notice's time, puts the owner's signature on
// it and verifies that. Only then does it change anything, so false means all is as before. A
// signature made over a different row of the same file id fails here.
bool DfsController::apply_removal(const ActorId& owner, const Dfs::DirRow& stored,
                                  const std::array<uint8_t, 64>& signature, uint64_t time,
                                  const KeyPublic& owner_key) {
    Dfs::DirRow tombstone = stored.tombstone(time);
    tombstone.sign = signature;
    if (!tombstone.verify(owner, owner_key)) return false;
    // Same order as in remove_stored_file: first Known, then Removed.
    remove_local_file(owner, stored.file_id);
    Dfs::Tables::ActorDirFile::update_file_state(owner, stored.file_id, Dfs::FileState::Removed);
    Dfs::Tables::ActorDirFile::update_file_after_stored_remove(owner, stored.file_id, signature, time);
    Dfs::Tables::ActorDirFile::forget_trust(owner, stored.file_id);
    Dfs::DirRow known = stored;
    // Only Ready was already counted down by remove_local_file. Other states stay as stored, so a
    // repeated notice for a tombstone counts from Removed to Removed.
    if (known.state == Dfs::FileState::Ready) known.state = Dfs::FileState::Known;
    count_change(&known, &tombstone);
    Dfs::DirsFile::update_row(owner, time);
    Q_EMIT removed(owner, stored.file_id);
    return true;
}

// Applies a tombstone that arrives as a whole row. It is first tried as a removal of the stored
// row; if that fails, it may replace a stored row that does not stand, or fill an empty place.
bool DfsController::apply_tombstone(const ActorId& owner, const Dfs::DirRow& tombstone, const KeyPublic& owner_key) {
    if (tombstone.state != Dfs::FileState::Removed || !tombstone.verify(owner, owner_key)) return false;
    const auto stored = Dfs::Tables::ActorDirFile::get_dir_row(owner, tombstone.file_id, "file_id");
    // Fails when the stored row differs from the one the owner signed away, even though the
    // tombstone itself verified above.
    if (stored && stored->state != Dfs::FileState::Removed &&
        apply_removal(owner, *stored, tombstone.sign, tombstone.last_modified, owner_key)) {
        return true;
    }
    // The tombstone itself takes the place of rows that do not stand: the
    // stored row of its file id is not the one the owner removed.
    const auto keys = key_lookup();
    if (stored && Dfs::Tables::ActorDirFile::row_stands(owner, *stored, keys)) return false;
    if (Dfs::Tables::ActorDirFile::store_verified_row(owner, tombstone, keys,
                                                      Dfs::Tables::ActorDirFile::RowSource::Answer) !=
        Dfs::Tables::ActorDirFile::AnnouncedRow::Stored) {
        return false;
    }
    // With no earlier row there is nothing to count or delete; the tombstone is just kept.
    if (stored) {
        // This path has not gone through remove_local_file, so the change is counted from the
        // stored row's real state, Ready included.
        count_change(&*stored, &tombstone);
        // Not remove_local_file, which would set the tombstone just stored back to Known.
        drop_content(owner, tombstone.file_id);
        Dfs::DirsFile::update_row(owner, tombstone.last_modified);
        Q_EMIT removed(owner, tombstone.file_id);
    }
    return true;
}

// The returned function asks the node anew at each call, so actors learned later are found. It
// holds this controller's pointer and must not outlive it.
Dfs::Tables::ActorDirFile::KeyLookup DfsController::key_lookup() {
    return [this](const ActorId& actor) -> std::optional<KeyPublic> {
        const auto known = node_.known_actor(actor);
        if (!known) return std::nullopt;
        return known->key();
    };
}

// The path lookup serves only to reject invalid ids. The string is then joined from the storage
// folder, owner and file id, and the file need not exist.
std::string DfsController::getFileFromStorage(const ActorId& owner, const std::string& file_id) {
    const auto path = Dfs::Path::file_path(owner, file_id);
    if (!path) return {};
    return Dfs::Basic::DFS_FOLDER + Dfs::Basic::separator + owner.to_string() + Dfs::Basic::separator + file_id;
}
