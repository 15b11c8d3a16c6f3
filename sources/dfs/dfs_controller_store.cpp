// The local store: a file of the host (or a block of bytes) becomes a file of
// an actor's directory; names and contents protected by the security modes;
// the export of a stored file back to the host.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>

#include "dfs/actor_dir_file.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_path.h"
#include "dfs/dirs_manager.h"
#include "utils/base64.h"
#include "utils/constants.h"
#include "utils/hashing.h"
#include "utils/hlv_utils.h"
#include "utils/logger.h"
#include "utils/name_validator.h"

namespace {

using Dfs::DataSecurity;
using Dfs::DfsError;

// The piece size of files encrypted with a shared key.
constexpr size_t kKeyFileChunk = 60'000;

// Whether the parameters belong to the mode.
bool parameters_fit(DataSecurity security, const Dfs::DataSecurityData& data) {
    // Only the three protected modes tie the variant to one alternative. For example, Self with
    // Key parameters gives false, and write_content and cipher_for turn that into
    // IncorrectSecurityData.
    switch (security) {
        case DataSecurity::Self: return std::holds_alternative<Dfs::DataSecuritySelf>(data);
        case DataSecurity::Actor: return std::holds_alternative<Dfs::DataSecurityActor>(data);
        case DataSecurity::Key: return std::holds_alternative<Dfs::DataSecurityKey>(data);
        // The remaining modes take no parameters, so whatever the variant holds is accepted and
        // not looked at.
        default: return true;
    }
}

bool is_protected(DataSecurity security) {
    return security == DataSecurity::Self || security == DataSecurity::Actor || security == DataSecurity::Key;
}

// The own actor a protected mode works with (Self: its actor, Actor: the
// sender); nullopt for Key.
std::optional<ActorId> own_actor_of(const Dfs::DataSecurityData& data) {
    // get_if gives null when the variant holds another alternative, so at most one of the two
    // tests succeeds and their order does not matter.
    if (const auto* self = std::get_if<Dfs::DataSecuritySelf>(&data)) return self->actor_id;
    if (const auto* pair = std::get_if<Dfs::DataSecurityActor>(&data)) return pair->own_id;
    return std::nullopt;
}

// The cipher of a protected mode: IncorrectSecurityData for parameters of
// another mode, Unknown for an own actor the profile lacks,
// IncorrectEncryption for a peer without a key.
std::expected<Dfs::ValueCipher, DfsError> cipher_for(Dfs::DfsNode& node, DataSecurity security,
                                                    const Dfs::DataSecurityData& data) {
    // The fit is checked before the actor, so parameters of another mode are named as such and do
    // not end as an unknown actor.
    if (!parameters_fit(security, data)) return std::unexpected(DfsError::IncorrectSecurityData);
    // For Key there is no own actor, the optional is empty and the lookup is skipped.
    if (const auto own = own_actor_of(data); own && !node.own_actor(*own)) return std::unexpected(DfsError::Unknown);
    auto cipher = Dfs::ValueCipher::for_mode(node, security, data);
    if (!cipher) return std::unexpected(DfsError::IncorrectEncryption);
    // The dereferenced cipher is an lvalue; without the move it would have to be copied into the
    // result.
    return std::move(*cipher);
}

// Whether the text is readable as a service folder (":Chat", ":Vector", ...).
bool is_service_folder(const std::string& folder) { return !folder.empty() && folder.front() == ':'; }

// The error of a write that failed with that errno: a full volume (or
// quota) is the storage being full; any other failure of the file system
// makes the destination not writable.
DfsError write_failure(int error) {
    // An errno of 0, as left by a stream that failed without setting it, falls into the second
    // group and gives NotWritable.
    return error == ENOSPC || error == EDQUOT ? DfsError::StorageFull : DfsError::NotWritable;
}

// Whether the errno names a failure of the file system rather than of the
// cipher.
bool file_system_failure(int error) {
    // Any value outside the list, 0 included, counts as a failure of the cipher. The answer means
    // something only if errno was cleared before the operation, as write_content does.
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EIO:
        case EROFS:
        case EACCES:
        case EPERM:
        case EFBIG:
        case ENOENT:
        case ENOTDIR:
            return true;
        default:
            return false;
    }
}

