// The download queue: queueing, holders and the scheduling pass.
#include "dfs/load_manager.h"

#include <algorithm>

#include <QTimer>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_path.h"
#include "utils/logger.h"
#include "utils/msgpack_describe.h"

// The periodic pass names an empty link, so no queued file counts as its own and repeated requests
// wait out kRequestSpacing.
LoadManager::LoadManager(DfsController& controller, QObject* parent) : QObject(parent), controller_(controller) {
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] { timer_runner(Dfs::FileLink{}); });
    timer_->start(kTimerMs);
}

LoadManager::~LoadManager() = default;

// Rounds up without adding to size first, so a size near the uint64_t limit cannot overflow. Two
// full fragments and one byte give 3, an empty file gives 0.
uint64_t LoadManager::fragment_count(uint64_t size) {
    return size / kFragmentSize + (size % kFragmentSize != 0 ? 1 : 0);
}

// The partial file lies beside the content, so complete() can move it into place with a rename
// inside one directory.
std::optional<FsPath> LoadManager::partial_path(const ActorId& owner, const std::string& file_id) {
    const auto content = Dfs::Path::file_path(owner, file_id);
    if (!content) return std::nullopt;
    auto partial = FsPath::create(content->native() + ".partial");
    if (!partial) return std::nullopt;
    return *partial;
}

// Space a download still has to claim. A plain file counts only what its partial file lacks: for a
// row of 1000 bytes, 300 held leave 700, and 1000 or more held leave 0 instead of wrapping around.
// Other types, and a partial file whose length cannot be read, count whole.
uint64_t LoadManager::bytes_to_write(const ActorId& owner, const Dfs::DirRow& row) {
    if (row.type != Dfs::FileType::File) return row.size;
    const auto partial = partial_path(owner, row.file_id);
    if (!partial || !partial->exists()) return row.size;
    const auto held = partial->file_size();
    if (!held) return row.size;
    return *held >= row.size ? 0 : row.size - *held;
}

void LoadManager::drop_stale_partial(const Dfs::FileLink& link) {
    const auto partial = partial_path(link.owner_id, link.file_id);
    if (!partial || !partial->exists()) return;
    // Storage is taken before the queue, as in receive(), and both handles stay held over the
    // removal. A link found in either one still has a use for its partial file.
    auto storage = *read_storage_;
    auto queue = *queue_;
    if (storage->contains(link) || queue->contains(link)) return;
    std::error_code error;
    if (std::filesystem::remove(partial->native(), error)) {
        LOG_UNTAGGED("[Dfs] Removed the stale partial file of {}/{}", link.owner_id, link.file_id);
    }
}

// Merges the announcement into an entry already queued, or leaves when the content is held, or
// else queues a new entry. Nothing is requested from here: that is left to timer_runner().
void LoadManager::add_to_queue(const ActorId& owner, const Dfs::DirRow& row, const std::string& identifier,
                               bool notify, bool signed_holder) {
    const Dfs::FileLink link{owner, row.file_id};
    {
        auto queue = *queue_;
        const auto found = queue->find(link);
        if (found != queue->end()) {
            if (!signed_holder) return;
            LoadInfo& entry = found->second;
            if (entry.signed_row) {
                // A collection or vector comes whole from one holder: every
                // holder of its signed row is worth knowing.
                if (entry.row.type != Dfs::FileType::Collection && entry.row.type != Dfs::FileType::Vector) return;
                // holders is a list, so the set decides whether the identifier is new. The signed
                // mark is set in both cases, since the holder may have joined unsigned before.
                if (entry.network_identifiers.insert(identifier).second) {
                    entry.holders.emplace_back(identifier, LoadInfo::Attempts{});
                }
                entry.signed_holders.insert(identifier);
                return;
            }
            // Queued for a row that did not hold: the entry now stands for
            // this signed row and its holder.
            queue->erase(found);
        }
    }
    if (controller_.mode() == DfsMode::Light && !controller_.is_priority(owner)) return;

    const auto local = Dfs::Tables::ActorDirFile::get_dir_row(owner, row.file_id, "file_id");
    if (local && (local->state == Dfs::FileState::Ready || local->state == Dfs::FileState::Partial)) {
        const auto path = Dfs::Path::file_path(owner, row.file_id);
        if (!path) return;
        switch (local->type) {
            case Dfs::FileType::File: {
                // A file of the length given in the local row counts as held, without hashing.
                // With another length it goes on to the checks below, unless the local row is
                // newer than the announced one.
                if (path->exists()) {
                    const auto size = path->file_size();
                    if (size && *size == local->size) {
                        drop_stale_partial(link);
                        return;
                    }
                    if (local->last_modified > row.last_modified) return;
                }
                break;
            }
            case Dfs::FileType::Vector: {
                // A held vector whose row has the announced hash and whose
                // files still give that hash is not fetched again.
                if (!path->exists() || local->hash != row.hash) break;
                // The vector is opened only to recompute its hashes, in the name of the node's own
                // system actor. If a step fails, it counts as not held.
                const auto system = controller_.node().own_system_actor();
                if (!system) break;
                auto opened = controller_.make_vector(owner, row.file_id, false, system->id(), {});
                if (!opened) break;
                const std::string& held = opened->first.hash;
                const auto companion = opened->second.calculate_template_file_hash();
                const auto data = opened->second.data_hash_size();
                if ((companion && companion->first == held) || (data && data->first == held)) return;
                break;
            }
            default:
                break;
        }
    }
    if (controller_.is_file_already_downloaded(owner, row.file_id, row.hash)) {
        drop_stale_partial(link);
        // Content held whole under a row that waits for it (its directory
        // was fetched again after damage): the row is Ready, nothing is
        // fetched.
        if (local && local->state == Dfs::FileState::Known && local->hash == row.hash) finish_him(owner, *local);
        return;
    }
    // A file that does not fit now waits in the queue: the scheduling pass
    // asks for it once there is room again.
    const bool fits = controller_.writeAvailable(bytes_to_write(owner, row));
    if (!fits) {
        LOG_WARNING("[Dfs] File {}/{} of {} bytes does not fit the storage now: its download waits for space", owner,
                    row.file_id, row.size);
    }

    LoadInfo entry;
    entry.row = row;
    entry.row.state = Dfs::FileState::Known;
    entry.notify = notify;
    entry.network_identifiers = {identifier};
    entry.holders = {{identifier, LoadInfo::Attempts{}}};
    entry.signed_row = signed_holder;
    if (signed_holder) entry.signed_holders = {identifier};
    entry.waiting_for_space = !fits;
    bool inserted = false;
    {
        // The queue handle was released during the disk checks, so the link may have been queued
        // meanwhile. emplace() then leaves that entry alone and the identifier joins it as one
        // more holder.
        auto queue = *queue_;
        inserted = queue->emplace(link, std::move(entry)).second;
    }
    if (!inserted) add_network_identifier(link, identifier);
}

