// File states between peers: the start of the synchronisation with a new
// peer, the questions about incomplete files and their answers, the holder
// queries of the download queue and the stored-size exchange.
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_path.h"
#include "dfs/dirs_file.h"
#include "dfs/dirs_manager.h"
#include "utils/msgpack_describe.h"

namespace {

// Whether the row's content is missing or incomplete here, so that holders
// are asked about it. `priority`: plain files of the actor are wanted.
bool wants_content(const ActorId& actor, const Dfs::DirRow& row, bool priority) {
    if (row.type == Dfs::FileType::File && !priority) return false;
    if (row.state == Dfs::FileState::Removed) return false;
    if (row.state != Dfs::FileState::Ready) return true;
    const auto path = Dfs::Path::file_path(actor, row.file_id);
    if (!path) return false;
    if (row.type != Dfs::FileType::File) return true;
    // A content file of the row's size counts as complete; its hash is not
    // read here.
    const auto size = path->file_size();
    return !(path->exists() && size && *size == row.size);
}

}  // namespace

void DfsController::sync(const std::string& peer) {
    post_job([this, peer] {
        static std::once_flag check_flag;
        std::call_once(check_flag, [&] { check_all_files(peer); });
        dirs_manager_->temp_sync_all(peer);
    });
}

void DfsController::check_all_files(std::string peer) {
    const auto actors = Dfs::DirsFile::load_all();
    Responder responder;
    if (!peer.empty()) responder.identifiers.insert(peer);
    const SendMode send_mode = peer.empty() ? SendMode::Neighbours : SendMode::Focused;
    for (const Dfs::DirsFile::DirsRow& listed : actors) {
        const ActorId& actor = listed.actor_id;
        const bool priority = mode() == DfsMode::Full || is_priority(actor);
        const auto rows = Dfs::Tables::ActorDirFile::get_dir_rows(actor, 0);
        if (!rows) continue;
        for (const Dfs::DirRow& row : *rows) {
            if (!wants_content(actor, row, priority)) {
                if (row.state == Dfs::FileState::Ready || row.state == Dfs::FileState::Removed) {
                    load_manager_.drop_stale_partial({actor, row.file_id});
                }
                continue;
            }
            node_.send_message(MessagePack::serialize(Dfs::FileLink{actor, row.file_id}), MessageType::DfsFileState,
                               send_mode, MessageStatus::Request, responder);
        }
    }
}

void DfsController::ask_file_state(const Dfs::FileLink& link) {
    node_.send_message(MessagePack::serialize(link), MessageType::DfsFileState, SendMode::Neighbours,
                       MessageStatus::Request, Responder());
}

void DfsController::network_request_file_state(const ActorId& owner, const std::string& file_id,
                                               const Responder& responder) {
    if (responder.manager == nullptr) return;
    // The hash answered is the content's as it stands: a vector whose
    // fingerprint waits is answered by the settling job once it is written,
    // a held collection by a job that reads it. However many requests come,
    // the content is read once for them, and never on this thread.
    const Dfs::FileLink link{owner, file_id};
    {
        std::lock_guard lock(pending_mutex_);
        const std::pair<ActorId, std::string> key{owner, file_id};
        if ((pending_fingerprints_.contains(key) || settling_.contains(key) || reading_.contains(link)) &&
            wait_for_answer(link, responder)) {
            return;
        }
    }
    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(owner, file_id, "file_id");
    if (row && row->type == Dfs::FileType::Collection && row->state == Dfs::FileState::Ready) {
        bool waits = false;
        bool read = false;
        {
            std::lock_guard lock(pending_mutex_);
            waits = wait_for_answer(link, responder);
            if (waits) read = reading_.insert(link).second;
        }
        if (read) post_job([this, link] { send_waiting_answers({link}, true); });
        if (waits) return;
    }
    // Nothing to read (or too many answers wait already): the row as it
    // stands.
    send_file_state(file_state(link, row, false), {responder});
}

bool DfsController::wait_for_answer(const Dfs::FileLink& link, const Responder& responder) {
    if (waiting_count_ >= kMaxWaitingAnswers) return false;
    waiting_answers_[link].push_back(responder);
    ++waiting_count_;
    return true;
}

void DfsController::send_waiting_answers(const std::set<Dfs::FileLink>& links, bool read) {
    // The states first: requests that come while they are read wait, and
    // are answered with them too.
    std::map<Dfs::FileLink, Dfs::Packets::FileState> states;
    for (const Dfs::FileLink& link : links) {
        states.emplace(link, file_state(link, Dfs::Tables::ActorDirFile::get_dir_row(link.owner_id, link.file_id,
                                                                                      "file_id"),
                                        read));
    }
    std::map<Dfs::FileLink, std::vector<Responder>> answers;
    {
        std::lock_guard lock(pending_mutex_);
        for (const Dfs::FileLink& link : links) {
            if (read) reading_.erase(link);
            const auto found = waiting_answers_.find(link);
            if (found == waiting_answers_.end()) continue;
            waiting_count_ -= found->second.size();
            answers.insert(waiting_answers_.extract(found));
        }
    }
    for (const auto& [link, responders] : answers) send_file_state(states.at(link), responders);
}

Dfs::Packets::FileState DfsController::file_state(const Dfs::FileLink& link,
                                                  const std::expected<Dfs::DirRow, Dfs::DfsError>& row, bool read) {
    Dfs::Packets::FileState state{link.owner_id, link.file_id, Dfs::FileState::Unknown, {}, false};
    if (!row) return state;
    state.state = row->state;
    state.hash = row->hash;
    // A collection's rows come one by one after its row was signed: the
    // hash answered is its content's as it stands, so that an asker whose
    // copy lacks rows fetches this one.
    if (read && row->type == Dfs::FileType::Collection && row->state == Dfs::FileState::Ready) {
        if (auto content = Dfs::Tables::ActorDirFile::collection_hash_size(link.owner_id, link.file_id).first;
            !content.empty()) {
            state.hash = std::move(content);
        }
    }
    return state;
}

