/*
 * Makes keys, signatures and encrypted boxes with libsodium, for byte buffers in memory and for
 * whole files. Symmetric data goes through secretbox under a key given by the caller or derived
 * from a password; public-key data goes through a box whose shared key comes from Ed25519 keys
 * converted to Curve25519. The file functions check the paths first, then settle the key, then
 * stream the input through one block loop that applies the same seal and open steps to each block.
 * No state is kept between calls, so the decrypting side must be given the same key or password,
 * nonce mode and chunk size as the encrypting side. Failures come back as error values.
 */
#include "chain/cryptography.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sodium.h>

#include "chain/bip39.h"

// These tie the sizes declared in the header to libsodium's. The library writes through raw
// pointers without knowing the array lengths, so a mismatch would overrun a buffer or shift the
// nonce and MAC inside stored data; here it stops the build instead.
static_assert(crypto_secretbox_NONCEBYTES == Cryptography::kNonceSize);
static_assert(crypto_box_NONCEBYTES == Cryptography::kNonceSize);
static_assert(crypto_secretbox_MACBYTES == Cryptography::kMacSize);
static_assert(crypto_box_MACBYTES == Cryptography::kMacSize);
static_assert(crypto_secretbox_KEYBYTES == sizeof(Cryptography::SymmetricKey));
static_assert(crypto_sign_SECRETKEYBYTES == sizeof(Cryptography::SecretKey));
static_assert(crypto_sign_PUBLICKEYBYTES == sizeof(Cryptography::PublicKey));
static_assert(crypto_sign_BYTES == sizeof(Cryptography::Signature));
static_assert(crypto_pwhash_SALTBYTES == sizeof(Cryptography::Salt));
// The algorithm number is part of how a password becomes a key. With another algorithm the same
// password would give another key, and data encrypted earlier would no longer open.
static_assert(crypto_pwhash_ALG_ARGON2ID13 == 2);