void LoadManager::add_to_queue(const ActorId& owner, const std::vector<Dfs::DirRow>& rows,
                               const std::string& identifier, bool signed_holder) {
    if (controller_.mode() == DfsMode::Light && !controller_.is_priority(owner)) return;
    for (const Dfs::DirRow& row : rows) {
        if (row.state != Dfs::FileState::Removed) add_to_queue(owner, row, identifier, false, signed_holder);
    }
}

bool LoadManager::queued(const Dfs::FileLink& link) {
    return queue_->contains(link);
}

// True only for a queued link and a holder new to it. A holder listed twice would get two separate
// request counts.
bool LoadManager::add_network_identifier(const Dfs::FileLink& link, const std::string& identifier) {
    auto queue = *queue_;
    const auto found = queue->find(link);
    if (found == queue->end()) return false;
    LoadInfo& entry = found->second;
    if (!entry.network_identifiers.insert(identifier).second) return false;
    entry.holders.emplace_back(identifier, LoadInfo::Attempts{});
    return true;
}

// Drops the whole queue entry but only the flight with exactly this key. Other flights of the link
// may stay until timer_runner() finds them older than kRequestSpacing.
void LoadManager::remove_active_download(const Dfs::FileLinkFragment& fragment) {
    queue_->erase(fragment.link);
    active_downloads_->erase(fragment);
}

// Gives the holder its try back. The flight is looked up as {1}, the key timer_runner() uses while
// an entry has no fragment count. A count going from 1 to 0 also lifts the spacing, so the next
// pass may ask again at once.
void LoadManager::answered_unwritten(const Dfs::FileLink& link) {
    std::string holder;
    {
        auto flights = *active_downloads_;
        const auto found = flights->find(Dfs::FileLinkFragment{link, {1}});
        if (found == flights->end()) return;
        holder = found->second.holder;
        flights->erase(found);
    }
    // The flights handle is released by now: timer_runner() takes the queue first and the flights
    // inside it, and holding both here would reverse that order.
    auto queue = *queue_;
    const auto entry = queue->find(link);
    if (entry == queue->end()) return;
    for (auto& asked : entry->second.holders) {
        if (asked.first == holder) {
            --asked.second.count;
            break;
        }
    }
}

void LoadManager::ask_holders(const Dfs::FileLink& link) {
    controller_.node().send_message(MessagePack::serialize(link), MessageType::DfsFileRequestContinueUpload,
                                    SendMode::Neighbours, MessageStatus::Request, Responder());
}

