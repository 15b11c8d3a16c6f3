#pragma once
// AccountController: the keeper of the node's wallet profiles. It registers
// a new user (a fresh seed with its system and main actors), logs a user in
// by the login hash, creates, names and registers wallets and services,
// imports profiles and seeds, exports the seed as words or hex, and tells the
// rest of the node which profile, system actor and wallet are current.
//
// The login hash is the BLAKE3 hash text of the login immediately followed by
// the password; it is the password of every profile file.
//
// Profile set: "profiles/profiles", a compact JSON array of the system ids
// of the profiles that login considers, ascending, without duplicates. It is
// replaced atomically; an entry that is no id is skipped with a log line.
//
// Threads: created on the main thread, which alone changes the profiles and
// may use the references the accessors return. Other threads (the VPN
// service, senders on worker threads) use has_profile, system_actor_copy
// and current_profile_copy: copies published under a lock after every
// change, so nothing they hold is ever freed or moved under them.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <boost/describe/enum.hpp>

#include "chain/actor.h"
#include "chain/actor_id.h"
#include "chain/autologinhash.h"
#include "chain/cryptography.h"
#include "chain/private_profile.h"
#include "chain/seed_profile.h"
#include "utils/name_validator.h"

class HalvoryNode;

// Why a login loaded nothing.
enum class LoadError : uint32_t {
    NotLoaded = 0,  // the profile that opened does not load, or no key
    EmptyHash = 1,
    NoProfiles = 2,        // the profile set is missing or empty
    NoMatch = 3,           // no listed profile opens with the hash
    MultipleProfiles = 4,  // more than one does
};

// Why a registration, a wallet or an import was not made. Files written
// before the failure stay: they hold keys and are never removed.
enum class AccountError : uint32_t {
    EmptyHash = 0,
    ProfileNotSaved = 1,     // the profile file could not be written
    ProfileSetNotSaved = 2,  // the profile set could not be written
    SeedNotSaved = 3,        // the seed form could not be written
    ActorNotStored = 4,      // the actor directory did not store the new actor
    NoSystemActor = 5,       // an imported profile without its system actor
    InvalidName = 6,         // a wallet name that NameValidator refuses
};

// A profile file or the profile set that cannot be used, found without the
// login: the path (relative to the data folder) and what is wrong with it.
struct ProfileFileDamage {
    std::string path;
    std::string reason;
};

// Why the seed cannot be exported.
enum class SeedExportError : uint32_t {
    NoSeed = 0,         // no profile in the seed form is loaded
    NoProfile = 1,      // no current profile, or it has no login hash
    EncryptFailed = 2,
};

BOOST_DESCRIBE_ENUM(LoadError, NotLoaded, EmptyHash, NoProfiles, NoMatch, MultipleProfiles)
BOOST_DESCRIBE_ENUM(AccountError, EmptyHash, ProfileNotSaved, ProfileSetNotSaved, SeedNotSaved, ActorNotStored,
                    NoSystemActor, InvalidName)
BOOST_DESCRIBE_ENUM(SeedExportError, NoSeed, NoProfile, EncryptFailed)

class AccountController : public QObject {
    Q_OBJECT

public:
    explicit AccountController(HalvoryNode* node);

    // The login hash of a login and a password.
    static std::string login_hash(const std::string& login, const std::string& password);

    // Registration: a fresh seed, its system actor (or the given one) and
    // main actor, the profile written, listed and loaded in the seed form,
    // its actors registered, the node started. The seed profile's first
    // actor is the system actor of the seed.
    std::expected<SeedProfile, AccountError> create_profile(const std::string& hash,
                                                            ActorType type = ActorType::User,
                                                            std::optional<Actor<KeyPrivate>> actor = std::nullopt);

    // Adds an id to the profile set; false when the set could not be written.
    static bool insert_to_profile_set(const ActorId& id);
    // The profile set; empty when there is none.
    static std::set<ActorId> profilesList();

    // Before login, at start: a profile set that exists but does not read
    // back, or that lists nothing while profile files exist, is rebuilt
    // from the files "<id>.profile" of the folder (the old one kept as a
    // copy beside it), and the rebuild is logged. The damage when the set
    // does not read back and no profile file exists to rebuild it from, or
    // when the rebuilt set cannot be written; the set is then left as it is.
    static std::expected<void, ProfileFileDamage> repair_profile_set();
    // The listed profile files that are missing or have the form of neither
    // profile file (checked without the login hash: a file whose bytes were
    // changed but kept their form is found only by the login failing).
    static std::vector<ProfileFileDamage> damaged_profiles();

    // Login: loads the one listed profile that opens with the hash.
    std::expected<void, LoadError> load(const std::string& hash);
    // Opens one profile in either form and makes it current.
    bool load_profile(const ActorId& id, const std::string& hash);
    // The listed ids whose file opens with the hash.
    std::set<ActorId> multiple_profiles(const std::string& hash);

