#pragma once
// The cryptographic toolbox: stateless wrappers around libsodium (and the
// BIP-39 word list) through which every encrypted or signed byte of the node
// goes. The byte layouts are stored in files and exchanged with peers, so
// they are fixed:
//   random-nonce secret box  nonce(24) | mac(16) | ciphertext   (data + 40)
//   fixed-nonce secret box   mac(16) | ciphertext                (data + 16)
//                            the nonce is the first 24 bytes of the key
//   public-key box           nonce(24) | mac(16) | ciphertext   (data + 40)
//   encrypted file           records of one piece each, no header
// Password forms use Argon2id (2 passes, 64 MiB) with one built-in salt, so
// the same password always gives the same key.
//
// Every function may be called from any thread once libsodium is initialised
// (the node calls sodium_init at start).

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/fs_path.h"

namespace Cryptography {

enum class CryptoError : uint32_t {
    EmptyInput = 0,
    InvalidKey = 1,
    ZeroSignature = 2,
    EncryptFailed = 3,
    DecryptFailed = 4,
    TooShort = 5,
    KeyDerivationFailed = 7,
};

using SymmetricKey = std::array<uint8_t, 32>;
using SecretKey = std::array<uint8_t, 64>;   // Ed25519: 32-byte seed, then the public key
using PublicKey = std::array<uint8_t, 32>;   // Ed25519
using Signature = std::array<uint8_t, 64>;
using Salt = std::array<uint8_t, 16>;
using Seed = std::array<uint8_t, 32>;

// An Ed25519 key pair in the layout of KeyPrivate.
struct KeyPair {
    SecretKey secret_key{};
    PublicKey public_key{};
};

// Bytes from any contiguous range of byte-sized values (std::string,
// std::vector<uint8_t>, std::array<uint8_t, N>, QByteArray, ...), so callers
// hand their buffers over without copying. A C string counts as text: its
// bytes without the terminating NUL (a built-in array is never taken whole).
class ByteView {
public:
    ByteView() = default;
    ByteView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    ByteView(const char* text)  // NOLINT: implicit by design
        : ByteView(std::string_view(text)) {}
    template <typename Range>
        requires (!std::is_array_v<Range>) && std::ranges::contiguous_range<const Range&> &&
                 std::ranges::sized_range<const Range&> &&
                 (sizeof(std::ranges::range_value_t<const Range&>) == 1) &&
                 std::is_trivially_copyable_v<std::ranges::range_value_t<const Range&>>
    ByteView(const Range& range)  // NOLINT: implicit by design
        : data_(reinterpret_cast<const uint8_t*>(std::ranges::data(range))),
          size_(static_cast<size_t>(std::ranges::size(range))) {}

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return data_; }
    const uint8_t* end() const { return data_ + size_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

using Bytes = std::vector<uint8_t>;

// Overheads of the boxes and the file record geometry.
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kBoxOverhead = kNonceSize + kMacSize;  // 40
inline constexpr size_t kFileChunkSize = 60000;                // used by the node everywhere

// The plain piece length of an encrypted file for a chunk size:
// the chunk size rounded down to a multiple of 8, plus 8.
constexpr size_t file_piece_size(size_t chunk) { return chunk / 8 * 8 + 8; }
constexpr size_t file_record_size(size_t chunk) { return file_piece_size(chunk) + kBoxOverhead; }

// Argon2id parameters and the salt that replaces an all-zero one.
inline constexpr unsigned long long kPasswordOpsLimit = 2;
inline constexpr size_t kPasswordMemLimit = 67108864;
inline constexpr std::string_view kBuiltInSalt = "7777777777777777";

// 32 random bytes for a secret box.
SymmetricKey keygen();

// Argon2id of the password; an all-zero salt is replaced by the built-in one.
std::expected<SymmetricKey, CryptoError> key_from_password(std::string_view password,
                                                           const Salt& salt);

std::expected<Signature, CryptoError> sign(ByteView data, const SecretKey& secret);
std::expected<bool, CryptoError> verify(ByteView data, const PublicKey& key,
                                        const Signature& signature);

std::expected<Bytes, CryptoError> symmetric_encrypt(ByteView data, const SymmetricKey& key,
                                                    bool fixed_nonce);
std::expected<Bytes, CryptoError> symmetric_decrypt(ByteView data, const SymmetricKey& key,
                                                    bool fixed_nonce);
std::expected<Bytes, CryptoError> symmetric_encrypt_password(ByteView data,
                                                             std::string_view password,
                                                             bool fixed_nonce);
std::expected<Bytes, CryptoError> symmetric_decrypt_password(ByteView data,
                                                             std::string_view password,
                                                             bool fixed_nonce);

KeyPair asymmetric_create_pair();
Seed generate_seed();
// The pair whose Ed25519 seed is BLAKE2b-256(seed | index as 4 big-endian bytes).
KeyPair asymmetric_from_seed(const Seed& seed, uint32_t index);
PublicKey get_public_from_private(const SecretKey& secret);

// BIP-39 recovery phrases in English (24 words for a 32-byte seed).
std::vector<std::string> create_mnemonic(const Seed& seed);
std::expected<Seed, CryptoError> restore_seed_from_mnemonic(std::string_view phrase);
bool validate_mnemonic(std::string_view phrase);

// Public-key boxes between an own Ed25519 secret key and another party's
// Ed25519 public key (both converted to Curve25519). A box made by A for B
// opens with (B's secret, A's public).
std::expected<Bytes, CryptoError> asymmetric_encrypt(ByteView data, const SecretKey& own_secret,
                                                     const PublicKey& other_public);
std::expected<Bytes, CryptoError> asymmetric_decrypt(ByteView data, const SecretKey& own_secret,
                                                     const PublicKey& other_public);
std::expected<Bytes, CryptoError> asymmetric_encrypt_self(ByteView data,
                                                          const SecretKey& own_secret,
                                                          const PublicKey& own_public);
std::expected<Bytes, CryptoError> asymmetric_decrypt_self(ByteView data,
                                                          const SecretKey& own_secret,
                                                          const PublicKey& own_public);

// Whole files, piece by piece: the plain file is cut into pieces of
// file_piece_size(chunk) bytes and each piece becomes one record, a
// random-nonce secret box or a public-key box, 40 bytes longer. Only one piece
// and one record are held in memory. The value is true when the output file
// ends up non-empty. Errors: FsError 2 when the output is the input file
// (nothing is written), 8 when the output's parent is not a folder, 4 for
// anything that fails while opening, reading, encrypting or writing; a failed
// run removes the output it started.
std::expected<bool, FsError> symmetric_encrypt_file(const FsPath& in, const FsPath& out,
                                                    const SymmetricKey& key,
                                                    size_t chunk = kFileChunkSize);
std::expected<bool, FsError> symmetric_decrypt_file(const FsPath& in, const FsPath& out,
                                                    const SymmetricKey& key,
                                                    size_t chunk = kFileChunkSize);
std::expected<bool, FsError> symmetric_encrypt_file_password(const FsPath& in, const FsPath& out,
                                                             std::string_view password,
                                                             size_t chunk = kFileChunkSize);
std::expected<bool, FsError> symmetric_decrypt_file_password(const FsPath& in, const FsPath& out,
                                                             std::string_view password,
                                                             size_t chunk = kFileChunkSize);
std::expected<bool, FsError> asymmetric_encrypt_file(const FsPath& in, const FsPath& out,
                                                     const SecretKey& own_secret,
                                                     const PublicKey& other_public,
                                                     size_t chunk = kFileChunkSize);
std::expected<bool, FsError> asymmetric_decrypt_file(const FsPath& in, const FsPath& out,
                                                     const SecretKey& own_secret,
                                                     const PublicKey& other_public,
                                                     size_t chunk = kFileChunkSize);
std::expected<bool, FsError> asymmetric_encrypt_self_file(const FsPath& in, const FsPath& out,
                                                          const SecretKey& own_secret,
                                                          const PublicKey& own_public,
                                                          size_t chunk = kFileChunkSize);
std::expected<bool, FsError> asymmetric_decrypt_self_file(const FsPath& in, const FsPath& out,
                                                          const SecretKey& own_secret,
                                                          const PublicKey& own_public,
                                                          size_t chunk = kFileChunkSize);

// Checks an input and output path pair before a file is processed: a missing
// input passes (its open fails later); errors of the input's type and read
// permission queries and of the output's parent are returned; a parent that
// exists but is no folder gives 8; an output that is the input file (the same
// path, or another name of the same file) gives 2.
std::expected<void, FsError> validate_encryption_paths(const FsPath& in, const FsPath& out);

}  // namespace Cryptography
