// HalvoryNode: export and import of wallet profiles.
#include <algorithm>
#include <string_view>

#include <QFile>

#include "chain/cryptography.h"
#include "chain/private_profile.h"
#include "chain/seed_profile.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "utils/base64.h"
#include "utils/hlv_utils.h"
#include "utils/json_convert.h"
#include "utils/logger.h"

namespace {

// Decoded data longer than this is the legacy (JSON) form.
constexpr size_t kSeedFormMaxSize = 99;

}  // namespace

// Turns the error into text for the log line in import_profile_file. The switch has no default, so
// a compiler that warns about unhandled enumerators can point out a new one. Until it gets its own
// case, such a value falls through to the last return.
std::string get_import_error_message(ImportProfileError error) {
    switch (error) {
        case ImportProfileError::EmptyData:
            return "Import data is empty";
        case ImportProfileError::EmptyLoginPassword:
            return "Login and password is empty";
        case ImportProfileError::WrongCredentials:
            return "The username or password entered is incorrect. Please try again";
        case ImportProfileError::EmptyJson:
            return "Json data is empty";
        case ImportProfileError::SaveFailed:
            return "The imported profile could not be saved";
        case ImportProfileError::InvalidSeed:
            return "Import data holds no wallet seed";
    }
    return "Unknown import error";
}

// Returns base64 text by one of two routes. A profile stored in the seed form is returned as its
// file stands. Any other is gathered into an ImportedUser, serialized to JSON, encrypted under the
// profile's hash and then encoded. import_profile_file reverses both, since it decodes the base64
// before import_profile tells the forms apart by length.
std::expected<std::string, ImportError> HalvoryNode::export_profile() {
    if (account_controller_ == nullptr || account_controller_->empty()) {
        return std::unexpected(ImportError::EmptyProfile);
    }
    if (account_controller_->seed_mode()) {
        // The stored file is already the base64 text of the seed form. Once
        // the profile is stored in the JSON form (a name, a service), that
        // form is exported: it holds what the seed cannot.
        const std::string path = account_controller_->currentProfile().path().native();
        QFile file(QString::fromStdString(path));
        QByteArray content;
        // A file that won't open and a file with no bytes both leave content empty, so the one
        // check below covers both.
        if (file.open(QIODevice::ReadOnly)) content = file.readAll();
        if (content.isEmpty()) {
            LOG_WARNING("Profile export failed: can't read {}", path);
            return std::unexpected(ImportError::EmptyProfile);
        }
        // In seed mode with a JSON file on disk, the bytes just read are dropped and control goes
        // on to the JSON export below. The read still matters in that case, because an unreadable
        // file has already ended the export with EmptyProfile.
        if (account_controller_->current_stored_in_seed_form()) return content.toStdString();
    }

    const PrivateProfile& profile = account_controller_->currentProfile();
    const auto main = profile.main();
    // The JSON form names a main actor by id, so a profile without one can't be exported this way.
    // The seed route above returns before this check.
    if (!main) return std::unexpected(ImportError::NoActor);
    ImportedUser user;
    user.date = Profiles::now_ms();
    user.system = profile.system().id();
    user.main = main->get().id();
    user.actors = profile.actors();
    user.imports = profile.imports();
    user.wallet_names = profile.wallet_names();
    user.creation_date = profile.creation_date();
    user.modified_date = profile.modified_date();
    const std::string json = Json::serialize(user);
    // The last argument must match the one import_profile uses for the same form: false for JSON
    // here and there, true for the seed.
    const auto sealed = Cryptography::symmetric_encrypt_password(json, profile.hash(), false);
    if (!sealed) return std::unexpected(ImportError::CryptoError);
    // Base64 like the seed form, so that every export imports again.
    return Utils::to_base64(std::span<const uint8_t>(*sealed));
}

