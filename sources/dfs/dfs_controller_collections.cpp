// The collections service: templates stored as DFS files, collections made
// from them, local changes recorded as signed history rows and spread to the
// neighbours (73), a collection served to a peer as its history (72) and its
// rows (71), and received history and change rows applied once their
// writer's signature holds and their values are in the form the collection
// keeps (HistoricalCollection::in_stored_form).
//
// Only the collection's owner and the author of its file row write its
// history: a received row of any other writer is dropped, and a history
// reply must begin with the owner's creation row. The data table of a
// downloaded collection is rebuilt from its verified history, never taken
// from the unsigned rows of a content reply.
#include <algorithm>

#include <fmt/format.h>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_clock.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_path.h"
#include "dfs/dirs_manager.h"
#include "dfs/historical_collection.h"
#include "utils/constants.h"
#include "utils/json_convert.h"
#include "utils/logger.h"
#include "utils/msgpack_describe.h"

namespace {

using Dfs::DfsError;
using Dfs::Tables::ActorDirFile::get_dir_row;

constexpr Dfs::DataSecurity kPlain = Dfs::DataSecurity::Plain;

bool is_change(CollectionOperation operation) {
    return operation == CollectionOperation::Add || operation == CollectionOperation::Update ||
           operation == CollectionOperation::Remove;
}

// Whether the row's writer may write the collection: its owner or the
// author of its file row.
bool may_write(const ActorId& owner, const Dfs::DirRow& file_row, const HistoricalCollectionRow& row) {
    return row.actor_id == owner || row.actor_id == file_row.actor_id;
}

// The template a creation row names: inline, or the stored template of its
// link; none when it does not read or is not one a collection takes
// (Dfs::CollectionTemplate::validate).
std::optional<Dfs::CollectionTemplate> template_of(const HistoricalCollectionRow& creation) {
    std::optional<Dfs::CollectionTemplate> read;
    if (creation.operation == CollectionOperation::TemplateInline) {
        if (auto inline_template = Json::deserialize<Dfs::CollectionTemplate>(creation.data)) {
            read = std::move(*inline_template);
        }
    } else if (creation.operation == CollectionOperation::TemplateLink) {
        if (const auto link = Json::deserialize<Dfs::CollectionTemplateLink>(creation.data)) {
            read = Dfs::Tables::ActorDirFile::get_collection_template_file_id(link->owner_id, link->file_id);
        }
    }
    if (!read || !read->validate()) return std::nullopt;
    return read;
}

}  // namespace

std::optional<HistoricalCollection> DfsController::open_collection(const ActorId& owner, const std::string& file_id) {
    const auto system = node_.own_system_actor();
    if (!system) return std::nullopt;
    // A damaged database would read as a collection without rows, or not at
    // all: it is kept aside and the collection fetched again. The header is
    // read at every opening, the whole file checked when it does not load.
    repair_damaged_collection(owner, file_id, false, true);
    auto collection = HistoricalCollection::load(&node_, *system, owner, file_id, kPlain, {});
    if (!collection) {
        repair_damaged_collection(owner, file_id, true, true);
        return std::nullopt;
    }
    return std::move(*collection);
}

DfsController::StoreResult DfsController::store_template(const ActorId& owner_id,
                                                         const Dfs::CollectionTemplate& collection_template) {
    // A template that no collection could take, or whose JSON would not
    // read back as itself, is not stored.
    if (!collection_template.validate()) return std::unexpected(DfsError::Unknown);
    const std::string text = Json::serialize(collection_template);
    return store_data_as_file(owner_id, owner_id, std::vector<uint8_t>(text.begin(), text.end()),
                              Dfs::Basic::TEMPLATE_COLLECTION_TEMPLATE, collection_template.name(), kPlain, {});
}

