/*
 * Opens, creates and imports the user's profiles, keeps their files and the list of them in step,
 * and hands out their keys. A profile file has one of two forms, the seed alone or JSON with every
 * wallet, and much of the code decides which form may be written and what must be copied first.
 * Opened profiles live in profiles_, and current_system_ names the one in use. Imports write only
 * files, the list and the directory, so a load has to follow. After a change, publish() copies the
 * current profile under snapshot_mutex_, and other threads read that copy instead of profiles_.
 */
#include "managers/account_controller.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "chain/actor_index.h"
#include "managers/halvory_node.h"
#include "utils/base64.h"
#include "utils/file_utils.h"
#include "utils/hashing.h"
#include "utils/hex.h"
#include "utils/logger.h"
#include "utils/magic.h"

namespace {

// dogenerate acts once per process, whichever controller calls it.
std::atomic<bool> dogenerated_flag{false};

std::filesystem::path profile_set_path() {
    return std::filesystem::path(Profiles::folder) / Profiles::profiles;
}

// Leaves the private key behind; the actor directory is given actors in this form.
Actor<KeyPublic> public_form(const Actor<KeyPrivate>& actor) {
    return Actor<KeyPublic>(actor.id(), actor.type(), KeyPublic(actor.key().public_key()));
}

// A view, not a copy: the string must outlive the span. A temporary passed within the same call
// expression lives long enough.
std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Whether file bytes are a seed form: 64 characters of base64 for 48 bytes.
bool is_seed_form(const std::vector<uint8_t>& content) {
    // Base64 turns 3 bytes into 4 characters, so 48 bytes give exactly 64 without padding. Length
    // alone proves little, hence the decoding below.
    if (content.size() != 64) return false;
    const auto decoded = Utils::from_base64(std::string_view(reinterpret_cast<const char*>(content.data()), 64));
    return decoded && decoded->size() == 48;
}

// Whether the profile's file holds the seed form. Wallets of a profile
// stored in the JSON form are kept only by that file, so every change of
// them is saved; the seed form keeps no wallet at all (the actor directory
// finds them again).
bool stored_in_seed_form(const PrivateProfile& profile) {
    const auto content = Profiles::read_file(profile.path());
    return content && is_seed_form(*content);
}

// The seed of a profile from the copies of its file kept beside it
// (Utils::backup_copies: "<id>.profile.backup[.<n>]", and
// "<id>.profile.<ms>.backup" of earlier versions): a copy in the seed form
// that opens with the login and derives the profile's system actor.
std::optional<SeedProfile> seed_from_copies(const ActorId& system, const SeedProfile::Secret& secret) {
    for (const std::filesystem::path& copy : Utils::backup_copies(Profiles::profile_path(system))) {
        std::error_code kind;
        // The size test skips files that cannot be a seed form before any attempt to open them.
        // kind is tested last because file_size sets it too, for instance when the copy vanishes
        // between the two calls.
        if (!std::filesystem::is_regular_file(copy, kind) || std::filesystem::file_size(copy, kind) != 64 || kind) {
            continue;
        }
        auto seed = SeedProfile::load_file(copy.native(), secret);
        // A copy may open with the login and still belong to another seed, so the first derived
        // actor must be the wanted system actor.
        if (seed && !seed->actors().empty() && seed->actors().front().id() == system) return std::move(*seed);
    }
    return std::nullopt;
}

// Copies the file beside itself as a backup ("<name>.backup", then
// "<name>.backup.<n>": Utils::backup_copy_path) before it is replaced;
// false when the copy could not be written. Backups are never dropped.
bool keep_backup(const std::filesystem::path& path, const std::vector<uint8_t>& content) {
    const std::filesystem::path backup = Utils::backup_copy_path(path);
    if (!Profiles::write_file(backup, content)) return false;
    LOG_WARNING("[Accounts] Kept a copy of {} in {}", path.native(), backup.native());
    return true;
}

// The profile set as read from its file. `damaged` is set when a file exists
// but holds no JSON array, so that it is kept before it is replaced.
std::set<ActorId> read_profile_set(bool* damaged, std::vector<uint8_t>* raw) {
    std::set<ActorId> ids;
    const std::filesystem::path path = profile_set_path();
    std::error_code ec;
    // A missing file is an empty set and does not count as damage.
    if (!std::filesystem::exists(path, ec)) return ids;
    auto content = Profiles::read_file(path);
    if (!content) {
        // An empty file is an empty set; one that cannot be read is not.
        if (content.error() != PrivateProfileReadError::DecryptFailed) {
            LOG_WARNING("[Accounts] Can't read the profile set");
            if (damaged != nullptr) *damaged = true;
        }
        return ids;
    }
    // Filled before parsing, so that a caller can back up bytes that turn out not to be JSON. It
    // stays empty when the file could not be read, which is how insert_to_profile_set tells that
    // there is nothing to copy.
    if (raw != nullptr) *raw = *content;
    boost::system::error_code code;
    const boost::json::value root =
        boost::json::parse(std::string_view(reinterpret_cast<const char*>(content->data()), content->size()), code);
    if (code || !root.is_array()) {
        LOG_WARNING("[Accounts] The profile set is not a JSON array");
        if (damaged != nullptr) *damaged = true;
        return ids;
    }
    for (const boost::json::value& entry : root.get_array()) {
        // Starts as an error so that an entry that is no string is skipped on the same path as a
        // malformed id. One bad entry costs only itself, not the rest of the set.
        std::expected<ActorId, ActorError> id = std::unexpected(ActorError::NotHex);
        if (entry.is_string()) {
            const boost::json::string& text = entry.get_string();
            id = ActorId::create(std::string_view(text.data(), text.size()));
        }
        if (!id || id->is_zero()) {
            std::string shown = boost::json::serialize(entry);
            if (shown.size() > 100) shown = shown.substr(0, 100) + "...";
            LOG_WARNING("[Accounts] Skipped a bad entry of the profile set: {}", shown);
            continue;
        }
        ids.insert(std::move(*id));
    }
    return ids;
}

// What is wrong with the form of a profile file, checked without the login
// hash; nothing when it has the form of a profile file. A seed form is text
// (64 characters of base64); a JSON form is a random-nonce box, whose bytes
// look random and are never mostly text. A file that is mostly text must
// therefore be an exact seed form; any other must hold at least a box of
// the smallest profile JSON.
std::optional<std::string> profile_file_damage(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone is not reported as a
    // missing file; the read below reports it instead.
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
        return "the file is missing";
    }
    const auto content = Profiles::read_file(path);
    if (!content) {
        return content.error() == PrivateProfileReadError::DecryptFailed ? "the file is empty"
                                                                         : "the file cannot be read";
    }
    const size_t text = static_cast<size_t>(std::count_if(content->begin(), content->end(), [](uint8_t c) {
        return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t';
    }));
    // At least nine tenths text, in whole numbers. A seed form gives 64 * 10 = 640 against 64 * 9
    // = 576 and counts as text. Of the 256 byte values 98 count as text, so a random box of 42
    // bytes holds about 16 of them, far below the 38 it would need.
    if (text * 10 >= content->size() * 9) {
        if (is_seed_form(*content)) return std::nullopt;
        return fmt::format("not a seed profile: {} bytes of text, 64 characters of base64 expected",
                           content->size());
    }
    // Nonce, authenticator and the ciphertext of at least "{}".
    constexpr size_t kSmallestBox = 24 + 16 + 2;
    // The sum is 42: a file of 41 bytes is refused, one of 42 passes. Passing says nothing about
    // whether a login opens it, as that needs the key.
    if (content->size() < kSmallestBox) {
        return fmt::format("too short for a profile: {} bytes", content->size());
    }
    return std::nullopt;
}