// The overload with an error code reports a failure instead of throwing, which matters because the
// destructor below calls this while another error may be on its way out. A file that is not there
// counts as no error.
void remove_quietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Removes the file when it goes out of scope, unless it was kept.
class RemovedUnlessKept {
public:
    // The guard may be made before the file exists, so a file that was only partly written is
    // removed too.
    explicit RemovedUnlessKept(std::string path) : path_(std::move(path)) {}
    ~RemovedUnlessKept() {
        if (!kept_) remove_quietly(path_);
    }
    // A copy would hold the same path with its own flag: keeping one would not stop the other from
    // removing the file.
    RemovedUnlessKept(const RemovedUnlessKept&) = delete;
    RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

}  // namespace

// The source is checked first, then the content is written, the name sealed and the stored bytes
// hashed; the directory row comes last of the steps that can fail. Signals and broadcasts follow
// once both the content and the row are in place. The content belongs to the owner's directory,
// while the row is written with the author's key.
DfsController::StoreResult DfsController::store_file(const ActorId& owner, const ActorId& author,
                                                     const std::filesystem::path& path, const std::string& folder,
                                                     const std::string& name, Dfs::DataSecurity security,
                                                     const Dfs::DataSecurityData& data) {
    // The quote is refused in both texts before the disk is touched. The name meets the validator
    // further down, but this is the only check the folder gets here.
    if (folder.find('\'') != std::string::npos || name.find('\'') != std::string::npos) {
        return std::unexpected(DfsError::InvalidName);
    }
    const auto source = FsPath::create(path);
    if (!source) return std::unexpected(DfsError::NotFile);
    // A missing path is named as such before its permissions and size are
    // asked, whose failures would call it "not a file".
    if (!source->exists()) {
        LOG_UNTAGGED("[Dfs] Can't load file: file doesn't exist");
        return std::unexpected(DfsError::NotExists);
    }
    // The query itself can fail, apart from answering no; both cases end as NotReadable.
    const auto readable = source->has_read_permission();
    if (!readable || !*readable) return std::unexpected(DfsError::NotReadable);
    const auto first_size = source->file_size();
    if (!first_size) return std::unexpected(DfsError::NotFile);
    // A file of exactly kMaxFileSize passes. The limit is held against the source, not against its
    // sealed form.
    if (*first_size > kMaxFileSize) return std::unexpected(DfsError::MaxFileSize);
    if (!NameValidator::validate(name)) {
        LOG_UNTAGGED("[Dfs] Can't load file: invalid name");
        return std::unexpected(DfsError::InvalidName);
    }
    const auto regular = source->is_regular_file();
    if (!regular || !*regular) {
        LOG_UNTAGGED("[Dfs] This is not a file");
        return std::unexpected(DfsError::NotFile);
    }
    // Permissions that allow reading do not prove that the file opens, so it is opened once for
    // real. The stream is a temporary and is closed again at the end of the condition.
    if (!std::ifstream(source->native(), std::ios::binary).is_open()) {
        LOG_UNTAGGED("[Dfs] Can't read file");
        return std::unexpected(DfsError::NotReadable);
    }
    // The size is asked again after the checks, and the room on the volume is judged by this later
    // value; the first one served only the limit.
    const auto size = source->file_size();
    if (!size) {
        LOG_WARNING("[Dfs] Can't size file");
        return std::unexpected(DfsError::NotReadable);
    }
    if (!writeAvailable(*size)) {
        LOG_WARNING("[Dfs] Can't store file {}: {} bytes do not fit the {} bytes available", name, *size,
                    bytesAvailable());
        return std::unexpected(DfsError::StorageFull);
    }

    const std::string file_id = create_file_id(source->native());
    const auto destination = Dfs::Path::file_path(owner, file_id);
    if (!destination) return std::unexpected(DfsError::NotWritable);
    // This test must stay ahead of the guard below. Were the guard made first, refusing a taken
    // path would delete the content of the file already stored there.
    if (destination->exists()) {
        LOG_WARNING("[Dfs] Can't store file {}: its content path {} is taken", name, destination->native());
        return std::unexpected(DfsError::NotWritable);
    }
    // Whatever is written to the destination goes again on every failure
    // below: no content file stays without its row.
    RemovedUnlessKept content(destination->native());
    if (const auto written = write_content(*source, *destination, security, data); !written) {
        return std::unexpected(written.error());
    }

    // An empty folder text becomes no folder at all. find_file makes the same conversion, so a
    // file stored with "" is found again with "".
    const auto names = encrypt_name(name, folder.empty() ? std::nullopt : std::optional<std::string>(folder),
                                    security, data);
    if (!names) {
        LOG_WARNING("[Dfs] Can't store file {}: its name could not be sealed", name);
        return std::unexpected(DfsError::Unknown);
    }
    // Hash and size are taken from the destination, not the source. For a protected file they
    // describe the sealed bytes, so the stored content can be checked against its row without a
    // key.
    const auto hash = Utils::calculate_hash_file(*destination);
    const auto stored_size = destination->file_size();
    if (!hash || !stored_size) {
        LOG_WARNING("[Dfs] Can't store file {}: its stored content does not read back", name);
        return std::unexpected(DfsError::Unknown);
    }

    Dfs::DirRow row;
    row.actor_id = author;
    row.file_id = file_id;
    row.hash = *hash;
    // encrypt_name returns the name first and the folder second, so the pair is assigned crosswise
    // here.
    row.folder = names->second;
    row.name = names->first;
    row.size = *stored_size;
    row.type = Dfs::FileType::File;
    // The row tells only that the file is encrypted, not in which mode. Whoever opens it has to
    // bring the mode and its parameters, as find_file asks of its caller.
    row.encryption = security != DataSecurity::Plain;
    row.state = Dfs::FileState::Ready;

    // The row needs the author's private key, so the author must be an actor of this profile. The
    // content is already on disk at this point; the guard removes it on this return.
    const auto writer = node_.own_actor(author);
    if (!writer) {
        LOG_WARNING("[Dfs] Can't store file {}: the author {} is no actor of this profile", name, author);
        return std::unexpected(DfsError::NoAuthorActor);
    }
    if (!Dfs::Tables::ActorDirFile::add_dir_row(owner, row, *writer)) {
        // The table's database lives on the same volume: with no room left
        // there, the storage is full.
        const bool full = !writeAvailable(0);
        LOG_WARNING("[Dfs] Can't store file {}: its row was not written to the directory table of {}{}", name, owner,
                    full ? ": the storage is full" : "");
        return std::unexpected(full ? DfsError::StorageFull : DfsError::DirError);
    }
    // From here the content belongs to its row. Kept any earlier, it could outlive a failed
    // insert; without this call the guard would delete the content of a row that exists.
    content.keep();

    count_change(nullptr, &row);
    // Everything from here on announces a row that is already in the table with its content on
    // disk, so a listener or peer that asks at once can find both.
    dirs_manager_->update_dirs(owner, row.last_modified);
    Q_EMIT stored(owner, row);
    Q_EMIT added(owner, row);
    broadcast_stored(owner, row);
    load_manager_.broadcast_file_exist(owner, row.file_id);
    return row;
}

