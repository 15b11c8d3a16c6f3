/*
 * Keeps a user's private actors, imported actors and wallet names in one encrypted JSON file whose
 * name comes from the system actor's id. Saving goes from object to JSON to password-encrypted
 * bytes to a replaced file, and reading runs the same path backwards. Loading builds on reading:
 * it fills in missing dates or a missing main actor, stores the repair and then takes over the
 * result. The system id and the password hash have to be set before a save or a password read,
 * because the path and the encryption depend on them.
 */
#include "chain/private_profile.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <sodium.h>

#include "chain/actor_index.h"
#include "managers/halvory_node.h"
#include "utils/file_utils.h"
#include "utils/fs_path.h"
#include "utils/json_convert.h"
#include "utils/logger.h"

namespace {

// Clears a buffer that held key material before it is freed.
template <typename Buffer>
void wipe(Buffer& buffer) {
    // The data pointer of an empty buffer may be null, so that case is skipped. sodium_memzero is
    // used because a plain memset just before a free may be optimised away.
    if (!buffer.empty()) sodium_memzero(buffer.data(), buffer.size());
}

}  // namespace

namespace Profiles {

// The suffix is joined to the id as text before the path is built; joining it with the path
// operator would make it a separate path element.
std::filesystem::path profile_path(const ActorId& id) {
    return std::filesystem::path(folder) / (id.to_string() + format);
}

// Reduces the file errors to two: a file that exists but is empty gives DecryptFailed, because
// there is nothing in it to decrypt, while a bad path or any other read error gives OpenFailed.
std::expected<std::vector<uint8_t>, PrivateProfileReadError> read_file(const std::filesystem::path& path) {
    auto fs_path = FsPath::create(path);
    if (!fs_path) return std::unexpected(PrivateProfileReadError::OpenFailed);
    auto content = Utils::read_file_content(*fs_path);
    if (content) return std::move(*content);
    if (content.error() == Utils::ContentError::EmptyFile) {
        return std::unexpected(PrivateProfileReadError::DecryptFailed);
    }
    return std::unexpected(PrivateProfileReadError::OpenFailed);
}

bool write_file(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::error_code ec;
    // The error code overload does not throw on a file system error, and its result is not looked
    // at: if the folder could not be made, the write below fails and reports it.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    auto fs_path = FsPath::create(path);
    if (!fs_path || !Utils::replace_file_content(*fs_path, bytes)) {
        LOG_CRITICAL("[Profiles] Can't write profile file {}", path.native());
        return false;
    }
    return true;
}

// Milliseconds since the Unix epoch from the wall clock, which can be set back, so a later call
// may return a smaller number.
uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace Profiles

// Builds a new profile with the system actor at index 0 and the main actor at index 1. That order
// matters, since load takes the actor at index 1 as main when a stored profile names none. With
// save false nothing reaches the disk until the caller saves.
std::expected<PrivateProfile, ProfileSaveError> PrivateProfile::create(const Actor<KeyPrivate>& system,
                                                                       const Actor<KeyPrivate>& main,
                                                                       const std::string& hash, HalvoryNode* node,
                                                                       bool save) {
    PrivateProfile profile;
    profile.actors_.push_back(system);
    profile.actors_.push_back(main);
    profile.system_ = system.id();
    profile.main_ = main.id();
    profile.hash_ = hash;
    profile.node_ = node;
    profile.creation_date_ = profile.modified_date_ = Profiles::now_ms();
    if (save) {
        // When the file can't be written the profile is dropped and the caller gets just the
        // error, so a profile returned with save set does have its file.
        if (auto saved = profile.save(0); !saved) return std::unexpected(saved.error());
    }
    return profile;
}

// Writes the whole profile to its file. A time of 0 stamps the current time, any other value is
// stored as given: save(0) writes now, save(5000) writes 5000. On failure the modification date in
// memory goes back to what it was.
std::expected<void, ProfileSaveError> PrivateProfile::save(uint64_t time) {
    // The file is named after the system actor and read() refuses a profile that doesn't list it,
    // so saving one would leave a file that can't be loaded.
    if (find(system_) == nullptr) {
        LOG_CRITICAL("Incorrect private profile save");
        return std::unexpected(ProfileSaveError::NoSystemActor);
    }
    const uint64_t previous = modified_date_;
    // The date has to change before serialization, since the JSON is taken from this object and
    // should carry the new value.
    modified_date_ = time != 0 ? time : Profiles::now_ms();

    std::string json = Json::serialize(*this);
    auto box = Cryptography::symmetric_encrypt_password(json, hash_, false);
    // The JSON holds the private actors in clear text. It is wiped before the encryption result is
    // checked, so the failure path clears it too.
    wipe(json);
    if (!box) {
        modified_date_ = previous;
        LOG_CRITICAL("Incorrect private profile save");
        return std::unexpected(ProfileSaveError::EncryptFailed);
    }
    if (!Profiles::write_file(path(), *box)) {
        modified_date_ = previous;
        return std::unexpected(ProfileSaveError::WriteFailed);
    }
    return {};
}

// Sets up a bare profile with what the member read() needs, the id for the path and the hash for
// the password. What comes back is the profile parsed from the file, not this one.
std::expected<PrivateProfile, PrivateProfileReadError> PrivateProfile::read(const ActorId& id,
                                                                            const std::string& hash,
                                                                            HalvoryNode* node, const Key& key) {
    PrivateProfile profile;
    profile.system_ = id;
    profile.hash_ = hash;
    profile.node_ = node;
    return profile.read(key);
}

// Reads and checks the file without changing this object. A given key decrypts directly and the
// password hash is then not used; without one the key comes from the hash. The errors tell the
// stage: a file that can't be opened, bytes that don't decrypt, or content that is not a usable
// profile.
std::expected<PrivateProfile, PrivateProfileReadError> PrivateProfile::read(const Key& key) const {
    auto data = Profiles::read_file(path());
    if (!data) return std::unexpected(data.error());

    auto plain = key ? Cryptography::symmetric_decrypt(*data, *key, false)
                     : Cryptography::symmetric_decrypt_password(*data, hash_, false);
    if (!plain) return std::unexpected(PrivateProfileReadError::DecryptFailed);

    auto profile = Json::deserialize<PrivateProfile>(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    // Wiped before the parse result is checked, so that malformed JSON doesn't leave the decrypted
    // text in freed memory.
    wipe(*plain);
    if (!profile) return std::unexpected(PrivateProfileReadError::JsonFailed);
    if (profile->system_.is_zero() || profile->find(profile->system_) == nullptr) {
        // Every use of such a profile would need the system actor it lacks.
        LOG_WARNING("[PrivateProfile] Profile {} holds no system actor", system_.value());
        return std::unexpected(PrivateProfileReadError::JsonFailed);
    }
    return std::move(*profile);
}

// Returns a profile even when loading fails, and drops the error. Such a profile has the id, hash
// and node but no actors, so find() gives null for the id and system() ends in LOG_FATAL; a caller
// that needs the reason should use the member load() instead.
PrivateProfile PrivateProfile::load(const ActorId& id, const std::string& hash, HalvoryNode* node, const Key& key) {
    PrivateProfile profile;
    profile.system_ = id;
    profile.hash_ = hash;
    profile.node_ = node;
    (void)profile.load(key);
    return profile;
}

// Takes the stored state into this object, all or nothing: each error return leaves this object as
// it was. The hash and the node stay those of this object, since just the fields copied below come
// from the file.
std::expected<void, PrivateProfileReadError> PrivateProfile::load(const Key& key) {
    auto read_result = read(key);
    if (!read_result) return std::unexpected(read_result.error());
    PrivateProfile& stored = *read_result;

    // The new state is built beside this one and taken over only when every
    // step succeeded.
    PrivateProfile next = *this;
    next.system_ = stored.system_;
    // A loaded profile starts on its system actor; a choice made earlier with change_current is
    // not kept.
    next.current_ = stored.system_;
    next.main_ = stored.main_;
    next.actors_ = std::move(stored.actors_);
    next.imports_ = std::move(stored.imports_);
    next.wallet_names_ = std::move(stored.wallet_names_);

    bool repaired = false;
    if (stored.creation_date_ != 0) {
        next.creation_date_ = stored.creation_date_;
        next.modified_date_ = stored.modified_date_;
    } else {
        // A profile written without dates takes the age of its file.
        const auto file_time = Utils::read_file_creation_time_ms(path());
        // An unreadable or non-positive file time falls back to now. With a file time of 5000 both
        // dates become 5000, and the repair save below then moves the modification date to the
        // current time while the creation date stays 5000.
        const uint64_t time = file_time && *file_time > 0 ? static_cast<uint64_t>(*file_time) : Profiles::now_ms();
        next.creation_date_ = next.modified_date_ = time;
        repaired = true;
    }

    std::optional<Actor<KeyPrivate>> new_main;
    // A profile without a main actor gets one: its second actor if it has two or more, otherwise a
    // newly created user actor.
    if (next.main_.is_zero()) {
        if (next.actors_.size() < 2) {
            Actor<KeyPrivate> actor;
            actor.create(ActorType::User);
            // The new actor goes to index 1, so a list with just the system actor S becomes S, M
            // as create() would lay it out. Stepping past the beginning of an empty list would be
            // invalid, hence the other case.
            const auto at = next.actors_.empty() ? next.actors_.end() : next.actors_.begin() + 1;
            next.actors_.insert(at, actor);
            next.main_ = actor.id();
            new_main = std::move(actor);
        } else {
            next.main_ = next.actors_[1].id();
        }
        repaired = true;
    }

    if (repaired) {
        // A failed save is tolerated when no actor was created, because dates and the choice of
        // the second actor can be worked out again at the next load. A new key could not be.
        if (auto saved = next.save(0); !saved) {
            if (new_main) {
                // A main actor that exists only in memory could receive
                // coins and then be gone: the profile is not taken.
                LOG_CRITICAL("[PrivateProfile] Can't store the new main actor of profile {}", system_.value());
                return std::unexpected(PrivateProfileReadError::SaveFailed);
            }
            LOG_WARNING("[PrivateProfile] Can't store the dates of profile {}", system_.value());
        }
    }
    // Announced only after the save succeeded, so the index is not told of an actor whose private
    // key is missing from the file. Just the public key goes into the form that is handed over.
    if (new_main && node_ != nullptr && node_->actorIndex() != nullptr) {
        const Actor<KeyPublic> public_form(new_main->id(), new_main->type(), KeyPublic(new_main->key().public_key()));
        (void)node_->actorIndex()->store_new_actor(public_form);
    }
    *this = std::move(next);
    return {};
}

// Builds a profile from imported data and writes it under the given password hash. The system
// actor is checked before the save, so a rejected import leaves no file behind.
std::expected<PrivateProfile, ProfileSaveError> PrivateProfile::import(const ImportedUser& user,
                                                                       const std::string& hash, HalvoryNode* node) {
    PrivateProfile profile;
    profile.hash_ = hash;
    profile.node_ = node;
    profile.actors_ = user.actors;
    profile.imports_ = user.imports;
    profile.wallet_names_ = user.wallet_names;
    // A creation date of 0 means the import carries no dates, and both are then set to the current
    // time.
    if (user.creation_date != 0) {
        profile.creation_date_ = user.creation_date;
        profile.modified_date_ = user.modified_date;
    } else {
        profile.creation_date_ = profile.modified_date_ = Profiles::now_ms();
    }
    profile.system_ = user.system;
    profile.main_ = user.main;
    profile.current_ = user.system;
    if (user.system.is_zero() || profile.find(user.system) == nullptr) {
        LOG_WARNING("[PrivateProfile] Imported profile {} holds no system actor", user.system.value());
        return std::unexpected(ProfileSaveError::NoSystemActor);
    }
    if (auto saved = profile.save(0); !saved) return std::unexpected(saved.error());
    return profile;
}

// Linear search that returns the first match or null. The pointer refers into actors_, so adding
// an actor or loading again can leave it dangling.
const Actor<KeyPrivate>* PrivateProfile::find(const ActorId& id) const {
    const auto it = std::find_if(actors_.begin(), actors_.end(), [&](const auto& actor) { return actor.id() == id; });
    return it == actors_.end() ? nullptr : &*it;
}

// A profile in use has to list its system actor, so a missing one is fatal and not an error value.
// LOG_FATAL must not return here, as the next line dereferences the pointer.
const Actor<KeyPrivate>& PrivateProfile::system() const {
    const Actor<KeyPrivate>* actor = system_.is_zero() ? nullptr : find(system_);
    if (actor == nullptr) LOG_FATAL("HalvoryUser system error");
    return *actor;
}

// A zero main id is fatal, while an id that is set but not listed comes back as NotFound. The
// reference points into actors_ and lasts only until that list changes.
std::expected<PrivateProfile::ActorRef, PrivateProfileError> PrivateProfile::main() const {
    if (main_.is_zero()) LOG_FATAL("Zero main");
    const Actor<KeyPrivate>* actor = find(main_);
    if (actor == nullptr) return std::unexpected(PrivateProfileError::NotFound);
    return std::cref(*actor);
}

// Falls back to the system actor while no current actor is chosen, as after create(). An id that
// is set but not listed is fatal.
const Actor<KeyPrivate>& PrivateProfile::current() const {
    if (current_.is_zero()) return system();
    const Actor<KeyPrivate>* actor = find(current_);
    if (actor == nullptr) LOG_FATAL("HalvoryUser current error");
    return *actor;
}

std::expected<PrivateProfile::ActorRef, PrivateProfileError> PrivateProfile::get_actor(const ActorId& id) const {
    if (id.is_zero()) return std::unexpected(PrivateProfileError::ZeroId);
    const Actor<KeyPrivate>* actor = find(id);
    if (actor == nullptr) return std::unexpected(PrivateProfileError::NotFound);
    return std::cref(*actor);
}

// Accepts listed actors only, which keeps current() from reaching its fatal case. The choice is
// held in memory and not saved here.
bool PrivateProfile::change_current(const ActorId& id) {
    if (id.is_zero() || find(id) == nullptr) return false;
    current_ = id;
    return true;
}

// Appends without looking for a duplicate id. If the save fails the last element is removed, which
// is the actor just added, so memory and file agree again.
std::expected<void, ProfileSaveError> PrivateProfile::add_wallet(const Actor<KeyPrivate>& actor, bool save) {
    actors_.push_back(actor);
    if (!save) return {};
    auto saved = this->save(0);
    if (!saved) actors_.pop_back();
    return saved;
}

// Changes memory only; the actor reaches the file with the next save. find() searches actors_ and
// so does not see imports.
void PrivateProfile::add_imported_actor(const Actor<KeyPrivate>& actor) {
    imports_.push_back(actor);
}

// Names an actor that the node's actor index knows; it need not be one of this profile's own. An
// empty name, or a missing node or index, is refused before anything changes.
bool PrivateProfile::rename_wallet(const ActorId& id, const std::string& name) {
    if (name.empty()) return false;
    if (node_ == nullptr || node_->actorIndex() == nullptr || !node_->actorIndex()->exists(id)) return false;
    std::optional<std::string> previous;
    if (const auto it = wallet_names_.find(id); it != wallet_names_.end()) previous = it->second;
    wallet_names_[id] = name;
    if (!save(0)) {
        // Undoes the change after a failed save. If "A" was being renamed to "B", "A" comes back;
        // an id that had no name loses its entry again and is not left with an empty one.
        if (previous) {
            wallet_names_[id] = *previous;
        } else {
            wallet_names_.erase(id);
        }
        return false;
    }
    return true;
}

std::filesystem::path PrivateProfile::path() const {
    return Profiles::profile_path(system_);
}

// The returned JSON is unencrypted and includes the private part of the actor, so the caller must
// treat the text as a secret. A zero id and an unknown id give the same error.
std::expected<std::string, PrivateProfileError> PrivateProfile::export_actor(const ActorId& id) const {
    const Actor<KeyPrivate>* actor = id.is_zero() ? nullptr : find(id);
    if (actor == nullptr) return std::unexpected(PrivateProfileError::ExportFailed);
    return Json::serialize(*actor);
}