// The ids of the files "<40 hex digits>.profile" in the profiles folder.
std::set<ActorId> profile_files_present() {
    std::set<ActorId> ids;
    std::error_code ec;
    std::filesystem::directory_iterator it(Profiles::folder, ec);
    // A profiles folder that is missing or cannot be opened counts as one without profiles.
    if (ec) return ids;
    for (const std::filesystem::directory_entry& entry : it) {
        const std::string name = entry.path().filename().native();
        constexpr size_t kIdLength = 40;
        // The exact length is tested first, so the view of the first 40 characters below stays
        // inside the name. It also leaves out the backups, whose names go on after the extension.
        if (name.size() != kIdLength + Profiles::format.size() || !name.ends_with(Profiles::format)) continue;
        const std::string_view id_text(name.data(), kIdLength);
        // Lower case only: a name with capital hex digits is passed over.
        if (!std::all_of(id_text.begin(), id_text.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
            continue;
        }
        std::error_code kind;
        if (!entry.is_regular_file(kind)) continue;
        auto id = ActorId::create(id_text);
        if (id && !id->is_zero()) ids.insert(std::move(*id));
    }
    return ids;
}

}  // namespace

AccountController::AccountController(HalvoryNode* node) : QObject(node), node_(node) {}

// This hash is the secret that profile files are written and opened with. Building it in another
// way would leave the existing files unopenable with the same login and password.
std::string AccountController::login_hash(const std::string& login, const std::string& password) {
    return Utils::calculate_hash(login + password);
}

// --- Profile set ---

std::set<ActorId> AccountController::profilesList() {
    return read_profile_set(nullptr, nullptr);
}

// Reads the whole set, adds the id and writes everything back. An id that is listed already
// changes nothing in the set, but the file is still rewritten, so true means that the list on disk
// holds the id.
bool AccountController::insert_to_profile_set(const ActorId& id) {
    bool damaged = false;
    std::vector<uint8_t> raw;
    std::set<ActorId> ids = read_profile_set(&damaged, &raw);
    // A set that cannot be read would lose every other entry when replaced:
    // it is kept first, and one that cannot even be copied stays as it is.
    if (damaged && (raw.empty() || !keep_backup(profile_set_path(), raw))) {
        LOG_CRITICAL("[Accounts] The profile set is left as it is");
        return false;
    }
    ids.insert(id);
    boost::json::array array;
    for (const ActorId& entry : ids) array.emplace_back(entry.value());
    const std::string text = boost::json::serialize(array);
    if (!Profiles::write_file(profile_set_path(), bytes_of(text))) return false;
    return true;
}