DfsController::StoreResult DfsController::store_file(const ActorId& owner, const ActorId& author,
                                                     const std::filesystem::path& path, Dfs::ServiceFolder folder,
                                                     const std::string& name, Dfs::DataSecurity security,
                                                     const Dfs::DataSecurityData& data) {
    std::string text;
    // There is no default branch: a value without a case leaves the text empty, which the other
    // overload takes as no folder.
    switch (folder) {
        case Dfs::ServiceFolder::CollectionFolder: text = Dfs::Basic::TEMPLATE_COLLECTION; break;
        case Dfs::ServiceFolder::CollectionTemplateFolder: text = Dfs::Basic::TEMPLATE_COLLECTION_TEMPLATE; break;
        case Dfs::ServiceFolder::ContractsFolder: text = Dfs::Basic::TEMPLATE_CONTRACTS; break;
        case Dfs::ServiceFolder::ChatFolder: text = Dfs::Basic::TEMPLATE_CHAT; break;
    }
    return store_file(owner, author, path, text, name, security, data);
}

// Unprotected content is copied as it is; protected content goes through the key that the
// parameters name. A failure may leave part of the destination behind, and the guard in store_file
// removes it.
std::expected<void, DfsError> DfsController::write_content(const FsPath& source, const FsPath& destination,
                                                           DataSecurity security, const Dfs::DataSecurityData& data) {
    if (!is_protected(security)) {
        std::error_code error;
        const std::filesystem::path folder = std::filesystem::path(destination.native()).parent_path();
        // copy_file does not make missing folders. A folder that already exists is no error here.
        std::filesystem::create_directories(folder, error);
        // Without options copy_file reports an error when the destination exists, so it overwrites
        // nothing.
        if (!error) std::filesystem::copy_file(source.native(), destination.native(), error);
        if (error) {
            // A copy cut short by a full volume may come back as an I/O
            // error: the room left at the destination tells.
            const qint64 room = Utils::diskAvailableMemory(folder.native());
            const auto size = source.file_size();
            // A negative room is excluded first, since the cast would turn -1 into a huge number.
            // With 500 bytes left and a file of 1000, 500 is less than 1000 plus the margin, so
            // the error is replaced by "no space" and becomes StorageFull.
            if (room >= 0 && size && static_cast<uint64_t>(room) < *size + kWriteMargin) {
                error = std::make_error_code(std::errc::no_space_on_device);
            }
            LOG_WARNING("[Dfs] Copy error: {}", error.message());
            // Only in these two categories is the value read as an errno. The "no space" error set
            // above is in the generic one, while errors of the operating system come in the system
            // one.
            return std::unexpected(error.category() == std::generic_category() ||
                                           error.category() == std::system_category()
                                       ? write_failure(error.value())
                                       : DfsError::NotWritable);
        }
        return {};
    }
    // The later steps rest on this check: own_actor_of is dereferenced without a test, and
    // std::get would throw if the variant held another alternative than the mode says.
    if (!parameters_fit(security, data)) return std::unexpected(DfsError::IncorrectSecurityData);
    // The owner's folder exists once its actor was saved here; an owner from
    // an older store gets it now.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(destination.native()).parent_path(), ignored);
    // The start value is a failure on purpose. A default-constructed expected would hold a value,
    // and the test after the branches would take that for success.
    std::expected<bool, FsError> done = std::unexpected(FsError::OperationFailed);
    // Library calls do not reset errno when they succeed. An old ENOENT left here would make a
    // failed cipher look like a failure of the file system.
    errno = 0;
    if (const auto* key = std::get_if<Dfs::DataSecurityKey>(&data)) {
        done = Cryptography::symmetric_encrypt_file(source, destination, key->key, kKeyFileChunk);
    } else {
        const auto own = node_.own_actor(*own_actor_of(data));
        if (!own) return std::unexpected(DfsError::Unknown);
        if (security == DataSecurity::Self) {
            done = own->key().encrypt_self_file(source, destination);
        } else {
            const auto& pair = std::get<Dfs::DataSecurityActor>(data);
            const auto peer = node_.known_actor(pair.peer_id);
            const Cryptography::PublicKey peer_key = peer ? peer->key().public_key() : Cryptography::PublicKey{};
            done = own->key().encrypt_file(source, destination, peer_key);
        }
    }
    if (!done) {
        // The sealing writes through the C library: its errno tells a full
        // or failing volume from a cipher that failed.
        const int error = errno;
        // A full volume (ENOSPC) gives StorageFull and a refused write (EACCES) gives NotWritable.
        // With errno still 0 the test is false and the failure is put down to the cipher below.
        if (file_system_failure(error)) {
            LOG_WARNING("[Dfs] Can't write the sealed content to {}: {}", destination.native(), std::strerror(error));
            return std::unexpected(write_failure(error));
        }
        LOG_WARNING("[Dfs] Can't seal the content of {}", source.native());
        return std::unexpected(DfsError::IncorrectEncryption);
    }
    return {};
}