// Expects data already decoded from base64. The length alone picks the form, and success returns
// the login hash, the same value that served as the decryption key.
std::expected<std::string, ImportProfileError> HalvoryNode::import_profile(const std::string& data,
                                                                           const std::string& login,
                                                                           const std::string& password) {
    if (data.empty()) return std::unexpected(ImportProfileError::EmptyData);
    // Refuses only when both are empty: a login with an empty password passes here.
    // import_profile_file is stricter and needs both.
    if ((login + password).empty()) return std::unexpected(ImportProfileError::EmptyLoginPassword);
    const std::string hash = AccountController::login_hash(login, password);

    // The limit itself still counts as a seed: 99 bytes go to the seed branch, 100 bytes to the
    // JSON branch.
    if (data.size() > kSeedFormMaxSize) {
        const auto plain = Cryptography::symmetric_decrypt_password(data, hash, false);
        if (!plain) return std::unexpected(ImportProfileError::WrongCredentials);
        // The reader logs its own failure without the text: it holds secret keys.
        const auto user = Json::deserialize<ImportedUser>(
            std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        if (!user) return std::unexpected(ImportProfileError::EmptyJson);
        LOG_UNTAGGED("imported_user");
        // The hash is passed along with the user, so the profile is imported under the credentials
        // that opened the data. A missing controller is reported as SaveFailed too.
        if (account_controller_ == nullptr || !account_controller_->import_old_profile(*user, hash)) {
            return std::unexpected(ImportProfileError::SaveFailed);
        }
        return hash;
    }

    auto plain = Cryptography::symmetric_decrypt_password(data, hash, true);
    if (!plain) return std::unexpected(ImportProfileError::WrongCredentials);
    // Anything but a whole seed would install a wallet of other keys.
    Cryptography::Seed seed{};
    // Decided before the wipe below and kept in a flag, so that the plain bytes can be cleared on
    // both outcomes before the function returns.
    const bool whole = plain->size() == seed.size();
    // The seed has a fixed size, so the copy runs only on an exact match. Longer data would write
    // past its end, and shorter data would leave zeros in the tail.
    if (whole) std::copy(plain->begin(), plain->end(), seed.begin());
    std::fill(plain->begin(), plain->end(), 0);
    if (!whole) return std::unexpected(ImportProfileError::InvalidSeed);
    // A static call, so unlike the JSON branch this one needs no account_controller_. The result
    // is held in a variable so that the seed is wiped before either return.
    const bool saved = AccountController::import_seed(login, password, seed);
    std::fill(seed.begin(), seed.end(), 0);
    if (!saved) return std::unexpected(ImportProfileError::SaveFailed);
    return hash;
}

// Wraps import_profile for a file holding base64 text: read, trim, decode, import. The detailed
// import error goes only to the log, and the caller sees ImportFailed.
std::expected<std::string, ImportProfileFileError> HalvoryNode::import_profile_file(const std::string& path,
                                                                                     const std::string& login,
                                                                                     const std::string& password) {
    LOG_UNTAGGED("Importing profile from file: {}", path);
    if (login.empty() || password.empty()) return std::unexpected(ImportProfileFileError::EmptyCredentials);

    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        LOG_INFO("Import operation failed: unable to open file {}", path);
        return std::unexpected(ImportProfileFileError::CannotOpenFile);
    }
    const QByteArray content = file.readAll();
    file.close();
    if (content.isEmpty()) {
        LOG_INFO("Import operation failed: file is empty");
        return std::unexpected(ImportProfileFileError::EmptyFile);
    }

    // A line break or blanks around the text (an edited file) are not part of it.
    const std::string_view text =
        Utils::trim_ascii_space(std::string_view(content.constData(), static_cast<size_t>(content.size())));
    // Starts as an error so that text which is empty after trimming fails like bad base64. A file
    // of two blanks and a line break has 3 bytes, passes the isEmpty check above, trims to nothing
    // and ends as DecodeError.
    std::expected<std::string, Utils::Base64Error> decoded = std::unexpected(Utils::Base64Error::InvalidBase64);
    if (!text.empty()) decoded = Utils::from_base64(text);
    if (!decoded) {
        LOG_INFO("Import operation failed: base64 decode error");
        return std::unexpected(ImportProfileFileError::DecodeError);
    }

    const auto imported = import_profile(*decoded, login, password);
    if (!imported) {
        LOG_INFO("Import operation failed: {}", get_import_error_message(imported.error()));
        return std::unexpected(ImportProfileFileError::ImportFailed);
    }
    LOG_INFO("Profile successfully imported!");
    return *imported;
}