// Rebuilds the list from the names of the profile files, but only when it is damaged, missing or
// without a valid id. A readable list with one id is accepted as it is: if it names A while files
// for A and B exist, B is not added. Listed profiles whose files are missing or malformed are
// reported by damaged_profiles() instead.
std::expected<void, ProfileFileDamage> AccountController::repair_profile_set() {
    const std::filesystem::path path = profile_set_path();
    std::error_code ec;
    // Used only to word the log message; whether a rebuild is needed follows from damaged and
    // listed.
    const bool exists =
        std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
    bool damaged = false;
    std::vector<uint8_t> raw;
    const std::set<ActorId> listed = read_profile_set(&damaged, &raw);
    if (!damaged && !listed.empty()) return {};

    const std::set<ActorId> present = profile_files_present();
    if (present.empty()) {
        // A missing or empty set with no profile files is a node without a
        // profile; a damaged one may have listed files that are gone.
        if (!damaged) return {};
        return std::unexpected(ProfileFileDamage{path.native(), "the profile list does not read back as a JSON "
                                                                "array, and no profile file is there to rebuild "
                                                                "it from"});
    }
    const char* state = !exists ? "is missing" : damaged ? "is damaged" : "is empty";
    if (damaged && !raw.empty() && !keep_backup(path, raw)) {
        return std::unexpected(ProfileFileDamage{path.native(), "the profile list is damaged and no copy of it "
                                                                "could be kept before it is rebuilt"});
    }
    boost::json::array array;
    std::vector<std::string> shown;
    for (const ActorId& id : present) {
        array.emplace_back(id.value());
        shown.emplace_back(id.value());
    }
    if (!Profiles::write_file(path, bytes_of(boost::json::serialize(array)))) {
        return std::unexpected(ProfileFileDamage{path.native(), "the profile list could not be rebuilt: it cannot "
                                                                "be written"});
    }
    LOG_WARNING("[Accounts] The profile list {} {}: rebuilt it from the profile files {}", path.native(), state,
                fmt::join(shown, ", "));
    return {};
}

// Looks at the form of each listed file and needs no login, so it can run before anyone has logged
// in. A file that is in the folder but not in the list is not examined.
std::vector<ProfileFileDamage> AccountController::damaged_profiles() {
    std::vector<ProfileFileDamage> found;
    for (const ActorId& id : profilesList()) {
        const std::filesystem::path path = Profiles::profile_path(id);
        if (auto reason = profile_file_damage(path)) found.push_back({path.native(), std::move(*reason)});
    }
    return found;
}

// --- Registration and login ---

std::expected<SeedProfile, AccountError> AccountController::create_profile(const std::string& hash, ActorType type,
                                                                           std::optional<Actor<KeyPrivate>> actor) {
    if (hash.empty()) {
        LOG_CRITICAL("[Accounts] Create actor: hash is empty");
        return std::unexpected(AccountError::EmptyHash);
    }
    // One seed yields both keys, the system actor at index 0 and the main wallet at index 1. An
    // actor passed in takes the place of the first, while the main wallet still comes from the
    // seed.
    const Cryptography::Seed seed = Cryptography::generate_seed();
    Actor<KeyPrivate> system;
    if (actor) {
        system = *actor;
    } else {
        system.generate_from_seed(seed, 0, type);
    }
    Actor<KeyPrivate> main;
    main.generate_from_seed(seed, 1, ActorType::User);

    // Everything is on disk before the profile is used: a key that exists
    // only in memory could receive coins and then be gone.
    auto profile = PrivateProfile::create(system, main, hash, node_, true);
    if (!profile) return std::unexpected(AccountError::ProfileNotSaved);
    if (!insert_to_profile_set(system.id())) return std::unexpected(AccountError::ProfileSetNotSaved);
    SeedProfile seed_profile(seed);
    seed_profile.generate();
    if (!seed_profile.save(hash)) return std::unexpected(AccountError::SeedNotSaved);

    // The members change only from here on, after all three writes succeeded. An earlier return
    // leaves the controller as it was, though files written by then stay on disk.
    seed_mode_ = 1;
    profiles_.push_back(std::move(*profile));
    current_system_ = system.id();
    publish();

    // The profile is on disk already, so a failure in the directory is logged and does not undo
    // it. FileExists means that the actor is known there and is no failure.
    if (ActorIndex* index = node_ != nullptr ? node_->actorIndex() : nullptr) {
        for (const Actor<KeyPrivate>* own : {&system, &main}) {
            if (auto stored = index->store_new_actor(public_form(*own));
                !stored && stored.error() != ActorSaveError::FileExists) {
                LOG_CRITICAL("[Accounts] Can't store actor {}: {}", own->id().value(), stored.error());
            }
        }
    }
    autologin_.save(hash);
    seed_profile_ = seed_profile;
    LOG_UNTAGGED("[Accounts] Created new profile. System: {}, main: {}", system.id().value(), main.id().value());
    if (node_ != nullptr) node_->start();
    return seed_profile;
}

