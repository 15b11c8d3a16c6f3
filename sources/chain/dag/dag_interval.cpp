// Interval hash and control checks: a Ready ledger compares the interval
// hashes and control hashes its neighbours announce with its own, and
// fetches the sections in which they differ. Section numbers from peers are
// bounded before any section is read.
//
// The control walk: a ledger that may lack transactions behind its head
// compares its controls with one peer, one control section per message,
// from a control downwards until they agree, and fetches the sections from
// that agreement on. Each step goes to that peer alone under a message id of
// its own; a Request that differs is answered with the own control of the
// interval before, one that agrees with the own control as a Response, and
// a Response answers nothing, so each received message costs at most one
// message and one section read, and a walk ends at section 0.
#include <algorithm>
#include <optional>

#include "chain/dag/dag.h"
#include "utils/constants.h"
#include "utils/hashing.h"
#include "utils/logger.h"

namespace {

// Distance past a control section from which an agreeing node fetches the
// sections after it from the sender.
constexpr int kControlLead = 40;

// The control section whose interval ends just before section s (s > 0).
BigNumber control_before(const BigNumber& s) { return (s - 1) / CONTROL_INTERVAL * CONTROL_INTERVAL; }

}  // namespace

std::optional<bool> Dag::interval_agrees(const HashInterval& interval) {
    if (interval.to > current_section()) {
        // Gives nothing, with its own Critical line: the interval is not
        // stored here yet.
        hash_interval(interval.from, interval.to);
        return std::nullopt;
    }
    const auto last = find_last_control(interval.to - 1, false);
    if (!last) {
        LOG_CRITICAL("[Dag] No last control");
        return std::nullopt;
    }
    LOG_UNTAGGED("Last control: Some(({}, {}))", last->first, last->second);
    auto local = hash_interval(interval.from, interval.to);
    if (!local) return std::nullopt;
    if (!(interval.from == last->first && interval.to == last->first)) {
        local = Utils::calculate_hash(last->second + *local, Utils::HashAlgorithm::Blake3);
    }
    return *local == interval.hash;
}

void Dag::network_hash_interval(const HashInterval& interval, const Responder& responder) {
    if (status() != DagStatus::Ready) {
        LOG_UNTAGGED("[Dag] Hash interval check: ignore");
        return;
    }
    // The bounds come from a peer: they are checked before any section is
    // read or any number is written out in decimal.
    if (interval.from < 0 || !plausible_section(interval.from) || !plausible_section(interval.to) ||
        interval.to - interval.from > kMaxServedSpan) {
        LOG_UNTAGGED("[Dag] Hash interval check: ignore {}", interval);
        return;
    }
    const auto agrees = interval_agrees(interval);
    if (!agrees) return;
    if (*agrees) {
        LOG_UNTAGGED("[Dag] Hash interval check: true. {}", interval);
        return;
    }
    // The interval is fetched from the announcing neighbour; should the
    // chains still differ once it is saved, the difference lies before it
    // (after_repair walks back).
    OpenRequest open;
    open.check = interval;
    send_sections_request(interval.from, interval.to, responder, std::move(open));
}

void Dag::network_request_control_section(const DagControl& control, const Responder& responder,
                                          MessageStatus status) {
    const BigNumber current = current_section();
    const BigNumber& section = control.section;
    if (section < 0 || section > current || section % CONTROL_INTERVAL != 0) return;
    const std::string peer = responder.first_identifier();
    const auto local = read_control(section);
    if (status == MessageStatus::Response) {
        // The peer agrees with a control this node sent: the end of this
        // node's walk, or of the peer's, whose later sections this node
        // fetches as it would on agreeing itself (either side may hold what
        // the other lacks).
        if (!control.hash || local != control.hash) return;
        if (!walk_agreed(peer, section) && current - kControlLead >= section) {
            request_sections(section, std::min(section + kRequestSpan, current), responder);
        }
        return;
    }
    if (!control.hash) {
        request_sections(section, section + CONTROL_INTERVAL, responder);
        return;
    }
    if (!local || *local != *control.hash) {
        // A difference, or no control here to compare with: agreement is
        // looked for one interval earlier. Nothing lies before section 0.
        if (section == 0) {
            std::lock_guard lock(sync_mutex_);
            walks_.erase(peer);
            return;
        }
        const BigNumber before = section - CONTROL_INTERVAL;
        {
            std::lock_guard lock(sync_mutex_);
            if (const auto walk = walks_.find(peer); walk != walks_.end()) {
                walk->second.step = std::chrono::steady_clock::now();
            }
        }
        request_control_section(before, responder);
        return;
    }
    // Agreement: the sender learns it, and a walk of this node with the
    // sender ends here.
    if (!responder.identifiers.empty()) {
        send(DagControl{section, local}, MessageType::DagControl, SendMode::Focused, MessageStatus::Response,
             responder);
    }
    bool walking = false;
    {
        std::lock_guard lock(sync_mutex_);
        walking = walks_.contains(peer);
    }
    if (walking) {
        walk_agreed(peer, section);
    } else if (current - kControlLead >= section) {
        request_sections(section, std::min(section + kRequestSpan, current), responder);
    }
}

void Dag::request_control_section(const BigNumber& section, const Responder& responder) {
    // To the peer that sent the control, under an id of its own (the
    // request's id is already known there).
    const Responder request = responder.with_new_message_id();
    if (request.identifiers.empty()) return;
    send(DagControl{section, read_control(section)}, MessageType::DagControl, SendMode::Focused,
         MessageStatus::Request, request);
}

// --- Walks ---------------------------------------------------------------------