namespace Cryptography {

namespace {

// Used to refuse unset keys and signatures and to recognise an unset salt. sodium_is_zero looks at
// the whole array whatever it holds, so its timing does not depend on key bytes.
template <size_t N>
bool all_zero(const std::array<uint8_t, N>& bytes) {
    return sodium_is_zero(bytes.data(), N) == 1;
}

// Wipes key material held on the stack when it goes out of scope.
template <size_t N>
struct WipedKey {
    std::array<uint8_t, N> bytes{};
    // sodium_memzero is used because a plain memset just before the object dies may be dropped by
    // the optimiser.
    ~WipedKey() { sodium_memzero(bytes.data(), N); }
    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }
};

// The Argon2id key of a password with the given salt.
bool derive_password_key(std::string_view password, const Salt& salt, SymmetricKey& out) {
    // Argon2id reserves a large block of memory, so this can fail for lack of memory even when the
    // input is good. The operation and memory limits shape the key as much as the password does:
    // changing either makes earlier password-encrypted data unreadable.
    return crypto_pwhash(out.data(), out.size(), password.data(), password.size(), salt.data(),
                         kPasswordOpsLimit, kPasswordMemLimit, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// Password encryption does not store a salt in its output, so both directions have to start from
// this same one. kBuiltInSalt must hold at least salt.size() bytes, as memcpy takes that many from
// it.
Salt built_in_salt() {
    Salt salt{};
    std::memcpy(salt.data(), kBuiltInSalt.data(), salt.size());
    return salt;
}

// The Curve25519 key of a box between an own Ed25519 secret key and another
// party's Ed25519 public key, precomputed once.
std::expected<void, CryptoError> box_shared_key(const SecretKey& own_secret,
                                                const PublicKey& other_public,
                                                WipedKey<crypto_box_BEFORENMBYTES>& shared) {
    // The converted secret is as sensitive as the Ed25519 key it comes from, hence the wiping
    // holder; the public half needs none.
    WipedKey<crypto_scalarmult_curve25519_BYTES> curve_secret;
    std::array<uint8_t, crypto_scalarmult_curve25519_BYTES> curve_public{};
    // The public key conversion can fail on its own, because not every 32-byte string is a usable
    // Ed25519 point.
    if (crypto_sign_ed25519_sk_to_curve25519(curve_secret.data(), own_secret.data()) != 0 ||
        crypto_sign_ed25519_pk_to_curve25519(curve_public.data(), other_public.data()) != 0) {
        return std::unexpected(CryptoError::KeyDerivationFailed);
    }
    // A public key of small order gives an all-zero shared secret, which
    // libsodium refuses: no box can be made with it.
    if (crypto_box_beforenm(shared.data(), curve_public.data(), curve_secret.data()) != 0) {
        // Kept distinct from KeyDerivationFailed above: asymmetric_decrypt looks for exactly this
        // code and reports it as DecryptFailed.
        return std::unexpected(CryptoError::EncryptFailed);
    }
    return {};
}

// A public-key box (nonce, MAC, ciphertext) under a precomputed shared key.
std::expected<Bytes, CryptoError> box_seal(ByteView data,
                                           const WipedKey<crypto_box_BEFORENMBYTES>& shared) {
    // kBoxOverhead has to cover the 24-byte nonce and the 16-byte MAC, so 100 bytes of data become
    // 140.
    Bytes out(kBoxOverhead + data.size());
    // The nonce is drawn straight into the front of the output and read back from there as the
    // argument of the box call, so it must be filled in first. Being random, it makes two boxes of
    // the same data differ.
    randombytes_buf(out.data(), kNonceSize);
    if (crypto_box_easy_afternm(out.data() + kNonceSize, data.data(), data.size(), out.data(),
                                shared.data()) != 0) {
        return std::unexpected(CryptoError::EncryptFailed);
    }
    return out;
}

std::expected<Bytes, CryptoError> box_open(ByteView data,
                                           const WipedKey<crypto_box_BEFORENMBYTES>& shared) {
    // Without this check the unsigned subtraction below would wrap around to a huge size. Input of
    // exactly kBoxOverhead bytes passes and, if its MAC holds, opens to an empty result.
    if (data.size() < kBoxOverhead) return std::unexpected(CryptoError::TooShort);
    Bytes out(data.size() - kBoxOverhead);
    // The MAC is checked as part of opening, so a wrong key or a single changed byte ends in
    // DecryptFailed and no partial plaintext is handed out.
    if (crypto_box_open_easy_afternm(out.data(), data.data() + kNonceSize,
                                     data.size() - kNonceSize, data.data(), shared.data()) != 0) {
        return std::unexpected(CryptoError::DecryptFailed);
    }
    return out;
}

}  // namespace

SymmetricKey keygen() {
    SymmetricKey key{};
    crypto_secretbox_keygen(key.data());
    return key;
}

// An all-zero salt means "use the built-in one". The key is then the same as the one
// symmetric_encrypt_password derives, so it can be passed to symmetric_decrypt to open that
// function's output. The returned key is a plain array, and wiping it is up to the caller.
std::expected<SymmetricKey, CryptoError> key_from_password(std::string_view password,
                                                           const Salt& salt) {
    if (password.empty()) return std::unexpected(CryptoError::EmptyInput);
    const Salt used = all_zero(salt) ? built_in_salt() : salt;
    SymmetricKey key{};
    if (!derive_password_key(password, used, key)) return std::unexpected(CryptoError::EncryptFailed);
    return key;
}

std::expected<Signature, CryptoError> sign(ByteView data, const SecretKey& secret) {
    if (data.empty()) return std::unexpected(CryptoError::EmptyInput);
    if (all_zero(secret)) return std::unexpected(CryptoError::InvalidKey);
    Signature signature{};
    // The length output is not needed, as a detached Ed25519 signature has a fixed size. Signing
    // uses no randomness: the same data and key give the same signature.
    crypto_sign_detached(signature.data(), nullptr, data.data(), data.size(), secret.data());
    return signature;
}

// The result has two layers. An error means the input could not be checked at all, while a
// signature that does not match is a successful call holding false. Callers must look at the
// contained bool, not just at whether there is a value.
std::expected<bool, CryptoError> verify(ByteView data, const PublicKey& key,
                                        const Signature& signature) {
    if (data.empty()) return std::unexpected(CryptoError::EmptyInput);
    if (all_zero(key)) return std::unexpected(CryptoError::InvalidKey);
    if (all_zero(signature)) return std::unexpected(CryptoError::ZeroSignature);
    return crypto_sign_verify_detached(signature.data(), data.data(), data.size(), key.data()) == 0;
}

std::expected<Bytes, CryptoError> symmetric_encrypt(ByteView data, const SymmetricKey& key,
                                                    bool fixed_nonce) {
    if (data.empty()) return std::unexpected(CryptoError::EmptyInput);
    if (all_zero(key)) return std::unexpected(CryptoError::InvalidKey);

    // With a random nonce the layout is nonce, MAC, ciphertext, and 100 bytes become 24 + 16 + 100
    // = 140. With a fixed nonce the nonce is left out and they become 116. Nothing in the output
    // tells the two layouts apart, so symmetric_decrypt must be called with the same flag.
    const size_t prefix = fixed_nonce ? 0 : kNonceSize;
    Bytes out(prefix + kMacSize + data.size());
    std::array<uint8_t, kNonceSize> nonce{};
    if (fixed_nonce) {
        // The nonce is the first 24 bytes of the key, which the decrypting side can take from its
        // own copy.
        std::memcpy(nonce.data(), key.data(), kNonceSize);
    } else {
        randombytes_buf(nonce.data(), kNonceSize);
        // The receiver needs the nonce to open the box; it is not secret and travels in front.
        std::memcpy(out.data(), nonce.data(), kNonceSize);
    }
    if (crypto_secretbox_easy(out.data() + prefix, data.data(), data.size(), nonce.data(),
                              key.data()) != 0) {
        return std::unexpected(CryptoError::EncryptFailed);
    }
    return out;
}

std::expected<Bytes, CryptoError> symmetric_decrypt(ByteView data, const SymmetricKey& key,
                                                    bool fixed_nonce) {
    if (data.empty()) return std::unexpected(CryptoError::EmptyInput);
    if (all_zero(key)) return std::unexpected(CryptoError::InvalidKey);

    const size_t prefix = fixed_nonce ? 0 : kNonceSize;
    // The shortest input is 40 bytes with a stored nonce and 16 with a fixed one. This keeps the
    // nonce copy inside the data and the size subtraction below from wrapping.
    if (data.size() < prefix + kMacSize) return std::unexpected(CryptoError::TooShort);
    std::array<uint8_t, kNonceSize> nonce{};
    std::memcpy(nonce.data(), fixed_nonce ? key.data() : data.data(), kNonceSize);

    // What remains after the nonce is MAC plus ciphertext: for 140 bytes, boxed is 116 and the
    // plaintext 100.
    const size_t boxed = data.size() - prefix;
    Bytes out(boxed - kMacSize);
    if (crypto_secretbox_open_easy(out.data(), data.data() + prefix, boxed, nonce.data(),
                                   key.data()) != 0) {
        return std::unexpected(CryptoError::DecryptFailed);
    }
    return out;
}

namespace {

using SymmetricBox = std::expected<Bytes, CryptoError> (*)(ByteView, const SymmetricKey&, bool);

// Runs `box` (symmetric_encrypt or symmetric_decrypt) with the key of the
// password and the built-in salt; the key is wiped on return.
std::expected<Bytes, CryptoError> with_password_key(SymmetricBox box, ByteView data,
                                                    std::string_view password, bool fixed_nonce) {
    // The box function would refuse empty data too, but only after the slow key derivation.
    // Checking here avoids that cost.
    if (data.empty()) return std::unexpected(CryptoError::EmptyInput);
    // An empty password counts as a bad key here, whereas key_from_password reports EmptyInput for
    // it.
    if (password.empty()) return std::unexpected(CryptoError::InvalidKey);
    WipedKey<32> key;
    if (!derive_password_key(password, built_in_salt(), key.bytes)) {
        return std::unexpected(CryptoError::KeyDerivationFailed);
    }
    return box(data, key.bytes, fixed_nonce);
}

}  // namespace

std::expected<Bytes, CryptoError> symmetric_encrypt_password(ByteView data,
                                                             std::string_view password,
                                                             bool fixed_nonce) {
    return with_password_key(symmetric_encrypt, data, password, fixed_nonce);
}

// A wrong password still derives a valid key, so it shows up as DecryptFailed from the MAC check
// and not as a key error.
std::expected<Bytes, CryptoError> symmetric_decrypt_password(ByteView data,
                                                             std::string_view password,
                                                             bool fixed_nonce) {
    return with_password_key(symmetric_decrypt, data, password, fixed_nonce);
}

KeyPair asymmetric_create_pair() {
    KeyPair pair;
    crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
    return pair;
}

Seed generate_seed() {
    Seed seed{};
    randombytes_buf(seed.data(), seed.size());
    return seed;
}

// Derives key pair number `index` from one seed: the seed and index are hashed to 32 bytes, which
// become the seed of an Ed25519 pair. The same inputs give the same pair, so a restored seed
// brings back its keys. Byte order, hash and sizes must stay as they are, or existing keys could
// not be derived again.
KeyPair asymmetric_from_seed(const Seed& seed, uint32_t index) {
    WipedKey<36> block;
    std::memcpy(block.data(), seed.data(), seed.size());
    // The index follows the 32 seed bytes in big-endian order, whatever the machine's own order:
    // 258 is 0x00000102 and is stored as 0, 0, 1, 2.
    block.bytes[32] = static_cast<uint8_t>(index >> 24);
    block.bytes[33] = static_cast<uint8_t>(index >> 16);
    block.bytes[34] = static_cast<uint8_t>(index >> 8);
    block.bytes[35] = static_cast<uint8_t>(index);

    WipedKey<crypto_sign_SEEDBYTES> derived;
    // Unkeyed BLAKE2b with a 32-byte output, the exact seed length that the pair function takes.
    crypto_generichash(derived.data(), crypto_sign_SEEDBYTES, block.data(), block.bytes.size(),
                       nullptr, 0);
    KeyPair pair;
    crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), derived.data());
    return pair;
}