// Finds the profile that this login opens by trying each listed one, then loads it. Two matches
// are refused rather than one being picked, and multiple_profiles() gives the choices for that
// case.
std::expected<void, LoadError> AccountController::load(const std::string& hash) {
    if (hash.empty()) return std::unexpected(LoadError::EmptyHash);
    const std::set<ActorId> ids = profilesList();
    if (ids.empty()) return std::unexpected(LoadError::NoProfiles);
    // Derived once and passed on, so that the derivation is not repeated for every file tried.
    const auto key = Cryptography::key_from_password(hash, Cryptography::Salt{});
    if (!key) return std::unexpected(LoadError::NotLoaded);

    std::vector<ActorId> opened;
    for (const ActorId& id : ids) {
        // A file has one of the two forms, so the JSON form is tried first and the seed form
        // second. The search stops at the second match, which is enough to know that the login is
        // ambiguous.
        if (PrivateProfile::read(id, hash, node_, *key) || SeedProfile::load(id.to_string(), *key)) {
            opened.push_back(id);
            if (opened.size() >= 2) break;
        }
    }
    if (opened.empty()) return std::unexpected(LoadError::NoMatch);
    if (opened.size() > 1) {
        LOG_UNTAGGED("[Accounts] Multiple profiles found for this login and password combination");
        return std::unexpected(LoadError::MultipleProfiles);
    }
    if (!load_profile(opened.front(), hash, *key)) return std::unexpected(LoadError::NotLoaded);
    return {};
}

// For a caller that has picked one id, for example from multiple_profiles(). It derives the key
// that load() would have passed.
bool AccountController::load_profile(const ActorId& id, const std::string& hash) {
    const auto key = Cryptography::key_from_password(hash, Cryptography::Salt{});
    if (!key) return false;
    return load_profile(id, hash, *key);
}

// Tries the file as JSON first, then as a seed. The JSON path takes the wallets from the file and
// adds those that a kept seed copy can find; the seed path builds the profile from the derived
// actors and searches the directory for the rest. Of the two, only the seed path sets
// seed_profile_ and seed_mode_. False means that neither form gave a profile, and profiles_ is
// then unchanged.
bool AccountController::load_profile(const ActorId& id, const std::string& hash, const PrivateProfile::Key& key) {
    PrivateProfile profile = PrivateProfile::load(id, hash, node_, key);
    if (profile.loaded()) {
        // Has to come before recover_seed_wallets, whose search relies on these actors being in
        // the directory.
        register_actors(profile.actors());
        recover_seed_wallets(profile, key ? SeedProfile::Secret(*key) : SeedProfile::Secret(hash));
        profiles_.push_back(std::move(profile));
        // Read from the stored element, because the local profile has been moved from.
        current_system_ = profiles_.back().system_id();
        publish();
        if (node_ != nullptr) node_->start();
        autologin_.save(hash);
        return true;
    }

    auto seed = key ? SeedProfile::load(id.to_string(), *key) : SeedProfile::load(id.to_string(), hash);
    if (!seed) return false;
    // Positions 0 and 1 are the system actor and the main wallet, in the order in which
    // create_profile derives them.
    auto created = PrivateProfile::create(seed->actors()[0], seed->actors()[1], hash, node_, false);
    if (!created) return false;
    register_actors(seed->actors());
    // Not saved, as the seed form has no place for wallets; the next login finds them in the
    // directory again.
    for (const Actor<KeyPrivate>& wallet : seed->generate_other(node_)) (void)created->add_wallet(wallet, false);
    // Taken before the profile is moved into profiles_.
    const ActorId system_id = created->system_id();
    profiles_.push_back(std::move(*created));
    current_system_ = system_id;
    // Only logged: the profile is open and usable, even if the list could not be written.
    if (!insert_to_profile_set(system_id)) LOG_CRITICAL("[Accounts] Can't list profile {}", system_id.value());
    autologin_.save(hash);
    seed_profile_ = std::move(*seed);
    seed_mode_ = 1;
    publish();
    if (node_ != nullptr) node_->start();
    return true;
}

// Applies the same test as load() but goes through every listed profile, so the result holds all
// ids that the login opens. It is empty when none opens and also when no key could be derived.
std::set<ActorId> AccountController::multiple_profiles(const std::string& hash) {
    std::set<ActorId> opened;
    const auto key = Cryptography::key_from_password(hash, Cryptography::Salt{});
    if (!key) return opened;
    for (const ActorId& id : profilesList()) {
        if (PrivateProfile::read(id, hash, node_, *key) || SeedProfile::load(id.to_string(), *key)) opened.insert(id);
    }
    return opened;
}

