// Full synchronisation. A ledger polls its neighbours for their heads
// (DagSyncLastInfo); once enough answers arrived it ranks the peers that hold
// a ledger, best head first, and fetches what it lacks from the best one, at
// most 101 sections per request, until it is within one section of the best
// head. A peer that cannot serve, or whose answer is refused, is replaced by
// the next in rank; the sync timer restarts the poll when nothing answers.
// The same code answers the polls and section requests of other nodes.
#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "chain/dag/dag.h"
#include "utils/constants.h"
#include "utils/logger.h"
#include "utils/thread_pool.h"

namespace {

constexpr int kPollTimerMs = 15001;
constexpr int kFirstRequestTimerMs = 30000;
constexpr int kNextRequestTimerMs = 15002;
// The most peers kept from one poll.
constexpr int kMaxCandidates = 5;
// Requests nobody answered are forgotten after this long, and at most this
// many are remembered.
constexpr auto kRequestLifetime = std::chrono::minutes(2);
constexpr size_t kMaxOpenRequests = 64;
// Answers waiting for the actors of their senders.
constexpr size_t kMaxPendingAnswers = 4;

}  // namespace

int Dag::compute_expected_answers() const {
    const int connections = node_ != nullptr ? node_->active_connections_count() : 0;
    return connections < 3 ? 1 : connections - 1;
}

void Dag::post_job(std::function<void(Dag&)> job) {
    const auto guard = jobs_;
    ++guard->in_flight;
    const auto pool = ThreadPoolBoost::instance(1);
    boost::asio::post(pool->get_executor(), [guard, job = std::move(job)] {
        {
            std::shared_lock lock(guard->mutex);
            if (guard->dag != nullptr) {
                try {
                    job(*guard->dag);
                } catch (const std::exception& error) {
                    LOG_CRITICAL("[Dag] Ledger job failed: {}", error.what());
                }
            }
        }
        --guard->in_flight;
    });
}

size_t Dag::jobs_in_flight() const { return jobs_->in_flight.load(); }

void Dag::set_sync_status(DagSyncStatus status) {
    std::lock_guard lock(sync_mutex_);
    sync_status_ = status;
}

DagSyncStatus Dag::sync_status() const {
    std::lock_guard lock(sync_mutex_);
    return sync_status_;
}

int Dag::check_status() const {
    std::lock_guard lock(sync_mutex_);
    return check_status_;
}

BigNumber Dag::sync_target() const {
    std::lock_guard lock(sync_mutex_);
    return sync_target_;
}

// --- Polls --------------------------------------------------------------------

void Dag::start_check() {
    if (status() != DagStatus::Ready) {
        start_sync();
        return;
    }
    const int expected = compute_expected_answers();
    {
        std::lock_guard lock(sync_mutex_);
        last_infos_.clear();
        check_status_ = 1;
        expected_answers_ = expected;
    }
    send(true, MessageType::DagSyncLastInfo, SendMode::Neighbours, MessageStatus::Request, Responder());
    LOG_UNTAGGED("BC 9 start_check");
}

void Dag::start_sync() {
    const int expected = compute_expected_answers();
    bool again = false;
    {
        std::lock_guard lock(sync_mutex_);
        if (status_ == DagStatus::Sync) {
            // A poll that reached no connection is sent again (a connection
            // became active); any other poll or request runs on.
            if (sync_status_ != DagSyncStatus::Collecting || poll_reached_) return;
            expected_answers_ = expected;
            again = true;
        } else {
            status_ = DagStatus::Sync;
            last_infos_.clear();
            sync_status_ = DagSyncStatus::Collecting;
            expected_answers_ = expected;
            // A new poll replaces whatever the last one asked for.
            candidates_.clear();
            std::erase_if(open_requests_, [](const auto& entry) { return entry.second.sync; });
            std::erase_if(pending_answers_, [](const PendingAnswer& answer) { return answer.request.sync; });
            poll_reached_ = false;
        }
    }
    if (node_ != nullptr) {
        node_->dag_timer_start(kPollTimerMs);
        if (!again) node_->dag_status(DagStatus::Sync);
    }
    const bool reached =
        !send(true, MessageType::DagSyncLastInfo, SendMode::Neighbours, MessageStatus::Request, Responder()).empty();
    std::lock_guard lock(sync_mutex_);
    poll_reached_ = poll_reached_ || reached;
}

