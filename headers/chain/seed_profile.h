#pragma once
// SeedProfile: the seed form of a profile file. Instead of the whole profile
// it stores the 32-byte wallet seed, from which every actor is derived: the
// system actor (index 0), the main actor (index 1) and the further wallets
// (index 2 upwards), which are found again by asking the actor directory
// which derived ids it knows. Wallet names, services and imported actors
// cannot be kept in this form.
//
// File: "profiles/<id of index 0>.profile", exactly 64 characters, the short
// base64 of 48 bytes: the fixed-nonce password secret box of the seed under
// the login hash (mac 16 | ciphertext 32). The same seed under the same
// login hash always gives the same text; the 48 bytes in hex are the seed
// export of the account controller.
//
// Threads: main thread only.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "chain/actor.h"
#include "chain/cryptography.h"
#include "chain/key_private.h"
#include "chain/private_profile.h"

class HalvoryNode;

class SeedProfile {
public:
    // What opens a seed form: the login hash, or the 32-byte key derived
    // from it (which saves the Argon2id derivation).
    using Secret = std::variant<std::string, Cryptography::SymmetricKey>;

    SeedProfile() = default;
    explicit SeedProfile(const Cryptography::Seed& seed) : seed_(seed) {}
    SeedProfile(const SeedProfile&) = default;
    SeedProfile(SeedProfile&&) = default;
    SeedProfile& operator=(const SeedProfile&) = default;
    SeedProfile& operator=(SeedProfile&&) = default;
    // Clears the seed from memory.
    ~SeedProfile();

    // The 64-character text of the seed under the login hash; false when
    // the hash is empty or encryption fails.
    std::expected<std::string, bool> encode(const std::string& hash) const;
    // Writes the seed form under the id of the first actor (generate()
    // first). The error value is false: an empty hash, a failed encryption,
    // no actor, or a failed write (the old file then stays as it was).
    std::expected<void, bool> save(const std::string& hash);
    // Opens the seed form of the file named by the id text.
    static std::expected<SeedProfile, PrivateProfileReadError> load(const std::string& id, const Secret& secret);
    // Opens the seed form held by any file (a kept copy of a profile file).
    static std::expected<SeedProfile, PrivateProfileReadError> load_file(const std::string& path,
                                                                         const Secret& secret);

    // Appends the actors of index 0 and 1.
    void generate();
    // Appends and returns, in index order, the wallets from index 2 on whose
    // ids the actor directory knows, up to the first index it does not know.
    std::vector<Actor<KeyPrivate>> generate_other(HalvoryNode* node);
    // The actor of a seed index (every derived actor is a User).
    Actor<KeyPrivate> derive(uint32_t index) const;

    const Cryptography::Seed& seed() const { return seed_; }
    bool has_seed() const;
    const std::string& path() const { return path_; }
    const std::vector<Actor<KeyPrivate>>& actors() const { return actors_; }
    void add_actor(const Actor<KeyPrivate>& actor) { actors_.push_back(actor); }
    void remove_last_actor() {
        if (!actors_.empty()) actors_.pop_back();
    }

private:
    Cryptography::Seed seed_{};
    std::string path_;
    std::vector<Actor<KeyPrivate>> actors_;
};
