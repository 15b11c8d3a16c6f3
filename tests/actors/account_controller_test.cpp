// The account controller: registration and login (also from a new process),
// seed export checked with python3-mnemonic and imported elsewhere, wallets,
// the profile set, imports that keep what they replace, copies for other
// threads, and log files that never hold a secret.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include <QCoreApplication>

#include "chain/actor_synchronizer.h"
#include "common/log_capture.h"
#include "network/responder.h"
#include "utils/base64.h"
#include "utils/enum_name.h"
#include "utils/hashing.h"
#include "utils/logger.h"
#include "wallet_fixture.h"

using wallet_test::DataFolder;

namespace {

const std::string kLogin = "carol";
const std::string kPassword = "correct horse";
// Objects at namespace scope in one file are initialised in the order they are written, so the
// login and the password must stay above this line.
const std::string kHash = AccountController::login_hash(kLogin, kPassword);

// Builds the record that other nodes may hold: the same id and type with only the public key. The
// tests use it to fill the actor directory or to play a peer's answer.
Actor<KeyPublic> public_of(const Actor<KeyPrivate>& actor) {
    return Actor<KeyPublic>(actor.id(), actor.type(), KeyPublic(actor.key().public_key()));
}

std::string join(const std::vector<std::string>& words) {
    std::string text;
    // The separator depends on the text so far, so there is no leading space. The phrase checks
    // need exactly one space between words and none around them.
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

std::vector<std::string> backups_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // The iterator gives entries in no fixed order, so callers compare the number of names and
    // index the result only after asserting that there is exactly one.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().native();
        // "<file>.backup[.<n>]", and "<file>.<ms>.backup" planted as an
        // earlier version's.
        if (name.ends_with(".backup") || name.find(".backup.") != std::string::npos) names.push_back(name);
    }
    return names;
}