void Dag::timer_tick() {
    LOG_UNTAGGED("[Dag] Timer tick");
    if (timer_) timer_->stop();
    status_ = DagStatus::Timered;
    if (node_ != nullptr) node_->dag_status(DagStatus::Timered);
    {
        std::lock_guard lock(sync_mutex_);
        sync_status_ = DagSyncStatus::Idle;
        // A peer that left the sync's request unanswered is asked after the
        // others next time. Peers come and go: the marks are forgotten past
        // a bound.
        if (unresponsive_.size() > kMaxOpenRequests) unresponsive_.clear();
        for (const auto& [id, request] : open_requests_) {
            if (request.sync) unresponsive_.insert(request.identifier);
        }
    }
    if (retry_count_ > 1) --retry_count_;
    start_sync();
}

void Dag::network_status_sync_request(const Responder& responder) {
    if (mode() != DagMode::Full) return;
    // A Ready ledger answers; so does one that was Ready in this run and
    // fetches gaps, and one whose own polls went unanswered twice: two
    // ledgers out of step would otherwise each wait for the other for good.
    const bool answers = status() == DagStatus::Ready || ever_ready_.load() || retry_count_.load() <= 3;
    if (!answers) return;
    DagLastInfo info;
    if (const auto head = load_section(current_section())) {
        info.section = head->number;
        info.hashes = head->hashs();
    } else {
        info.section = BigNumber(-1);
    }
    if (const auto genesis = load_section(0); genesis && genesis->transactions.size() == 1) {
        info.timestamp = genesis->middle();
    }
    if (!responder.identifiers.empty()) {
        send(info, MessageType::DagSyncLastInfo, SendMode::Focused, MessageStatus::Response, responder);
    }
}

void Dag::network_status_sync_response(const DagLastInfo& info, const Responder& responder) {
    // A head no ledger can reach is no answer.
    if (!plausible_section(info.section)) return;
    bool query = false;
    {
        std::lock_guard lock(sync_mutex_);
        query = !responder.message_id.empty() && responder.message_id == unanswered_query_;
    }
    if (query) {
        // The answer to an own transaction's query counts for no poll.
        fetch_asked_sections(info, responder.first_identifier());
        return;
    }
    enum class Next { Nothing, Sync, Check } next = Next::Nothing;
    {
        std::lock_guard lock(sync_mutex_);
        if (sync_status_ != DagSyncStatus::Collecting && check_status_ != 1) return;
        // One answer per peer and poll.
        if (!last_infos_.emplace(responder.first_identifier(), info).second) return;
        const size_t quorum = static_cast<size_t>(std::max(1, std::min(expected_answers_, retry_count_.load())));
        if (last_infos_.size() >= quorum) {
            if (sync_status_ == DagSyncStatus::Collecting) {
                sync_status_ = DagSyncStatus::Evaluated;
                check_status_ = 0;
                next = Next::Sync;
            } else if (check_status_ == 1) {
                check_status_ = 2;
                next = Next::Check;
            }
        }
    }
    if (next == Next::Nothing) return;
    if (next == Next::Sync) {
        LOG_UNTAGGED("BC 6 sync status");
    } else {
        LOG_UNTAGGED("BC 7 check status");
    }
    send_sync_request();
}