// Fills gaps in a JSON profile from a seed copy kept beside its file. If the file holds wallets A
// and B, and the directory also knows C from the same seed, C is added. Without a copy that opens
// and matches the system actor, nothing happens.
void AccountController::recover_seed_wallets(PrivateProfile& profile, const SeedProfile::Secret& secret) {
    auto seed = seed_from_copies(profile.system_id(), secret);
    if (!seed) return;
    // The profile's own actors are in the directory by now, so the walk
    // goes on past the seed wallets the file holds.
    std::vector<std::string> recovered;
    for (const Actor<KeyPrivate>& wallet : seed->generate_other(node_)) {
        if (profile.get_actor(wallet.id())) continue;
        (void)profile.add_wallet(wallet, false);
        recovered.push_back(wallet.id().to_string());
    }
    if (recovered.empty()) return;
    LOG_WARNING("[Accounts] Profile {} lacked wallets of its seed that the actor directory knows; added {}",
                profile.system_id().value(), fmt::join(recovered, ", "));
    // One save for all added wallets, which is why add_wallet above is told not to save. If it
    // fails, the wallets remain in the opened profile and the next login can look for them again.
    if (auto saved = profile.save(0); !saved) {
        LOG_CRITICAL("[Accounts] Can't save the wallets added to profile {}: {}", profile.system_id().value(),
                     saved.error());
    }
}

void AccountController::register_actors(const std::vector<Actor<KeyPrivate>>& actors) {
    ActorIndex* index = node_ != nullptr ? node_->actorIndex() : nullptr;
    if (index == nullptr) return;
    for (const Actor<KeyPrivate>& actor : actors) {
        // An actor the directory already has is left as stored. Failures are ignored here, as the
        // keys themselves come from the profile.
        if (!index->getById(actor.id()).isEmpty()) continue;
        (void)index->save_actor(public_form(actor));
    }
}

// --- Wallets ---

std::expected<void, NameError> AccountController::check_wallet_name(std::string_view name) {
    return NameValidator::validate(name);
}

std::expected<Actor<KeyPrivate>, AccountError> AccountController::createWallet(const ActorId& profile,
                                                                               const std::string& name) {
    // A zero id stands for the current profile. An id that is not open ends in LOG_FATAL inside
    // profile_by_id, not in an error value.
    PrivateProfile& target = profile_by_id(profile.is_zero() ? current_system_ : profile);
    // An empty name is allowed and means a wallet without one, so only other names are checked.
    if (!name.empty() && !check_wallet_name(name)) return std::unexpected(AccountError::InvalidName);
    ActorIndex* index = node_ != nullptr ? node_->actorIndex() : nullptr;
    Actor<KeyPrivate> actor;

    if (seed_mode()) {
        // A seed wallet is kept only by the actor directory, which tells the
        // next login that its index is in use: it must be stored there.
        actor = seed_profile_.derive(static_cast<uint32_t>(seed_profile_.actors().size()));
        // A missing directory is turned into a store error, so it stops the creation just like a
        // failed write: a seed wallet that the directory does not know would not be found at the
        // next login.
        const auto stored = index != nullptr ? index->store_new_actor(public_form(actor))
                                             : std::expected<void, ActorSaveError>(
                                                   std::unexpected(ActorSaveError::RowFailed));
        if (!stored && stored.error() != ActorSaveError::FileExists) {
            LOG_CRITICAL("[Accounts] Can't store wallet {}", actor.id().value());
            return std::unexpected(AccountError::ActorNotStored);
        }
        // Saved only when the file is in the JSON form; a seed file is left untouched.
        if (!target.add_wallet(actor, !stored_in_seed_form(target))) {
            return std::unexpected(AccountError::ProfileNotSaved);
        }
        // Comes last because the number of actors gives the next index. With two actors held, the
        // wallet gets index 2; if storing or saving fails, the count is unchanged and the next
        // call derives index 2 again. It may then find the actor in the directory already, which
        // is why FileExists is accepted above.
        seed_profile_.add_actor(actor);
    } else {
        actor.create(ActorType::User);
        // This key comes from no seed, so the profile file is its only lasting place and is
        // written first. A directory failure after that is only logged.
        if (!target.add_wallet(actor, true)) return std::unexpected(AccountError::ProfileNotSaved);
        if (index != nullptr) {
            if (auto stored = index->store_new_actor(public_form(actor)); !stored) {
                LOG_CRITICAL("[Accounts] Can't store wallet {}: {}", actor.id().value(), stored.error());
            }
        }
        (void)target.rename_wallet(actor.id(), name);
    }
    publish();
    return actor;
}