// Runs one disabled test of this program in a new process with the
// environment given; its standard output.
Oracle::Result run_in_new_process(const std::string& test, const std::map<std::string, std::string>& env) {
    // The variables are set in this process because the child inherits its environment. They are
    // removed again after the run, so that a later child does not see the values of an earlier
    // one.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // On Linux this path names the running executable, so the child has the same tests built in. A
    // DISABLED_ test is skipped in an ordinary run; the flag lifts that, and the filter limits the
    // child to the one test asked for.
    Oracle::Result r =
        Oracle::run("/proc/self/exe", {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"});
    for (const auto& entry : env) ::unsetenv(entry.first.c_str());
    // googletest exits with a nonzero code when a test fails, so a failed check in the child also
    // fails the calling test, with the child's output as the message.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r;
}

// Logs in from a new process of this test program over the data folder,
// which prints what it loaded.
std::map<std::string, std::string> login_in_new_process(const std::filesystem::path& folder, const std::string& hash) {
    const Oracle::Result r = run_in_new_process("WalletChild.DISABLED_LoginAndReport",
                                                {{"HALVORY_WALLET_DIR", folder.native()}, {"HALVORY_WALLET_HASH", hash}});
    std::map<std::string, std::string> report;
    for (const std::string& line : Oracle::lines(r.out)) {
        // The child's standard output also carries googletest's own progress lines, which the
        // prefix separates from the report.
        if (!line.starts_with("REPORT ")) continue;
        const auto eq = line.find('=');
        // The prefix with its space is 7 characters long. In "REPORT system=ab" the equals sign is
        // at 13, so the key is the 6 characters from 7 on and the value is "ab". A key printed
        // twice keeps its last value.
        report[line.substr(7, eq - 7)] = line.substr(eq + 1);
    }
    return report;
}

}  // namespace

// Run only by login_in_new_process.
TEST(WalletChild, DISABLED_LoginAndReport) {
    const char* dir = std::getenv("HALVORY_WALLET_DIR");
    const char* hash = std::getenv("HALVORY_WALLET_HASH");
    // Without both variables the test ends here, before a null pointer could be used as a folder
    // or a hash.
    ASSERT_TRUE(dir != nullptr && hash != nullptr);
    // The profile paths are relative, so the process has to enter the data folder before it makes
    // a node and logs in.
    testing_support::ScopedCwd cwd(dir);
    auto node = wallet_test::make_node();
    const auto loaded = node->login(hash);
    // A refused login is reported as an ordinary line and the test still passes. The caller then
    // gets a map with an "error" key and without the others, and reading those with at() throws.
    if (!loaded) {
        std::printf("REPORT error=%s\n", magic::enum_text(loaded.error()).c_str());
        return;
    }
    AccountController* accounts = node->accountController();
    std::printf("REPORT system=%s\n", accounts->system_actor().id().to_string().c_str());
    std::printf("REPORT main=%s\n", accounts->currentProfile().main_id().to_string().c_str());
    std::printf("REPORT seed_mode=%d\n", accounts->seed_mode() ? 1 : 0);
    std::printf("REPORT actors=%zu\n", accounts->accounts().size());
    for (const auto& [id, name] : accounts->currentProfile().wallet_names()) {
        std::printf("REPORT name=%s:%s\n", id.to_string().c_str(), name.c_str());
    }
}

TEST(AccountController, RegisterThenLogInFromANewProcess) {
    DataFolder folder;
    {
        auto node = wallet_test::make_node();
        AccountController* accounts = node->accountController();
        // The two errors are told apart: an empty hash is refused as such, while a usable hash
        // finds no profile in the fresh folder.
        EXPECT_EQ(accounts->load("").error(), LoadError::EmptyHash);
        EXPECT_EQ(accounts->load(kHash).error(), LoadError::NoProfiles);

        auto registered = accounts->create_profile(kHash);
        ASSERT_TRUE(registered);
        // The order of the actors is fixed: the system actor is at 0 and the main one at 1. The
        // other tests rely on this as well.
        const ActorId system = registered->actors()[0].id();
        EXPECT_EQ(accounts->system_actor().id(), system);
        EXPECT_EQ(accounts->currentProfile().main_id(), registered->actors()[1].id());
        EXPECT_TRUE(accounts->seed_mode());
        EXPECT_TRUE(accounts->has_profile());
        EXPECT_EQ(accounts->system_actor_copy()->id(), system);

        // One listed id; the file holds the seed form; both actors stored.
        EXPECT_EQ(wallet_test::read_text("profiles/profiles"), "[\"" + system.to_string() + "\"]");
        EXPECT_EQ(wallet_test::read_text(Profiles::profile_path(system)).size(), 64u);
        EXPECT_EQ(node->actorIndex()->getRecords(), 2u);
        EXPECT_EQ(node->pending_actors().size(), 2u);
        EXPECT_EQ(AccountController::profilesList(), std::set<ActorId>{system});

        // The child has nothing but the folder and the hash, so what it reports must have come
        // from the files. The first node is still alive at this point, which shows that
        // registration does not wait for shutdown to store the profile.
        const auto report = login_in_new_process(folder.dir.path(), kHash);
        EXPECT_EQ(report.at("system"), system.value());
        EXPECT_EQ(report.at("main"), registered->actors()[1].id().value());
        EXPECT_EQ(report.at("seed_mode"), "1");
        EXPECT_EQ(report.at("actors"), "2");
    }
    auto node = wallet_test::make_node();
    // A profile now exists but does not open with this password, which gives NoMatch and not the
    // NoProfiles seen before registration. The failed login must leave the controller empty.
    EXPECT_EQ(node->login(kLogin, "wrong").error(), LoadError::NoMatch);
    EXPECT_TRUE(node->accountController()->empty());
    EXPECT_FALSE(node->accountController()->has_profile());
}

TEST(AccountController, TwoProfilesOpeningWithOneLoginLoadNothing) {
    DataFolder folder;
    testing_support::LogCapture log;
    auto node = wallet_test::make_node();
    ASSERT_TRUE(node->accountController()->create_profile(kHash));
    ASSERT_TRUE(node->accountController()->create_profile(kHash));
    // Two ids in the set show that the second registration made a profile of its own and did not
    // replace the first.
    EXPECT_EQ(AccountController::profilesList().size(), 2u);

    auto fresh = wallet_test::make_node();
    // With two profiles open to the same hash the login cannot choose one, so it loads neither.
    // The candidates are still available through multiple_profiles.
    EXPECT_EQ(fresh->login(kHash).error(), LoadError::MultipleProfiles);
    EXPECT_TRUE(fresh->accountController()->empty());
    EXPECT_TRUE(log.contains("[Accounts] Multiple profiles found for this login and password combination"));
    EXPECT_EQ(fresh->accountController()->multiple_profiles(kHash), AccountController::profilesList());
}

TEST(AccountController, SeedExportImportsElsewhere) {
    DataFolder source;
    testing_support::LogCapture log;
    auto node = wallet_test::make_node();
    AccountController* accounts = node->accountController();
    ASSERT_TRUE(accounts->create_profile(kHash));
    const ActorId system = accounts->system_actor().id();
    const Cryptography::Seed seed = accounts->seed_profile().seed();

    const auto words = accounts->seed_mnemonic();
    ASSERT_TRUE(words);
    // A 32-byte seed is 256 bits; BIP-39 adds 8 checksum bits, and 264 bits at 11 per word make 24
    // words.
    ASSERT_EQ(words->size(), 24u);
    // A separate implementation judges the phrase: check verifies the words and their checksum,
    // and to_entropy must give back the seed itself. The phrase goes in over standard input, which
    // the script strips.
    const Oracle::Result check = Oracle::python(
        "import sys\nfrom mnemonic import Mnemonic\nm=Mnemonic('english')\nw=sys.stdin.read().strip()\n"
        "print(m.check(w))\nprint(bytes(m.to_entropy(w)).hex())\n",
        join(*words));
    ASSERT_EQ(check.exit_code, 0) << check.err;
    EXPECT_EQ(Oracle::lines(check.out), (std::vector<std::string>{"True", Oracle::hex(seed)}));
    EXPECT_TRUE(accounts->validate_mnemonic(join(*words)));

    const auto hex = accounts->seed_hex();
    ASSERT_TRUE(hex);
    // The 96 digits are 48 bytes, and 48 bytes in base64 are the 64 characters that a seed form
    // file has.
    EXPECT_EQ(hex->size(), 96u);
    EXPECT_TRUE(std::all_of(hex->begin(), hex->end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
    // The hex is the seed form file's bytes.
    const auto file_bytes = Utils::from_base64(wallet_test::read_text(Profiles::profile_path(system)));
    ASSERT_TRUE(file_bytes);
    EXPECT_EQ(*hex, Oracle::hex(*file_bytes));

    {
        // A folder of its own hides the source folder's files, so the login below can succeed only
        // through what the import wrote.
        DataFolder words_folder;
        auto other = wallet_test::make_node();
        EXPECT_FALSE(other->accountController()->import_seed_phrase(kLogin, kPassword, "abandon abandon"));
        ASSERT_TRUE(other->accountController()->import_seed_phrase(kLogin, kPassword, join(*words)));
        ASSERT_TRUE(other->login(kHash));
        EXPECT_EQ(other->accountController()->system_actor().id(), system);
        EXPECT_TRUE(other->actorIndex()->exists(system));
    }
    {
        DataFolder hex_folder;
        auto other = wallet_test::make_node();
        // The hex is the stored file and not the bare seed, so it opens only with the login and
        // password it was made under. Another password has to be refused.
        EXPECT_FALSE(other->accountController()->import_seed_hex(kLogin, "another", *hex));
        // Two characters are swapped for two others, so the length stays 96 and only the invalid
        // digits can cause the refusal.
        EXPECT_FALSE(other->accountController()->import_seed_hex(kLogin, kPassword, "zz" + hex->substr(2)));
        // Neither refused import may leave a profile file behind.
        EXPECT_FALSE(std::filesystem::exists(Profiles::profile_path(system)));
        ASSERT_TRUE(other->accountController()->import_seed_hex(kLogin, kPassword, *hex));
        ASSERT_TRUE(other->login(kHash));
        EXPECT_EQ(other->accountController()->system_actor().id(), system);
        EXPECT_EQ(other->accountController()->seed_profile().seed(), seed);
    }

    // No log line holds the seed, its words or hex, or a secret key.
    const std::string logged = wallet_test::read_text(Logger::instance().log_path());
    // A search in an empty text finds nothing, so the checks below would pass without meaning. The
    // log must have content first.
    ASSERT_FALSE(logged.empty());
    EXPECT_FALSE(log.text().empty());
    // The first three words are searched for as well as the whole phrase, so a phrase logged in
    // part or with other separators further on is still noticed. One word alone could turn up in
    // ordinary log text.
    for (const std::string& secret :
         {join(*words), (*words)[0] + " " + (*words)[1] + " " + (*words)[2], *hex, Oracle::hex(seed),
          Utils::to_base64(std::span<const uint8_t>(accounts->system_actor().key().secret_key())),
          Utils::to_base64(std::span<const uint8_t>(accounts->currentProfile().main()->get().key().secret_key()))}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
}

TEST(AccountController, WithoutASeedThereIsNothingToExport) {
    DataFolder folder;
    testing_support::LogCapture log;
    auto node = wallet_test::make_node();
    AccountController* accounts = node->accountController();
    EXPECT_EQ(accounts->seed_mnemonic().error(), SeedExportError::NoSeed);
    EXPECT_EQ(accounts->seed_hex().error(), SeedExportError::NoSeed);

    // A legacy profile: stored, listed, logged without its secret keys.
    Actor<KeyPrivate> system, main, imported;
    system.create(ActorType::User);
    main.create(ActorType::User);
    imported.create(ActorType::Service);
    ImportedUser user;
    user.system = system.id();
    user.main = main.id();
    user.actors = {system, main};
    user.imports = {imported};
    user.creation_date = 1;
    ASSERT_TRUE(accounts->import_old_profile(user, kHash));
    // The import stores the profile but does not log in, so the controller stays empty until the
    // login further down.
    EXPECT_TRUE(accounts->empty());
    EXPECT_TRUE(node->actorIndex()->exists(imported.id()));
    EXPECT_TRUE(node->pending_actors().empty());  // registered, not announced
    const std::string text = log.text();
    EXPECT_NE(text.find("[Accounts] Imported profile: ImportedUser {"), std::string::npos);
    // The public key must be there in base64. This shows that keys are logged in that form, so the
    // search for the secret keys below looks for the right text.
    EXPECT_NE(text.find(Utils::to_base64(std::span<const uint8_t>(main.key().public_key()))), std::string::npos);
    for (const auto* actor : {&system, &main, &imported}) {
        EXPECT_EQ(text.find(Utils::to_base64(std::span<const uint8_t>(actor->key().secret_key()))),
                  std::string::npos);
    }

    ASSERT_TRUE(node->login(kHash));
    EXPECT_FALSE(accounts->seed_mode());
    EXPECT_EQ(accounts->seed_mnemonic().error(), SeedExportError::NoSeed);
    EXPECT_EQ(accounts->seed_hex().error(), SeedExportError::NoSeed);

    // Wallets of the JSON form are saved with their name.
    const auto named = accounts->createWallet(ActorId(), "Travel");
    // The wallet before this one was made with an empty id and this one with the system actor's
    // id; both land in the logged-in profile.
    const auto unnamed = accounts->createWallet(system.id(), "");
    ASSERT_TRUE(named && unnamed);
    const auto stored = PrivateProfile::read(system.id(), kHash, nullptr);
    ASSERT_TRUE(stored);
    // System, main and the two new wallets make four; the imported actor is held apart in imports.
    // The wallet without a name has no entry in the name map, rather than an empty one.
    EXPECT_EQ(stored->actors().size(), 4u);
    EXPECT_EQ(stored->wallet_names(), (std::unordered_map<ActorId, std::string>{{named->id(), "Travel"}}));
    EXPECT_EQ(stored->imports(), user.imports);
    EXPECT_TRUE(node->actorIndex()->exists(named->id()));

    // A name that could not serve as a file name makes no wallet and renames
    // none; names in any script are kept as typed.
    for (const char* refused : {"a/b", "con", " x", "a..b"}) {
        // Each name breaks a different rule: a path separator, a device name reserved on Windows,
        // a leading space and a double dot.
        EXPECT_EQ(accounts->createWallet(ActorId(), refused), std::unexpected(AccountError::InvalidName)) << refused;
        EXPECT_FALSE(accounts->rename_wallet(ActorId(), named->id(), refused)) << refused;
    }
    // Still four, so none of the refused calls made a wallet before it checked the name.
    EXPECT_EQ(accounts->accounts_ids().size(), 4u);
    // The literal is split because a hex escape takes in all hex digits that follow it: without
    // the break, \xb1 and the "a" of "and" would be read as the single escape \xb1a.
    ASSERT_TRUE(accounts->rename_wallet(ActorId(), named->id(), "\xc3\xb1" "and\xc3\xba"));
    EXPECT_EQ(PrivateProfile::read(system.id(), kHash, nullptr)->wallet_names().at(named->id()),
              "\xc3\xb1" "and\xc3\xba");
}

TEST(AccountController, SeedWalletsComeBackThroughTheDirectory) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    AccountController* accounts = node->accountController();
    auto registered = accounts->create_profile(kHash);
    ASSERT_TRUE(registered);
    const ActorId system = registered->actors()[0].id();
    // Kept for comparison: wallets of a seed profile must leave this file unchanged, since they
    // can be derived again.
    const std::string file = wallet_test::read_text(Profiles::profile_path(system));

    const auto first = accounts->createWallet(ActorId(), "ignored");
    const auto second = accounts->createWallet(ActorId(), "");
    ASSERT_TRUE(first && second);
    // The system and main actors take positions 0 and 1 of the derivation, so the first wallet is
    // number 2 and the second number 3.
    EXPECT_EQ(*first, registered->derive(2));
    EXPECT_EQ(*second, registered->derive(3));
    // The name given above is dropped without an error, because a profile in the seed form keeps
    // no wallet names.
    EXPECT_TRUE(accounts->currentProfile().wallet_names().empty());
    EXPECT_EQ(wallet_test::read_text(Profiles::profile_path(system)), file);  // still the seed form
    EXPECT_EQ(accounts->current_profile_copy()->actors().size(), 4u);

    auto next = wallet_test::make_node();
    ASSERT_TRUE(next->login(kHash));
    // The profile file was not touched, so the two wallets come back by deriving them from the
    // seed and finding them in the actor directory. They return in derivation order.
    EXPECT_EQ(next->accountController()->accounts_ids(),
              (std::vector<ActorId>{system, registered->actors()[1].id(), first->id(), second->id()}));
    const auto third = next->accountController()->createWallet(ActorId(), "");
    ASSERT_TRUE(third);
    // The new node has to continue after the wallets it found. Had it missed them, it would derive
    // number 2 again.
    EXPECT_EQ(*third, registered->derive(4));
}

TEST(AccountController, RenamingASeedProfileKeepsTheSeedForm) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    AccountController* accounts = node->accountController();
    ASSERT_TRUE(accounts->create_profile(kHash));
    const ActorId system = accounts->system_actor().id();
    const ActorId main = accounts->currentProfile().main_id();
    const std::string seed_form = wallet_test::read_text(Profiles::profile_path(system));

    // An empty name is refused before anything is written, as the missing backup shows.
    EXPECT_FALSE(accounts->rename_wallet(ActorId(), main, ""));
    EXPECT_TRUE(backups_in("profiles").empty());
    ASSERT_TRUE(accounts->rename_wallet(ActorId(), main, "Daily"));
    // The JSON form replaced the seed form, which is kept beside it.
    const auto backups = backups_in("profiles");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0], system.to_string() + ".profile.backup");
    EXPECT_EQ(wallet_test::read_text(std::filesystem::path("profiles") / backups[0]), seed_form);

    const auto report = login_in_new_process(folder.dir.path(), kHash);
    EXPECT_EQ(report.at("seed_mode"), "0");
    EXPECT_EQ(report.at("system"), system.value());
    // The report is split at the first equals sign only, so the colon between id and name stays in
    // the value.
    EXPECT_EQ(report.at("name"), main.to_string() + ":Daily");
}