DfsController::StoreResult DfsController::store_collection(const ActorId& owner_id, const ActorId& author_id,
                                                           const std::string& name,
                                                           const Dfs::CollectionTemplate& collection_template,
                                                           Dfs::DataSecurity security,
                                                           const Dfs::DataSecurityData&) {
    // Collection values are stored as given: a protected mode would mark
    // plain values as encrypted.
    if (security != kPlain) return std::unexpected(DfsError::IncorrectSecurityData);
    if (Dfs::Tables::ActorDirFile::search_file_by_folder_and_name(owner_id, Dfs::Basic::TEMPLATE_COLLECTION, name)) {
        return std::unexpected(DfsError::DirDuplicate);
    }
    const std::string file_id = create_file_id_from("db");
    if (!Dfs::Path::file_path(owner_id, file_id)) return std::unexpected(DfsError::Unknown);
    const auto owner = node_.own_actor(owner_id);
    if (!owner) return std::unexpected(DfsError::Unknown);
    Dfs::initialize_actor_folder(owner_id);
    if (!HistoricalCollection::create(&node_, *owner, owner_id, file_id, collection_template, kPlain, {})) {
        return std::unexpected(DfsError::Unknown);
    }
    const auto [hash, size] = Dfs::Tables::ActorDirFile::collection_hash_size(owner_id, file_id);
    if (hash.empty()) return std::unexpected(DfsError::Unknown);
    const auto author = node_.own_actor(author_id);
    if (!author) return std::unexpected(DfsError::NoAuthorActor);

    Dfs::DirRow row;
    row.actor_id = author_id;
    row.file_id = file_id;
    row.hash = hash;
    row.folder = Dfs::Basic::TEMPLATE_COLLECTION;
    row.name = name;
    row.size = size;
    row.type = Dfs::FileType::Collection;
    row.encryption = false;
    row.state = Dfs::FileState::Ready;
    if (!Dfs::Tables::ActorDirFile::add_dir_row(owner_id, row, *author)) return std::unexpected(DfsError::DirError);

    dirs_manager_->update_dirs(owner_id, row.last_modified);
    Q_EMIT stored(owner_id, row);
    broadcast_stored(owner_id, row);
    return row;
}

DfsController::StoreResult DfsController::store_collection(const ActorId& owner_id, const ActorId& author_id,
                                                           const std::string& name, const ActorId& template_owner_id,
                                                           const std::string& template_file_id,
                                                           Dfs::DataSecurity security,
                                                           const Dfs::DataSecurityData& security_data) {
    const auto stored_template =
        Dfs::Tables::ActorDirFile::get_collection_template_file_id(template_owner_id, template_file_id);
    if (!stored_template) return std::unexpected(DfsError::Unknown);
    return store_collection(owner_id, author_id, name, *stored_template, security, security_data);
}

std::expected<DbRow, CollectionError> DfsController::get_collection_row(const ActorId& owner_id,
                                                                        const std::string& file_id, unsigned int id,
                                                                        const Dfs::DataSecurityData& security_data) {
    auto rows = get_collection_rows(owner_id, file_id, security_data, fmt::format("WHERE id={}", id));
    if (!rows) return std::unexpected(rows.error());
    return std::move(rows->front());
}

std::expected<std::vector<DbRow>, CollectionError> DfsController::get_collection_rows(
    const ActorId& owner_id, const std::string& file_id, const Dfs::DataSecurityData&, const std::string& where) {
    auto collection = open_collection(owner_id, file_id);
    if (!collection) return std::unexpected(CollectionError::CollectionFileUnavailable);
    return collection->get_collection_rows(where);
}

