// Chunked file encryption: record geometry, path checks, failures that must
// leave nothing behind, and files that python3-nacl decrypts piece by piece.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sodium.h>

#include "chain/cryptography.h"
#include "chain/key_private.h"
#include "common/oracle.h"
#include "common/temp_dir.h"

using namespace Cryptography;
namespace fs = std::filesystem;

namespace {

// Encrypts and decrypts whole files in a temporary folder and checks sizes, contents, errors and
// what is left on disk. The fixture writes random input files, returns their bytes for later
// comparison, and turns short names into paths inside that folder. A file is handled as a row of
// independent records, each a nonce, a MAC and one piece of plain text, so reading needs the same
// chunk size as writing. Results have two layers: an error, or a bool that is false when there was
// nothing to encrypt. Cryptographic failures come back as FsError::QueryFailed, as failed opens
// do.
class FileEncryption : public ::testing::Test {
protected:
    // A refused name is recorded as a failure and replaced by a default path, so the helper can
    // still return and the test goes on.
    FsPath path(const std::string& name) const {
        auto p = FsPath::create(dir_.file(name));
        EXPECT_TRUE(p) << name;
        return p.value_or(FsPath());
    }

    std::string write(const std::string& name, size_t size) const {
        std::string bytes(size, '\0');
        randombytes_buf(bytes.data(), size);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before a test uses it. An existing file of that name is replaced.
        std::ofstream(dir_.file(name), std::ios::binary) << bytes;
        return bytes;
    }