void DfsController::send_file_state(const Dfs::Packets::FileState& state, const std::vector<Responder>& responders) {
    const std::string payload = MessagePack::serialize(state);
    for (const Responder& responder : responders) {
        node_.send_message(payload, MessageType::DfsFileState, SendMode::Focused, MessageStatus::Response, responder);
    }
}

void DfsController::network_response_file_state(const Dfs::Packets::FileState& state, const Responder& responder) {
    if (state.state != Dfs::FileState::Ready) return;
    const std::string identifier = responder.identifiers.empty() ? std::string() : *responder.identifiers.begin();
    if (!content_here(state.owner_id, state.file_id)) {
        queue_reported(state, identifier);
        return;
    }
    // Checking the report against the content held here reads it whole: a
    // pool job does, taking the reports on the file that come meanwhile.
    const Dfs::FileLink link{state.owner_id, state.file_id};
    bool first = false;
    {
        std::lock_guard lock(checks_mutex_);
        if (holder_report_count_ >= kMaxWaitingAnswers) {
            count_dropped_check(false);
            return;
        }
        auto [reports, fresh] = holder_reports_.try_emplace(link);
        reports->second.push_back(HolderReport{state, identifier});
        ++holder_report_count_;
        first = fresh;
    }
    if (first) post_job([this, link] { take_holder_reports(link); });
}

void DfsController::take_holder_reports(const Dfs::FileLink& link) {
    // The hashes checked against the content here: a report of one of them
    // queues nothing new, unless its holder joins a download queued since.
    std::set<std::string> checked;
    for (;;) {
        std::vector<HolderReport> reports;
        {
            std::lock_guard lock(checks_mutex_);
            const auto found = holder_reports_.find(link);
            if (found == holder_reports_.end()) return;
            if (found->second.empty()) {
                holder_reports_.erase(found);
                return;
            }
            reports.swap(found->second);
            holder_report_count_ -= reports.size();
        }
        for (const HolderReport& report : reports) {
            if (!checked.insert(report.state.hash).second && !load_manager_.queued(link)) continue;
            queue_reported(report.state, report.identifier);
        }
    }
}

void DfsController::queue_reported(const Dfs::Packets::FileState& state, const std::string& identifier) {
    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(state.owner_id, state.file_id, "file_id");
    if (!row) return;
    // The content is checked against the signed row held here, whatever hash
    // the peer reports.
    Dfs::DirRow wanted = *row;
    wanted.state = Dfs::FileState::Ready;
    // A collection's or vector's hash moves on with its content, without a
    // new signature for a vector: a holder whose copy gives another hash
    // than the content here may hold rows written while this node was away,
    // and its copy is fetched. What it sends is checked as any package or
    // history is, row by row.
    if ((row->type == Dfs::FileType::Vector || row->type == Dfs::FileType::Collection) && !state.hash.empty()) {
        wanted.hash = state.hash;
    }
    // The holder counts as one of a signed row when the row held here
    // stands.
    const bool signed_row = Dfs::Tables::ActorDirFile::row_stands(state.owner_id, *row, key_lookup());
    load_manager_.add_to_queue(state.owner_id, wanted, identifier, state.notify, signed_row);
}

void DfsController::network_request_file_existance(const Dfs::FileLink& link, const Responder& responder) {
    if (responder.manager == nullptr) return;
    if (!Dfs::Tables::ActorDirFile::get_dir_row(link.owner_id, link.file_id, "file_id")) return;
    node_.send_message(MessagePack::serialize(link), MessageType::DfsFileRequestContinueUpload, SendMode::Focused,
                       MessageStatus::Response, responder);
}

void DfsController::sendSizeRequestMsg(const ActorId& actor) const {
    node_.send_message(MessagePack::serialize(Dfs::Packets::RequestDfsSize{actor}), MessageType::RequestDfsSize,
                       SendMode::Neighbours, MessageStatus::Request, Responder());
}

void DfsController::sendSizeReponseMsg(const Dfs::Packets::RequestDfsSize& request, const Responder& responder) {
    if (responder.manager == nullptr) return;
    node_.send_message(MessagePack::serialize(Dfs::Packets::ResponseDfsSize{request.actor_id, sizeTaken()}),
                       MessageType::ResponseDfsSize, SendMode::Focused, MessageStatus::Response, responder);
}

float DfsController::percentVerified(std::vector<Dfs::Packets::VerifyFileMessage>& list) {
    if (list.empty()) return 0.0F;
    size_t verified = 0;
    for (const auto& entry : list) {
        if (entry.verified) ++verified;
    }
    return 100.0F * static_cast<float>(verified) / static_cast<float>(list.size());
}

void DfsController::loadVPNLocalizationFiles() {
    for (const Dfs::DirsFile::DirsRow& listed : Dfs::DirsFile::load_all()) {
        const auto rows = Dfs::Tables::ActorDirFile::get_dir_rows(listed.actor_id, 0);
        if (!rows) continue;
        for (const Dfs::DirRow& row : *rows) {
            if (row.name == "localizationInfo" && row.state == Dfs::FileState::Ready) {
                Q_EMIT vpnLocalizationLoadedFromStorage(listed.actor_id.to_string(), row.file_id);
            }
        }
    }
}