DfsController::CollectionChange DfsController::universal_collection_row(const ActorId& owner_id,
                                                                        const std::string& file_id, DbRow row,
                                                                        unsigned int id,
                                                                        CollectionOperation operation,
                                                                        const Dfs::DataSecurityData& security_data) {
    const auto file_row = get_dir_row(owner_id, file_id, "file_id");
    if (!file_row) return std::unexpected(file_row.error());
    // The history takes rows of the owner and the author only.
    auto writer = node_.own_actor(owner_id);
    if (!writer) writer = node_.own_actor(file_row->actor_id);
    if (!writer) return std::unexpected(DfsError::NoAuthorActor);
    if (!is_change(operation)) return std::unexpected(DfsError::Unknown);
    auto collection = HistoricalCollection::load(&node_, *writer, owner_id, file_id, kPlain, {});
    if (!collection) return std::unexpected(DfsError::Unknown);

    std::expected<HistoricalCollectionRow, CollectionError> change = std::unexpected(CollectionError::Unknown);
    switch (operation) {
        case CollectionOperation::Remove: change = collection->remove_row(id); break;
        case CollectionOperation::Update: change = collection->update_row(id, row, kPlain, security_data); break;
        default: change = collection->add_row(row, kPlain, security_data); break;
    }
    if (!change) return std::unexpected(DfsError::Unknown);

    // The change is kept: it is sent and reported whatever becomes of its
    // file row. A row not written now (the directory is busy, the row was
    // signed anew meanwhile, or it could not be made) is left to the
    // settling, which reads it again.
    switch (refresh_collection_row(owner_id, *file_row, change->timestamp)
                .value_or(Dfs::Tables::ActorDirFile::Refresh::Failed)) {
        case Dfs::Tables::ActorDirFile::Refresh::Written: {
            // It covers every change before it.
            std::lock_guard lock(pending_mutex_);
            pending_fingerprints_.erase({owner_id, file_id});
            break;
        }
        case Dfs::Tables::ActorDirFile::Refresh::Changed:
        case Dfs::Tables::ActorDirFile::Refresh::Failed:
            fingerprint_pending(owner_id, file_id, change->timestamp);
            break;
    }
    dirs_manager_->update_dirs(owner_id, change->timestamp);

    node_.send_message(MessagePack::serialize(std::make_tuple(owner_id, file_id, *change)),
                       MessageType::DfsCollectionRowChange, SendMode::Neighbours, MessageStatus::NoStatus,
                       Responder());
    return std::make_pair(*file_row, *change);
}

std::optional<Dfs::Tables::ActorDirFile::Refresh> DfsController::refresh_collection_row(const ActorId& owner_id,
                                                                                      const Dfs::DirRow& read,
                                                                                      uint64_t time) {
    Dfs::DirRow refreshed = read;
    const auto [hash, size] = Dfs::Tables::ActorDirFile::collection_hash_size(owner_id, read.file_id);
    if (hash.empty()) return std::nullopt;
    refreshed.hash = hash;
    refreshed.size = size;
    refreshed.last_modified = Dfs::later_change_time(read.last_modified, time);
    // The row verifies under its author's key: the author signs it when the
    // profile holds it, else the system actor.
    auto signer = node_.own_actor(read.actor_id);
    if (!signer) signer = node_.own_system_actor();
    if (!signer) return std::nullopt;
    const auto signature = refreshed.signature(owner_id, signer->key());
    if (!signature) return std::nullopt;
    return Dfs::Tables::ActorDirFile::refresh_fingerprint(owner_id, read, refreshed.hash, refreshed.size,
                                                          refreshed.last_modified, 0, key_lookup(), *signature);
}

DfsController::CollectionChange DfsController::add_collection_row(const ActorId& owner_id, const std::string& file_id,
                                                                  DbRow row,
                                                                  const Dfs::DataSecurityData& security_data) {
    return signal_change(owner_id, universal_collection_row(owner_id, file_id, std::move(row), 0,
                                                            CollectionOperation::Add, security_data));
}

DfsController::CollectionChange DfsController::update_collection_row(const ActorId& owner_id,
                                                                     const std::string& file_id, unsigned int id,
                                                                     DbRow row,
                                                                     const Dfs::DataSecurityData& security_data) {
    return signal_change(owner_id, universal_collection_row(owner_id, file_id, std::move(row), id,
                                                            CollectionOperation::Update, security_data));
}

DfsController::CollectionChange DfsController::remove_collection_row(const ActorId& owner_id,
                                                                     const std::string& file_id, unsigned int id) {
    return signal_change(owner_id,
                         universal_collection_row(owner_id, file_id, {}, id, CollectionOperation::Remove, {}));
}

DfsController::CollectionChange DfsController::signal_change(const ActorId& owner_id, CollectionChange change) {
    if (change) Q_EMIT collectionChanged(owner_id, change->first, change->second);
    return change;
}

// ---------------------------------------------------------------------------
// Messages 70 to 73