std::expected<Actor<KeyPrivate>, AccountError> AccountController::createService(
    const ActorId& profile, std::optional<Actor<KeyPrivate>> actor) {
    PrivateProfile& target = profile_by_id(profile.is_zero() ? current_system_ : profile);
    Actor<KeyPrivate> service;
    if (actor) {
        service = *actor;
    } else {
        service.create(ActorType::Service);
    }
    // A service key cannot be derived from the seed, so the file has to take the JSON form to hold
    // it. The seed file is copied first, which lets seed_from_copies find the seed at later
    // logins.
    if (!keep_seed_form(target)) return std::unexpected(AccountError::ProfileNotSaved);
    if (!target.add_wallet(service, true)) return std::unexpected(AccountError::ProfileNotSaved);
    if (ActorIndex* index = node_ != nullptr ? node_->actorIndex() : nullptr) {
        // The service is saved in the profile by now, so trouble with the directory is logged and
        // the call still succeeds.
        if (auto stored = index->store_new_actor(public_form(service));
            !stored && stored.error() != ActorSaveError::FileExists) {
            LOG_CRITICAL("[Accounts] Can't store service {}: {}", service.id().value(), stored.error());
        }
    }
    publish();
    return service;
}

// The name is checked even when empty, unlike in createWallet. Names have no place in the seed
// form, so a seed file is backed up before the rename.
bool AccountController::rename_wallet(const ActorId& profile, const ActorId& wallet, const std::string& name) {
    PrivateProfile& target = profile_by_id(profile.is_zero() ? current_system_ : profile);
    if (!check_wallet_name(name)) return false;
    if (!keep_seed_form(target)) return false;
    const bool renamed = target.rename_wallet(wallet, name);
    publish();
    return renamed;
}

// True means that the profile file may be written over. That is so outside seed mode, when the
// file cannot be read or is not in the seed form, and after a copy was made. Only a failed copy of
// a seed file gives false, and the callers then stop before they change anything.
bool AccountController::keep_seed_form(const PrivateProfile& profile) {
    if (!seed_mode()) return true;
    auto content = Profiles::read_file(profile.path());
    if (!content || !is_seed_form(*content)) return true;
    return keep_backup(profile.path(), *content);
}

// --- Imports ---

std::expected<void, AccountError> AccountController::import_old_profile(const ImportedUser& user,
                                                                        const std::string& hash) {
    // The import writes the JSON form over whatever that profile's file
    // holds; an older file is kept beside it.
    const std::filesystem::path path = Profiles::profile_path(user.system);
    if (auto existing = Profiles::read_file(path); existing && !keep_backup(path, *existing)) {
        return std::unexpected(AccountError::ProfileNotSaved);
    }
    // The same profile stored under the same login may hold more than the
    // export: wallets, services and names made after it. They stay.
    ImportedUser merged = user;
    if (const auto stored = PrivateProfile::read(user.system, hash, nullptr);
        stored && stored->system_id() == user.system) {
        const auto add_missing = [](std::vector<Actor<KeyPrivate>>& into,
                                    const std::vector<Actor<KeyPrivate>>& from) {
            for (const Actor<KeyPrivate>& actor : from) {
                const auto same = [&](const Actor<KeyPrivate>& held) { return held.id() == actor.id(); };
                if (std::none_of(into.begin(), into.end(), same)) into.push_back(actor);
            }
        };
        // On a conflict the export wins. With A and B in the export and B and C in the stored
        // profile, the result is A, B and C, with B as exported; try_emplace likewise keeps an
        // exported name and adds only names for ids that have none.
        add_missing(merged.actors, stored->actors());
        add_missing(merged.imports, stored->imports());
        for (const auto& [id, name] : stored->wallet_names()) merged.wallet_names.try_emplace(id, name);
    }
    auto profile = PrivateProfile::import(merged, hash, node_);
    if (!profile) {
        return std::unexpected(profile.error() == ProfileSaveError::NoSystemActor ? AccountError::NoSystemActor
                                                                                 : AccountError::ProfileNotSaved);
    }
    // The directory learns the actors, but the profile is not added to profiles_ and does not
    // become current.
    register_actors(profile->actors());
    register_actors(profile->imports());
    if (!insert_to_profile_set(profile->system_id())) return std::unexpected(AccountError::ProfileSetNotSaved);
    LOG_UNTAGGED("[Accounts] Imported profile: {}", magic::magic(user));
    return {};
}

