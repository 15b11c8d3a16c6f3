// The vectors service: vectors made from a template and announced with
// their whole content (74), rows added and removed by their writers and
// spread one by one (76), a vector served whole to a peer that asks for it
// (75), and whole vectors and single rows from peers applied through
// DfsVector, which keeps each writer to its own rows and takes no row older
// than the one it holds.
//
// A received row or package travels on unless it is proven forged: a row
// whose signature fails under its writer's known key, or a package whose
// companion contradicts its template or the vector's signed file row. A row
// whose values the vector would give back in another form (DfsVector::
// in_stored_form) is refused and goes no further either; such rows inside a
// package are left out of it here.
//
// A vector's file row keeps its author's signature while its hash moves on
// with the content; the hash the author signed is kept aside
// (ActorDirFile::refresh_fingerprint), so the row still stands here.
#include <algorithm>
#include <chrono>

#include <QThread>
#include <fmt/format.h>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_path.h"
#include "dfs/dfs_clock.h"
#include "dfs/dirs_manager.h"
#include "utils/constants.h"
#include "utils/decimal_text.h"
#include "utils/hashing.h"
#include "utils/logger.h"
#include "utils/msgpack_describe.h"

namespace {

using Dfs::DfsError;
using Dfs::Tables::ActorDirFile::get_dir_row;

constexpr Dfs::DataSecurity kPlain = Dfs::DataSecurity::Plain;
// The mode a vector is opened with when its file row says it is encrypted:
// only whether it is zero matters (its columns are BLOB).
constexpr auto kEncrypted = static_cast<Dfs::DataSecurity>(1);

std::string text_of(const DbRow& row, const std::string& column) {
    const auto found = row.find(column);
    return found == row.end() ? std::string() : found->second;
}

// Whether a peer's row of the vector is dated more than Dfs::kFutureBoundMs
// ahead of the clock, as no honest writer's is: such a row is refused (a
// Warning line) and goes no further, as a directory row of such a time, so
// that its time never becomes the vector's change time.
bool dated_ahead(const ActorId& owner_id, const std::string& file_id, const DbRow& row) {
    const auto time = Utils::read_unsigned_decimal(text_of(row, "timestamp"));
    if (!time || !Dfs::too_far_ahead(*time)) return false;
    LOG_WARNING("[Dfs] Row of vector {}/{} refused: its time {} lies in the future", owner_id,
                Dfs::printable_text(file_id), *time);
    return true;
}

}  // namespace

std::expected<std::pair<Dfs::DirRow, DfsVector>, DfsVectorError> DfsController::make_vector(
    const ActorId& owner_id, const std::string& file_id, bool network, const ActorId& writer_id,
    const Dfs::DataSecurityData& security_data) {
    const auto file_row = get_dir_row(owner_id, file_id, "file_id");
    if (!file_row) return std::unexpected(DfsVectorError::TemplateUnavailable);
    const auto writer = writer_id.is_zero() ? node_.own_main_actor() : node_.own_actor(writer_id);
    if (!writer) return std::unexpected(DfsVectorError::TemplateUnavailable);
    const Dfs::DataSecurity security = file_row->encryption ? kEncrypted : kPlain;
    auto vector = network ? DfsVector::load_network(&node_, *writer, owner_id, file_id, security, security_data)
                          : DfsVector::load(&node_, *writer, owner_id, file_id, security, security_data);
    if (!vector) return std::unexpected(DfsVectorError::TemplateUnavailable);
    return std::make_pair(*file_row, std::move(*vector));
}

