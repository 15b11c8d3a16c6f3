#pragma once
// PrivateProfile: one user's wallet in memory (the actors with their private
// keys, wallet names, dates) and its JSON form on disk.
//
// Profile file, JSON form: "profiles/<system id>.profile", the compact JSON
// of the profile in a random-nonce password secret box (nonce 24 | mac 16 |
// ciphertext) under the login hash:
//   {"system":"<id>","main":"<id>","actors":[{"id":..,"type":0,"key":{
//    "secret_key":"<86 b64>","public_key":"<43 b64>"}},..],"imports":[..],
//    "wallet_names":{"<id>":"name",..},"creation_date":ms,"modified_date":ms}
// The same path may instead hold the seed form (chain/seed_profile.h); which
// one a file holds is found by trying to open it.
//
// Every write replaces the file atomically; a failed write is returned and
// leaves the previous file as it was, and the profile in memory as it was.
//
// Threads: profiles are created, loaded, changed and saved on the main
// thread; other threads get copies from the account controller.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/describe/class.hpp>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/cryptography.h"
#include "chain/key_private.h"

class HalvoryNode;

namespace Profiles {
// The folder of profile files, their suffix and the file name of the profile
// set, relative to the data folder.
inline const std::string folder = "profiles";
inline const std::string format = ".profile";
inline const std::string profiles = "profiles";
}  // namespace Profiles

enum class PrivateProfileReadError : uint32_t {
    OpenFailed = 0,     // the file cannot be opened (or is not base64, for the seed form)
    DecryptFailed = 1,  // wrong login hash or key, damaged, short or empty file
    JsonFailed = 2,     // the plain text is no profile (or a profile without its system actor)
    SaveFailed = 3,     // a repair made while loading could not be written
};

enum class PrivateProfileError : uint32_t {
    NotFound = 1,
    ZeroId = 2,
    ExportFailed = 3,
};

enum class ProfileSaveError : uint32_t {
    EncryptFailed = 0,  // no login hash, or the box failed
    WriteFailed = 1,    // the file could not be replaced; the old file is unchanged
    NoSystemActor = 2,  // the profile does not hold its system actor
};

BOOST_DESCRIBE_ENUM(PrivateProfileReadError, OpenFailed, DecryptFailed, JsonFailed, SaveFailed)
BOOST_DESCRIBE_ENUM(PrivateProfileError, NotFound, ZeroId, ExportFailed)
BOOST_DESCRIBE_ENUM(ProfileSaveError, EncryptFailed, WriteFailed, NoSystemActor)

// The legacy exported profile: what an older export carries, read from its
// JSON with the keys below (a missing key keeps the default).
struct ImportedUser {
    uint64_t date = 0;  // time of the export, ms
    ActorId system;
    ActorId main;
    std::vector<Actor<KeyPrivate>> actors;
    std::vector<Actor<KeyPrivate>> imports;
    std::unordered_map<ActorId, std::string> wallet_names;
    uint64_t creation_date = 0;  // 0: unknown
    uint64_t modified_date = 0;
};
BOOST_DESCRIBE_STRUCT(ImportedUser, (),
                      (date, system, main, actors, imports, wallet_names, creation_date, modified_date))

namespace Profiles {

// "profiles/<id>.profile".
std::filesystem::path profile_path(const ActorId& id);

// The whole file; OpenFailed when it is missing or unreadable, DecryptFailed
// when it is empty (no box can be that short).
std::expected<std::vector<uint8_t>, PrivateProfileReadError> read_file(const std::filesystem::path& path);

// Atomically makes bytes the whole file, creating the profiles folder when
// it is missing. False (with a Critical line) when the file could not be
// replaced; the old file is then unchanged.
bool write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Milliseconds since the Unix epoch on the system clock.
uint64_t now_ms();

}  // namespace Profiles

class PrivateProfile {
public:
    // A ready 32-byte key (derived from the login hash) saves the Argon2id
    // derivation when given to read and load.
    using Key = std::optional<Cryptography::SymmetricKey>;
    using ActorRef = std::reference_wrapper<const Actor<KeyPrivate>>;

    PrivateProfile() = default;