    // A missing file reads as an empty string, so absence has to be checked with exists.
    std::string read(const std::string& name) const {
        std::ifstream in(dir_.file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool exists(const std::string& name) const { return fs::exists(dir_.file(name)); }
    std::string full(const std::string& name) const { return dir_.file(name).string(); }

    testing_support::TempDir dir_;
};

}  // namespace

TEST_F(FileEncryption, RecordGeometry) {
    // The values fit the next multiple of 8 strictly above the chunk size: 60000 is already a
    // multiple and still becomes 60008, 100 becomes 104 and 7 becomes 8. A record adds 40 bytes
    // for nonce and MAC.
    EXPECT_EQ(file_piece_size(60000), 60008u);
    EXPECT_EQ(file_record_size(60000), 60048u);
    EXPECT_EQ(file_piece_size(100), 104u);
    EXPECT_EQ(file_piece_size(7), 8u);

    const SymmetricKey key = keygen();
    struct Case {
        size_t plain;
        size_t chunk;
        size_t encrypted;
    };
    // In the last row three full pieces give 3 * 144 = 432 bytes, and the 5 left over give 5 + 40
    // = 45, or 477 in all.
    const Case cases[] = {
        {60008, 60000, 60048},          // exactly one piece
        {60009, 60000, 60048 + 41},     // one byte spills into a second record
        {1, 60000, 41},
        {3 * 104 + 5, 100, 3 * 144 + 45},
    };
    // The same names are reused, and the third case is far smaller than the second, so output that
    // was not truncated would show up as a wrong size.
    for (const Case& c : cases) {
        const std::string plain = write("plain", c.plain);
        ASSERT_TRUE(symmetric_encrypt_file(path("plain"), path("enc"), key, c.chunk).value());
        EXPECT_EQ(fs::file_size(dir_.file("enc")), c.encrypted) << c.plain;
        ASSERT_TRUE(symmetric_decrypt_file(path("enc"), path("back"), key, c.chunk).value());
        EXPECT_EQ(read("back"), plain) << c.plain;
    }
}

TEST_F(FileEncryption, EmptyFileGivesFalseAndEmptyOutput) {
    write("empty", 0);
    const KeyPrivate key = KeyPrivate::generate_random();
    const auto result = key.encrypt_self_file(path("empty"), path("enc"));
    ASSERT_TRUE(result);
    // False is not a failure: the call worked and created the output, but there was nothing to
    // encrypt.
    EXPECT_FALSE(*result);
    EXPECT_EQ(fs::file_size(dir_.file("enc")), 0u);
}

TEST_F(FileEncryption, OntoItselfIsRefusedBeforeAnyByteIsWritten) {
    const std::string plain = write("plain", 5000);
    // Both links have names unlike the input's but lead to the same file, so comparing path text
    // would not catch them.
    fs::create_hard_link(dir_.file("plain"), dir_.file("hardlink"));
    fs::create_symlink(dir_.file("plain"), dir_.file("symlink"));
    const SymmetricKey key = keygen();
    for (const char* out : {"plain", "hardlink", "symlink"}) {
        const auto result = symmetric_encrypt_file(path("plain"), path(out), key);
        ASSERT_FALSE(result) << out;
        EXPECT_EQ(result.error(), FsError::InvalidPath) << out;
        EXPECT_EQ(validate_encryption_paths(path("plain"), path(out)).error(), FsError::InvalidPath);
    }
    // Opening the output for writing would have emptied the input, so intact contents show that
    // the refusal came first.
    EXPECT_EQ(read("plain"), plain);
}

TEST_F(FileEncryption, PathAndIoFailures) {
    write("plain", 100);
    write("file", 1);
    const SymmetricKey key = keygen();

    // The output's parent is a file, not a folder.
    EXPECT_EQ(symmetric_encrypt_file(path("plain"), path("file/out"), key).error(),
              FsError::ParentNotDirectory);
    // A missing input fails at its open and creates no output.
    EXPECT_TRUE(validate_encryption_paths(path("missing"), path("out")));
    // Path validation does not look for the input, as the line above shows, so this error comes
    // from the encryption call itself.
    EXPECT_EQ(symmetric_encrypt_file(path("missing"), path("out"), key).error(), FsError::QueryFailed);
    EXPECT_FALSE(exists("out"));
    // A missing output folder cannot be opened.
    EXPECT_EQ(symmetric_encrypt_file(path("plain"), path("nofolder/out"), key).error(),
              FsError::QueryFailed);
    // An all-zero key encrypts nothing, and leaves no output behind.
    EXPECT_EQ(symmetric_encrypt_file(path("plain"), path("out"), SymmetricKey{}).error(),
              FsError::QueryFailed);
    EXPECT_FALSE(exists("out"));
    EXPECT_EQ(symmetric_encrypt_file_password(path("plain"), path("out"), "").error(),
              FsError::QueryFailed);
}

TEST_F(FileEncryption, BadRecordsFailAndRemoveThePartialOutput) {
    // 322 bytes make three full records of 144 and a last one of 10 + 40 = 50, or 482 bytes
    // encrypted.
    const std::string plain = write("plain", 3 * 104 + 10);
    const SymmetricKey key = keygen();
    ASSERT_TRUE(symmetric_encrypt_file(path("plain"), path("enc"), key, 100).value());
    const std::string enc = read("enc");

    std::string corrupt_last = enc;
    corrupt_last.back() ^= 0x01;
    const std::string short_tail = enc + std::string(39, 'x');  // a last record below 40 bytes
    // The last record shrinks from 50 to 49 bytes, still long enough for a nonce and MAC, so it is
    // the MAC check that rejects it.
    const std::string cut = enc.substr(0, enc.size() - 1);
    // The first three records are intact in each variant, so decryption has already produced plain
    // text when it reaches the bad end.
    for (const std::string& bad : {corrupt_last, short_tail, cut}) {
        std::ofstream(dir_.file("bad"), std::ios::binary | std::ios::trunc) << bad;
        const auto result = symmetric_decrypt_file(path("bad"), path("back"), key, 100);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), FsError::QueryFailed);
        EXPECT_FALSE(exists("back"));  // the first records' plain text is not left behind
    }
    EXPECT_EQ(symmetric_decrypt_file(path("enc"), path("back"), keygen(), 100).error(),
              FsError::QueryFailed);
}

