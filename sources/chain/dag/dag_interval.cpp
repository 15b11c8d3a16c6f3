// Interval hash and control checks: a Ready ledger compares the interval
// hashes and control hashes its neighbours announce with its own, and
// fetches the sections in which they differ. Section numbers from peers are
// bounded before any section is read.
#include "chain/dag/dag.h"
#include "utils/constants.h"
#include "utils/hashing.h"
#include "utils/logger.h"

namespace {

// Distance past a control section from which an agreeing node fetches the
// sections after it from the sender.
constexpr int kControlLead = 40;

}  // namespace

void Dag::network_hash_interval(const HashInterval& interval, const Responder& responder) {
    if (status() != DagStatus::Ready) {
        LOG_UNTAGGED("[Dag] Hash interval check: ignore");
        return;
    }
    // The bounds come from a peer: they are checked before any section is
    // read or any number is written out in decimal.
    if (interval.from < 0 || !plausible_section(interval.from) || !plausible_section(interval.to) || interval.to - interval.from > kMaxServedSpan) {
        LOG_UNTAGGED("[Dag] Hash interval check: ignore {}", interval);
        return;
    }
    const BigNumber current = current_section();
    if (interval.to > current) {
        // Gives nothing, with its own Critical line: the interval is not
        // stored here yet.
        hash_interval(interval.from, interval.to);
        return;
    }
    const auto last = find_last_control(interval.to - 1, false);
    if (!last) {
        LOG_CRITICAL("[Dag] No last control");
        return;
    }
    LOG_UNTAGGED("Last control: Some(({}, {}))", last->first, last->second);
    auto local = hash_interval(interval.from, interval.to);
    if (!local) return;
    if (!(interval.from == last->first && interval.to == last->first)) {
        local = Utils::calculate_hash(last->second + *local, Utils::HashAlgorithm::Blake3);
    }
    if (*local == interval.hash) {
        LOG_UNTAGGED("[Dag] Hash interval check: true. {}", interval);
        return;
    }
    request_sections(interval.from, interval.to, responder);
}

void Dag::network_request_control_section(const DagControl& control, const Responder& responder) {
    const BigNumber current = current_section();
    const BigNumber& section = control.section;
    if (section < 0 || section > current || section % CONTROL_INTERVAL != 0) return;
    if (!control.hash) {
        request_sections(section, section + CONTROL_INTERVAL, responder);
        return;
    }
    // A section without a control here cannot be compared; the node makes
    // its own controls when its cache advances.
    const auto local = read_control(section);
    if (!local) return;
    if (*local != *control.hash) {
        // Agreement is looked for one interval earlier (nothing lies before
        // section 0).
        if (section > 0) request_control_section(section - CONTROL_INTERVAL, responder);
        return;
    }
    if (current - kControlLead >= section) {
        request_sections(section, std::min(section + kRequestSpan, current), responder);
    }
}

void Dag::request_control_section(const BigNumber& section, const Responder& responder) {
    send(DagControl{section, read_control(section)}, MessageType::DagControl, SendMode::Neighbours,
         MessageStatus::Request, responder);
}