PublicKey get_public_from_private(const SecretKey& secret) {
    PublicKey key{};
    // libsodium keeps an Ed25519 secret key as 32 seed bytes followed by the 32 public key bytes,
    // so the public key is copied out, not computed. The result is only as right as that second
    // half.
    std::copy(secret.begin() + 32, secret.end(), key.begin());
    return key;
}

std::vector<std::string> create_mnemonic(const Seed& seed) {
    return Bip39::encode_bytes(seed);
}

std::expected<Seed, CryptoError> restore_seed_from_mnemonic(std::string_view phrase) {
    if (phrase.empty()) return std::unexpected(CryptoError::EmptyInput);
    std::optional<std::vector<uint8_t>> entropy = Bip39::decode_mnemonic(phrase);
    if (!entropy) return std::unexpected(CryptoError::InvalidKey);
    // A shorter valid phrase fills the seed from the start; the rest stays zero.
    Seed seed{};
    // The smaller size bounds the copy both ways. The 16 bytes of a 12-word phrase fill bytes 0 to
    // 15 of the seed, and entropy longer than the seed is cut at the seed's size.
    std::copy_n(entropy->begin(), std::min(entropy->size(), seed.size()), seed.begin());
    // The decoded bytes are key material on the heap and would otherwise stay there after the
    // vector is freed.
    sodium_memzero(entropy->data(), entropy->size());
    return seed;
}