DfsController::StoreResult DfsController::store_vector(const ActorId& owner_id, const ActorId& author_id,
                                                       const std::string& name,
                                                       const Dfs::DfsTemplateVariant& vector_template,
                                                       Dfs::DataSecurity security,
                                                       const Dfs::DataSecurityData& security_data) {
    if (Dfs::Tables::ActorDirFile::search_file_by_folder_and_name(owner_id, Dfs::Basic::TEMPLATE_VECTOR, name)) {
        return std::unexpected(DfsError::DirDuplicate);
    }
    const std::string file_id = create_file_id_from("db");
    if (!Dfs::Path::file_path(owner_id, file_id)) return std::unexpected(DfsError::Unknown);
    const auto owner = node_.own_actor(owner_id);
    if (!owner) return std::unexpected(DfsError::Unknown);
    Dfs::initialize_actor_folder(owner_id);
    auto vector = DfsVector::create(&node_, *owner, owner_id, file_id, vector_template, security, security_data);
    if (!vector) return std::unexpected(DfsError::Unknown);
    const auto author = node_.own_actor(author_id);
    if (!author) return std::unexpected(DfsError::NoAuthorActor);
    const auto names = encrypt_name(name, std::nullopt, security, security_data);
    if (!names) return std::unexpected(DfsError::Unknown);
    const auto fingerprint = vector->calculate_template_file_hash();
    if (!fingerprint) return std::unexpected(DfsError::Unknown);

    Dfs::DirRow row;
    row.actor_id = author_id;
    row.file_id = file_id;
    row.hash = fingerprint->first;
    row.folder = Dfs::Basic::TEMPLATE_VECTOR;
    row.name = names->first;
    row.size = fingerprint->second;
    row.type = Dfs::FileType::Vector;
    row.encryption = security != kPlain;
    row.state = Dfs::FileState::Ready;
    if (!Dfs::Tables::ActorDirFile::add_dir_row(owner_id, row, *author)) return std::unexpected(DfsError::DirError);

    dirs_manager_->update_dirs(owner_id, row.last_modified);
    Q_EMIT stored(owner_id, row);
    broadcast_stored(owner_id, row);

    const auto package = vector->generate_content_package("");
    if (!package) {
        if (package.error() != DfsVectorError::RowNotFound) {
            LOG_CRITICAL("[DfsCollection] Can't find row for {} and {}", owner_id, file_id);
        }
        return std::unexpected(DfsError::Unknown);
    }
    node_.send_message(MessagePack::serialize(*package), MessageType::DfsVectorCreation, SendMode::Broadcast,
                       MessageStatus::NoStatus, Responder());
    return row;
}

DfsController::StoreResult DfsController::store_vector(const ActorId& owner_id, const ActorId& author_id,
                                                       const std::string& name, const ActorId& template_owner_id,
                                                       const std::string& template_file_id,
                                                       Dfs::DataSecurity security,
                                                       const Dfs::DataSecurityData& security_data) {
    if (!Dfs::Tables::ActorDirFile::get_collection_template_file_id(template_owner_id, template_file_id)) {
        return std::unexpected(DfsError::Unknown);
    }
    return store_vector(owner_id, author_id, name,
                        Dfs::DfsTemplateVariant(Dfs::CollectionTemplateLink{template_owner_id, template_file_id, ""}),
                        security, security_data);
}

void DfsController::refresh_vector_row(const ActorId& owner_id, Dfs::DirRow& file_row, DfsVector& vector,
                                       const DbRow& changed) {
    std::lock_guard settling(settling_mutex_);
    {
        // Computed from the whole vector, the fingerprint also settles the
        // rows received before.
        std::lock_guard lock(pending_mutex_);
        pending_fingerprints_.erase({owner_id, file_row.file_id});
    }
    const uint64_t changes = Dfs::Tables::ActorDirFile::refresh_mark(owner_id, file_row.file_id);
    const auto fingerprint = vector.data_hash_size();
    if (!fingerprint) return;
    // The row keeps its author's signature: the hash it signed is kept
    // aside, so the row still stands.
    const uint64_t time = Utils::read_unsigned_decimal(text_of(changed, "timestamp")).value_or(0);
    switch (Dfs::Tables::ActorDirFile::refresh_fingerprint(owner_id, file_row, fingerprint->first,
                                                           fingerprint->second, time, changes, key_lookup())) {
        case Dfs::Tables::ActorDirFile::Refresh::Written:
            file_row.hash = fingerprint->first;
            file_row.size = fingerprint->second;
            file_row.last_modified = Dfs::later_change_time(file_row.last_modified, time);
            break;
        case Dfs::Tables::ActorDirFile::Refresh::Failed:
            // The directory is busy: the settling writes both later.
            fingerprint_pending(owner_id, file_row.file_id, time);
            break;
        case Dfs::Tables::ActorDirFile::Refresh::Changed:
            break;
    }
}

