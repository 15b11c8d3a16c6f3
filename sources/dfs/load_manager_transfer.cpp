// Fragments between nodes: serving held files, receiving queued ones,
// finishing and announcing a download.
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_path.h"
#include "dfs/load_manager.h"
#include "utils/file_utils.h"
#include "utils/hashing.h"
#include "utils/logger.h"
#include "utils/msgpack_describe.h"

namespace {

// Sleeps the whole pause, resuming after a signal interrupts it.
void pause_for(std::chrono::nanoseconds pause) {
    // tv_nsec has to stay below one second: 1.5 s splits into 1 and 500'000'000. nanosleep()
    // writes the time left back into the same struct when a signal interrupts it; any other error
    // ends the loop.
    timespec remaining{static_cast<time_t>(pause.count() / 1'000'000'000),
                       static_cast<long>(pause.count() % 1'000'000'000)};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// Used where the outcome is already decided, so a file that is missing or cannot be removed
// changes nothing.
void remove_quietly(const FsPath& path) {
    std::error_code ignored;
    std::filesystem::remove(path.native(), ignored);
}

}  // namespace

// Answers a request for held content; without a usable path, directory row or file size no reply
// is sent. A plain file goes to the first identifier only.
void LoadManager::share_stored_file(const Dfs::FileLinkFragment& request, const Responder& responder) {
    const ActorId& owner = request.link.owner_id;
    const std::string& file_id = request.link.file_id;
    const auto path = Dfs::Path::file_path(owner, file_id);
    if (!path) return;
    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(owner, file_id, "file_id");
    if (!row) return;
    const auto size = path->file_size();
    if (!size) return;
    switch (row->type) {
        case Dfs::FileType::File: {
            std::string identifier = responder.identifiers.empty() ? std::string() : *responder.identifiers.begin();
            // The job gets its own copies, as the references passed in may be gone when it runs.
            // The count comes from the size on disk; the receiver compares it with its own row in
            // fragment_matches().
            controller_.post_job([this, identifier = std::move(identifier), count = fragment_count(*size), request,
                                  path = *path] { serve(identifier, count, request, path); });
            break;
        }
        // Collections and vectors are answered whole by their services.
        case Dfs::FileType::Collection:
            controller_.network_request_collection(owner, file_id, responder);
            break;
        case Dfs::FileType::Vector:
            controller_.network_request_vector(owner, file_id, responder);
            break;
        default:
            break;
    }
}

void LoadManager::serve(const std::string& identifier, uint64_t fragments_count, const Dfs::FileLinkFragment& request,
                        const FsPath& path) {
    Responder responder;
    if (!identifier.empty()) responder.identifiers.insert(identifier);
    for (const uint64_t number : request.fragments) {
        // Numbers start at 1; one beyond the file ends the job like a read
        // past its end.
        if (number == 0 || number > fragments_count) return;
        // Fragment 3 starts at twice kFragmentSize. The size sent below is that of the bytes read,
        // so the last fragment may be shorter.
        const uint64_t offset = (number - 1) * kFragmentSize;
        auto bytes = Utils::read_file_chunk(path, offset, kFragmentSize);
        if (!bytes) return;
        Dfs::Packets::FragmentData fragment;
        fragment.owner_id = request.link.owner_id;
        fragment.file_id = request.link.file_id;
        fragment.size = bytes->size();
        fragment.data = std::move(*bytes);
        fragment.offset = offset;
        fragment.fragment = number;
        fragment.total = fragments_count;
        // No peer left, or the node shuts down: the rest is not served.
        if (!controller_.node().has_active_connection() || !controller_.jobs_open()) return;
        controller_.node().send_message(MessagePack::serialize(fragment), MessageType::DfsFileFragment,
                                        SendMode::Focused, MessageStatus::NoStatus, responder);
        // Spaces out the sends and blocks the job meanwhile: ten fragments take at least ten
        // pauses.
        pause_for(kServePause);
    }
}

void LoadManager::file_fragment_achieved(const Dfs::Packets::FragmentData& fragment, const std::string& sender) {
    const Dfs::FileLink link{fragment.owner_id, fragment.file_id};
    {
        // Only the holder asked for this number may answer it.
        auto flights = *active_downloads_;
        bool asked = false;
        // An empty fragment set sorts before the others, so the walk starts at the link's first
        // flight.
        for (auto it = flights->lower_bound(Dfs::FileLinkFragment{link, {}});
             it != flights->end() && it->first.link == link; ++it) {
            if (it->second.holder == sender && it->first.fragments.contains(fragment.fragment)) {
                asked = true;
                break;
            }
        }
        if (!asked) return;
        // Done before the job is posted: after a first request, keyed {1}, a second copy of the
        // answer finds no flight.
        flights->erase(Dfs::FileLinkFragment{link, {fragment.fragment}});
    }
    controller_.post_job([this, fragment, sender] { receive(fragment, sender); });
}

// Checks a fragment against the layout that the row's size dictates. If kFragmentSize were 100, a
// file of 250 bytes would have 3 fragments, and number 3 would need offset 200 and size 50. An
// empty file has 0 fragments, so no number passes.
bool LoadManager::fragment_matches(const Dfs::Packets::FragmentData& fragment, uint64_t file_size) {
    const uint64_t total = fragment_count(file_size);
    const uint64_t number = fragment.fragment;
    if (number == 0 || number > total || fragment.total != total) return false;
    const uint64_t offset = (number - 1) * kFragmentSize;  // below file_size, so no overflow
    const uint64_t size = std::min(kFragmentSize, file_size - offset);
    return fragment.offset == offset && fragment.size == size && fragment.data.size() == size;
}

// Works in three steps: the fragment is checked, written to the partial file, then counted. The
// storage and queue handles are released during the write, so the later steps look the link up
// again instead of reusing iterators.
void LoadManager::receive(const Dfs::Packets::FragmentData& fragment, const std::string& sender) {
    const Dfs::FileLink link{fragment.owner_id, fragment.file_id};
    const uint64_t number = fragment.fragment;
    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(link.owner_id, link.file_id, "file_id");
    if (!row || row->state == Dfs::FileState::Removed || row->type != Dfs::FileType::File) return;
    if (!fragment_matches(fragment, row->size)) {
        LOG_WARNING("[Fragment] Fragment {} of {}/{} from {} does not fit the file: dropped", number, link.owner_id,
                    link.file_id, sender);
        return;
    }
    {
        auto storage = *read_storage_;
        const auto found = storage->find(link);
        if (found != storage->end() && found->second.received.contains(number)) return;
        {
            auto queue = *queue_;
            const auto entry = queue->find(link);
            // A sender excluded after a failed check may still have answers under way; their bytes
            // must not enter the new attempt.
            if (entry == queue->end() || entry->second.excluded.contains(sender)) return;
        }
        if (found == storage->end()) storage->emplace(link, ReadStorage{fragment.total, {}, {}});
    }

    const auto partial = partial_path(link.owner_id, link.file_id);
    if (!partial) {
        timer_runner(link);
        return;
    }
    {
        std::unique_lock write(write_mutex_);
        if (!Utils::write_file_chunk(*partial, fragment.data, fragment.offset, row->size)) {
            write.unlock();
            // The holder answered; the write failed here, most often on a
            // full volume. The fragment stays to be fetched, the holder stays
            // askable, and the scheduling passes ask again once the rest of
            // the file fits (not at once: a write that keeps failing must not
            // loop with the holder).
            LOG_WARNING("[Fragment] Fragment {} of {}/{} was not written: its download waits", number,
                        link.owner_id, link.file_id);
            auto queue = *queue_;
            const auto entry = queue->find(link);
            if (entry != queue->end()) {
                for (auto& holder : entry->second.holders) {
                    if (holder.first == sender) {
                        --holder.second.count;
                        break;
                    }
                }
            }
            return;
        }
        auto storage = *read_storage_;
        const auto found = storage->find(link);
        if (found != storage->end()) {
            // Marked only after the write succeeded, so a failed fragment can be fetched and
            // written again.
            found->second.received.insert(number);
            found->second.senders.insert(sender);
        }
    }

    // Another job may have finished the link since the write; then nothing is left to count. Both
    // handles now stay held to the end, and timer_runner() takes the queue again inside this
    // scope, so the handle has to allow nesting within one thread.
    auto storage = *read_storage_;
    const auto stored = storage->find(link);
    if (stored == storage->end()) return;
    auto queue = *queue_;
    const auto queued = queue->find(link);
    if (queued == queue->end()) return;
    LoadInfo& entry = queued->second;
    for (auto& holder : entry.holders) {
        if (holder.first == sender) {
            --holder.second.count;
            break;
        }
    }

    if (stored->second.received.size() != stored->second.fragments_count) {
        if (entry.fragments_count != 0) {
            entry.fragments.erase(number);
        } else {
            // The first answer sets the list: with total 4 and number 1, fragments becomes {2, 3,
            // 4}. The total was already matched with the row's size.
            entry.fragments_count = fragment.total;
            for (uint64_t n = 1; n <= fragment.total; ++n) {
                if (n != number) entry.fragments.insert(n);
            }
        }
        timer_runner(link);
        return;
    }

    // The senders are moved out because a mismatch needs them after the erase. With the record
    // gone, a new attempt starts with no fragment counted as received.
    const ReadStorage done = std::move(stored->second);
    storage->erase(stored);
    // Copied, since the entry leaves the queue before finish_him() uses the row.
    const Dfs::DirRow queued_row = entry.row;
    switch (complete(link)) {
        case Completion::Done: {
            const bool notify = entry.notify;
            queue->erase(queued);
            finish_him(link.owner_id, queued_row);
            if (notify) broadcast_file_exist(link.owner_id, link.file_id);
            break;
        }
        case Completion::Mismatch:
            // Fetched again from the start, from holders that did not serve
            // this attempt.
            LOG_UNTAGGED("[Fragment] Ooops, something wrong. File not downloaded");
            entry.fragments_count = 0;
            entry.fragments.clear();
            // The hash covers the whole file and cannot tell which fragment was bad, so every
            // sender of this attempt is excluded. The count of 0 makes the next request start from
            // fragment 1.
            entry.excluded.insert(done.senders.begin(), done.senders.end());
            break;
        case Completion::NotWritten:
            LOG_UNTAGGED("[Fragment] Ooops, something wrong. File not downloaded");
            // The failure was on this side, so no sender is excluded.
            entry.fragments_count = 0;
            entry.fragments.clear();
            break;
        case Completion::Gone:
            // The row was removed meanwhile: nothing is left to fetch.
            LOG_UNTAGGED("[Fragment] Ooops, something wrong. File not downloaded");
            queue->erase(queued);
            break;
    }
    timer_runner(link);
}

// Turns a full partial file into the content. The hash is checked before the rename, so only a
// file that matches its row is moved to the content path. A failure after the path check removes
// the partial file, in step with receive(), which then forgets its fragments.
LoadManager::Completion LoadManager::complete(const Dfs::FileLink& link) {
    const auto partial = partial_path(link.owner_id, link.file_id);
    const auto content = Dfs::Path::file_path(link.owner_id, link.file_id);
    if (!partial || !content) return Completion::NotWritten;
    // Read again, as the row may have changed or been removed since receive() looked.
    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(link.owner_id, link.file_id, "file_id");
    if (!row || row->state == Dfs::FileState::Removed) {
        remove_quietly(*partial);
        return Completion::Gone;
    }
    const auto hash = Utils::calculate_hash_file(*partial);
    // A partial file that cannot be hashed counts as a mismatch too.
    if (!hash || *hash != row->hash) {
        remove_quietly(*partial);
        return Completion::Mismatch;
    }
    std::error_code error;
    std::filesystem::rename(partial->native(), content->native(), error);
    if (error) {
        remove_quietly(*partial);
        return Completion::NotWritten;
    }
    return Completion::Done;
}

// The old row is read before the update because count_change() gets both versions. A row already
// Ready or Removed is not counted. The signals go out in either case with the row as passed in:
// coming from receive(), its state still says Known.
void LoadManager::finish_him(const ActorId& owner, const Dfs::DirRow& row) {
    const auto before = Dfs::Tables::ActorDirFile::get_dir_row(owner, row.file_id, "file_id");
    Dfs::Tables::ActorDirFile::update_file_state(owner, row.file_id, Dfs::FileState::Ready);
    if (before && before->state != Dfs::FileState::Ready && before->state != Dfs::FileState::Removed) {
        Dfs::DirRow held = *before;
        held.state = Dfs::FileState::Ready;
        controller_.count_change(&*before, &held);
    }
    Q_EMIT controller_.added(owner, row);
    Q_EMIT controller_.downloaded(owner, row);
}

void LoadManager::broadcast_file_exist(const ActorId& owner, const std::string& file_id) {
    if (!Dfs::Path::file_path(owner, file_id)) return;
    // Read afresh so that the message carries the state set by finish_him(), which receive() calls
    // first.
    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(owner, file_id, "file_id");
    if (!row) return;
    switch (row->type) {
        case Dfs::FileType::File: {
            const Dfs::Packets::FileState state{owner, file_id, row->state, row->hash, true};
            controller_.node().send_message(MessagePack::serialize(state), MessageType::DfsFileExistNotification,
                                            SendMode::Neighbours, MessageStatus::NoStatus, Responder());
            break;
        }
        // Collections and vectors: their services answer an empty reply
        // context, so nothing is sent for them.
        case Dfs::FileType::Collection:
            controller_.network_request_collection(owner, file_id, Responder());
            break;
        case Dfs::FileType::Vector:
            controller_.network_request_vector(owner, file_id, Responder());
            break;
        default:
            break;
    }
}