// The bytes take the way of an ordinary file: they are written to a temporary one and handed to
// store_file, so the checks on name, size and room are the same for both.
DfsController::StoreResult DfsController::store_data_as_file(const ActorId& owner, const ActorId& author,
                                                             std::vector<uint8_t> bytes, const std::string& folder,
                                                             const std::string& name, Dfs::DataSecurity security,
                                                             const Dfs::DataSecurityData& data) {
    const std::filesystem::path temporary =
        std::filesystem::path(ChainConst::TMP_FOLDER) / create_file_id(std::filesystem::path("data"));
    // The temporary file goes whatever happens: a short one is never stored.
    RemovedUnlessKept removed(temporary.native());
    {
        // The inner block ends the life of the stream before store_file opens the same path for
        // reading.
        std::ofstream out(temporary, std::ios::binary);
        if (!out.is_open()) {
            LOG_WARNING("[Dfs] Can't create temp file {}", temporary.native());
            return std::unexpected(DfsError::NotWritable);
        }
        // Cleared so that a value found after the write can be taken as the reason it failed.
        errno = 0;
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The stream buffers, so a full volume may show only when the last bytes are flushed.
        // Closing before the test catches that; testing right after the write could miss it.
        out.close();
        if (!out) {
            const int error = errno;
            LOG_WARNING("[Dfs] Can't write temp file {}: {}", temporary.native(),
                        error != 0 ? std::strerror(error) : "write failed");
            return std::unexpected(write_failure(error));
        }
    }
    // The guard on the temporary file is never told to keep it, so it is removed after this call
    // whether the store succeeded or not.
    return store_file(owner, author, temporary, folder, name, security, data);
}