// Stores the seed under the login without opening the profile. What happens to a file already
// there depends on what it holds: the same text is left alone, a JSON profile of this seed and
// login stays and gets the seed as a copy beside it, and anything else is backed up and then
// replaced. True requires both the file and the list entry.
bool AccountController::import_seed(const std::string& login, const std::string& password,
                                    const Cryptography::Seed& seed) {
    SeedProfile profile(seed);
    profile.generate();
    const ActorId id = profile.actors().front().id();
    const std::filesystem::path path = Profiles::profile_path(id);

    bool saved = false;
    const std::string hash = login_hash(login, password);
    const auto text = profile.encode(hash);
    const auto existing = Profiles::read_file(path);
    // Begins as an error, so the JSON branch below is reached only when the file was really read
    // as a profile under this login.
    std::expected<PrivateProfile, PrivateProfileReadError> stored =
        std::unexpected(PrivateProfileReadError::OpenFailed);
    if (existing && !is_seed_form(*existing)) stored = PrivateProfile::read(id, hash, nullptr);
    // A failed encoding has to be ruled out first, since the branches that follow use the text.
    if (!text) {
        saved = false;
    } else if (existing && std::equal(existing->begin(), existing->end(), text->begin(), text->end())) {
        saved = true;  // this seed under this login hash is stored already
    } else if (stored && stored->system_id() == id) {
        // The profile of this seed is stored under this login already, in
        // the JSON form with every wallet, name and service it gained: it
        // stays. The seed is kept beside it, where a login finds the seed's
        // wallets that the file lacks.
        const auto key = Cryptography::key_from_password(hash, Cryptography::Salt{});
        // Looks for a copy with this seed first, so importing the same seed again does not pile up
        // backups.
        const auto kept = key ? seed_from_copies(id, *key) : std::nullopt;
        saved = (kept && kept->seed() == seed) ||
                keep_backup(path, std::vector<uint8_t>(text->begin(), text->end()));
    } else if (existing && !keep_backup(path, *existing)) {
        saved = false;  // a file that could not be kept is never replaced
    } else {
        saved = Profiles::write_file(path, bytes_of(*text));
    }
    // Listed also when the write failed, as an older file of this profile
    // may still open with the login.
    const bool listed = insert_to_profile_set(id);
    return saved && listed;
}

// A phrase that gives no seed returns false before any file is touched.
bool AccountController::import_seed_phrase(const std::string& login, const std::string& password,
                                           const std::string& phrase) {
    const auto seed = Cryptography::restore_seed_from_mnemonic(phrase);
    if (!seed) return false;
    return import_seed(login, password, *seed);
}

// The counterpart of seed_hex(): the hex text is turned into bytes, decrypted with the hash of the
// login and imported like any other seed. It works only with the login and password under which it
// was exported.
bool AccountController::import_seed_hex(const std::string& login, const std::string& password,
                                        const std::string& hex) {
    // Two digits make one byte, so an odd length is refused along with an empty text and any
    // character that is not a hex digit, before decoding starts.
    if (hex.empty() || hex.size() % 2 != 0 ||
        !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        return false;
    }
    const std::string bytes = Utils::from_hex(hex);
    // The last argument has to match the one seed_hex() passes when it encrypts.
    const auto plain = Cryptography::symmetric_decrypt_password(bytes, login_hash(login, password), true);
    if (!plain) return false;
    Cryptography::Seed seed{};
    std::copy_n(plain->begin(), std::min(plain->size(), seed.size()), seed.begin());
    return import_seed(login, password, seed);
}

// --- Seed export ---

std::expected<std::vector<std::string>, SeedExportError> AccountController::seed_mnemonic() const {
    if (!seed_mode() || !seed_profile_.has_seed()) return std::unexpected(SeedExportError::NoSeed);
    return Cryptography::create_mnemonic(seed_profile_.seed());
}

bool AccountController::validate_mnemonic(const std::string& phrase) const {
    return Cryptography::validate_mnemonic(phrase);
}

// Exports the seed encrypted with the hash of the current profile, not as plain bytes, so the same
// login and password are needed to import it. Without a current profile or its hash there is
// nothing to encrypt with, and NoProfile is returned.
std::expected<std::string, SeedExportError> AccountController::seed_hex() const {
    if (!seed_mode() || !seed_profile_.has_seed()) return std::unexpected(SeedExportError::NoSeed);
    const PrivateProfile* profile = current_system_.is_zero() ? nullptr : find_profile(current_system_);
    if (profile == nullptr || profile->hash().empty()) return std::unexpected(SeedExportError::NoProfile);
    const auto box = Cryptography::symmetric_encrypt_password(seed_profile_.seed(), profile->hash(), true);
    if (!box) return std::unexpected(SeedExportError::EncryptFailed);
    return Utils::to_hex_impl(box->data(), box->size());
}

// --- Wallet discovery ---

void AccountController::dogenerate() {
    // The seed mode is tested first, so a call made outside it does not use up the single run.
    // exchange returns the old value, so if two calls race, just one goes on.
    if (!seed_mode() || dogenerated_flag.exchange(true)) return;
    PrivateProfile* target = nullptr;
    for (PrivateProfile& profile : profiles_) {
        if (profile.system_id() == current_system_) {
            target = &profile;
            break;
        }
    }
    // Called when a peer's synchronisation ends: without a current profile
    // there is nothing to add the wallets to.
    if (current_system_.is_zero() || target == nullptr) return;
    const std::vector<Actor<KeyPrivate>> found = seed_profile_.generate_other(node_);
    // Added without saving, so that one save below covers them all. A seed file is not written, as
    // it keeps no wallets.
    for (const Actor<KeyPrivate>& wallet : found) (void)target->add_wallet(wallet, false);
    if (!found.empty() && !stored_in_seed_form(*target)) {
        if (auto saved = target->save(0); !saved) {
            LOG_CRITICAL("[Accounts] Can't save the wallets found for profile {}: {}", target->system_id().value(),
                         saved.error());
        }
    }
    if (!found.empty()) {
        // Published before the signal, so that whoever answers it finds the new wallets in the
        // snapshot.
        publish();
        Q_EMIT dogenerated();
    }
}