// The seed form kept beside a profile stored in the JSON form is found under
// the backup names of this version and of earlier ones, and not taken from
// a backup of another seed: the seed's wallets that the actor directory
// knows come back at login.
TEST(AccountController, SeedWalletsComeBackFromABackupOfAnyName) {
    // Two unrelated seeds: copies of the first must be used, while a copy of the second, encoded
    // under the same hash, must be passed over although it opens.
    SeedProfile derived(Cryptography::generate_seed());
    derived.generate();
    SeedProfile other(Cryptography::generate_seed());
    other.generate();
    const auto own = derived.encode(kHash);
    const auto foreign = other.encode(kHash);
    ASSERT_TRUE(own && foreign);
    const ActorId system = derived.actors()[0].id();
    // The suffix is appended to the full profile file name, so ".backup.2" becomes
    // "<id>.profile.backup.2". In the last case the foreign copy has the first backup name, so the
    // search must go on after a copy that does not fit.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> copies;  // name after the profile file's, content
    };
    const std::vector<Case> cases = {
        {"an earlier version's name", {{".1700000000000.backup", *own}}},
        {"the first backup", {{".backup", *own}}},
        {"a later backup", {{".backup", *foreign}, {".backup.2", *own}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataFolder folder;
        // The JSON form written here holds just the system and main actors. A third actor after
        // the login can therefore come only from the seed in one of the copies.
        ASSERT_TRUE(PrivateProfile::create(derived.actors()[0], derived.actors()[1], kHash, nullptr, true));
        ASSERT_TRUE(AccountController::insert_to_profile_set(system));
        for (const auto& [suffix, text] : c.copies) {
            wallet_test::write_text(Profiles::profile_path(system).native() + suffix, text);
        }
        auto node = wallet_test::make_node();
        // Only wallet 2 is put into the directory, and only with its public key. The login has to
        // derive the secret part itself and must not add wallet 3, which the directory does not
        // know.
        ASSERT_TRUE(node->actorIndex()->save_actor(public_of(derived.derive(2))));
        ASSERT_TRUE(node->login(kHash));
        EXPECT_EQ(node->accountController()->accounts_ids(),
                  (std::vector<ActorId>{system, derived.actors()[1].id(), derived.derive(2).id()}));
    }
}

TEST(AccountController, SeedImportKeepsWhatItReplaces) {
    DataFolder folder;
    const Cryptography::Seed seed = Cryptography::generate_seed();
    SeedProfile derived(seed);
    derived.generate();
    const ActorId system = derived.actors()[0].id();

    // A JSON form of the same system actor, with a name, under other credentials.
    auto json_form = PrivateProfile::create(derived.actors()[0], derived.actors()[1],
                                            AccountController::login_hash("old", "pass"), nullptr, true);
    ASSERT_TRUE(json_form);
    // The exact text is remembered, so that the backup can be compared with it after the import
    // has written the seed form to the same path.
    const std::string old_file = wallet_test::read_text(Profiles::profile_path(system));

    ASSERT_TRUE(AccountController::import_seed(kLogin, kPassword, seed));
    auto backups = backups_in("profiles");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(wallet_test::read_text(std::filesystem::path("profiles") / backups[0]), old_file);
    // 64 characters show that the profile file is now in the seed form.
    EXPECT_EQ(wallet_test::read_text(Profiles::profile_path(system)).size(), 64u);

    // The same seed under the same login again: nothing to keep.
    ASSERT_TRUE(AccountController::import_seed(kLogin, kPassword, seed));
    EXPECT_EQ(backups_in("profiles").size(), 1u);

    auto node = wallet_test::make_node();
    ASSERT_TRUE(node->login(kHash));
    EXPECT_EQ(node->accountController()->system_actor().id(), system);
    EXPECT_TRUE(node->accountController()->seed_mode());
}

TEST(AccountController, ProfileSetEntriesAndDamage) {
    DataFolder folder;
    testing_support::LogCapture log;
    Actor<KeyPrivate> a, b;
    a.create(ActorType::User);
    b.create(ActorType::User);
    wallet_test::write_text("profiles/profiles",
                            "[\"" + b.id().to_string() + "\",7,\"xyz\",\"\",\"" + a.id().to_string() + "\",\"00ff\"]");
    // Three of the six entries are left: the number, "xyz" and the empty string are dropped, while
    // "00ff" counts as an id although it is shorter than a generated one. The set orders the ids,
    // so their order in the file does not matter.
    std::set<ActorId> expected{a.id(), b.id(), ActorId("00ff")};
    EXPECT_EQ(AccountController::profilesList(), expected);
    EXPECT_TRUE(log.contains("[Accounts] Skipped a bad entry of the profile set: 7"));
    EXPECT_TRUE(log.contains("[Accounts] Skipped a bad entry of the profile set: \"xyz\""));

    // An empty login hash is refused before the set is read at all.
    {
        // The outer capture already holds the messages about bad entries, so a new one is needed
        // to see what this load adds.
        testing_support::LogCapture after;
        auto node = wallet_test::make_node();
        EXPECT_EQ(node->accountController()->load("").error(), LoadError::EmptyHash);
        EXPECT_FALSE(after.contains("Skipped a bad entry"));
    }

    // Inserting writes the ascending compact set.
    ASSERT_TRUE(AccountController::insert_to_profile_set(a.id()));
    // The generated ids differ from run to run, so the expected order is worked out by sorting.
    // The inserted id was listed already, which leaves three entries, and the bad ones are gone
    // from the rewritten file.
    std::vector<std::string> sorted{a.id().to_string(), b.id().to_string(), ActorId("00ff").to_string()};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(wallet_test::read_text("profiles/profiles"),
              "[\"" + sorted[0] + "\",\"" + sorted[1] + "\",\"" + sorted[2] + "\"]");

    // A set that is no JSON array is kept before it is replaced.
    wallet_test::write_text("profiles/profiles", "{broken");
    EXPECT_TRUE(AccountController::profilesList().empty());
    ASSERT_TRUE(AccountController::insert_to_profile_set(a.id()));
    EXPECT_EQ(AccountController::profilesList(), std::set<ActorId>{a.id()});
    const auto backups = backups_in("profiles");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(wallet_test::read_text(std::filesystem::path("profiles") / backups[0]), "{broken");
}

TEST(AccountController, RegistrationReportsAProfileSetItCannotWrite) {
    DataFolder folder;
    // A directory at the list's path makes it impossible to write a file there, whatever rights
    // the test runs with.
    std::filesystem::create_directories("profiles/profiles");
    auto node = wallet_test::make_node();
    AccountController* accounts = node->accountController();
    const auto registered = accounts->create_profile(kHash);
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), AccountError::ProfileSetNotSaved);
    // The failed registration must not leave a half-loaded profile behind: the controller reports
    // no actors and no profile.
    EXPECT_TRUE(accounts->empty());
    EXPECT_FALSE(accounts->has_profile());
    EXPECT_EQ(accounts->create_profile("").error(), AccountError::EmptyHash);
}

