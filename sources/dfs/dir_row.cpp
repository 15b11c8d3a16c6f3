/*
 * Hashes, signs and verifies a directory row, and turns one into a removal record. signature and
 * verify both go through calculate_hash, so both sides must use the same owner and the same field
 * values.
 */
#include "dfs/dir_row.h"

#include "utils/hashing.h"
#include "utils/hex.h"
#include "utils/utf8_text.h"

namespace Dfs {

std::string DirRow::calculate_hash(const ActorId& owner) const {
    std::string text;
    text.reserve(256);
    // The order of the parts is part of the signed form: reordering them makes existing signatures
    // fail.
    text += owner.value();
    text += actor_id.value();
    text += file_id;
    if (prev_file_id) text += *prev_file_id;
    text += hash;
    if (folder) text += *folder;
    text += name;
    // A vector's size and last_modified stay out of the hash, so its row still verifies after they
    // change.
    if (type != FileType::Vector) text += std::to_string(size);
    text += std::to_string(created);
    if (type != FileType::Vector) text += std::to_string(last_modified);
    text += std::to_string(static_cast<int32_t>(type));
    text += encryption ? "1" : "0";
    if (state == FileState::Removed) text += "removed";
    return Utils::calculate_hash(text);
}

std::string DirRow::visual_path() const {
    // Folder "a/b" and name "c" give "a/b/c"; an unset or empty folder gives "c".
    if (!folder) return name;
    if (folder->empty()) return name;
    return *folder + "/" + name;
}

std::expected<Cryptography::Signature, Cryptography::CryptoError> DirRow::signature(const ActorId& owner,
                                                                                    const KeyPrivate& key) const {
    return key.sign(calculate_hash(owner));
}

bool DirRow::verify(const ActorId& owner, const KeyPublic& key) const {
    const auto valid = key.verify(calculate_hash(owner), sign);
    return valid.has_value() && *valid;
}

DirRow DirRow::tombstone(uint64_t time) const {
    // The copy still carries the old sign, made over the former values, so it has to be signed
    // again before verify can accept it.
    DirRow removed = *this;
    removed.hash.clear();
    removed.name.clear();
    removed.folder.reset();
    removed.size = 0;
    removed.last_modified = time;
    removed.state = FileState::Removed;
    return removed;
}

bool DirRow::has_valid_text() const {
    return Utils::is_utf8_text(file_id) && (!prev_file_id || Utils::is_utf8_text(*prev_file_id)) &&
           Utils::is_utf8_text(hash) && (!folder || Utils::is_utf8_text(*folder)) && Utils::is_utf8_text(name);
}

std::string printable_text(std::string_view text) {
    if (Utils::is_utf8_text(text)) return std::string(text);
    return Utils::to_hex(std::string(text));
}

}  // namespace Dfs