// One scheduling pass: a queued entry that fits the space gets at most one request, to one holder.
// The link passed in may be asked for again without waiting out the spacing, which lets receive()
// go straight on to the next fragments.
void LoadManager::timer_runner(const Dfs::FileLink& link) {
    {
        auto flights = *active_downloads_;
        const TimePoint current = now();
        // Requests unanswered for this long give their slots back. A later answer finds no flight
        // in file_fragment_achieved() and is ignored, unless the holder was asked again.
        std::erase_if(*flights, [&](const auto& record) { return current - record.second.time > kRequestSpacing; });
    }
    if (queue_->empty() || active_downloads_->size() > kMaxInFlight + 1) return;

    Dfs::ControllerNode& node = controller_.node();
    // The space is read once per pass.
    const uint64_t available = controller_.bytesAvailable();
    auto queue = *queue_;
    for (auto& [key, entry] : *queue) {
        // Requests are added only while at most kMaxInFlight flights are present, so a pass fills
        // the map to kMaxInFlight + 1 and no further.
        if (active_downloads_->size() > kMaxInFlight) return;
        const auto fits_in = [available](uint64_t bytes) {
            // The first test keeps the unsigned subtraction from wrapping: 150 bytes against 100
            // available would otherwise seem to leave a huge rest.
            return bytes < available && available - bytes > DfsController::kWriteMargin;
        };
        // The partial file is looked at only when the whole file does not fit.
        const uint64_t needed = fits_in(entry.row.size) ? entry.row.size : bytes_to_write(key.owner_id, entry.row);
        if (!fits_in(needed)) {
            if (!entry.waiting_for_space) {
                LOG_WARNING("[Dfs] Download of {}/{} waits for space: {} bytes to write, {} available", key.owner_id,
                            key.file_id, needed, available);
            }
            entry.waiting_for_space = true;
            continue;
        }
        if (entry.waiting_for_space) {
            LOG_UNTAGGED("[Dfs] Download of {}/{} resumes: {} bytes available", key.owner_id, key.file_id, available);
            entry.waiting_for_space = false;
        }
        const bool own = key == link;
        // A collection or vector comes whole from the holder asked: while a
        // holder of a signed row may be asked, no other is.
        const bool whole = entry.row.type == Dfs::FileType::Collection || entry.row.type == Dfs::FileType::Vector;
        // These tests repeat those of the loop below, so when this is true the loop has a signed
        // holder to choose. If the two drift apart, unsigned holders could be skipped with nobody
        // left to ask.
        const bool signed_only =
            whole && std::any_of(entry.holders.begin(), entry.holders.end(), [&](const auto& holder) {
                return entry.signed_holders.contains(holder.first) && !entry.excluded.contains(holder.first) &&
                       holder.second.count <= 2 && node.connection_active(holder.first);
            });

        std::pair<std::string, LoadInfo::Attempts>* chosen = nullptr;
        bool full = false;
        for (auto& holder : entry.holders) {
            if (active_downloads_->size() > kMaxInFlight) {
                full = true;
                break;
            }
            if (entry.excluded.contains(holder.first)) continue;
            if (signed_only && !entry.signed_holders.contains(holder.first)) continue;
            // The count goes up with a request and down with an answer. At 0, 1 or 2 the holder
            // may be asked; three requests from 0 without an answer make it 3, and the next holder
            // in the list takes over.
            if (!node.connection_active(holder.first) || holder.second.count > 2) continue;
            chosen = &holder;
            break;
        }
        if (full) continue;
        if (chosen == nullptr) {
            // Every holder served a download that failed its check: others
            // are looked for, at most once per spacing.
            const bool all_excluded = !entry.holders.empty() && entry.excluded.size() >= entry.holders.size();
            if (all_excluded && now() - entry.last_query > kRequestSpacing) {
                entry.last_query = now();
                ask_holders(key);
            }
            continue;
        }

        const int32_t count = chosen->second.count;
        if (count != 0 && !own && now() - chosen->second.last_request <= kRequestSpacing) continue;
        // The only holder has left a request unanswered: it is tried again while the neighbours
        // are asked as well.
        if (count == 1 && entry.holders.size() == 1) ask_holders(key);
        chosen->second.count = count + 1;
        chosen->second.last_request = now();

        Dfs::FileLinkFragment request{key, {}};
        Responder responder;
        if (!chosen->first.empty()) responder.identifiers.insert(chosen->first);
        // Without a fragment count only fragment 1 is asked for. Its answer carries the total,
        // from which receive() lists the rest.
        if (entry.fragments_count != 0) {
            for (const uint64_t number : entry.fragments) {
                if (active_downloads_->size() > kMaxInFlight) break;
                request.fragments.insert(number);
                // Each number gets its own flight, keyed by the request as grown so far: for 2, 3
                // and 4 the keys hold {2}, {2, 3} and {2, 3, 4}. That is why
                // file_fragment_achieved() looks for a key that contains the number.
                active_downloads_->emplace(request, InFlight{now(), chosen->first});
            }
        } else {
            request.fragments = {1};
            active_downloads_->emplace(request, InFlight{now(), chosen->first});
        }
        node.send_message(MessagePack::serialize(request), MessageType::DfsFileRequest, SendMode::Focused,
                          MessageStatus::NoStatus, responder);
    }
}