// Run only by DogenerateActsOncePerProcess, in a process of its own.
TEST(WalletChild, DISABLED_DogenerateOnce) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    AccountController* accounts = node->accountController();
    ActorIndex* index = node->actorIndex();
    int signals = 0;
    // The counter is captured by reference, so it must outlive the emissions counted below.
    QObject::connect(accounts, &AccountController::dogenerated, [&] { ++signals; });
    auto registered = accounts->create_profile(kHash);
    ASSERT_TRUE(registered);
    // Named, the profile is stored in the JSON form, which alone keeps its
    // wallets from here on.
    ASSERT_TRUE(accounts->rename_wallet(ActorId(), registered->actors()[1].id(), "Daily"));

    // A peer with four actors answers with wallet 2 of this seed: the first
    // synchronisation ends and the wallet joins the profile, and its file.
    index->network_actors_hash_request(
        4, ActorSynchronizer::to_wire(ActorSynchronizer::create_bucket_hashes(index->known_ids())), Responder());
    // The index knows the system and main actors and the peer claims four, so two are still to
    // come and the first synchronisation is open.
    ASSERT_FALSE(index->first_sync_done());
    Actor<KeyPrivate> stranger;
    stranger.create(ActorType::User);
    // Wallet 2 and an unrelated actor arrive together, bringing the known actors to four. Only the
    // one that the seed can derive may join the profile, which then has three actors.
    index->network_actors_response({public_of(registered->derive(2)), public_of(stranger)});
    ASSERT_TRUE(index->first_sync_done());
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(accounts->accounts().back(), registered->derive(2));
    EXPECT_EQ(accounts->current_profile_copy()->actors().size(), 3u);
    // The file is read again to show that the found wallet was also stored and not only added in
    // memory.
    EXPECT_EQ(PrivateProfile::read(registered->actors()[0].id(), kHash, nullptr)->actors(), accounts->accounts());

    // Later synchronisations find nothing more, on any controller.
    ASSERT_TRUE(index->save_peer_actor(public_of(registered->derive(3))));
    index->network_actors_response({});
    accounts->dogenerate();
    // The new controller has never searched itself, so this call shows that the limit belongs to
    // the process and not to the object.
    auto other = wallet_test::make_node();
    other->accountController()->dogenerate();
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(accounts->accounts().size(), 3u);
}