    // A new profile of the system and main actors; written when save is true.
    static std::expected<PrivateProfile, ProfileSaveError> create(const Actor<KeyPrivate>& system,
                                                                  const Actor<KeyPrivate>& main,
                                                                  const std::string& hash, HalvoryNode* node,
                                                                  bool save);
    // Stamps the modification date (time 0: now) and writes the JSON form.
    // On failure the profile and the file are as they were.
    std::expected<void, ProfileSaveError> save(uint64_t time = 0);

    // The stored profile of the file named by id: only the stored members
    // are filled (current id zero, no hash, no node).
    static std::expected<PrivateProfile, PrivateProfileReadError> read(const ActorId& id, const std::string& hash,
                                                                       HalvoryNode* node, const Key& key = {});
    // The same for this profile's file, decrypted with the key when given,
    // else with the login hash.
    std::expected<PrivateProfile, PrivateProfileReadError> read(const Key& key = {}) const;

    // A profile with id, hash and node set, then load(key); test loaded().
    static PrivateProfile load(const ActorId& id, const std::string& hash, HalvoryNode* node, const Key& key = {});
    // Reads the file into this profile and repairs what older files lack
    // (dates, main actor), saving the repair. On an error the profile stays
    // as it was.
    std::expected<void, PrivateProfileReadError> load(const Key& key = {});

    // A profile made from a legacy export and written under the hash.
    static std::expected<PrivateProfile, ProfileSaveError> import(const ImportedUser& user, const std::string& hash,
                                                                  HalvoryNode* node);

    // The system actor; its absence is a broken invariant (fatal).
    const Actor<KeyPrivate>& system() const;
    // The main actor; a zero main id is fatal.
    std::expected<ActorRef, PrivateProfileError> main() const;
    // The selected wallet; the system actor when none is selected.
    const Actor<KeyPrivate>& current() const;
    std::expected<ActorRef, PrivateProfileError> get_actor(const ActorId& id) const;

    const std::vector<Actor<KeyPrivate>>& actors() const { return actors_; }
    const std::vector<Actor<KeyPrivate>>& imports() const { return imports_; }
    std::unordered_map<ActorId, std::string> wallet_names() const { return wallet_names_; }
    const std::string& hash() const { return hash_; }
    const ActorId& system_id() const { return system_; }
    const ActorId& main_id() const { return main_; }
    const ActorId& current_id() const { return current_; }
    uint64_t creation_date() const { return creation_date_; }
    uint64_t modified_date() const { return modified_date_; }
    HalvoryNode* node() const { return node_; }

    // Selects a wallet of the profile (not stored); false for the zero id or
    // an id the profile does not hold.
    bool change_current(const ActorId& id);
    // Appends a wallet (no check for duplicates) and writes the profile when
    // save is true; a failed write takes the wallet out again.
    std::expected<void, ProfileSaveError> add_wallet(const Actor<KeyPrivate>& actor, bool save);
    void add_imported_actor(const Actor<KeyPrivate>& actor);
    // Names a wallet the actor directory knows and writes the profile; false
    // for an empty name, an unknown id or a failed write (the old name stays).
    bool rename_wallet(const ActorId& id, const std::string& name);

    // A system id and at least one actor.
    bool loaded() const { return !system_.is_zero() && !actors_.empty(); }
    std::filesystem::path path() const;
    // The JSON object of one actor of the profile, secret key included.
    std::expected<std::string, PrivateProfileError> export_actor(const ActorId& id) const;

private:
    ActorId system_;
    ActorId main_;
    ActorId current_;   // not stored
    std::string hash_;  // not stored
    std::vector<Actor<KeyPrivate>> actors_;
    std::vector<Actor<KeyPrivate>> imports_;
    std::unordered_map<ActorId, std::string> wallet_names_;
    uint64_t creation_date_ = 0;
    uint64_t modified_date_ = 0;
    HalvoryNode* node_ = nullptr;  // not owned, not stored

    const Actor<KeyPrivate>* find(const ActorId& id) const;

    BOOST_DESCRIBE_CLASS(PrivateProfile, (), (), (),
                         (system_, main_, actors_, imports_, wallet_names_, creation_date_, modified_date_))
};