void Dag::expire_walks() {
    const auto old = std::chrono::steady_clock::now() - kWalkStepTimeout;
    std::lock_guard lock(sync_mutex_);
    std::erase_if(walks_, [&](const auto& entry) { return entry.second.step < old; });
}

std::vector<std::string> Dag::walking() const {
    std::lock_guard lock(sync_mutex_);
    std::vector<std::string> peers;
    for (const auto& [peer, walk] : walks_) peers.push_back(peer);
    return peers;
}

std::vector<std::string> Dag::walks_paused() const {
    std::lock_guard lock(sync_mutex_);
    std::vector<std::string> peers;
    for (const auto& [peer, until] : walks_paused_) peers.push_back(peer);
    return peers;
}

Dag::WalkStart Dag::start_walk(const std::string& peer, const BigNumber& below) { return start_walk(peer, below, 0); }

Dag::WalkStart Dag::start_walk(const std::string& peer, const BigNumber& below, int round) {
    if (peer.empty() || mode() != DagMode::Full) return WalkStart::Refused;
    expire_walks();
    const auto now = std::chrono::steady_clock::now();
    // Read under sync_mutex_.
    auto refusal = [&]() -> std::optional<WalkStart> {
        if (walks_.contains(peer)) return WalkStart::Walking;
        if (walks_.size() >= kMaxWalks) return WalkStart::NoSlot;
        // A new walk waits for the end of the peer's pause; a restart is
        // part of the walk before it.
        const auto paused = walks_paused_.find(peer);
        if (round == 0 && paused != walks_paused_.end() && paused->second > now) return WalkStart::Paused;
        return std::nullopt;
    };
    {
        std::lock_guard lock(sync_mutex_);
        if (const auto refused = refusal()) return *refused;
    }
    // The head may lie more than an interval and the cache's lag above the
    // last control: the search is not limited.
    const auto top = find_last_control(below < 0 ? BigNumber(-1) : below, true);
    if (!top) return WalkStart::Refused;
    {
        std::lock_guard lock(sync_mutex_);
        if (const auto refused = refusal()) return *refused;
        walks_paused_.erase(peer);
        walks_[peer] = Walk{now, round};
    }
    LOG_UNTAGGED("[Dag] Control walk with {} from section {}", peer, top->first.to_string(NumeralBase::Dec));
    const Responder request = Responder::to(peer).with_new_message_id();
    if (send(DagControl{top->first, top->second}, MessageType::DagControl, SendMode::Focused, MessageStatus::Request,
             request)
            .empty()) {
        std::lock_guard lock(sync_mutex_);
        walks_.erase(peer);
        return WalkStart::Refused;
    }
    return WalkStart::Started;
}

void Dag::resume_walks(std::chrono::steady_clock::time_point now) {
    if (status() != DagStatus::Ready || mode() != DagMode::Full) return;
    std::vector<std::string> due;
    {
        std::lock_guard lock(sync_mutex_);
        for (auto it = walks_paused_.begin(); it != walks_paused_.end();) {
            if (it->second <= now) {
                due.push_back(it->first);
                it = walks_paused_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& peer : due) {
        // Every walk slot taken: the peer stays paused, and the next call
        // tries it again. (A walk refused for another reason, say no control
        // to start from, is not retried.)
        if (start_walk(peer, BigNumber(-1), 0) != WalkStart::NoSlot) continue;
        std::lock_guard lock(sync_mutex_);
        if (!walks_.contains(peer)) walks_paused_.try_emplace(peer, now);
    }
}

bool Dag::walk_agreed(const std::string& peer, const BigNumber& section) {
    int round = 0;
    {
        std::lock_guard lock(sync_mutex_);
        const auto walk = walks_.find(peer);
        if (walk == walks_.end()) return false;
        round = walk->second.round;
        walks_.erase(walk);
    }
    LOG_UNTAGGED("[Dag] Control walk with {} agrees at section {}: sections from there are fetched", peer,
                 section.to_string(NumeralBase::Dec));
    OpenRequest open;
    open.walk = true;
    open.walk_round = round;
    send_sections_request(section, section + kRequestSpan, Responder::to(peer), std::move(open));
    return true;
}

void Dag::after_repair(const OpenRequest& request, const Responder& responder, size_t behind) {
    const std::string peer = responder.first_identifier();
    if (request.walk) {
        // Only a hole the fetch filled behind the head says that the walk
        // may find another one further up; new transactions at the peer's
        // head say nothing of the kind (they come here as they are made).
        if (behind == 0) return;
        if (request.walk_round < kMaxWalkRestarts) {
            start_walk(peer, BigNumber(-1), request.walk_round + 1);
            return;
        }
        LOG_UNTAGGED("[Dag] Control walk with {} still fills holes after {} walks: the next one in {} s", peer,
                     request.walk_round + 1, kWalkPause.count());
        std::lock_guard lock(sync_mutex_);
        if (walks_paused_.size() >= kMaxWalks && !walks_paused_.contains(peer)) {
            walks_paused_.erase(std::min_element(walks_paused_.begin(), walks_paused_.end(),
                                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        walks_paused_[peer] = std::chrono::steady_clock::now() + kWalkPause;
        return;
    }
    if (request.check && status() == DagStatus::Ready && request.check->from > 0) {
        const auto agrees = interval_agrees(*request.check);
        if (agrees && !*agrees) {
            LOG_UNTAGGED("[Dag] Interval {} to {} still differs from {} once fetched: the controls before it are "
                         "compared",
                         request.check->from.to_string(NumeralBase::Dec), request.check->to.to_string(NumeralBase::Dec),
                         peer);
            start_walk(peer, control_before(request.check->from));
        }
    }
}