TEST(AccountController, DogenerateActsOncePerProcess) {
    // The search acts once per process, and another test of this program could already have used
    // it up. A new process starts fresh.
    const Oracle::Result r = run_in_new_process("WalletChild.DISABLED_DogenerateOnce", {});
    // googletest can also exit with 0 when the filter matches no test, so the exit code alone does
    // not show that the child test ran. The summary line does.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(AccountController, OtherThreadsReadCopies) {
    DataFolder folder;
    auto node = wallet_test::make_node();
    AccountController* accounts = node->accountController();
    ASSERT_TRUE(accounts->create_profile(kHash));
    const ActorId system = accounts->system_actor().id();

    std::atomic<bool> stop{false};
    std::atomic<size_t> reads{0};
    // The reader uses only the two copying calls. A reference into the live profile would not do
    // here, as the main thread adds to the actor list at the same time.
    std::thread reader([&] {
        while (!stop) {
            const auto profile = accounts->current_profile_copy();
            const auto actor = accounts->system_actor_copy();
            // Registration was finished before the thread started, so each copy must exist, name
            // the same system actor and have at least its two first actors. A broken copy ends the
            // program at once.
            if (!profile || !actor || actor->id() != system || profile->actors().size() < 2) std::abort();
            // Reading each id touches the copied data itself and not just the size of the list.
            for (const auto& wallet : profile->actors()) (void)wallet.id().value().size();
            ++reads;
        }
    });
    // Every new wallet grows the actor list the reader copies.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(accounts->createWallet(ActorId(), ""));
    while (reads < 10) std::this_thread::yield();
    // By now the reader has made at least ten copies, so the test cannot pass without having read.
    // The flag ends its loop, and join must come before the objects it uses go out of scope.
    stop = true;
    reader.join();
    // The two actors from registration and the 40 wallets make 42, so no addition was lost beside
    // the reads.
    EXPECT_EQ(accounts->current_profile_copy()->actors().size(), 42u);
}

