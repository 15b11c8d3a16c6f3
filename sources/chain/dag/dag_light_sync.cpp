// Light synchronisation: a light ledger starts from a peer's balance cache,
// section 0 and the sections after the cache, instead of the whole history.
// Any node serves such packages, whatever its own mode; both sides work on
// the ledger pool.
#include <chrono>

#include "chain/dag/dag.h"
#include "utils/logger.h"

namespace {

// A peer without a balance cache serves only a ledger this short.
constexpr int kMaxUncachedSections = 100;

}  // namespace

void Dag::network_request_light(const Responder& responder) {
    // Building a package reads up to a hundred sections or more: requests
    // beyond a few at a time are dropped (the asker's timer asks again).
    if (light_builds_.fetch_add(1) >= kMaxLightBuilds) {
        --light_builds_;
        LOG_UNTAGGED("[Dag] Light request from {} dropped: busy", responder.first_identifier());
        return;
    }
    post_job([responder](Dag& dag) {
        struct Done {
            Dag& dag;
            ~Done() { --dag.light_builds_; }
        } done{dag};
        dag.build_light_package(responder);
    });
}

void Dag::build_light_package(const Responder& responder) {
    const auto started = std::chrono::steady_clock::now();
    const BigNumber current = current_section();
    if (cache_.section() == -1 && current > kMaxUncachedSections) return;

    auto [cache_section, balances] = cache_.read_cached_balances();
    DagLightPackage package;
    package.balances = std::move(balances);
    package.cache_section = cache_section;
    if (auto genesis = read_section(0)) {
        if (genesis->control) package.controls.emplace_back(BigNumber(0), *genesis->control);
        package.transactions.merge(genesis->transactions);
    }
    // From a cache section of -1 or 0 this visits section 0 again: its
    // control is then listed twice (the set keeps each transaction once).
    for (BigNumber s = cache_section; s <= current; ++s) {
        auto section = read_section(s);
        if (!section) continue;
        if (section->control) package.controls.emplace_back(s, *section->control);
        package.transactions.merge(section->transactions);
    }
    if (package.transactions.empty()) {
        LOG_UNTAGGED("[Dag] No transactions to send in light mode");
        return;
    }
    send(package, MessageType::DagLightData, SendMode::Focused, MessageStatus::Response, responder);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    LOG_UNTAGGED("DONE SENDING {}", elapsed);
    LOG_UNTAGGED("[Dag] Sent light data: cache section {}, transactions count: {}", package.cache_section,
                 package.transactions.size());
}

void Dag::network_response_light(const DagLightPackage& package, const Responder& responder) {
    const auto request = take_request(MessageType::DagLightData, responder);
    if (!request) {
        LOG_UNTAGGED("[Dag] Light package without a request from {}", responder.first_identifier());
        return;
    }
    post_job([request = *request, responder, package](Dag& dag) mutable {
        dag.apply_light(request, responder, std::move(package), false);
    });
}

void Dag::apply_light(const OpenRequest& request, const Responder& responder, DagLightPackage package,
                      bool actors_asked) {
    std::lock_guard apply(apply_mutex_);
    const BigNumber& cache_section = package.cache_section;
    // The balances are the peer's word; what can be checked is that the
    // package fits the head the peer announced and that every transaction
    // in it is signed by its sender.
    if (cache_section < -1 || cache_section > request.last) {
        retry_sync_elsewhere(request, fmt::format("cache section {} lies outside the request", cache_section));
        return;
    }
    for (const auto& [s, control] : package.controls) {
        if (s != 0 && (s < cache_section || s > request.last)) {
            retry_sync_elsewhere(request, fmt::format("control of section {} lies outside the request", s));
            return;
        }
    }
    std::set<ActorId> missing;
    std::string reason;
    switch (check_answer(package.transactions, request, cache_section, missing, reason)) {
        case AnswerCheck::Refused:
            retry_sync_elsewhere(request, reason);
            return;
        case AnswerCheck::WaitForActors:
            if (actors_asked) {
                retry_sync_elsewhere(request, "its senders stay unknown");
                return;
            }
            LOG_UNTAGGED("[Dag] Light package waits for {} unknown senders", missing.size());
            park_answer(PendingAnswer{request, responder, std::move(package), std::move(missing)});
            return;
        case AnswerCheck::Accepted:
            break;
    }

    // A failed balance write or save does not stop the sync: the ledger
    // still becomes Ready and the next polls find what is missing.
    cache_.write_cached_balances(package.balances, cache_section);
    // The package's balances already hold its sections up to the cache's.
    save_transactions(package.transactions, false);
    if (cache_section == -1 || cache_section == 0) set_first_saved_section(BigNumber(0));
    for (const auto& [s, control] : package.controls) write_control(s, control);
    update_range();
    LOG_UNTAGGED("[Dag] Light sync completed: cache section {}, saved sections from {} to {}", cache_section,
                 first_saved_section(), current_section());
    {
        std::lock_guard lock(sync_mutex_);
        candidates_.clear();
    }
    process_cached_transactions();
}