TEST_F(FileEncryption, PythonNaClDecryptsPieceByPieceAndBack) {
    // Two full pieces and a partial one, so the default chunk size gives records of 60048, 60048
    // and 817 bytes.
    const std::string plain = write("plain", 2 * 60008 + 777);
    const SymmetricKey key = keygen();
    const KeyPrivate a = KeyPrivate::generate_random();
    const KeyPrivate b = KeyPrivate::generate_random();
    ASSERT_TRUE(symmetric_encrypt_file(path("plain"), path("secret.enc"), key).value());
    ASSERT_TRUE(a.encrypt_file(path("plain"), path("box.enc"), b.public_key()).value());
    ASSERT_TRUE(symmetric_encrypt_file_password(path("plain"), path("pw.enc"), "pw").value());

    // The script splits its input on white space, so the folder path must contain none. It cuts
    // files every 60048 bytes and writes pieces of 60008; both numbers follow from the default
    // chunk size and must change with it. pbox holds B's secret and A's public key, which serves
    // to open A's file and to make one for A.
    const std::string script = R"(
import sys, hashlib, nacl.secret, nacl.public, nacl.pwhash, nacl.bindings as b
args = sys.stdin.read().split()
key, a_pk, b_sk = (bytes.fromhex(x) for x in args[:3])
folder = args[3]
def records(name):
    data = open(folder + '/' + name, 'rb').read()
    return [data[i:i + 60048] for i in range(0, len(data), 60048)]
sbox = nacl.secret.SecretBox(key)
pbox = nacl.public.Box(nacl.public.PrivateKey(b.crypto_sign_ed25519_sk_to_curve25519(b_sk)),
                       nacl.public.PublicKey(b.crypto_sign_ed25519_pk_to_curve25519(a_pk)))
pwbox = nacl.secret.SecretBox(nacl.pwhash.argon2id.kdf(32, b'pw', b'7777777777777777',
                                                       opslimit=2, memlimit=67108864))
for name, box in (('secret.enc', sbox), ('box.enc', pbox), ('pw.enc', pwbox)):
    print(name, hashlib.sha256(b''.join(box.decrypt(r) for r in records(name))).hexdigest())
# A file made outside, record by record, for the node to decrypt.
with open(folder + '/outside.enc', 'wb') as f:
    plain = open(folder + '/plain', 'rb').read()
    for i in range(0, len(plain), 60008):
        f.write(bytes(pbox.encrypt(plain[i:i + 60008])))
)";
    const Oracle::Result r = Oracle::python(
        script, Oracle::hex(key) + " " + Oracle::hex(a.public_key()) + " " +
                    Oracle::hex(b.secret_key()) + " " + dir_.path().string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::array<uint8_t, 32> digest{};
    // Hashes are compared instead of contents, so Python prints one short line per file, in the
    // order the script lists them.
    crypto_hash_sha256(digest.data(), reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    const std::string sha = Oracle::hex(digest);
    EXPECT_EQ(Oracle::lines(r.out),
              (std::vector<std::string>{"secret.enc " + sha, "box.enc " + sha, "pw.enc " + sha}));

    // Python's box was made by B's secret for A's public: A opens it with B's public.
    ASSERT_TRUE(a.decrypt_file(path("outside.enc"), path("outside"), b.public_key()).value());
    EXPECT_EQ(read("outside"), plain);
    ASSERT_TRUE(symmetric_decrypt_file_password(path("pw.enc"), path("pw"), "pw").value());
    EXPECT_EQ(read("pw"), plain);
}

TEST_F(FileEncryption, SelfFilesOpenOnlyWithTheSamePair) {
    const std::string plain = write("plain", 1000);
    const KeyPrivate a = KeyPrivate::generate_random();
    const KeyPrivate b = KeyPrivate::generate_random();
    ASSERT_TRUE(a.encrypt_self_file(path("plain"), path("enc")).value());
    // B fails although it has a valid pair of its own, because a self file depends on A's secret.
    // The next call writes to the same output name.
    EXPECT_EQ(b.decrypt_self_file(path("enc"), path("back")).error(), FsError::QueryFailed);
    ASSERT_TRUE(a.decrypt_self_file(path("enc"), path("back")).value());
    EXPECT_EQ(read("back"), plain);
    // A zero public key gives KeyDerivationFailed when encrypting bytes in memory; the file call
    // reports it as QueryFailed.
    EXPECT_EQ(a.encrypt_file(path("plain"), path("enc2"), PublicKey{}).error(), FsError::QueryFailed);
}