bool validate_mnemonic(std::string_view phrase) {
    return !phrase.empty() && Bip39::validate_words(phrase);
}

// The shared key is the same from either side: own secret with other public equals other secret
// with own public. The receiver therefore opens the box with its own secret key and the sender's
// public key.
std::expected<Bytes, CryptoError> asymmetric_encrypt(ByteView data, const SecretKey& own_secret,
                                                     const PublicKey& other_public) {
    if (data.empty()) return std::unexpected(CryptoError::EmptyInput);
    WipedKey<crypto_box_BEFORENMBYTES> shared;
    if (auto made = box_shared_key(own_secret, other_public, shared); !made) {
        return std::unexpected(made.error());
    }
    return box_seal(data, shared);
}

std::expected<Bytes, CryptoError> asymmetric_decrypt(ByteView data, const SecretKey& own_secret,
                                                     const PublicKey& other_public) {
    if (data.empty()) return std::unexpected(CryptoError::EmptyInput);
    // Checked here as well as in box_open so that input too short to be a box is reported as such
    // before any curve work is done.
    if (data.size() < kBoxOverhead) return std::unexpected(CryptoError::TooShort);
    WipedKey<crypto_box_BEFORENMBYTES> shared;
    if (auto made = box_shared_key(own_secret, other_public, shared); !made) {
        // A key that gives no shared secret can have made no box.
        return std::unexpected(made.error() == CryptoError::EncryptFailed
                                   ? CryptoError::DecryptFailed
                                   : made.error());
    }
    return box_open(data, shared);
}