void DfsController::network_request_collection(const ActorId& owner_id, const std::string& file_id,
                                               const Responder& responder) {
    if (!get_dir_row(owner_id, file_id, "file_id")) return;
    auto collection = open_collection(owner_id, file_id);
    if (!collection) return;
    const auto history = collection->get_historical_rows();
    if (!history) {
        LOG_CRITICAL("[DfsCollection] Can't find historical for {} and {}", owner_id, file_id);
        return;
    }
    auto rows = collection->get_collection_rows("");
    if (!rows && rows.error() != CollectionError::RowNotFound) {
        LOG_CRITICAL("[DfsCollection] Can't find row for {} and {}", owner_id, file_id);
        return;
    }
    LOG_UNTAGGED("[Dfs] Response for request collection: {} / {}", owner_id, file_id);
    if (responder.manager == nullptr) return;
    node_.send_message(MessagePack::serialize(std::make_tuple(owner_id, file_id, *history)),
                       MessageType::DfsCollectionHistory, SendMode::Focused, MessageStatus::Response, responder);
    node_.send_message(MessagePack::serialize(std::make_tuple(owner_id, file_id, rows.value_or(std::vector<DbRow>{}))),
                       MessageType::DfsCollectionContent, SendMode::Focused, MessageStatus::Response, responder);
}

void DfsController::network_response_historical_collection(const ActorId& owner_id, const std::string& file_id,
                                                           const std::vector<HistoricalCollectionRow>& rows) {
    const auto file_row = get_dir_row(owner_id, file_id, "file_id");
    if (!file_row) return;
    const Dfs::FileLink link{owner_id, file_id};
    // Only a reply written below lets the content reply after it be taken.
    history_replies_.forget(link);
    if (rows.empty()) return;
    const auto system = node_.own_system_actor();
    if (!system) return;
    // The history begins with the owner's creation row.
    const HistoricalCollectionRow& creation = rows.front();
    if (creation.id != 0 || creation.prev_id || creation.actor_id != owner_id) return;
    const auto collection_template = template_of(creation);
    if (!collection_template) return;
    HistoricalCollection checker(&node_, *system, owner_id, file_id, kPlain, {});
    for (const auto& row : rows) {
        if (!row.has_valid_text() || !may_write(owner_id, *file_row, row) ||
            !checker.historical_collection_row_verify(row)) {
            return;
        }
        if (!HistoricalCollection::in_stored_form(*collection_template, row)) {
            LOG_WARNING("[DfsCollection] History of {}/{} refused: row {} holds values not in the form the "
                        "collection keeps",
                        owner_id, Dfs::printable_text(file_id), row.id);
            return;
        }
    }

    // A collection held here takes the rows into its history as it is; a new
    // one is made from the template first.
    std::optional<HistoricalCollection> collection = open_collection(owner_id, file_id);
    if (!collection) {
        // A history held without its data file (kept aside as damaged) gets
        // its table back from its own creation row, and the rows received
        // join that history.
        HistoricalCollection held(&node_, *system, owner_id, file_id, kPlain, {});
        if (held.get_historical_path().exists_and_size_not_zero() && !held.get_file_path().exists() &&
            held.restore_table()) {
            collection = open_collection(owner_id, file_id);
        }
    }
    if (!collection) {
        auto made = HistoricalCollection::create(&node_, *system, owner_id, file_id, *collection_template, kPlain, {});
        if (!made) return;
        collection = std::move(*made);
    }
    if (!collection->get_file_path().exists()) return;
    const bool written = collection->replace_rows_in_database(rows);
    // The content reply that follows must not make a table of a history that
    // lacks rows, nor end the download.
    history_replies_.record(link, written);
    if (!written) {
        LOG_WARNING("[Dfs] History of collection {}/{} not written: its download waits to be asked again", owner_id,
                    file_id);
    }
}