void Dag::send_sync_request() {
    if (node_ != nullptr) node_->dag_timer_stop();
    const BigNumber current = current_section();
    const auto head = load_section(current);

    std::unordered_map<std::string, DagLastInfo> infos;
    DagSyncStatus state;
    int expected;
    {
        std::lock_guard lock(sync_mutex_);
        infos = last_infos_;
        state = sync_status_;
        expected = expected_answers_;
    }
    if (infos.empty()) {
        LOG_UNTAGGED("BC 5");
        return;
    }
    auto end_polls = [this] {
        std::lock_guard lock(sync_mutex_);
        sync_status_ = DagSyncStatus::Idle;
        check_status_ = 0;
        candidates_.clear();
    };
    // A peer holds a ledger when it announces section 0, or a later section
    // with its hashes.
    auto holds_ledger = [](const DagLastInfo& info) {
        return info.section >= 0 && (info.section == 0 || !info.hashes.empty());
    };
    {
        // The peers that hold a ledger, best head first: whom the ledger
        // compares its controls with once it is Ready.
        std::vector<std::pair<BigNumber, std::string>> heads;
        for (const auto& [identifier, info] : infos) {
            if (holds_ledger(info)) heads.emplace_back(info.section, identifier);
        }
        std::sort(heads.begin(), heads.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        std::lock_guard lock(sync_mutex_);
        poll_peers_.clear();
        for (const auto& [head, identifier] : heads) poll_peers_.push_back(identifier);
    }

    // Gaps behind the head are fetched from whoever holds a ledger up to
    // them. A gap above every peer's head waits (the peers may still be
    // saving that section) and is forgotten once it is old.
    std::optional<BigNumber> gap = mode() == DagMode::Full ? lowest_gap() : std::nullopt;
    if (gap) {
        std::optional<BigNumber> best;
        for (const auto& [identifier, info] : infos) {
            if (holds_ledger(info) && (!best || info.section > *best)) best = info.section;
        }
        if (best) forget_gaps_above(*best);
        gap = lowest_gap();
        if (gap && (!best || *gap > *best)) gap.reset();
    }

    bool newer = false;
    if (gap) {
        for (const auto& [identifier, info] : infos) {
            if (holds_ledger(info) && info.section >= *gap) newer = true;
        }
    }
    if (head) {
        const std::set<std::string> own = head->hashs();
        for (const auto& [identifier, info] : infos) {
            if (info.section > current || (info.section == current && info.hashes != own)) newer = true;
        }
    } else {
        for (const auto& [identifier, info] : infos) {
            if (holds_ledger(info)) newer = true;
        }
    }
    if (!newer) {
        end_polls();
        process_cached_transactions();
        LOG_UNTAGGED("BC 4");
        return;
    }

    std::vector<Candidate> candidates;
    for (const auto& [identifier, info] : infos) {
        if (holds_ledger(info)) candidates.push_back({identifier, info.section});
    }
    if (candidates.empty()) {
        LOG_UNTAGGED("BC 3");
        end_polls();
        process_cached_transactions();
        return;
    }
    // Best head first; equal heads in a fixed order.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.section != b.section) return a.section > b.section;
        return a.identifier < b.identifier;
    });
    const size_t keep = static_cast<size_t>(std::max(1, std::min(expected, kMaxCandidates)));
    if (candidates.size() > keep) candidates.resize(keep);
    {
        std::lock_guard lock(sync_mutex_);
        // Peers that left a request unanswered come last (kept in rank among
        // themselves); the sync still ends at the best head announced.
        std::stable_partition(candidates.begin(), candidates.end(),
                              [&](const Candidate& c) { return !unresponsive_.contains(c.identifier); });
    }

    if (state != DagSyncStatus::Evaluated) {
        // A check poll found a peer ahead: a sync poll takes over.
        start_sync();
        LOG_UNTAGGED("BC 1");
        return;
    }

    LOG_UNTAGGED("BC 2");
    const BigNumber from = head ? current + 1 : BigNumber(0);
    BigNumber target = candidates.front().section;
    for (const auto& c : candidates) target = std::max(target, c.section);
    {
        std::lock_guard lock(sync_mutex_);
        sync_target_ = target;
        candidates_ = candidates;
    }
    if (current >= target && !gap) {
        LOG_UNTAGGED("[Dag] Not need sync");
        // Ending the sync here replays what was held like every other end.
        end_polls();
        process_cached_transactions();
        return;
    }
    LOG_UNTAGGED("[Dag] sync_last_index: 0x{} / {} sections", target, target.to_string(NumeralBase::Dec));
    request_from_best(kFirstRequestTimerMs);
    {
        std::lock_guard lock(sync_mutex_);
        check_status_ = 0;
    }
    if (node_ != nullptr) node_->dag_sync_start(from, target);
    LOG_UNTAGGED("syncStart, timer 30 secs");
}