// The search opens the name of one candidate row after another and compares plain texts, so its
// cost grows with the directory. Parameters that do not fit the mode make no name open and look
// the same as a file that is not there.
std::optional<Dfs::DirRow> DfsController::find_file(const ActorId& owner, const std::string& folder,
                                                    const std::string& name, DataSecurity security,
                                                    const Dfs::DataSecurityData& data) {
    const auto rows = Dfs::Tables::ActorDirFile::get_dir_rows(owner, 0);
    if (!rows) return std::nullopt;
    const std::optional<std::string> wanted = folder.empty() ? std::nullopt : std::optional<std::string>(folder);
    for (const Dfs::DirRow& row : *rows) {
        // Vectors, collections and other kinds of rows are passed over, and a removed file does
        // not count as found even though its row is still in the table.
        if (row.type != Dfs::FileType::File || row.state == Dfs::FileState::Removed) continue;
        // This spares a useless attempt to open the name. A row sealed in another protected mode
        // still gets past it and is sorted out by decrypt_name.
        if (row.encryption != (security != DataSecurity::Plain)) continue;
        // Names sealed for another key do not open and are not this one.
        const auto names = decrypt_name(row.name, row.folder, security, data);
        // The folder is compared as an optional: a row without a folder matches only an empty
        // folder argument. The first match in table order is returned.
        if (names && names->first == name && names->second == wanted) return row;
    }
    return std::nullopt;
}

DfsController::StoreResult DfsController::store_folder(const ActorId&, const std::string&) {
    LOG_FATAL("Unimplemented function: {}",
              "std::expected<Dfs::DirRow, Dfs::DfsError> DfsController::store_folder(const ActorId& owner, const "
              "std::string& name)");
}

DfsController::StoreResult DfsController::store_folder_dapp(const ActorId&, const ActorId&) {
    LOG_FATAL("Unimplemented function: {}",
              "std::expected<Dfs::DirRow, Dfs::DfsError> DfsController::store_folder_dapp(const ActorId& owner, "
              "const ActorId& author)");
}

std::expected<std::pair<std::string, std::optional<std::string>>, DfsError> DfsController::encrypt_name(
    const std::string& name, const std::optional<std::string>& folder, DataSecurity security,
    const Dfs::DataSecurityData& data) {
    // Unprotected names go into the row as they are, and the parameters are not looked at.
    if (!is_protected(security)) return std::make_pair(name, folder);
    const auto cipher = cipher_for(node_, security, data);
    if (!cipher) return std::unexpected(cipher.error());
    const auto seal = [&](const std::string& text) -> std::optional<std::string> {
        const auto sealed = cipher->encrypt(text);
        if (!sealed) return std::nullopt;
        // Cipher output is arbitrary bytes, while the row keeps names as text; decrypt_name undoes
        // this encoding first.
        return Utils::to_base64(std::span<const uint8_t>(*sealed));
    };
    const auto sealed_name = seal(name);
    if (!sealed_name) return std::unexpected(DfsError::IncorrectEncryption);
    std::optional<std::string> sealed_folder = folder;
    // A service folder stays readable so that rows can be told apart by it without a key. For
    // example, ":Chat" is stored as it is, "Photos" is sealed, and a missing folder stays missing.
    if (folder && !is_service_folder(*folder)) {
        sealed_folder = seal(*folder);
        // The folder was present, so an empty optional here can only mean that sealing failed, not
        // that there is no folder.
        if (!sealed_folder) return std::unexpected(DfsError::IncorrectEncryption);
    }
    return std::make_pair(*sealed_name, sealed_folder);
}

