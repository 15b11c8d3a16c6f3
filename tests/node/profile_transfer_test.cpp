// Profile export and import through the node: the seed form and the legacy
// form both ways, checked against argon2 and python3-nacl; the length rule
// between the forms; refusals and their lines; nothing installed on failure.
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "actors/wallet_fixture.h"
#include "chain/actor_index.h"
#include "chain/cryptography.h"
#include "common/log_capture.h"
#include "common/oracle.h"
#include "common/temp_dir.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "utils/base64.h"
#include "utils/hex.h"

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::ScopedCwd;
using testing_support::TempDir;
using wallet_test::make_node;
using wallet_test::read_text;
using wallet_test::write_text;

namespace {

const std::string kLogin = "dora";
const std::string kPassword = "pass phrase";
// Constants at namespace scope are initialised in the order they stand, so this one must stay
// below the login and the password it is made from.
const std::string kHash = AccountController::login_hash(kLogin, kPassword);

const std::string kWrongCredentials =
    "Import operation failed: The username or password entered is incorrect. Please try again";

// A data folder and a node with its account managers, made current.
struct Station {
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    std::unique_ptr<HalvoryNode> node = make_node();
    AccountController& accounts() { return *node->accountController(); }
};

class ProfileTransfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
    // Writes an export text into a file outside every data folder.
    fs::path export_file(const std::string& text) {
        const fs::path path = files_.file("export-" + std::to_string(++count_) + ".profile");
        write_text(path, text);
        return path;
    }

    TempDir files_;
    int count_ = 0;
};