    // Whether a wallet name may be stored: the rules of a file name
    // (NameValidator), so that every name also serves as one.
    static std::expected<void, NameError> check_wallet_name(std::string_view name);
    // A new wallet of the profile (zero id: the current one). In the seed
    // form it is the next seed index and keeps no name; otherwise a random
    // key pair, saved with the name. Registered with the actor directory.
    // An empty name means none; any other name that check_wallet_name
    // refuses makes nothing (InvalidName).
    std::expected<Actor<KeyPrivate>, AccountError> createWallet(const ActorId& profile, const std::string& name);
    // A service actor (the given one or a random Service) added and saved.
    std::expected<Actor<KeyPrivate>, AccountError> createService(
        const ActorId& profile, std::optional<Actor<KeyPrivate>> actor = std::nullopt);
    // Names a wallet; false for a name check_wallet_name refuses, an id the
    // actor directory does not know, or a profile that could not be saved.
    bool rename_wallet(const ActorId& profile, const ActorId& wallet, const std::string& name);

    // Stores a legacy exported profile under the hash and lists it; the
    // caller logs in afterwards.
    std::expected<void, AccountError> import_old_profile(const ImportedUser& user, const std::string& hash);
    // Writes the seed form of the seed under the login hash and lists it; an
    // existing different file of that profile is kept as a backup first.
    static bool import_seed(const std::string& login, const std::string& password, const Cryptography::Seed& seed);
    bool import_seed_phrase(const std::string& login, const std::string& password, const std::string& phrase);
    // The inverse of seed_hex: only under the login and password it was
    // exported with.
    bool import_seed_hex(const std::string& login, const std::string& password, const std::string& hex);

    // The 24 words of the loaded seed.
    std::expected<std::vector<std::string>, SeedExportError> seed_mnemonic() const;
    bool validate_mnemonic(const std::string& phrase) const;
    // The seed in its fixed-nonce box under the current login hash, as 96
    // hex characters (the bytes of the seed form file).
    std::expected<std::string, SeedExportError> seed_hex() const;

    // Main-thread accessors. A missing profile is a broken invariant of the
    // caller (fatal); callers test empty() first.
    const PrivateProfile& getProfile(const ActorId& id) const;
    const PrivateProfile& currentProfile() const;
    const Actor<KeyPrivate>& system_actor() const;
    const Actor<KeyPrivate>& currentWallet() const;
    const std::vector<Actor<KeyPrivate>>& accounts() const;
    std::vector<ActorId> accounts_ids() const;
    size_t count() const { return profiles_.size(); }
    bool empty() const { return profiles_.empty(); }
    void changeCurrentProfile(const ActorId& id);
    void clear();

    // Called when a synchronisation of actors ends: finds the seed wallets
    // the directory learnt since the login (once per process).
    void dogenerate();

    bool seed_mode() const { return seed_mode_ != 0; }
    // Whether the current profile's file holds the seed form (false without
    // a current profile).
    bool current_stored_in_seed_form() const;
    const SeedProfile& seed_profile() const { return seed_profile_; }

    // Any thread.
    bool has_profile() const;
    std::optional<Actor<KeyPrivate>> system_actor_copy() const;
    std::shared_ptr<const PrivateProfile> current_profile_copy() const;

Q_SIGNALS:
    void dogenerated();

private:
    PrivateProfile& profile_by_id(const ActorId& id);
    const PrivateProfile* find_profile(const ActorId& id) const;
    bool load_profile(const ActorId& id, const std::string& hash, const PrivateProfile::Key& key);
    // A profile stored in the JSON form after it was made from a seed may
    // lack seed wallets that were never written to it: those the actor
    // directory knows are derived again from the seed, found in a copy of
    // the seed form kept beside the file, added and saved.
    void recover_seed_wallets(PrivateProfile& profile, const SeedProfile::Secret& secret);
    // Saves the public forms of actors the directory does not know (no
    // announcement).
    void register_actors(const std::vector<Actor<KeyPrivate>>& actors);
    // Before a save in the JSON form replaces the seed form of a loaded
    // profile, a copy of the seed form is kept.
    bool keep_seed_form(const PrivateProfile& profile);
    // Makes copies of the current profile for other threads.
    void publish();

    HalvoryNode* node_;
    AutologinHash autologin_;
    std::vector<PrivateProfile> profiles_;  // main thread
    ActorId current_system_;
    uint32_t seed_mode_ = 0;
    SeedProfile seed_profile_;

    mutable std::mutex snapshot_mutex_;                   // guards current_snapshot_
    std::shared_ptr<const PrivateProfile> current_snapshot_;  // null when no profile is current
};