// --- Requests -----------------------------------------------------------------

void Dag::open_request(const std::string& message_id, OpenRequest request) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(sync_mutex_);
    std::erase_if(open_requests_, [&](const auto& entry) {
        return now - entry.second.sent > kRequestLifetime || (request.sync && entry.second.sync);
    });
    while (open_requests_.size() >= kMaxOpenRequests) {
        auto oldest = std::min_element(open_requests_.begin(), open_requests_.end(), [](const auto& a, const auto& b) {
            return a.second.sent < b.second.sent;
        });
        open_requests_.erase(oldest);
    }
    request.sent = now;
    open_requests_[message_id] = std::move(request);
}

std::optional<Dag::OpenRequest> Dag::take_request(MessageType kind, const Responder& responder) {
    std::lock_guard lock(sync_mutex_);
    const auto found = open_requests_.find(responder.message_id);
    if (found == open_requests_.end()) return std::nullopt;
    if (found->second.kind != kind || !responder.identifiers.contains(found->second.identifier)) return std::nullopt;
    OpenRequest request = std::move(found->second);
    open_requests_.erase(found);
    unresponsive_.erase(request.identifier);
    return request;
}

void Dag::request_sections(const BigNumber& from, const BigNumber& to, const Responder& responder) {
    send_sections_request(from, to, responder, false);
}

void Dag::send_sections_request(const BigNumber& from, const BigNumber& to, const Responder& responder, bool sync) {
    OpenRequest open;
    open.sync = sync;
    send_sections_request(from, to, responder, std::move(open));
}

void Dag::send_sections_request(const BigNumber& from, const BigNumber& to, const Responder& responder,
                                OpenRequest open) {
    SectionRange range;
    range.first = from == -1 ? std::string("0") : from.to_string(NumeralBase::Hex);
    range.last = to.to_string(NumeralBase::Hex);
    const Responder request = responder.with_new_message_id();
    if (!request.identifiers.empty()) {
        const std::string sent =
            send(range, MessageType::DagSections, SendMode::Focused, MessageStatus::Request, request);
        if (!sent.empty()) {
            open.identifier = request.first_identifier();
            open.kind = MessageType::DagSections;
            open.first = from < 0 ? BigNumber(0) : from;
            open.last = to;
            open_request(sent, std::move(open));
        }
    }
    LOG_UNTAGGED("[Dag] Request sections from {} to {}", range.first, range.last);
}

bool Dag::request_from_best(int timer_ms) {
    Candidate best;
    BigNumber target;
    {
        std::lock_guard lock(sync_mutex_);
        if (candidates_.empty()) return false;
        best = candidates_.front();
        target = sync_target_;
    }
    // From the lowest gap when one is known, else from the head.
    BigNumber next_from = current_section();
    if (const auto gap = lowest_gap(); gap && *gap < next_from && *gap <= target) next_from = *gap;
    if (mode() == DagMode::Light) {
        const Responder request = Responder::to(best.identifier).with_new_message_id();
        const std::string sent =
            send(true, MessageType::DagLightData, SendMode::Focused, MessageStatus::Request, request);
        if (!sent.empty()) {
            OpenRequest open;
            open.identifier = best.identifier;
            open.kind = MessageType::DagLightData;
            open.first = BigNumber(0);
            open.last = target;
            open.sync = true;
            open_request(sent, std::move(open));
        }
    } else {
        send_sections_request(next_from, std::min(next_from + kRequestSpan, target), Responder::to(best.identifier),
                              true);
    }
    if (node_ != nullptr) node_->dag_timer_start(timer_ms);
    return true;
}

