// Control hashes: every control section (0 and each multiple of 20) carries a
// hash over the sections of its interval, chained to the control before it.
//
//   element(s)  = BLAKE3(decimal s + section hash of s)   when s is stored
//               = BLAKE3(decimal s)                       when it is not
//   interval    = BLAKE3(element(f) + ... + element(t))
//   control(0)  = interval(0, 0)
//   control(t)  = BLAKE3(control(t - 20) + interval(t - 19, t))
#include "chain/dag/dag.h"
#include "utils/constants.h"
#include "utils/hashing.h"
#include "utils/logger.h"

namespace {

// Builds, stores and looks up the controls that chain the section hashes. start_control searches
// back from the head and, when no recent control turns up, gives generate_hash the section to
// start from. generate_hash_from_section then carries one running hash upward from interval to
// interval, as a control can only be computed after the one before it. The read functions return
// what is stored and recompute nothing.
std::string blake3(const std::string& text) { return Utils::calculate_hash(text, Utils::HashAlgorithm::Blake3); }

bool is_control_section(const BigNumber& s) { return s % 20 == 0; }

// A control counts only when it holds text.
std::optional<std::string> control_of(const Section& section) {
    if (section.control && !section.control->empty()) return section.control;
    return std::nullopt;
}

constexpr int kLimitedSearch = 25;

}  // namespace

// Returns nothing when last lies past the head: the loop would hash the sections still to come as
// absent, and the value would no longer match once they arrive.
std::optional<std::string> Dag::hash_interval(const BigNumber& first, const BigNumber& last) const {
    if (status() != DagStatus::Sync) {
        LOG_UNTAGGED("[Dag] Hash interval from {} to {}, from 0x{} to 0x{}", first.to_string(NumeralBase::Dec),
                     last.to_string(NumeralBase::Dec), first, last);
    }
    const BigNumber current = current_section();
    if (last > current) {
        LOG_CRITICAL("[Dag] Section to (0x{}) > current (0x{})", last, current);
        return std::nullopt;
    }
    std::string elements;
    for (BigNumber s = first; s <= last; ++s) {
        const std::string decimal = s.to_string(NumeralBase::Dec);
        const auto section = load_section(s);
        elements += blake3(section ? decimal + section->calculate_hash() : decimal);
    }
    return blake3(elements);
}

// control enters as the previous control and leaves as the new one, ready for the next call; for
// section 0 the incoming value is ignored. With first = 21 the interval is 21 to 40 and section 40
// receives the control.
std::optional<std::string> Dag::generate_hash_for_interval(const BigNumber& first, std::string& control) {
    const BigNumber last = first == 0 ? BigNumber(0) : first + CONTROL_INTERVAL_DIFF;
    const auto interval = hash_interval(first, last);
    if (!interval) return std::nullopt;
    control = first == 0 ? *interval : blake3(control + *interval);
    if (!control.empty() && write_control(last, control)) return control;
    return std::nullopt;
}

std::optional<std::string> Dag::generate_hash_from_section(const BigNumber& first, bool full) {
    std::string control;
    // A full run stores control 0 again even when first is greater; that value then goes unused,
    // as the chain resumes from the control found before first.
    if (full || first == 0) {
        std::string zero;
        generate_hash_for_interval(0, zero);
        if (first == 0) {
            control = zero;
            if (!full) {
                if (control.empty()) return std::nullopt;
                return control;
            }
        }
    }
    if (first > 0) {
        const auto last = find_last_control(first - 1, false);
        if (!last) return std::nullopt;
        control = last->second;
    }
    const BigNumber current = current_section();
    // The steps keep the offset of first, so it must directly follow a control section: 21 leads
    // to controls in 40, 60 and so on. An interval is hashed only once the head is past its end,
    // so 40 waits for section 41.
    for (BigNumber f = first == 0 ? BigNumber(1) : first; f + CONTROL_INTERVAL <= current; f += CONTROL_INTERVAL) {
        generate_hash_for_interval(f, control);
    }
    // An empty chain value means no control was computed at all.
    if (control.empty()) return std::nullopt;
    return control;
}

bool Dag::generate_hash(const BigNumber& first) {
    LOG_UNTAGGED("[Dag] Generate AcyclicChain controls...");
    if (node_ != nullptr) node_->dag_control_started();
    const bool produced = generate_hash_from_section(first, true).has_value();
    if (node_ != nullptr) node_->dag_control_ended();
    return produced;
}

// A negative section means the head. Only stored sections without a control count towards the
// limit: from 45 the search passes the 25 sections 45 to 21 and still finds a control in 20,
// because the control is tested before the limit.
std::optional<std::pair<BigNumber, std::string>> Dag::find_last_control(const BigNumber& section,
                                                                        bool unlimited) const {
    if (unlimited) {
        const auto zero = load_section(0);
        // When section 0 is stored without a control the chain has no start, so later controls are
        // disregarded and start_control rebuilds from 0.
        if (zero && !control_of(*zero)) return std::nullopt;
    }
    BigNumber s = section < 0 ? current_section() : section;
    int without_control = 0;
    while (s >= 0) {
        const auto stored = load_section(s);
        if (!stored) {
            LOG_UNTAGGED("NO SECTION ---> {}", s);
            if (is_control_section(s)) without_control = 0;
        } else if (const auto control = control_of(*stored)) {
            return std::pair{s, *control};
        } else {
            if (!unlimited && without_control >= kLimitedSearch) return std::nullopt;
            ++without_control;
        }
        --s;
    }
    return std::nullopt;
}

std::optional<std::string> Dag::read_control(const BigNumber& section) const {
    const auto stored = load_section(section);
    if (!stored) return std::nullopt;
    return control_of(*stored);
}

// Reads only the nearest control section at or below the given one: 39 reads 20, 40 reads itself.
// If that one holds no control, earlier ones are not tried.
std::optional<std::string> Dag::read_control_prev(const BigNumber& section) const {
    for (BigNumber s = section; s >= 0; --s) {
        if (is_control_section(s)) return read_control(s);
    }
    return std::nullopt;
}

std::optional<std::string> Dag::read_control_next(const BigNumber& section) const {
    const BigNumber current = current_section();
    for (BigNumber s = section; s <= current; ++s) {
        if (is_control_section(s)) return read_control(s);
    }
    return std::nullopt;
}

void Dag::start_control() {
    LOG_UNTAGGED("[Dag] Check controls...");
    // An empty ledger (a new node before its first synchronisation) has no
    // section to hold a control yet.
    if (current_section() < 0) {
        LOG_UNTAGGED("[Dag] No sections yet, no controls to check");
        return;
    }
    if (const auto last = find_last_control(BigNumber(-1), false)) {
        LOG_UNTAGGED("[Dag] Find control in section 0x{} / {}", last->first, last->first.to_string(NumeralBase::Dec));
        if (!is_control_section(last->first)) {
            LOG_CRITICAL("[Dag] Incorrect control section % 20 != 0: {}", last->first);
        }
        return;
    }
    if (const auto found = find_last_control(BigNumber(-1), true)) {
        // The control found lies at first - 1, where the limited search of
        // generate_hash_from_section meets it at once.
        generate_hash(found->first + 1);
    } else {
        generate_hash(0);
    }
}
