/*
 * Keeps a profile as one seed and derives its actors from it by index, so the file needs to hold
 * no actor. Saving encrypts the seed, turns it into base64 and writes it under the id of the first
 * actor; loading reverses this and derives actors 0 and 1 again. Further actors, from index 2 on,
 * are found by asking the node's actor index which derived ids it knows.
 */
#include "chain/seed_profile.h"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

#include "chain/actor_index.h"
#include "managers/halvory_node.h"
#include "utils/base64.h"
#include "utils/logger.h"

// The seed yields every actor's key, so it is cleared before its memory is released, by a call the
// compiler may not drop.
SeedProfile::~SeedProfile() {
    sodium_memzero(seed_.data(), seed_.size());
}

bool SeedProfile::has_seed() const {
    return std::any_of(seed_.begin(), seed_.end(), [](uint8_t byte) { return byte != 0; });
}

// Encrypts the seed under the password and returns it as base64 text. load_file passes the same
// true flag when it decrypts, so the two have to be changed together.
std::expected<std::string, bool> SeedProfile::encode(const std::string& hash) const {
    if (hash.empty()) return std::unexpected(false);
    auto box = Cryptography::symmetric_encrypt_password(seed_, hash, true);
    if (!box) {
        LOG_CRITICAL("Incorrect seed profile save: encryption");
        return std::unexpected(false);
    }
    return Utils::to_base64(std::span<const uint8_t>(*box));
}

std::expected<void, bool> SeedProfile::save(const std::string& hash) {
    if (hash.empty()) return std::unexpected(false);
    // The file name comes from the first actor, so an empty list leaves nothing to name the file
    // by and would make front() invalid.
    if (actors_.empty()) {
        LOG_CRITICAL("Incorrect seed profile save: no actor");
        return std::unexpected(false);
    }
    auto text = encode(hash);
    if (!text) return std::unexpected(false);
    path_ = fmt::format("{}/{}{}", Profiles::folder, actors_.front().id().value(), Profiles::format);
    if (!Profiles::write_file(path_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()),
                                                              text->size()))) {
        return std::unexpected(false);
    }
    return {};
}

std::expected<SeedProfile, PrivateProfileReadError> SeedProfile::load(const std::string& id, const Secret& secret) {
    return load_file(Profiles::folder + "/" + id + Profiles::format, secret);
}

// Reverses encode(): base64 first, then decryption. Text that is not base64 is reported as
// OpenFailed, a wrong password or key as DecryptFailed.
std::expected<SeedProfile, PrivateProfileReadError> SeedProfile::load_file(const std::string& path,
                                                                          const Secret& secret) {
    SeedProfile profile;
    profile.path_ = path;
    auto data = Profiles::read_file(profile.path_);
    if (!data) return std::unexpected(data.error());
    auto bytes = Utils::from_base64(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    if (!bytes) return std::unexpected(PrivateProfileReadError::OpenFailed);

    // The secret is either a ready symmetric key, used as it is, or a password string from which
    // the key is derived.
    auto plain = std::holds_alternative<Cryptography::SymmetricKey>(secret)
                     ? Cryptography::symmetric_decrypt(*bytes, std::get<Cryptography::SymmetricKey>(secret), true)
                     : Cryptography::symmetric_decrypt_password(*bytes, std::get<std::string>(secret), true);
    if (!plain) return std::unexpected(PrivateProfileReadError::DecryptFailed);
    // The smaller of the two sizes bounds the copy: longer plain text is cut and shorter text
    // fills just the front of the seed, so neither buffer is overrun.
    std::copy_n(plain->begin(), std::min(plain->size(), profile.seed_.size()), profile.seed_.begin());
    sodium_memzero(plain->data(), plain->size());
    profile.generate();
    return profile;
}

// The same seed and index have to give the same actor each time, since the file stores the seed
// alone and load_file rebuilds the actors from it.
Actor<KeyPrivate> SeedProfile::derive(uint32_t index) const {
    Actor<KeyPrivate> actor;
    actor.generate_from_seed(seed_, index, ActorType::User);
    return actor;
}

// Appends to the list without clearing it, so it is meant to run once on a fresh profile; a second
// call would list both actors twice.
void SeedProfile::generate() {
    actors_.push_back(derive(0));
    actors_.push_back(derive(1));
}

// Derives actors from index 2 upwards and stops at the first id the actor index doesn't know. If 2
// and 3 are known and 4 is not, the result is 2 and 3, and 5 is never tried. Without a node or an
// index the result is empty.
std::vector<Actor<KeyPrivate>> SeedProfile::generate_other(HalvoryNode* node) {
    std::vector<Actor<KeyPrivate>> found;
    ActorIndex* index = node != nullptr ? node->actorIndex() : nullptr;
    if (index == nullptr) return found;
    for (uint32_t i = 2;; ++i) {
        Actor<KeyPrivate> actor = derive(i);
        if (!index->exists(actor.id())) break;
        const bool listed = std::any_of(actors_.begin(), actors_.end(),
                                        [&](const auto& known) { return known.id() == actor.id(); });
        // An actor already listed doesn't end the search, so a repeated call walks past the
        // earlier finds and returns just the new ones.
        if (listed) continue;
        actors_.push_back(actor);
        found.push_back(std::move(actor));
    }
    return found;
}