// Both halves come from the caller's own pair, so the holder of that secret key can open the box
// without another party.
std::expected<Bytes, CryptoError> asymmetric_encrypt_self(ByteView data,
                                                          const SecretKey& own_secret,
                                                          const PublicKey& own_public) {
    return asymmetric_encrypt(data, own_secret, own_public);
}

std::expected<Bytes, CryptoError> asymmetric_decrypt_self(ByteView data,
                                                          const SecretKey& own_secret,
                                                          const PublicKey& own_public) {
    return asymmetric_decrypt(data, own_secret, own_public);
}

// ---- Files ----------------------------------------------------------------

namespace {

// The result of fclose is lost here, so this serves the input and early exits. process_file closes
// the output itself, because a failed close can mean lost data.
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file) std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Open, read, write, key and decryption failures of the file functions are all reported as this
// one value. Path validation and the final size query pass on their own errors.
constexpr auto kFileFailed = FsError::QueryFailed;

// Reads the input in blocks of read_size bytes and writes transform(block)
// for each non-empty block. On any failure the partly written output is
// removed and FsError 4 returned; otherwise whether the output is non-empty.
// The paths have been validated by the caller.
template <typename Transform>
std::expected<bool, FsError> process_file(const FsPath& in, const FsPath& out, size_t read_size,
                                          size_t min_block, Transform&& transform) {
    // The input is opened first because opening the output truncates it: an unreadable input
    // leaves an existing output file as it was.
    File input(std::fopen(in.native().c_str(), "rb"));
    if (!input) return std::unexpected(kFileFailed);
    File output(std::fopen(out.native().c_str(), "wb"));
    if (!output) return std::unexpected(kFileFailed);

    bool ok = true;
    // An exception, such as a failed allocation of the block or of a record, is turned into an
    // ordinary failure so that the clean-up below still runs.
    try {
        std::vector<uint8_t> block(read_size);
        while (true) {
            // fread keeps reading until the block is full, the file ends or an error occurs, so
            // short blocks come at the end. Decryption depends on this, as records carry no length
            // and are found by size alone.
            const size_t got = std::fread(block.data(), 1, read_size, input.get());
            if (got == 0) {
                // Zero bytes can mean the end of the file or a read error; ferror tells them
                // apart.
                ok = std::ferror(input.get()) == 0;
                break;
            }
            // When decrypting, a rest shorter than a nonce and MAC cannot be a record, so the file
            // is damaged or was cut.
            if (got < min_block) {
                ok = false;
                break;
            }
            const auto record = transform(ByteView(block.data(), got));
            if (!record ||
                (!record->empty() &&
                 std::fwrite(record->data(), 1, record->size(), output.get()) != record->size())) {
                ok = false;
                break;
            }
        }
    } catch (const std::exception&) {
        ok = false;
    }
    // Written data may still sit in the stdio buffer, and a full disk may only show up when it is
    // flushed or closed. Both results are therefore checked before success is reported.
    if (ok && std::fflush(output.get()) != 0) ok = false;
    // release() takes the file from its owner so that it is closed exactly once. This also runs
    // after a failure, so the file is closed before it is removed.
    if (std::fclose(output.release()) != 0) ok = false;
    if (!ok) {
        // The overload with an error code does not throw, and a failed removal does not replace
        // the error being reported.
        std::error_code ignored;
        std::filesystem::remove(out.native(), ignored);
        return std::unexpected(kFileFailed);
    }
    const auto size = out.file_size();
    if (!size) return std::unexpected(size.error());
    // An empty input runs no block and leaves an empty output, which gives false. That is a
    // success, not a failure.
    return *size != 0;
}