std::string as_text(const Cryptography::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// The first station lives only in the inner block, so its node is gone before the second is built;
// just the exported text and the system actor's id cross over.
TEST_F(ProfileTransfer, SeedFormExportIsTheProfileFileAndImportsElsewhere) {
    std::string exported;
    ActorId system;
    {
        Station a;
        ASSERT_TRUE(a.accounts().create_profile(kHash));
        system = a.accounts().system_actor().id();
        const auto text = a.node->export_profile();
        ASSERT_TRUE(text.has_value());
        exported = *text;
        EXPECT_EQ(exported, read_text(a.dir.file("profiles/" + system.to_string() + ".profile")));
        // A seed of 32 bytes gains 16 in the box, and 48 bytes give 48 / 3 * 4 = 64 base64
        // characters without padding.
        EXPECT_EQ(exported.size(), 64u);
        // The seed inside opens with the reference implementations.
        const auto opened = wallet_test::nacl_open_seed_form(wallet_test::argon2_key_hex(kHash), exported);
        ASSERT_EQ(opened.exit_code, 0) << opened.err;
        EXPECT_EQ(Oracle::lines(opened.out).front(), Oracle::hex(a.accounts().seed_profile().seed()));
    }
    const fs::path file = export_file(exported);

    Station b;
    LogCapture log;
    // A wrong password gives another hash, under which the box does not open. The caller sees only
    // ImportFailed; the reason is told in the log.
    EXPECT_EQ(b.node->import_profile_file(file.string(), kLogin, "wrong"),
              std::unexpected(ImportProfileFileError::ImportFailed));
    EXPECT_TRUE(log.contains("[Info] [file:/halvory_node_profile.cpp"));
    EXPECT_TRUE(log.contains(kWrongCredentials));
    EXPECT_TRUE(AccountController::profilesList().empty());

    const auto imported = b.node->import_profile_file(file.string(), kLogin, kPassword);
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(*imported, kHash);
    EXPECT_TRUE(log.contains("] Importing profile from file: " + file.string()));
    EXPECT_TRUE(log.contains("Profile successfully imported!"));
    // Imported, not loaded: the login loads it.
    EXPECT_TRUE(b.accounts().empty());
    ASSERT_TRUE(b.node->login(kHash).has_value());
    EXPECT_EQ(b.accounts().system_actor().id(), system);
}

TEST_F(ProfileTransfer, LegacyFormExportOpensWithReferenceCodeAndImportsElsewhere) {
    std::string exported;
    Actor<KeyPrivate> system;
    Actor<KeyPrivate> main;
    Actor<KeyPrivate> wallet;
    {
        Station a;
        system.create(ActorType::User);
        main.create(ActorType::User);
        wallet.create(ActorType::Service);
        // A profile in the JSON form, with a third wallet.
        auto profile = PrivateProfile::create(system, main, kHash, a.node.get(), true);
        ASSERT_TRUE(profile.has_value());
        ASSERT_TRUE(profile->add_wallet(wallet, true).has_value());
        // The profile was made without the account controller's create_profile, so its id is
        // entered in the set of profiles here, before the login.
        ASSERT_TRUE(AccountController::insert_to_profile_set(system.id()));
        ASSERT_TRUE(a.node->login(kHash).has_value());
        ASSERT_FALSE(a.accounts().seed_mode());
        const auto text = a.node->export_profile();
        ASSERT_TRUE(text.has_value());
        exported = *text;
    }
    // Base64 of a random-nonce box under the login hash, holding the JSON.
    const auto box = Utils::from_base64(exported);
    ASSERT_TRUE(box.has_value());
    const auto opened = wallet_test::nacl_open_random(wallet_test::argon2_key_hex(kHash), *box);
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    const std::string json = opened.out;
    // A backward search from position 0 can match only at the very start, so this asks for the
    // date as the first key. The loop after it checks only that the other keys are present, not
    // where they stand.
    EXPECT_EQ(json.rfind("{\"date\":", 0), 0u) << "keys in their order";
    for (const char* key : {"\"system\":\"", "\"main\":\"", "\"actors\":[", "\"imports\":[", "\"wallet_names\":{",
                            "\"creation_date\":", "\"modified_date\":"}) {
        EXPECT_NE(json.find(key), std::string::npos) << key;
    }
    EXPECT_NE(json.find(system.id().value()), std::string::npos);

    Station b;
    ASSERT_EQ(b.node->import_profile_file(export_file(exported).string(), kLogin, kPassword), kHash);
    ASSERT_TRUE(b.node->login(kHash).has_value());
    EXPECT_EQ(b.accounts().system_actor().id(), system.id());
    std::set<ActorId> ids;
    for (const ActorId& id : b.accounts().accounts_ids()) ids.insert(id);
    EXPECT_EQ(ids, (std::set<ActorId>{system.id(), main.id(), wallet.id()}));
    // The new node knows the public forms of the imported actors.
    EXPECT_TRUE(b.node->actorIndex()->exists(wallet.id()));
}

TEST_F(ProfileTransfer, LegacyFormMadeByReferenceCodeImports) {
    // A legacy export written without the node's code: the actors made by
    // python3-nacl, their ids by b3sum, no "imports" key, an unknown key.
    const Oracle::Result made = Oracle::python(
        "import base64,json,subprocess,nacl.signing\n"
        "def b64(b): return base64.urlsafe_b64encode(b).decode().rstrip('=')\n"
        "actors=[]\n"
        "for t in (0,0):\n"
        "  k=nacl.signing.SigningKey.generate(); pub=bytes(k.verify_key)\n"
        "  i=subprocess.run(['b3sum','--no-names'],input=pub,capture_output=True).stdout.decode()[:40]\n"
        "  actors.append({'id':i,'type':t,'key':{'secret_key':b64(bytes(k)+pub),'public_key':b64(pub)}})\n"
        "print(json.dumps({'date':1,'system':actors[0]['id'],'main':actors[1]['id'],'actors':actors,\n"
        "  'wallet_names':{actors[1]['id']:'savings'},'creation_date':5,'modified_date':6,'extra':1},\n"
        "  separators=(',',':')))\n");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string json = Oracle::lines(made.out).front();
    // The actors and the JSON come from Python, but the box is made by the project's own code,
    // with false choosing the random nonce of the legacy form. import_profile takes these bytes
    // without base64.
    const auto sealed = Cryptography::symmetric_encrypt_password(json, kHash, false);
    ASSERT_TRUE(sealed.has_value());

    Station b;
    ASSERT_EQ(b.node->import_profile(as_text(*sealed), kLogin, kPassword), kHash);
    ASSERT_TRUE(b.node->login(kHash).has_value());
    // The searched text has 10 characters, so the id starts 10 past the match and runs for 40.
    // This needs the compact separators above: a blank after the colon would make the search fail.
    const std::string system_id = json.substr(json.find("\"system\":\"") + 10, 40);
    EXPECT_EQ(b.accounts().system_actor().id().value(), system_id);
    EXPECT_TRUE(b.accounts().currentProfile().imports().empty());
    EXPECT_EQ(b.accounts().accounts_ids().size(), 2u);
}

// import_profile picks the form by length alone: below 100 bytes the seed form, from 100 on the
// legacy one. It does not fall back to the other form, so a box of the wrong kind fails as if the
// password were wrong.
TEST_F(ProfileTransfer, TheLengthOfTheDataChoosesTheForm) {
    Station b;
    // The fixed-nonce box adds 16 bytes, its tag, so 31, 83 and 84 plain bytes give 47, 99 and
    // 100.
    const auto fixed = [](size_t plain) {
        return as_text(*Cryptography::symmetric_encrypt_password(std::string(plain, 'x'), kHash, true));
    };
    // The random nonce is stored in the box and takes 24 bytes more, 40 in all, so 59 and 60 plain
    // bytes give 99 and 100.
    const auto random = [](size_t plain) {
        return as_text(*Cryptography::symmetric_encrypt_password(std::string(plain, 'x'), kHash, false));
    };
    const Cryptography::Seed seed = Cryptography::generate_seed();
    const std::string seed_box = as_text(*Cryptography::symmetric_encrypt_password(seed, kHash, true));

    struct Case {
        const char* what;
        std::string data;
        std::expected<std::string, ImportProfileError> result;
    };
    // InvalidSeed and EmptyJson mean that the box opened but held no seed or no JSON.
    // WrongCredentials means that it did not open, here with the right password but the other kind
    // of nonce.
    const Case cases[] = {
        {"48 bytes: a seed", seed_box, kHash},
        {"47 bytes: the seed form without a whole seed", fixed(31), std::unexpected(ImportProfileError::InvalidSeed)},
        {"99 bytes: still the seed form", fixed(83), std::unexpected(ImportProfileError::InvalidSeed)},
        {"100 bytes: the legacy form", random(60), std::unexpected(ImportProfileError::EmptyJson)},
        {"99 bytes of a random-nonce box do not open as the seed form", random(59),
         std::unexpected(ImportProfileError::WrongCredentials)},
        {"100 bytes of a fixed-nonce box do not open as the legacy form", fixed(84),
         std::unexpected(ImportProfileError::WrongCredentials)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b.node->import_profile(c.data, kLogin, kPassword), c.result) << c.what;
    }
    // Only the whole seed was installed, under the id of its system actor.
    Actor<KeyPrivate> expected;
    // The same seed and arguments give the same actor again, so the expected id is computed
    // without the node. Equality with a set of one id also shows that the five failed imports left
    // no profile behind.
    expected.generate_from_seed(seed, 0, ActorType::User);
    EXPECT_EQ(AccountController::profilesList(), std::set<ActorId>{expected.id()});
}

TEST_F(ProfileTransfer, RefusalsAndTheirLines) {
    Station b;
    const fs::path empty = export_file("");
    const fs::path garbage = export_file("this is * not base64\n");
    LogCapture log;

    // The path does not exist either, so EmptyCredentials shows that the credentials are checked
    // before the file is opened. The next call shows that an empty password alone is enough.
    EXPECT_EQ(b.node->import_profile_file("/no/such/file", "", ""),
              std::unexpected(ImportProfileFileError::EmptyCredentials));
    EXPECT_EQ(b.node->import_profile_file("/no/such/file", kLogin, ""),
              std::unexpected(ImportProfileFileError::EmptyCredentials));
    EXPECT_FALSE(log.contains("unable to open"));
    EXPECT_EQ(b.node->import_profile_file("/no/such/file", kLogin, kPassword),
              std::unexpected(ImportProfileFileError::CannotOpenFile));
    EXPECT_TRUE(log.contains("[Info] [file:/halvory_node_profile.cpp"));
    EXPECT_TRUE(log.contains("Import operation failed: unable to open file /no/such/file"));
    EXPECT_EQ(b.node->import_profile_file(empty.string(), kLogin, kPassword),
              std::unexpected(ImportProfileFileError::EmptyFile));
    EXPECT_TRUE(log.contains("Import operation failed: file is empty"));
    EXPECT_EQ(b.node->import_profile_file(garbage.string(), kLogin, kPassword),
              std::unexpected(ImportProfileFileError::DecodeError));
    EXPECT_TRUE(log.contains("Import operation failed: base64 decode error"));

    EXPECT_EQ(b.node->import_profile("", kLogin, kPassword), std::unexpected(ImportProfileError::EmptyData));
    EXPECT_EQ(b.node->import_profile("x", "", ""), std::unexpected(ImportProfileError::EmptyLoginPassword));
    EXPECT_EQ(get_import_error_message(static_cast<ImportProfileError>(99)), "Unknown import error");
    EXPECT_EQ(get_import_error_message(ImportProfileError::EmptyJson), "Json data is empty");
    EXPECT_TRUE(AccountController::profilesList().empty());
    // Holds when the folder is missing or empty. The order of the operands matters, since is_empty
    // throws for a path that does not exist.
    EXPECT_FALSE(fs::exists(b.dir.file("profiles")) && !fs::is_empty(b.dir.file("profiles")));

    // Nothing to export without a profile, or when the stored seed form is gone.
    EXPECT_EQ(b.node->export_profile(), std::unexpected(ImportError::EmptyProfile));
    ASSERT_TRUE(b.accounts().create_profile(kHash));
    // The profile stays loaded while its file is removed, so the refusal shows that the export
    // depends on the stored file and is not made from the seed in memory.
    fs::remove(b.dir.file("profiles/" + b.accounts().system_actor().id().to_string() + ".profile"));
    EXPECT_EQ(b.node->export_profile(), std::unexpected(ImportError::EmptyProfile));
}