// --- Accessors ---

const PrivateProfile* AccountController::find_profile(const ActorId& id) const {
    // The pointer leads into profiles_ and stops being valid when that vector grows or is cleared.
    // If an id is present twice, the first one is returned.
    for (const PrivateProfile& profile : profiles_) {
        if (profile.system_id() == id) return &profile;
    }
    return nullptr;
}

// For callers that change the profile; they should publish() afterwards, or other threads keep
// seeing the old copy. The cast is allowed because this method is not const and neither are the
// stored profiles. The dereference relies on LOG_FATAL not returning.
PrivateProfile& AccountController::profile_by_id(const ActorId& id) {
    const PrivateProfile* profile = find_profile(id);
    if (profile == nullptr) LOG_FATAL("getProfile: Can't find actor");
    return const_cast<PrivateProfile&>(*profile);
}

const PrivateProfile& AccountController::getProfile(const ActorId& id) const {
    const PrivateProfile* profile = find_profile(id);
    if (profile == nullptr) LOG_FATAL("getProfile: Can't find actor");
    return *profile;
}

// A precondition, not a query: without a current profile this is fatal. has_profile() answers the
// question first. The reference leads into profiles_, so other threads take current_profile_copy()
// instead.
const PrivateProfile& AccountController::currentProfile() const {
    if (current_system_.is_zero()) LOG_FATAL("Incorrect current profile");
    const PrivateProfile* profile = find_profile(current_system_);
    if (profile == nullptr) LOG_FATAL("Can't find actor");
    return *profile;
}

const Actor<KeyPrivate>& AccountController::system_actor() const {
    // Tested ahead of currentProfile() so that the log names the missing system actor.
    if (profiles_.empty()) LOG_FATAL("[AccountController] No system actor");
    return currentProfile().system();
}

const Actor<KeyPrivate>& AccountController::currentWallet() const {
    return currentProfile().current();
}

const std::vector<Actor<KeyPrivate>>& AccountController::accounts() const {
    return currentProfile().actors();
}

// Returns copies of the ids, which stay valid after the profiles change, unlike the references
// from accounts().
std::vector<ActorId> AccountController::accounts_ids() const {
    std::vector<ActorId> ids;
    for (const Actor<KeyPrivate>& actor : currentProfile().actors()) ids.push_back(actor.id());
    return ids;
}

// Reads the file at each call, so the answer follows a change of form that a save has made.
// Without a current profile it is false.
bool AccountController::current_stored_in_seed_form() const {
    const PrivateProfile* profile = current_system_.is_zero() ? nullptr : find_profile(current_system_);
    return profile != nullptr && stored_in_seed_form(*profile);
}

// Switches among profiles that are already open: an unknown id is fatal in getProfile, and a
// profile without actors leaves the current one in place.
void AccountController::changeCurrentProfile(const ActorId& id) {
    const PrivateProfile& profile = getProfile(id);
    if (profile.actors().empty()) return;
    current_system_ = id;
    publish();
}

void AccountController::clear() {
    profiles_.clear();
    // Reset before publish(), which then stores an empty snapshot, so has_profile() turns false
    // for other threads as well.
    current_system_ = ActorId();
    publish();
    LOG_UNTAGGED("[AccountController] Cleared");
}

// --- Copies for other threads ---

void AccountController::publish() {
    // Has to be called after each change of the current profile, as readers on other threads see
    // nothing else. The copy is made before the lock is taken, so they wait only for a pointer to
    // be moved. A reader that still holds the previous snapshot keeps it alive and unchanged.
    std::shared_ptr<const PrivateProfile> snapshot;
    if (const PrivateProfile* profile = current_system_.is_zero() ? nullptr : find_profile(current_system_)) {
        snapshot = std::make_shared<const PrivateProfile>(*profile);
    }
    std::lock_guard lock(snapshot_mutex_);
    current_snapshot_ = std::move(snapshot);
}

// Judged by the snapshot, so a newly opened profile counts from the moment it is published.
bool AccountController::has_profile() const {
    std::lock_guard lock(snapshot_mutex_);
    return current_snapshot_ != nullptr;
}

// Returns nothing when no profile is published, where system_actor() would be fatal. The actor is
// copied out, so it does not depend on the snapshot afterwards.
std::optional<Actor<KeyPrivate>> AccountController::system_actor_copy() const {
    const std::shared_ptr<const PrivateProfile> snapshot = current_profile_copy();
    if (!snapshot) return std::nullopt;
    return snapshot->system();
}

// The lock covers only the copying of the pointer. The caller then shares ownership and can read
// without a lock, but has to call again to see later changes.
std::shared_ptr<const PrivateProfile> AccountController::current_profile_copy() const {
    std::lock_guard lock(snapshot_mutex_);
    return current_snapshot_;
}
