#pragma once
// Dfs::DirRow: the record of one DFS file. It is one row of its owner's
// directory table (table Files), the body of file announcements and of
// directory synchronisation, and what the DFS controller hands to its signals.
//
// The owner is not a member: it is the directory the row sits in. The row
// names its author (actor_id), whose key signs it. The signature covers the
// row's hash text (calculate_hash), which starts with the owner's id, so a
// row signed for one directory does not verify in another.
//
// Forms, all from the member list below (the order is the JSON key order, the
// column set of Files and the MessagePack array of 13):
//   JSON      {"actor_id":...,"file_id":...,...,"sign":"<86 base64 chars>"};
//             an empty optional leaves its key out
//   DbRow     one column per member, "encryption" "1"/"0", "sign" base64;
//             an empty optional leaves its column out (stored as NULL)
//   MessagePack  [str, str, nil|str, str, nil|str, str, uint, uint, uint,
//             int, bool, int, bin 64]

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <QMetaType>
#include <boost/describe/class.hpp>

#include "chain/actor_id.h"
#include "chain/cryptography.h"
#include "chain/key_private.h"
#include "chain/key_public.h"
#include "dfs/file_type.h"

namespace Dfs {

struct DirRow {
    ActorId actor_id;                         // author: whose key signed the row
    std::string file_id;                      // unique within the owner's directory
    std::optional<std::string> prev_file_id;  // the chain's tail when the row was added; "" for a head
    std::string hash;                         // content fingerprint; empty in a tombstone
    std::optional<std::string> folder;        // label inside the directory, not a folder on disk
    std::string name;                         // plain or encrypted name; empty in a tombstone
    uint64_t size = 0;                        // bytes of content
    uint64_t created = 0;                     // ms since the Unix epoch
    uint64_t last_modified = 0;               // ms since the Unix epoch
    FileType type = FileType::File;
    bool encryption = false;                  // content and name protected by a security mode
    FileState state = FileState::Known;       // the file's state on this node
    std::array<uint8_t, 64> sign{};           // Ed25519 over the hash text

    // BLAKE3 hash text (64 lowercase hex characters) of, back to back: the
    // owner's id, actor_id, file_id, prev_file_id (when held), hash, folder
    // (when held), name, size (not for a Vector), created, last_modified (not
    // for a Vector), type as a signed decimal, encryption as "1"/"0", and
    // "removed" for state Removed. An empty optional and one holding "" hash
    // alike, so the hash survives a round trip through the table.
    std::string calculate_hash(const ActorId& owner) const;

    // The label a user interface shows: folder, "/" (only after a non-empty
    // folder) and name; name alone without a folder.
    std::string visual_path() const;

    // The signature of the 64 ASCII characters of the hash text with the key.
    std::expected<Cryptography::Signature, Cryptography::CryptoError> signature(const ActorId& owner,
                                                                                const KeyPrivate& key) const;
    // Whether `sign` is a valid signature of the hash text under the key; an
    // empty key or an all-zero signature never verifies.
    bool verify(const ActorId& owner, const KeyPublic& key) const;

    // The row as the tombstone of its removal at `time` (ms): hash and name
    // empty, no folder, size 0, last_modified the time, state Removed; every
    // other member kept, `sign` included until the owner's removal signature
    // replaces it.
    DirRow tombstone(uint64_t time) const;

    // Whether every text of the row (file_id, prev_file_id, hash, folder,
    // name) is UTF-8 text without a NUL, so that the row is stored and read
    // back exactly as its author signed it.
    bool has_valid_text() const;

    bool operator==(const DirRow&) const = default;
};

// A peer's text for a log line: as it is when it is UTF-8 text without a
// NUL, else its bytes in hex.
std::string printable_text(std::string_view text);

BOOST_DESCRIBE_STRUCT(DirRow, (),
                      (actor_id, file_id, prev_file_id, hash, folder, name, size, created, last_modified, type,
                       encryption, state, sign))

}  // namespace Dfs

Q_DECLARE_METATYPE(Dfs::DirRow)