// An encrypted file is a row of separate records, one for each piece. With a piece size of 1000, a
// 2500-byte input is read as 1000, 1000 and 500 and written as records of 1040, 1040 and 540.
// Decryption must read blocks of 1040 to land on the same borders, so it needs the chunk value
// used for encryption.
std::expected<bool, FsError> secret_file_body(const FsPath& in, const FsPath& out,
                                              const SymmetricKey& key, size_t chunk,
                                              bool encrypting) {
    if (encrypting) {
        return process_file(in, out, file_piece_size(chunk), 1, [&](ByteView piece) {
            // The nonce is random and not fixed, since many pieces are sealed under one key and
            // each needs a nonce of its own.
            return symmetric_encrypt(piece, key, false);
        });
    }
    return process_file(in, out, file_record_size(chunk), kBoxOverhead, [&](ByteView record) {
        return symmetric_decrypt(record, key, false);
    });
}

std::expected<bool, FsError> secret_file(const FsPath& in, const FsPath& out,
                                         const SymmetricKey& key, size_t chunk, bool encrypting) {
    // Must come before process_file, which truncates the output on opening it and relies on this
    // check having been made.
    if (auto valid = validate_encryption_paths(in, out); !valid) {
        return std::unexpected(valid.error());
    }
    return secret_file_body(in, out, key, chunk, encrypting);
}

std::expected<bool, FsError> password_file(const FsPath& in, const FsPath& out,
                                           std::string_view password, size_t chunk,
                                           bool encrypting) {
    if (auto valid = validate_encryption_paths(in, out); !valid) {
        return std::unexpected(valid.error());
    }
    WipedKey<32> key;
    // The key is derived once for the whole file, as Argon2id for each block would be very slow.
    // It has to outlive the call below, whose block function holds a reference to it.
    if (password.empty() || !derive_password_key(password, built_in_salt(), key.bytes)) {
        return std::unexpected(kFileFailed);
    }
    return secret_file_body(in, out, key.bytes, chunk, encrypting);
}

std::expected<bool, FsError> box_file(const FsPath& in, const FsPath& out,
                                      const SecretKey& own_secret, const PublicKey& other_public,
                                      size_t chunk, bool encrypting) {
    if (auto valid = validate_encryption_paths(in, out); !valid) {
        return std::unexpected(valid.error());
    }
    // The shared key is computed once for the whole file.
    WipedKey<crypto_box_BEFORENMBYTES> shared;
    // This fails before the output is opened, so unusable keys leave an existing output file
    // untouched.
    if (!box_shared_key(own_secret, other_public, shared)) return std::unexpected(kFileFailed);
    if (encrypting) {
        return process_file(in, out, file_piece_size(chunk), 1,
                            [&](ByteView piece) { return box_seal(piece, shared); });
    }
    return process_file(in, out, file_record_size(chunk), kBoxOverhead,
                        [&](ByteView record) { return box_open(record, shared); });
}

}  // namespace