bool DfsController::network_response_content_collection(const ActorId& owner_id, const std::string& file_id,
                                                         const std::vector<DbRow>&) {
    const auto file_row = get_dir_row(owner_id, file_id, "file_id");
    if (!file_row) return false;
    switch (history_replies_.take({owner_id, file_id})) {
        case Dfs::HistoryReplies::Outcome::Written:
            break;
        case Dfs::HistoryReplies::Outcome::Unwritten:
            // The holder answered; the history failed here. The download
            // stays queued and the holder is asked again.
            load_manager_.answered_unwritten({owner_id, file_id});
            return false;
        case Dfs::HistoryReplies::Outcome::None:
            // No history of this reply was written here: the table is not
            // built from whatever the history holds, and the download waits.
            return false;
    }
    auto collection = open_collection(owner_id, file_id);
    if (!collection) return false;
    const auto history = collection->get_historical_rows();
    if (!history) return false;
    // The table is what the verified history makes of it, in id order; the
    // reply's own rows carry no signature. The signatures are checked first,
    // then the table is rebuilt in one transaction.
    std::vector<HistoricalCollectionRow> changes;
    for (const auto& row : *history) {
        if (!is_change(row.operation) || !may_write(owner_id, *file_row, row)) continue;
        if (!collection->historical_collection_row_verify(row)) continue;
        changes.push_back(row);
    }
    std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    if (!collection->rebuild_table(changes)) return false;
    // The download of the collection (asked for as fragment 1) is complete.
    load_manager_.remove_active_download(Dfs::FileLinkFragment{{owner_id, file_id}, {1}});
    load_manager_.finish_him(owner_id, *file_row);
    const Dfs::FileLink link{owner_id, file_id};
    bool changed_meanwhile = false;
    {
        std::lock_guard lock(changed_unheld_mutex_);
        changed_meanwhile = changed_unheld_.erase(link) > 0;
    }
    if (changed_meanwhile) ask_file_state(link);
    return true;
}

bool DfsController::network_change_collection(const ActorId& owner_id, const std::string& file_id,
                                              const HistoricalCollectionRow& row, const Responder& responder) {
    // A change dated more than Dfs::kFutureBoundMs ahead of the clock is
    // refused as a directory row of such a time: its time would become the
    // directory's change time.
    if (Dfs::too_far_ahead(row.timestamp)) {
        LOG_WARNING("[DfsCollection] Change {} of {}/{} refused: its time {} lies in the future", row.id, owner_id,
                    Dfs::printable_text(file_id), row.timestamp);
        return false;
    }
    const auto file_row = get_dir_row(owner_id, file_id, "file_id");
    if (!file_row) return false;
    auto collection = open_collection(owner_id, file_id);
    if (!collection) {
        // The change came before the collection's content: it is looked for
        // in the holders' copies once a copy is here.
        if (file_row->type == Dfs::FileType::Collection && file_row->state != Dfs::FileState::Removed) {
            std::lock_guard lock(changed_unheld_mutex_);
            if (changed_unheld_.size() < kMaxChangedUnheld) changed_unheld_.insert({owner_id, file_id});
        }
        return false;
    }
    if (!is_change(row.operation) || !row.has_valid_text() || !may_write(owner_id, *file_row, row)) return false;
    if (!collection->historical_collection_row_verify(row)) return false;
    // Values the table would give back in another form than the writer
    // signed them go no further.
    if (const auto collection_template = collection->creation_template();
        !collection_template || !HistoricalCollection::in_stored_form(*collection_template, row)) {
        LOG_WARNING("[DfsCollection] Change {} of {}/{} refused: its values are not in the form the collection keeps",
                    row.id, owner_id, Dfs::printable_text(file_id));
        return false;
    }
    // A row already in the history (a repeat) is neither applied again nor
    // passed on: an old Update would undo a newer one.
    if (const auto held = collection->get_row("id", std::to_string(row.id)); held && held->sign == row.sign) {
        return false;
    }
    // The history row and its change are written together: a row the history
    // cannot hold as signed, or whose write fails, leaves neither and goes
    // no further.
    const auto taken = collection->take_change(row);
    if (!taken) {
        LOG_WARNING("[DfsCollection] Change {} of {}/{} not taken (CollectionError {})", row.id, owner_id,
                    Dfs::printable_text(file_id), static_cast<int>(taken.error()));
        return false;
    }
    if (*taken) dirs_manager_->update_dirs(owner_id, row.timestamp);
    if (responder.manager != nullptr) {
        node_.send_message(MessagePack::serialize(std::make_tuple(owner_id, file_id, row)),
                           MessageType::DfsCollectionRowChange, SendMode::Except, MessageStatus::NoStatus, responder);
    }
    Q_EMIT collectionChanged(owner_id, *file_row, row);
    return true;
}