namespace {

// Profile files of both forms, as far as their form goes (no login opens
// them): 64 characters of base64, and a box of random-looking bytes.
const std::string kSeedForm(64, 'A');
const std::string kJsonForm = [] {
    std::string bytes;
    // Each byte has its high bit set, so the text cannot pass for base64. As 37 is odd, the 90
    // values all differ: i = 0 gives 0x80, i = 1 gives 0xa5 and i = 4 gives 0x94.
    for (int i = 0; i < 90; ++i) bytes.push_back(static_cast<char>(0x80 + (i * 37) % 128));
    return bytes;
}();

ActorId id_of(char digit) { return ActorId(std::string(40, digit)); }
// Writes the compact JSON array in the order given, so callers must pass the digits in ascending
// order to match the stored list. The size check leaves out the comma before the first id, when
// the text is just "[".
std::string listed(std::initializer_list<char> digits) {
    std::string text = "[";
    for (char d : digits) text += (text.size() > 1 ? ",\"" : "\"") + std::string(40, d) + "\"";
    return text + "]";
}

}  // namespace

// A missing, emptied or damaged profile list is rebuilt from the profile
// files present; a damaged one with nothing to rebuild it from is refused
// and left as it is.
TEST(AccountController, ProfileListIsRebuiltFromTheProfileFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> set;  // nothing: no list file
        std::vector<char> files;         // ids of the profile files present
        bool ok;
        std::optional<std::string> after;  // the list file afterwards (nothing: none)
        bool backup;
    };
    // The text breaks off inside the second id, so it is no valid JSON even though the first id is
    // complete. The list is expected from the files present, not from the readable part.
    const std::string broken = "[\"" + std::string(40, 'a') + "\",\"bb";
    const Case cases[] = {
        {"missing list", std::nullopt, {'a'}, true, listed({'a'}), false},
        {"emptied list", "", {'b', 'a'}, true, listed({'a', 'b'}), false},
        {"empty array", "[]", {'a'}, true, listed({'a'}), false},
        {"truncated list", broken, {'a', 'c'}, true, listed({'a', 'c'}), true},
        {"intact list", listed({'a'}), {'a', 'b'}, true, listed({'a'}), false},
        {"no profile at all", std::nullopt, {}, true, std::nullopt, false},
        {"emptied list, no profile", "", {}, true, "", false},
        {"damaged list, no profile", "{broken", {}, false, "{broken", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataFolder folder;
        std::filesystem::create_directories("profiles");
        // No value means that there is no list file, while an empty string writes an empty one.
        // The table keeps the two apart because they end differently when there are no profile
        // files.
        if (c.set) wallet_test::write_text("profiles/profiles", *c.set);
        for (char d : c.files) wallet_test::write_text(Profiles::profile_path(id_of(d)), kSeedForm);
        // Not profile files: a kept copy, a name that is no id.
        wallet_test::write_text(Profiles::profile_path(id_of('d')).native() + ".17.backup", kSeedForm);
        wallet_test::write_text("profiles/notanid.profile", kSeedForm);

        testing_support::LogCapture log;
        const auto repaired = AccountController::repair_profile_set();
        EXPECT_EQ(repaired.has_value(), c.ok);
        if (!repaired) {
            // The error must name the list file and give a reason; the file itself has to stay as
            // it was, which the checks below cover.
            EXPECT_EQ(repaired.error().path, "profiles/profiles");
            EXPECT_FALSE(repaired.error().reason.empty());
        }
        EXPECT_EQ(std::filesystem::exists("profiles/profiles"), c.after.has_value());
        if (c.after) EXPECT_EQ(wallet_test::read_text("profiles/profiles"), *c.after);
        const auto backups = backups_in("profiles");
        EXPECT_EQ(backups.size(), c.backup ? 2u : 1u);  // the planted copy, and one of the damaged list
        // The message is expected only when the repair succeeded and left a list that differs from
        // the one before. With an emptied list and no profile both are "", so none is expected;
        // with a missing list and one file the new list differs from no value, so it is.
        EXPECT_EQ(log.contains("rebuilt it from the profile files"), c.ok && c.after && c.after != c.set);
    }
}

