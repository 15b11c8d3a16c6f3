#pragma once
// Small builders shared by the ledger tests: actors with fixed seeds, signed
// transactions, hex helpers and the BLAKE3 oracle.

#include <cstdint>
#include <string>

#include "chain/actor.h"
#include "chain/transaction.h"
#include "common/oracle.h"

namespace ledger_test {

// An actor derived from a seed filled with `fill`, so ids are stable per test.
inline Actor<KeyPrivate> actor(uint8_t fill, uint32_t index = 1) {
    Cryptography::Seed seed;
    seed.fill(fill);
    Actor<KeyPrivate> a;
    a.generate_from_seed(seed, index, ActorType::User);
    return a;
}

inline Actor<KeyPublic> public_of(const Actor<KeyPrivate>& a) {
    return Actor<KeyPublic>(a.id(), a.type(), KeyPublic(a.key().public_key()));
}

inline ActorId id_of(char digit) { return ActorId(std::string(40, digit)); }

// A transaction of the given fields, signed by `from` (whose id is the sender).
inline Transaction signed_tx(const Actor<KeyPrivate>& from, const ActorId& to, const ActorId& token,
                             const BigNumberFloat& amount, const BigNumber& section, uint64_t timestamp,
                             TransactionType type = TransactionType::Regular) {
    Transaction t;
    t.set_type(type);
    t.set_sender(from.id());
    t.set_receiver(to);
    t.set_token(token);
    t.set_amount(amount);
    t.set_timestamp(timestamp);
    t.set_section(section);
    t.sign(from);
    return t;
}

inline std::string from_hex(const std::string& text) {
    const auto bytes = Oracle::unhex(text);
    return std::string(bytes.begin(), bytes.end());
}

inline std::string to_hex(const std::string& bytes) { return Oracle::hex(bytes); }

// BLAKE3 of the bytes by the b3sum tool.
inline std::string b3sum(const std::string& bytes) {
    const Oracle::Result r = Oracle::run("b3sum", {"--no-names"}, bytes);
    if (r.exit_code != 0) return "b3sum failed: " + r.err;
    return Oracle::lines(r.out).at(0);
}

}  // namespace ledger_test