void DfsController::fingerprint_pending(const ActorId& owner_id, const std::string& file_id,
                                        std::optional<uint64_t> unwritten) {
    {
        std::lock_guard lock(pending_mutex_);
        // The last change decides the change time: one noted since an
        // unwritten one leaves nothing to write.
        pending_fingerprints_.insert_or_assign({owner_id, file_id}, unwritten);
    }
    // Not restarted by later rows: a steady stream of rows still settles
    // once per delay.
    start_timer(settle_timer_, settle_delay_ms_.load());
}

void DfsController::start_timer(QTimer* timer, int delay_ms) {
    const auto start = [timer, delay_ms] {
        if (!timer->isActive()) timer->start(delay_ms);
    };
    if (QThread::currentThread() == thread()) {
        start();
    } else {
        QMetaObject::invokeMethod(this, start, Qt::QueuedConnection);
    }
}

void DfsController::settle_fingerprints() {
    std::lock_guard settling(settling_mutex_);
    std::map<std::pair<ActorId, std::string>, std::optional<uint64_t>> pending;
    {
        std::lock_guard lock(pending_mutex_);
        pending.swap(pending_fingerprints_);
        settling_.clear();
        for (const auto& [file, unwritten] : pending) settling_.insert(file);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto keys = key_lookup();
    // The files whose directory could not be written (it is busy): they are
    // settled again later, with the change time still unwritten.
    std::map<std::pair<ActorId, std::string>, std::optional<uint64_t>> failed;
    for (const auto& [file, unwritten] : pending) {
        const auto& [owner_id, file_id] = file;
        // The count of the mark first: a change noted while the vector is
        // read keeps it.
        const uint64_t changes = Dfs::Tables::ActorDirFile::refresh_mark(owner_id, file_id);
        // The file row as it stands now. A removed file has nothing to
        // refresh.
        const auto file_row = get_dir_row(owner_id, file_id, "file_id");
        const bool live = file_row && file_row->state != Dfs::FileState::Removed;
        // A collection's row is signed anew over its fingerprint and its
        // change time; one that cannot be is left as it is.
        if (live && file_row->type == Dfs::FileType::Collection) {
            if (refresh_collection_row(owner_id, *file_row, unwritten.value_or(0)) ==
                Dfs::Tables::ActorDirFile::Refresh::Failed) {
                failed.emplace(file, unwritten);
            }
            continue;
        }
        // The vector is read for its data only (no writer).
        std::optional<std::pair<std::string, uint64_t>> fingerprint;
        if (live && file_row->type == Dfs::FileType::Vector) {
            if (auto vector = DfsVector::load(&node_, Actor<KeyPrivate>(), owner_id, file_id,
                                              file_row->encryption ? kEncrypted : kPlain, {})) {
                fingerprint = vector->data_hash_size();
            }
        }
        if (!fingerprint) {
            Dfs::Tables::ActorDirFile::clear_refresh_mark(owner_id, file_id, changes);
            continue;
        }
        // Written only into the row read, should it still stand as read: a
        // removal or a new row of the file that came meanwhile stays.
        if (Dfs::Tables::ActorDirFile::refresh_fingerprint(owner_id, *file_row, fingerprint->first,
                                                           fingerprint->second, unwritten, changes, keys) ==
            Dfs::Tables::ActorDirFile::Refresh::Failed) {
            failed.emplace(file, unwritten);
        }
    }
    // Every answer that waited for a fingerprint goes now (those of
    // collections being read go from their own job). A collection's names
    // its content's hash, as the answers its own job sends do, also while
    // its row still waits.
    std::set<Dfs::FileLink> answered;
    {
        std::lock_guard lock(pending_mutex_);
        settling_.clear();
        // A change that came meanwhile decides the time to write.
        for (const auto& [file, unwritten] : failed) pending_fingerprints_.try_emplace(file, unwritten);
        for (const auto& [link, responders] : waiting_answers_) {
            if (!reading_.contains(link)) answered.insert(link);
        }
    }
    send_waiting_answers(answered, true);
    if (pending.empty()) return;
    // Settling a large vector costs: the next one waits at least four times
    // as long, so that settling takes a bounded share of the time. While a
    // directory stays busy, each retry waits twice as long as the last.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    int delay = static_cast<int>(std::min<int64_t>(took.count() * 4, kMaxSettleDelayMs));
    if (!failed.empty()) delay = std::max(delay, std::min(settle_delay_ms_.load() * 2, kMaxSettleDelayMs));
    settle_delay_ms_.store(std::max(kSettleDelayMs, delay));
    if (!failed.empty()) start_timer(settle_timer_, settle_delay_ms_.load());
}

void DfsController::recover_fingerprints() {
    size_t marked = 0;
    for (const ActorId& owner : Dfs::held_directories()) {
        for (std::string& file_id : Dfs::Tables::ActorDirFile::marked_for_refresh(owner)) {
            std::lock_guard lock(pending_mutex_);
            pending_fingerprints_.try_emplace({owner, std::move(file_id)});
            ++marked;
        }
    }
    if (marked == 0) return;
    LOG_UNTAGGED("[Dfs] {} vector fingerprints left waiting by the last run are refreshed", marked);
    settle_fingerprints();
}

void DfsController::signal_vector_row(const ActorId& owner_id, const Dfs::DirRow& file_row, const DbRow& row) {
    if (text_of(row, "status") == "1") {
        Q_EMIT vectorRowAdded(owner_id, file_row, row);
    } else {
        Q_EMIT vectorRowRemoved(owner_id, file_row, row);
    }
}

void DfsController::broadcast_vector_row(const ActorId& owner_id, const std::string& file_id, const DbRow& row) {
    node_.send_message(MessagePack::serialize(Dfs::Packets::VectorRowAdd{owner_id, file_id, row}),
                       MessageType::DfsVectorAdd, SendMode::Broadcast, MessageStatus::NoStatus, Responder());
}

bool DfsController::add_vector_row(const ActorId& owner_id, const std::string& file_id, DbRow row,
                                   const ActorId& writer_id, const Dfs::DataSecurityData& security_data) {
    auto opened = make_vector(owner_id, file_id, false, writer_id, security_data);
    if (!opened) return false;
    auto& [file_row, vector] = *opened;
    if (!vector.store_add(row)) return false;
    refresh_vector_row(owner_id, file_row, vector, row);
    signal_vector_row(owner_id, file_row, row);
    broadcast_vector_row(owner_id, file_id, row);
    return true;
}

bool DfsController::remove_vector_row(const ActorId& owner_id, const std::string& file_id, const std::string& key,
                                      const ActorId& writer_id) {
    auto opened = make_vector(owner_id, file_id, false, writer_id, {});
    if (!opened) return false;
    auto& [file_row, vector] = *opened;
    const auto tombstone = vector.remove(key);
    if (!tombstone) return false;
    refresh_vector_row(owner_id, file_row, vector, *tombstone);
    broadcast_vector_row(owner_id, file_id, *tombstone);
    return true;
}

std::expected<DbRow, DfsVectorError> DfsController::get_vector_row(const ActorId& owner_id,
                                                                   const std::string& file_id, const std::string& key,
                                                                   const Dfs::DataSecurityData& security_data) {
    const auto reader = node_.own_main_actor();
    if (!reader) return std::unexpected(DfsVectorError::TemplateUnavailable);
    auto vector = DfsVector::load(&node_, *reader, owner_id, file_id, kEncrypted, security_data);
    if (!vector) return std::unexpected(DfsVectorError::TemplateUnavailable);
    auto row = vector->read_row(key);
    if (!row) return std::unexpected(DfsVectorError::TemplateUnavailable);
    return std::move(*row);
}

std::expected<std::vector<DbRow>, DfsVectorError> DfsController::get_vector_rows(
    const ActorId& owner_id, const std::string& file_id, const std::string& where,
    const Dfs::DataSecurityData& security_data) {
    const auto reader = node_.own_system_actor();
    if (!reader) return std::unexpected(DfsVectorError::TemplateUnavailable);
    auto vector = DfsVector::load(&node_, *reader, owner_id, file_id, kPlain, security_data);
    if (!vector) return std::unexpected(DfsVectorError::TemplateUnavailable);
    auto rows = vector->read_rows(where.empty() ? "where status = '1'" : where);
    if (!rows) return std::unexpected(DfsVectorError::TemplateUnavailable);
    return std::move(*rows);
}

// ---------------------------------------------------------------------------
// Messages 74 to 76

void DfsController::network_request_vector(const ActorId& owner_id, const std::string& file_id,
                                           const Responder& responder) {
    if (!get_dir_row(owner_id, file_id, "file_id")) return;
    const auto reader = node_.own_main_actor();
    if (!reader) return;
    auto vector = DfsVector::load(&node_, *reader, owner_id, file_id, kPlain, {});
    if (!vector) return;
    const auto package = vector->generate_content_package("");
    if (!package) {
        if (package.error() != DfsVectorError::RowNotFound) {
            LOG_CRITICAL("[DfsCollection] Can't find row for {} and {}", owner_id, file_id);
        }
        return;
    }
    if (responder.manager == nullptr) return;
    node_.send_message(MessagePack::serialize(*package), MessageType::DfsVectorContent, SendMode::Focused,
                       MessageStatus::Response, responder);
}

void DfsController::network_response_content_vector(const Dfs::Packets::DfsVectorContentPackage& package,
                                                    std::function<void(bool)> relay) {
    // Rows of the vector that come while the job waits keep for the package.
    const Dfs::FileLink link{package.owner_id, package.file_id};
    pending_rows_.begin_package(link);
    post_job([this, package, link, relay = std::move(relay)] {
        const bool applied = apply_vector_package(package);
        take_waiting_rows(link, pending_rows_.end_package(link, applied, Dfs::now_ms()));
        if (!relay) return;
        // A package proven forged stops here: a row forged under its
        // writer's known key, a companion that names another template than
        // the package carries, or one that the vector's signed row does not
        // name. Any other travels on, also when this node holds no such
        // vector.
        if (const auto file_row = get_dir_row(package.owner_id, package.file_id, "file_id");
            file_row && contradicts_signed_row(package.owner_id, *file_row, package)) {
            relay(false);
            return;
        }
        const auto bare = DfsVector::load_network(&node_, Actor<KeyPrivate>(), package.owner_id, package.file_id,
                                                  kPlain, {});
        relay(!bare || !bare->holds_forgery(package));
    });
}

bool DfsController::contradicts_signed_row(const ActorId& owner, const Dfs::DirRow& file_row,
                                           const Dfs::Packets::DfsVectorContentPackage& package) {
    if (file_row.type != Dfs::FileType::Vector) return false;
    const auto hash = Dfs::Tables::ActorDirFile::signed_hash(owner, file_row, key_lookup());
    return hash && Utils::calculate_hash(package.content) != *hash;
}

bool DfsController::apply_vector_package(const Dfs::Packets::DfsVectorContentPackage& package) {
    const Dfs::FileLink link{package.owner_id, package.file_id};
    pending_rows_.begin_package(link);
    const bool applied = [&] {
        auto opened = make_vector(package.owner_id, package.file_id, true, ActorId(), {});
        if (!opened) return false;
        if (contradicts_signed_row(package.owner_id, opened->first, package)) {
            LOG_WARNING("[Dfs] Vector package {}/{} refused: its signed row names another companion",
                        package.owner_id, Dfs::printable_text(package.file_id));
            return false;
        }
        const auto signed_companion =
            Dfs::Tables::ActorDirFile::signed_hash(package.owner_id, opened->first, key_lookup());
        const bool companion_signed = opened->first.type == Dfs::FileType::Vector && signed_companion &&
                                      Utils::calculate_hash(package.content) == *signed_companion;
        if (!opened->second.handle_package(package, companion_signed)) return false;
        // The download of the vector (asked for as fragment 1) is complete.
        load_manager_.remove_active_download(Dfs::FileLinkFragment{{package.owner_id, package.file_id}, {1}});
        load_manager_.finish_him(package.owner_id, opened->first);
        return true;
    }();
    take_waiting_rows(link, pending_rows_.end_package(link, applied, Dfs::now_ms()));
    return applied;
}

bool DfsController::take_vector_row(const ActorId& owner_id, Dfs::DirRow& file_row, DfsVector& vector,
                                    const DbRow& row) {
    if (!row.contains("timestamp") || !row.contains("status") ||
        !Utils::read_unsigned_decimal(row.at("timestamp"))) {
        return false;
    }
    // Judged again when the row is taken: a row kept for its package waited
    // while the clock may have been set back.
    if (dated_ahead(owner_id, file_row.file_id, row)) return false;
    // A row the vector would give back in another form than its writer
    // signed (a NUL or other text that is not UTF-8, a number not written as
    // the table reads it) would be served as a forgery: it goes no further.
    if (!vector.in_stored_form(row)) {
        LOG_WARNING("[Dfs] Row of vector {}/{} refused: its values are not in the form the vector keeps", owner_id,
                    Dfs::printable_text(file_row.file_id));
        return false;
    }
    if (vector.forged(row)) return false;
    // A row the vector's table refused or failed to write is not held here:
    // it goes no further.
    const auto added = vector.add_outcome(row, true);
    if (added == DfsVector::AddOutcome::NotWritten) return false;
    if (added != DfsVector::AddOutcome::Written && added != DfsVector::AddOutcome::KeptStored) return true;
    // Rows often come in bursts, and the fingerprint reads the whole vector:
    // the change time is written now (a newer one found stays), with the
    // mark that the fingerprint waits (kept across a restart), and the
    // fingerprint once the burst ends. A file row removed or replaced
    // meanwhile is left as it is.
    const uint64_t time = Utils::read_unsigned_decimal(text_of(row, "timestamp")).value_or(0);
    switch (Dfs::Tables::ActorDirFile::note_vector_change(owner_id, file_row, time)) {
        case Dfs::Tables::ActorDirFile::Refresh::Written:
            file_row.last_modified = Dfs::later_change_time(file_row.last_modified, time);
            fingerprint_pending(owner_id, file_row.file_id);
            break;
        case Dfs::Tables::ActorDirFile::Refresh::Failed:
            // The directory is busy: the settling writes the change time
            // with the fingerprint, and is retried until it can.
            fingerprint_pending(owner_id, file_row.file_id, time);
            break;
        case Dfs::Tables::ActorDirFile::Refresh::Changed:
            break;
    }
    signal_vector_row(owner_id, file_row, row);
    return true;
}

void DfsController::take_waiting_rows(const Dfs::FileLink& link, const std::vector<DbRow>& rows) {
    if (rows.empty()) return;
    auto opened = make_vector(link.owner_id, link.file_id, false, ActorId(), {});
    if (!opened) return;
    size_t taken = 0;
    for (const DbRow& row : rows) {
        if (take_vector_row(link.owner_id, opened->first, opened->second, row)) ++taken;
    }
    LOG_UNTAGGED("[Dfs] Vector {}/{}: {} of {} rows that came before its package taken", link.owner_id, link.file_id,
                 taken, rows.size());
}

bool DfsController::network_vector_add(const ActorId& owner_id, const std::string& file_id, const DbRow& row,
                                       const ActorId& peer) {
    // Neither kept for a package to come nor passed on.
    if (dated_ahead(owner_id, file_id, row)) return false;
    const Dfs::FileLink link{owner_id, file_id};
    std::optional<std::pair<Dfs::DirRow, DfsVector>> opened;
    const auto offer = pending_rows_.offer(link, peer, row, Dfs::now_ms(), [&] {
        // A vector whose package has not been written here has no companion
        // yet: it is not opened (which would log it as missing).
        const auto path = Dfs::Path::file_path(owner_id, file_id);
        if (!path) return false;
        const auto companion = FsPath::create(path->native() + Dfs::Basic::VECTOR_FILE);
        if (!companion || !companion->exists_and_size_not_zero()) return false;
        auto made = make_vector(owner_id, file_id, false, ActorId(), {});
        if (!made) return false;
        opened.emplace(std::move(*made));
        return true;
    });
    switch (offer) {
        case Dfs::PendingVectorRows::Offer::TakeNow:
            break;
        case Dfs::PendingVectorRows::Offer::KeptFirst: {
            // The file row is here without its content, and no package is on
            // its way: a holder's copy is looked for.
            const auto file_row = get_dir_row(owner_id, file_id, "file_id");
            if (file_row && file_row->type == Dfs::FileType::Vector && file_row->state != Dfs::FileState::Removed &&
                !pending_rows_.applying(link)) {
                ask_file_state(link);
            }
            return true;
        }
        case Dfs::PendingVectorRows::Offer::Kept:
            return true;
        case Dfs::PendingVectorRows::Offer::Dropped:
            LOG_WARNING("[Dfs] Row of vector {}/{} from {} dropped: its rows waiting for their vectors reach its share",
                        owner_id, Dfs::printable_text(file_id), peer);
            return true;
    }
    if (!opened) return true;
    return take_vector_row(owner_id, opened->first, opened->second, row);
}