void Dag::retry_sync_elsewhere(const OpenRequest& request, const std::string& reason) {
    const char* what = request.kind == MessageType::DagLightData ? "Light package" : "Sections answer";
    LOG_UNTAGGED("[Dag] {} from {} refused: {}", what, request.identifier, reason);
    if (!request.sync) return;
    {
        std::lock_guard lock(sync_mutex_);
        std::erase_if(candidates_, [&](const Candidate& c) { return c.identifier == request.identifier; });
        // The next peer is synchronised to the head it announced.
        if (!candidates_.empty()) sync_target_ = candidates_.front().section;
    }
    if (!request_from_best(kNextRequestTimerMs) && node_ != nullptr) {
        // Nobody left to ask: the timer opens a new poll.
        node_->dag_timer_start(kNextRequestTimerMs);
    }
}

void Dag::actor_known(const ActorId& id) {
    std::vector<PendingAnswer> complete;
    {
        std::lock_guard lock(sync_mutex_);
        for (auto it = pending_answers_.begin(); it != pending_answers_.end();) {
            it->missing.erase(id);
            if (it->missing.empty()) {
                complete.push_back(std::move(*it));
                it = pending_answers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (PendingAnswer& answer : complete) {
        if (std::holds_alternative<SectionSync>(answer.content)) {
            post_job([request = answer.request, responder = answer.responder,
                      sync = std::get<SectionSync>(std::move(answer.content))](Dag& dag) mutable {
                dag.apply_sections(request, responder, std::move(sync), true);
            });
        } else {
            post_job([request = answer.request, responder = answer.responder,
                      package = std::get<DagLightPackage>(std::move(answer.content))](Dag& dag) mutable {
                dag.apply_light(request, responder, std::move(package), true);
            });
        }
    }
}

void Dag::park_answer(PendingAnswer answer) {
    std::lock_guard lock(sync_mutex_);
    if (pending_answers_.size() >= kMaxPendingAnswers) pending_answers_.erase(pending_answers_.begin());
    pending_answers_.push_back(std::move(answer));
}

Dag::AnswerCheck Dag::check_answer(const std::set<Transaction>& transactions, const OpenRequest& request,
                                   const std::optional<BigNumber>& light_cache_section, std::set<ActorId>& missing,
                                   std::string& reason) {
    const ActorId network = node_ != nullptr ? node_->network_id() : ActorId();
    for (const auto& t : transactions) {
        const BigNumber s = t.section();
        const bool inside = light_cache_section
                                ? (s == 0 || (s >= *light_cache_section && s >= 0 && s <= request.last))
                                : (s >= request.first && s <= request.last);
        if (!inside) {
            reason = fmt::format("section {} lies outside the request", s);
            return AnswerCheck::Refused;
        }
        if (s == 0 && !network.is_zero() && t.sender() != network) {
            LOG_CRITICAL("[Dag] Section 0 belongs to another network: {} != {}", t.sender(), network);
            reason = "section 0 of another network";
            return AnswerCheck::Refused;
        }
    }
    // Every transaction must verify with its sender's key; senders the
    // directory does not hold are asked of the neighbours first.
    std::map<ActorId, Actor<KeyPublic>> keys;
    std::vector<std::pair<const Transaction*, const Actor<KeyPublic>*>> to_verify;
    to_verify.reserve(transactions.size());
    for (const auto& t : transactions) {
        const ActorId sender = t.sender();
        if (sender.is_zero()) {
            reason = fmt::format("transaction {} has no sender", t.hash());
            return AnswerCheck::Refused;
        }
        auto found = keys.find(sender);
        if (found == keys.end()) {
            found = keys.emplace(sender, node_ != nullptr ? node_->actor(sender) : Actor<KeyPublic>()).first;
        }
        const Actor<KeyPublic>& signer = found->second;
        if (signer.id().is_zero() || signer.key().empty()) {
            missing.insert(sender);
            continue;
        }
        to_verify.emplace_back(&t, &signer);
    }
    // The signatures are checked on a few threads at once: they are most of
    // the cost of an answer. The first that fails in transaction order is
    // the one reported.
    std::vector<char> verified(to_verify.size(), 0);
    const size_t workers = std::min<size_t>(kVerifyThreads, to_verify.size() / kVerifyPerThread);
    auto verify_from = [&](std::atomic<size_t>& next) {
        for (size_t i; (i = next.fetch_add(kVerifyPerThread)) < to_verify.size();) {
            const size_t end = std::min(to_verify.size(), i + kVerifyPerThread);
            for (; i < end; ++i) verified[i] = to_verify[i].first->verify(*to_verify[i].second);
        }
    };
    {
        std::atomic<size_t> next{0};
        std::vector<std::jthread> threads;
        for (size_t w = 1; w < workers; ++w) threads.emplace_back([&] { verify_from(next); });
        verify_from(next);
    }
    for (size_t i = 0; i < to_verify.size(); ++i) {
        if (!verified[i]) {
            reason = fmt::format("transaction {} does not verify", to_verify[i].first->hash());
            return AnswerCheck::Refused;
        }
    }
    return missing.empty() ? AnswerCheck::Accepted : AnswerCheck::WaitForActors;
}

// --- Serving ------------------------------------------------------------------

void Dag::network_request_sections(const BigNumber& from, const BigNumber& to, const Responder& responder) {
    const BigNumber current = current_section();
    if (current < from) {
        LOG_UNTAGGED("[Dag] Send sections error: {} < {}", current, from);
        return;
    }
    if (from < first_saved_section()) return;
    if (to < from) {
        LOG_UNTAGGED("[Dag] Send sections error: {} < {}", to, from);
        return;
    }
    // One request is answered with one message: its span stays bounded.
    if (to - from > kMaxServedSpan) {
        LOG_UNTAGGED("[Dag] Send sections error: {} to {} spans more than {} sections", from, to, kMaxServedSpan);
        return;
    }
    SectionSync sync;
    sync.section = to;
    for (BigNumber s = from; s <= to; ++s) {
        const auto section = load_section(s);
        if (!section) continue;
        if (section->control) sync.controls.emplace_back(s, *section->control);
        sync.transactions.insert(section->transactions.begin(), section->transactions.end());
    }
    if (node_ != nullptr && !responder.identifiers.empty()) {
        node_->send_message(LedgerWire::pack_section_sync(sync), MessageType::DagSections, SendMode::Focused,
                            MessageStatus::Response, responder);
    }
}

// --- Receiving ------------------------------------------------------------------

void Dag::network_request_sections_response(const std::string& packed, const Responder& responder) {
    const auto request = take_request(MessageType::DagSections, responder);
    if (!request) {
        LOG_UNTAGGED("[Dag] Sections answer without a request from {}", responder.first_identifier());
        return;
    }
    if (request->sync && node_ != nullptr) node_->dag_timer_stop();
    post_job([request = *request, responder, packed](Dag& dag) {
        auto sync = LedgerWire::unpack_section_sync(packed);
        if (!sync) {
            dag.retry_sync_elsewhere(request, "it does not decode");
            return;
        }
        dag.apply_sections(request, responder, std::move(*sync), false);
    });
}

void Dag::apply_sections(const OpenRequest& request, const Responder& responder, SectionSync sync,
                         bool actors_asked) {
    std::lock_guard apply(apply_mutex_);
    if (sync.section != request.last) {
        retry_sync_elsewhere(request, "it answers another range");
        return;
    }
    for (const auto& [s, control] : sync.controls) {
        if (s < request.first || s > request.last) {
            retry_sync_elsewhere(request, fmt::format("control of section {} lies outside the request", s));
            return;
        }
    }
    std::set<ActorId> missing;
    std::string reason;
    switch (check_answer(sync.transactions, request, std::nullopt, missing, reason)) {
        case AnswerCheck::Refused:
            retry_sync_elsewhere(request, reason);
            return;
        case AnswerCheck::WaitForActors:
            if (actors_asked) {
                retry_sync_elsewhere(request, "its senders stay unknown");
                return;
            }
            LOG_UNTAGGED("[Dag] Sections from {} to {} wait for {} unknown senders", request.first, request.last,
                         missing.size());
            park_answer(PendingAnswer{request, responder, std::move(sync), std::move(missing)});
            // Should the actors never come, the timer starts a new poll.
            if (request.sync && node_ != nullptr) node_->dag_timer_start(kNextRequestTimerMs);
            return;
        case AnswerCheck::Accepted:
            break;
    }

    const BigNumber before = current_section();
    // Sections up to the cache's refuse transactions from the network: what
    // an answer adds there was a hole, not traffic on its way here.
    const BigNumber folded = cache_.section();
    std::map<BigNumber, size_t> added;
    if (!sync.transactions.empty() && !save_counted(sync.transactions, true, added)) {
        LOG_UNTAGGED("[Dag] Sections from {} to {} were not all saved", request.first, request.last);
        // The sync goes on from a new poll rather than stay in Sync.
        if (request.sync && node_ != nullptr) node_->dag_timer_start(kNextRequestTimerMs);
        return;
    }

    // Every section of the range is now as the peer holds it.
    close_gaps(request.first, request.last);
    // What the saved transactions name and this ledger lacks comes from the
    // same peer.
    if (!added.empty()) {
        fetch_missing_parents(std::vector<Transaction>(sync.transactions.begin(), sync.transactions.end()),
                              responder.first_identifier());
    }
    if (!request.sync) {
        size_t behind = 0;
        for (const auto& [s, count] : added) {
            if (folded != -1 && s <= folded) behind += count;
        }
        after_repair(request, responder, behind);
    }

    const BigNumber current = current_section();
    const BigNumber target = sync_target();
    std::optional<BigNumber> gap = mode() == DagMode::Full ? lowest_gap() : std::nullopt;
    if (gap && *gap > target) {
        forget_gaps_above(target);
        gap = lowest_gap();
        if (gap && *gap > target) gap.reset();  // the next poll looks again
    }
    if (request.sync && (gap || current < target - 1)) {
        if (!gap && current <= before) {
            retry_sync_elsewhere(request, "it brings no new section");
            return;
        }
        if (node_ != nullptr) {
            node_->dag_sync_progress(current);
            node_->dag_timer_start(kNextRequestTimerMs);
        }
        for (const auto& [s, control] : sync.controls) write_control(s, control);
        // The same peer, from the lowest gap or the new head on.
        const BigNumber from = gap && *gap < current ? *gap : current;
        send_sections_request(from, std::min(from + kRequestSpan, target), responder, true);
        return;
    }
    LOG_UNTAGGED("[Dag] Sync completed, processing cached transactions");
    if (!request.sync) return;
    {
        std::lock_guard lock(sync_mutex_);
        candidates_.clear();
    }
    if (status() != DagStatus::Ready) process_cached_transactions();
}

void Dag::sync_watchdog() {
    const DagStatus now = status();
    if (now == DagStatus::Ready && controls_mended_.exchange(false)) announce_mend();
    if (now == DagStatus::Ready) resume_walks(std::chrono::steady_clock::now());
    if (now == DagStatus::Ready || now == DagStatus::Final) return;
    // A running timer, or a pool job still applying an answer (it restarts
    // the timer or ends the sync), means something is awaited.
    if ((timer_ && timer_->isActive()) || jobs_in_flight() != 0) return;
    // Before any connection there is nobody to ask; the first one starts
    // the poll.
    if (node_ == nullptr || node_->active_connections_count() == 0) return;
    LOG_UNTAGGED("[Dag] Out of step ({}) with nothing asked: a new poll starts", now);
    timer_tick();
}

void Dag::announce_mend() {
    if (mode() != DagMode::Full || node_ == nullptr) return;
    // The last control covers the mended sections through the chain: a
    // neighbour whose chain differs fetches its interval and then walks
    // back with this node.
    const auto last = find_last_control(BigNumber(-1), true);
    if (!last || last->first < CONTROL_INTERVAL) return;
    const HashInterval interval{last->first - CONTROL_INTERVAL_DIFF, last->first, last->second};
    LOG_UNTAGGED("[Dag] Controls made again behind the head: send {}", interval);
    node_->send_interval_hash(interval);
}