std::expected<bool, FsError> symmetric_encrypt_file(const FsPath& in, const FsPath& out,
                                                    const SymmetricKey& key, size_t chunk) {
    return secret_file(in, out, key, chunk, true);
}

// With a wrong key the first record fails its MAC check, and the output, already truncated by
// then, is removed.
std::expected<bool, FsError> symmetric_decrypt_file(const FsPath& in, const FsPath& out,
                                                    const SymmetricKey& key, size_t chunk) {
    return secret_file(in, out, key, chunk, false);
}

std::expected<bool, FsError> symmetric_encrypt_file_password(const FsPath& in, const FsPath& out,
                                                             std::string_view password,
                                                             size_t chunk) {
    return password_file(in, out, password, chunk, true);
}

std::expected<bool, FsError> symmetric_decrypt_file_password(const FsPath& in, const FsPath& out,
                                                             std::string_view password,
                                                             size_t chunk) {
    return password_file(in, out, password, chunk, false);
}

std::expected<bool, FsError> asymmetric_encrypt_file(const FsPath& in, const FsPath& out,
                                                     const SecretKey& own_secret,
                                                     const PublicKey& other_public, size_t chunk) {
    return box_file(in, out, own_secret, other_public, chunk, true);
}

// `other_public` is the sender's key here, and the receiver's when encrypting.
std::expected<bool, FsError> asymmetric_decrypt_file(const FsPath& in, const FsPath& out,
                                                     const SecretKey& own_secret,
                                                     const PublicKey& other_public, size_t chunk) {
    return box_file(in, out, own_secret, other_public, chunk, false);
}

std::expected<bool, FsError> asymmetric_encrypt_self_file(const FsPath& in, const FsPath& out,
                                                          const SecretKey& own_secret,
                                                          const PublicKey& own_public,
                                                          size_t chunk) {
    return box_file(in, out, own_secret, own_public, chunk, true);
}

std::expected<bool, FsError> asymmetric_decrypt_self_file(const FsPath& in, const FsPath& out,
                                                          const SecretKey& own_secret,
                                                          const PublicKey& own_public,
                                                          size_t chunk) {
    return box_file(in, out, own_secret, own_public, chunk, false);
}

std::expected<void, FsError> validate_encryption_paths(const FsPath& in, const FsPath& out) {
    // A missing input passes this check. In the file functions it then fails at the first open in
    // process_file, before the output is touched.
    if (!in.exists()) return {};
    if (auto type = in.is_regular_file(); !type) return std::unexpected(type.error());
    if (auto readable = in.has_read_permission(); !readable) {
        return std::unexpected(readable.error());
    }
    const auto parent = out.parent_path();
    if (!parent) return std::unexpected(parent.error());
    // A parent folder that does not exist is let through, and opening the output fails later. What
    // is refused here is a parent that exists but is not a folder, or cannot be queried.
    if (parent->exists()) {
        const auto is_folder = parent->is_directory();
        if (!is_folder || !*is_folder) return std::unexpected(FsError::ParentNotDirectory);
    }
    if (out == in) return std::unexpected(FsError::InvalidPath);
    // Another name of the same file (a hard link, or a path that names it
    // through a link) would be truncated by the open for writing as well.
    std::error_code ec;
    // equivalent() compares the files themselves and not the spelling of the paths, and it needs
    // them to exist, hence the exists() test first. If the comparison itself fails, the paths are
    // not treated as the same file.
    if (out.exists() && std::filesystem::equivalent(in.native(), out.native(), ec) && !ec) {
        return std::unexpected(FsError::InvalidPath);
    }
    return {};
}

}  // namespace Cryptography
