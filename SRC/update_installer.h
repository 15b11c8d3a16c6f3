#pragma once
// The steps that turn a downloaded update archive into installed files,
// each refusing with the reason as text: the signature check, the listing
// check, the unpacking into a staging folder, and the move of the unpacked
// files over the target folder with rollback.

#include <expected>
#include <filesystem>
#include <string>

#include <QByteArray>
#include <QString>

namespace UpdateInstaller {

// A fresh folder (mode 0700) in parent, removed with its content when the
// object goes away. path() is empty when it could not be made.
class StagingFolder {
public:
    explicit StagingFolder(const std::filesystem::path& parent);
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The archive's signature: signature_text (128 hex characters, white space
// around them ignored) must be the Ed25519 signature, under key_hex (64 hex
// characters), of the BLAKE3 hash text of the archive's bytes.
std::expected<void, std::string> verify_signature(const QByteArray& archive, const QByteArray& signature_text,
                                                  const std::string& key_hex);

// Lists the gzip-compressed tar archive with the archive tool and accepts it
// only when every member is a regular file or a folder whose name is
// relative, free of ".." and of characters the listing has to escape.
std::expected<void, std::string> check_listing(const QString& archive);

// Unpacks the archive into folder, with the extracting user as owner and
// the user's file-creation mask applied, then clears every set-user-id and
// set-group-id bit below folder. Refuses a tree that holds anything but
// regular files and folders.
std::expected<void, std::string> extract(const QString& archive, const std::filesystem::path& folder);

// Moves every file below from to the same relative place below to, making
// missing folders, and keeps each file it replaces in aside (same
// filesystem). A place below to that is a folder where a file should go, a
// file or symbolic link where a folder should be, or a rename that fails
// stops the move and undoes what was done. to's own files stay untouched
// otherwise.
std::expected<void, std::string> install(const std::filesystem::path& from, const std::filesystem::path& to,
                                         const std::filesystem::path& aside);

}  // namespace UpdateInstaller