std::expected<std::pair<std::string, std::optional<std::string>>, DfsError> DfsController::decrypt_name(
    const std::string& name, const std::optional<std::string>& folder, DataSecurity security,
    const Dfs::DataSecurityData& data) {
    if (!is_protected(security)) return std::make_pair(name, folder);
    const auto cipher = cipher_for(node_, security, data);
    if (!cipher) return std::unexpected(cipher.error());
    const auto open = [&](const std::string& text) -> std::optional<std::string> {
        // A text that is not base64 cannot be a sealed name and fails here, before the cipher is
        // asked.
        const auto bytes = Utils::from_base64(text);
        if (!bytes) return std::nullopt;
        const auto plain = cipher->decrypt(*bytes);
        if (!plain) return std::nullopt;
        return std::string(plain->begin(), plain->end());
    };
    const auto plain_name = open(name);
    if (!plain_name) return std::unexpected(DfsError::IncorrectEncryption);
    std::optional<std::string> plain_folder = folder;
    // The test works on the stored text because the base64 alphabet has no colon: a sealed folder
    // cannot be mistaken for a service one. It must stay the same test as in encrypt_name, or
    // folders would no longer come back as they went in.
    if (folder && !is_service_folder(*folder)) {
        plain_folder = open(*folder);
        if (!plain_folder) return std::unexpected(DfsError::IncorrectEncryption);
    }
    return std::make_pair(*plain_name, plain_folder);
}

// All checks on the destination, the row and the stored content come before the target is touched.
// An encrypted file takes its target name from the opened row name, so the name is decrypted
// before the content.
std::expected<void, ExportFileError> DfsController::export_file(const ActorId& owner, const std::string& file_id,
                                                                const FsPath& folder) {
    const auto directory = folder.is_directory();
    if (!directory || !*directory) return std::unexpected(ExportFileError::NoDestination);
    const auto writable = folder.has_write_permission();
    if (!writable || !*writable) return std::unexpected(ExportFileError::DestinationNotWritable);

    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(owner, file_id, "file_id");
    if (!row) return std::unexpected(ExportFileError::NoRow);
    // A file that is not Ready may have a row here without its complete content, so it is not
    // exported.
    if (row->state != Dfs::FileState::Ready) return std::unexpected(ExportFileError::NotReady);
    const auto stored_file = Dfs::Path::file_path(owner, file_id);
    if (!stored_file) return std::unexpected(ExportFileError::NoPath);
    if (!stored_file->exists()) return std::unexpected(ExportFileError::NoStoredFile);
    // The row's hash covers the stored bytes, sealed or not, so this check needs no key and comes
    // before any decryption.
    if (!is_file_already_downloaded(owner, file_id, row->hash)) return std::unexpected(ExportFileError::NotVerified);

    // The name may come from a peer: it must be one file name of the folder.
    const auto target_of = [&folder](const std::string& name) -> std::optional<FsPath> {
        // An encrypted name reaches this check only after it was opened: the sealed text says
        // nothing about what the plain name contains.
        if (!NameValidator::validate(name)) return std::nullopt;
        // The append changes the path, so it works on a copy and the caller's folder stays as it
        // was.
        FsPath target = folder;
        if (!target.append(name)) return std::nullopt;
        return target;
    };

    if (row->encryption) {
        // The row does not name the mode, so this branch opens name and content with the owner's
        // own key, the way Self mode seals them when its actor is the owner.
        const auto own = node_.own_actor(owner);
        if (!own) return std::unexpected(ExportFileError::DecryptionFailed);
        const auto bytes = Utils::from_base64(row->name);
        if (!bytes) return std::unexpected(ExportFileError::DecryptionFailed);
        const auto plain = own->key().decrypt_self(*bytes);
        if (!plain) return std::unexpected(ExportFileError::DecryptionFailed);
        const auto target = target_of(std::string(plain->begin(), plain->end()));
        if (!target) return std::unexpected(ExportFileError::NoPath);
        // An existing file in the folder is not overwritten; the caller learns of it before
        // anything is decrypted into the target.
        if (target->exists()) return std::unexpected(ExportFileError::TargetExists);
        if (!own->key().decrypt_self_file(*stored_file, *target)) {
            return std::unexpected(ExportFileError::DecryptionFailed);
        }
        return {};
    }
    const auto target = target_of(row->name);
    if (!target) return std::unexpected(ExportFileError::NoPath);
    if (target->exists()) return std::unexpected(ExportFileError::TargetExists);
    std::error_code error;
    // Should the target appear after the test above, copy_file without options refuses it too, and
    // the result is CopyFailed instead of TargetExists.
    std::filesystem::copy_file(stored_file->native(), target->native(), error);
    if (error) return std::unexpected(ExportFileError::CopyFailed);
    return {};
}
