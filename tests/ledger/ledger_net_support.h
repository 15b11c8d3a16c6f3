#pragma once
// Support for the ledger's network tests: a chain of signed sections, a
// scripted peer that serves parts of it as a node would, and helpers that
// wait for the ledger's pool jobs and hand it messages as the dispatcher
// does (a responder naming the connection, the message's id).
//
// The ledger keeps its files in the current folder, so one process holds one
// ledger; the peers here are answers computed from sections in memory.

#include <QCoreApplication>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "dag_test_support.h"
#include "network/message_body.h"
#include "utils/thread_pool.h"

namespace ledger_test {

// The ledger pool as the node makes it (four threads).
inline void ensure_ledger_pool() { (void)ThreadPoolBoost::instance(4); }

// Waits (processing queued Qt events) until the ledger has no pool job left.
inline bool wait_jobs(const Dag& dag, int timeout_ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (dag.jobs_in_flight() != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    QCoreApplication::processEvents();
    return true;
}

// What the dispatcher hands a handler for a message from a connection.
inline Responder from_peer(const std::string& identifier, const std::string& message_id = generate_message_id()) {
    Responder responder;
    responder.identifiers.insert(identifier);
    responder.message_id = message_id;
    return responder;
}

// A ledger: the network actor's genesis in section 0, then in every section
// s > 0 one reward of `rewarded` (sender and receiver alike), linked to the
// hashes of the section before. Sections are kept in memory.
struct Chain {
    Chain(const Actor<KeyPrivate>& network, const Actor<KeyPrivate>& rewarded, int last, const ActorId& token)
        : token(token) {
        Section genesis;
        genesis.number = 0;
        genesis.transactions.insert(signed_tx(network, network.id(), token, 0, 0, 1000, TransactionType::Genesis));
        sections[BigNumber(0)] = genesis;
        for (int s = 1; s <= last; ++s) add(rewarded, s);
    }
    // One more reward in section s.
    void add(const Actor<KeyPrivate>& rewarded, int s, uint64_t timestamp = 0) {
        Transaction t = signed_tx(rewarded, rewarded.id(), token, 1, s, timestamp != 0 ? timestamp : 1000 + s,
                                  TransactionType::Reward);
        if (const auto previous = sections.find(BigNumber(s - 1)); previous != sections.end()) {
            t.set_prev_hashs(previous->second.hashs());
            t.sign(rewarded);
        }
        Section& section = sections[BigNumber(s)];
        section.number = s;
        section.transactions.insert(t);
    }
    std::set<Transaction> transactions(int first, int last) const {
        std::set<Transaction> all;
        for (const auto& [s, section] : sections) {
            if (s >= first && s <= last) all.insert(section.transactions.begin(), section.transactions.end());
        }
        return all;
    }
    // The answer a node holding these sections gives to a request first..last.
    SectionSync serve(const BigNumber& first, const BigNumber& last) const {
        SectionSync sync;
        sync.section = last;
        for (const auto& [s, section] : sections) {
            if (s < first || s > last) continue;
            sync.transactions.insert(section.transactions.begin(), section.transactions.end());
            if (section.control) sync.controls.emplace_back(s, *section.control);
        }
        return sync;
    }
    DagLastInfo head(const BigNumber& upto) const {
        DagLastInfo info;
        const auto found = sections.find(upto);
        info.section = upto;
        if (found != sections.end()) info.hashes = found->second.hashs();
        return info;
    }

    ActorId token;
    std::map<BigNumber, Section> sections;
};

// A sections request as the ledger sent it.
struct SentRequest {
    std::string identifier;
    std::string message_id;
    BigNumber first;
    BigNumber last;
};

inline std::vector<SentRequest> section_requests(const std::vector<FakeLedgerNode::SentMessage>& sent) {
    std::vector<SentRequest> requests;
    for (const auto& message : sent) {
        if (message.type != MessageType::DagSections || message.status != MessageStatus::Request) continue;
        const auto range = MessagePack::deserialize<SectionRange>(message.payload);
        if (!range) continue;
        SentRequest request;
        request.identifier = message.responder.identifiers.empty() ? "" : *message.responder.identifiers.begin();
        request.message_id = message.responder.message_id;
        request.first = *BigNumber::create(range->first, NumeralBase::Hex);
        request.last = *BigNumber::create(range->last, NumeralBase::Hex);
        requests.push_back(request);
    }
    return requests;
}

inline std::vector<FakeLedgerNode::SentMessage> sent_of(const std::vector<FakeLedgerNode::SentMessage>& sent,
                                                        MessageType type, MessageStatus status) {
    std::vector<FakeLedgerNode::SentMessage> found;
    for (const auto& message : sent) {
        if (message.type == type && message.status == status) found.push_back(message);
    }
    return found;
}

}  // namespace ledger_test