// Listed files that are gone or lost their form are named; a file of either
// form is not (whether it opens only the login can tell).
TEST(AccountController, DamagedProfileFilesAreNamed) {
    DataFolder folder;
    struct Case {
        char id;
        std::optional<std::string> content;  // nothing: no file
        const char* reason;                  // empty: not damaged
    };
    // Plain text is judged as a seed form, which must be exactly 64 bytes: 50 is too few, and one
    // added newline makes 65. The short cut of the other form is told apart by its non-text bytes.
    // A single such byte in mostly readable text does not make it a JSON form.
    const Case cases[] = {
        {'1', kSeedForm, ""},
        {'2', kJsonForm, ""},
        {'3', std::nullopt, "the file is missing"},
        {'4', "", "the file is empty"},
        {'5', kSeedForm.substr(0, 50), "not a seed profile: 50 bytes"},
        {'6', kSeedForm + "\n", "not a seed profile: 65 bytes"},
        {'7', kJsonForm.substr(0, 30), "too short for a profile: 30 bytes"},
        {'8', "garbage written over the profile, mostly text \x90", "not a seed profile"},
    };
    std::string set = "[";
    for (const Case& c : cases) {
        set += (set.size() > 1 ? ",\"" : "\"") + std::string(40, c.id) + "\"";
        // The id is listed in either case, and the file is left out for the missing one. A file
        // that exists but is empty is a case of its own.
        if (c.content) wallet_test::write_text(Profiles::profile_path(id_of(c.id)), *c.content);
    }
    wallet_test::write_text("profiles/profiles", set + "]");

    std::map<std::string, std::string> found;
    for (const ProfileFileDamage& damage : AccountController::damaged_profiles()) found[damage.path] = damage.reason;
    for (const Case& c : cases) {
        const std::string path = Profiles::profile_path(id_of(c.id)).native();
        // An empty reason in the table means that the file must not be reported at all, not that
        // it is reported without a reason.
        if (std::string(c.reason).empty()) {
            EXPECT_FALSE(found.contains(path)) << path;
        } else {
            ASSERT_TRUE(found.contains(path)) << path;
            // Only the beginning is compared, so a table entry may leave out details such as the
            // byte count, as the last one does.
            EXPECT_TRUE(found[path].starts_with(c.reason)) << found[path];
        }
    }
}
