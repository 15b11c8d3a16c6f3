// The account steps of start-up: the seed-import dialogue, the
// registration and the refusals, fed from a text stream as a user would type
// it; and the wallets a user makes, kept through restarts.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "SRC/account_start.h"
#include "SRC/console_options.h"
#include "SRC/consolecommandprocessor.h"
#include "actors/wallet_fixture.h"
#include "chain/cryptography.h"
#include "chain/private_profile.h"
#include "chain/seed_profile.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "console/console_support.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "utils/hex.h"

using testing_support::LogCapture;

namespace {

const std::string kLogin = "erin";
const std::string kPassword = "pw";

class SeedDialogue : public ::testing::Test {
protected:
    // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
    // failure, so a second suite in the same process still passes.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

    // Each call gets its own stream with the whole set of answers, and the end of the text acts
    // like a user who types no more. An empty result means the import went through, 1 that it was
    // refused.
    std::optional<int> run(const std::string& typed) {
        std::istringstream input(typed);
        return importSeedDialogue(*node_->accountController(), kLogin, kPassword, ConsoleInput{input});
    }

    wallet_test::DataFolder folder_;
    // Declared after folder_, so the node is made when the data folder is there and destroyed
    // before it goes.
    std::unique_ptr<HalvoryNode> node_ = wallet_test::make_node();
};

// Actor number 0 of a seed, made as a User, is the system actor; its id is what profilesList
// reports for a profile imported from that seed.
ActorId system_of(const Cryptography::Seed& seed) {
    Actor<KeyPrivate> actor;
    actor.generate_from_seed(seed, 0, ActorType::User);
    return actor.id();
}

}  // namespace

TEST_F(SeedDialogue, RefusalsEndWithStatusOne) {
    // Answers are trimmed but otherwise taken whole: " 2 " selects the hex seed, "2." is refused.
    // The answers a, b and c use up the tries, so the 1 behind them is not read and the line names
    // c. Blanks alone, or input that ends after the choice, count as an empty phrase.
    const struct {
        std::string typed;
        std::string line;
    } cases[] = {
        {"", "Invalid choice: . Please enter 1 or 2."},
        {"2.\n", "Invalid choice: 2.. Please enter 1 or 2."},
        {"a\nb\nc\n1\n", "Invalid choice: c. Please enter 1 or 2."},
        {"3\n", "Invalid choice: 3. Please enter 1 or 2."},
        {"1\n   \n", "Seed phrase cannot be empty"},
        {"1\n", "Seed phrase cannot be empty"},
        {"1\nabandon abandon abandon\n", "Incorrect phrase"},
        {" 2 \n\n", "Hex seed cannot be empty"},
        {"2\nnot hex\n", "Import failed"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(run(c.typed), 1) << c.typed;
        EXPECT_TRUE(log.contains("[Info] [file:/account_start.cpp")) << c.typed;
        EXPECT_TRUE(log.contains("] " + c.line)) << c.typed << "\n" << log.text();
        EXPECT_FALSE(log.contains("Import completed successfully"));
    }
    EXPECT_TRUE(AccountController::profilesList().empty());
}

TEST_F(SeedDialogue, PhraseWithStrayBlanksAndHexSeedImport) {
    const Cryptography::Seed phrase_seed = Cryptography::generate_seed();
    std::string phrase;
    // Three blanks after each word, and blanks and a tab before the first, require the import to
    // split the phrase at runs of white space and not at single blanks.
    for (const std::string& word : Cryptography::create_mnemonic(phrase_seed)) phrase += word + "   ";
    LogCapture log;
    EXPECT_EQ(run("1\n  \t" + phrase + "\n"), std::nullopt);
    for (const char* line : {"What would you like to import?", "1. Seed phrase (mnemonic words)", "2. Hex seed",
                             "Enter choice (1 or 2): ", "Enter seed phrase: ", "Importing seed phrase...",
                             "Import completed successfully"}) {
        EXPECT_TRUE(log.contains(std::string("] ") + line)) << line;
    }
    // The seed words never reach the log.
    EXPECT_FALSE(log.contains(Cryptography::create_mnemonic(phrase_seed)[0] + " " +
                              Cryptography::create_mnemonic(phrase_seed)[1]));

    // The hex form is the seed in a fixed-nonce box under the login hash.
    const Cryptography::Seed hex_seed = Cryptography::generate_seed();
    // The box is sealed under the same login and password that run() passes, since the dialogue
    // has to open it with those; another pair would make the import fail.
    const auto box = Cryptography::symmetric_encrypt_password(
        hex_seed, AccountController::login_hash(kLogin, kPassword), true);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(run(" 2 \n " + Utils::to_hex_impl(box->data(), box->size()) + " \n"), std::nullopt);
    EXPECT_TRUE(log.contains("] Importing hex seed..."));

    // Both are saved, not loaded.
    EXPECT_EQ(AccountController::profilesList(), (std::set<ActorId>{system_of(phrase_seed), system_of(hex_seed)}));
    EXPECT_TRUE(node_->accountController()->empty());
}

TEST_F(SeedDialogue, ARefusedAnswerIsAskedAgainAFewTimes) {
    const Cryptography::Seed seed = Cryptography::generate_seed();
    std::string phrase;
    for (const std::string& word : Cryptography::create_mnemonic(seed)) phrase += word + " ";
    {
        LogCapture log;
        // Tries are counted for each question apart. The choice is refused once (3) and the phrase
        // twice (an empty line, then three words), three refusals in all, yet the dialogue goes on
        // and accepts the fifth line.
        EXPECT_EQ(run("3\n1\n\nabandon abandon abandon\n" + phrase + "\n"), std::nullopt);
        EXPECT_TRUE(log.contains("] Invalid choice: 3. Please enter 1 or 2."));
        EXPECT_TRUE(log.contains("] Seed phrase cannot be empty"));
        EXPECT_TRUE(log.contains("] Incorrect phrase"));
        EXPECT_TRUE(log.contains("] Import completed successfully"));
        EXPECT_EQ(AccountController::profilesList(), std::set<ActorId>{system_of(seed)});
    }
    // Three refusals end the dialogue; what follows is not read.
    std::istringstream input("1\nx\ny\nz\n" + phrase + "\n");
    LogCapture log;
    EXPECT_EQ(importSeedDialogue(*node_->accountController(), kLogin, "other", ConsoleInput{input}), 1);
    std::string rest;
    // The dialogue reads from this same stream, so what it left is still there: after 1, x, y and
    // z the next line is the phrase. Had a fourth try been allowed, nothing would be left to read.
    std::getline(input, rest);
    EXPECT_EQ(rest, phrase);
    EXPECT_FALSE(log.contains("Import completed successfully"));
}

namespace {

class Registration : public SeedDialogue {
protected:
    // Each call stands for one run of the program: a new node on the fixture's data folder, so
    // profiles from earlier calls are found again. The first word is the program name, which the
    // parser skips. The terminal flag goes with the typed text because it decides whether a
    // confirmation counts.
    std::optional<int> start(std::initializer_list<const char*> args, const std::string& typed, bool terminal) {
        QCommandLineParser parser;
        ConsoleOptions::add_options(parser);
        QStringList words{QStringLiteral("veltrane")};
        for (const char* word : args) words << QString::fromUtf8(word);
        EXPECT_TRUE(parser.parse(words));
        std::istringstream input(typed);
        QString password = parser.value(ConsoleOptions::kPassword);
        auto node = wallet_test::make_node();
        return startAccount(parser, parser.value(ConsoleOptions::kLogin), password, *node,
                            ConsoleInput{input, terminal});
    }
};

}  // namespace

TEST_F(Registration, ASecondProfileBesideOthersOnlyWhenConfirmedAtATerminal) {
    ASSERT_EQ(start({"--login", "erin", "--password", "pw", "--registration"}, "", false), std::nullopt);
    // Kept as the reference: the repeated registration and the refused starts below must leave
    // exactly this set.
    const std::set<ActorId> first = AccountController::profilesList();
    ASSERT_EQ(first.size(), 1u);

    // The same login and password only log in.
    ASSERT_EQ(start({"--login", "erin", "--password", "pw", "--registration"}, "", false), std::nullopt);

    // Another password: a warning, then a confirmation, which only a
    // terminal can give.
    const struct {
        std::string typed;
        // Where the text comes from matters before what it says: a yes that is not typed at a
        // terminal confirms nothing, a no at a terminal cancels, and so does input that ends
        // without an answer.
        bool terminal;
        std::string line;
    } refused[] = {
        {"yes\n", false, "Registration not confirmed"},
        {"no\n", true, "Registration cancelled"},
        {"", true, "Registration cancelled"},
    };
    for (const auto& c : refused) {
        LogCapture log;
        EXPECT_EQ(start({"--login", "erin", "--password", "new", "--registration"}, c.typed, c.terminal), 1);
        EXPECT_TRUE(log.contains("] Warning: this node already holds a profile, and none opens with this login and "
                                 "password"));
        EXPECT_TRUE(log.contains("] " + c.line)) << log.text();
        EXPECT_EQ(AccountController::profilesList(), first);
    }
    LogCapture log;
    // The answer is trimmed and its case ignored, so " Yes " confirms.
    EXPECT_EQ(start({"--login", "erin", "--password", "new", "--registration"}, " Yes \n", true), std::nullopt);
    EXPECT_TRUE(log.contains("] Create a new profile? Type yes to confirm: "));
    EXPECT_EQ(AccountController::profilesList().size(), 2u);
}

// A start that opens or makes no profile ends with a status other than 0,
// after a line that says why.
TEST_F(Registration, AStartWithoutAProfileEndsWithItsReason) {
    const auto expect_refusal = [&](std::initializer_list<const char*> args, int status, const std::string& line) {
        LogCapture log;
        EXPECT_EQ(start(args, "", false), status) << line;
        EXPECT_TRUE(log.contains("[Info] [file:/") && log.contains("] " + line)) << log.text();
    };
    // These two refusals need a folder without profiles, so they come before the registration
    // below. Once a profile is there, a login that opens none ends with 255 instead of 1, as the
    // wrong password shows.
    expect_refusal({"--login", "erin", "--password", "pw"}, 1,
                   "Warning: No profile files found. Use --registration to create new profile");
    expect_refusal({"--login", "erin", "--password", "pw", "--import-profile", "/no/such/file"}, 1,
                   "Import operation failed: unable to open file /no/such/file");
    EXPECT_TRUE(AccountController::profilesList().empty());

    ASSERT_EQ(start({"--login", "erin", "--password", "pw", "--registration"}, "", false), std::nullopt);
    expect_refusal({"--login", "erin", "--password", "wrong"}, 255, "Error: Incorrect login or password");
    // A second profile under the same login: neither is taken, and no
    // registration adds a third.
    ASSERT_TRUE(node_->accountController()->create_profile(AccountController::login_hash("erin", "pw")));
    // The second profile was made through the controller directly, because a start with the same
    // login and password would have logged in instead. A plain login and a registration must now
    // both stop with 1, and the number of profiles must stay at 2.
    for (const bool registration : {false, true}) {
        LogCapture log;
        EXPECT_EQ(registration ? start({"--login", "erin", "--password", "pw", "--registration"}, "", false)
                               : start({"--login", "erin", "--password", "pw"}, "", false),
                  1);
        EXPECT_TRUE(log.contains("] Error: more than one profile opens with this login and password, so none is "
                                 "loaded"));
    }
    EXPECT_EQ(AccountController::profilesList().size(), 2u);
}

namespace {

// One data folder and the program's runs on it: each run is a new node
// started through the account steps, as the program starts, with the
// console's command processor on it.
class WalletRestarts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

    // Ends the run going on and starts the program again with the options.
    void start(std::vector<std::string> args, const std::string& typed = "") {
        // The console was built on a reference to the node, so it goes first. The old node then
        // goes before the new one is made, so that the two never work on the folder at once.
        console_.reset();
        node_.reset();
        node_ = wallet_test::make_node();
        QCommandLineParser parser;
        ConsoleOptions::add_options(parser);
        QStringList words{QStringLiteral("veltrane"), QStringLiteral("--login"), QString::fromStdString(kLogin),
                          QStringLiteral("--password"), QString::fromStdString(kPassword)};
        for (const std::string& word : args) words << QString::fromStdString(word);
        ASSERT_TRUE(parser.parse(words));
        std::istringstream input(typed);
        QString password = parser.value(ConsoleOptions::kPassword);
        // The console is built only once the account is open. On a refusal this returns with
        // console_ still null, and the later steps that type into it must not run.
        ASSERT_EQ(startAccount(parser, parser.value(ConsoleOptions::kLogin), password, *node_, ConsoleInput{input}),
                  std::nullopt);
        console_ = std::make_unique<ConsoleCommandProcessor>(*node_);
    }
    // What the console answers to a typed line.
    std::vector<std::string> type(const std::string& line) {
        // The capture covers just this command, and messages_of is given the console's own source
        // file, so one entry means one answer to the line.
        LogCapture log;
        console_->processInputCommand(line);
        return console_test::messages_of(log.text(), "consolecommandprocessor.cpp");
    }
    // Do not keep the reference across start(), which destroys the node it belongs to.
    AccountController& accounts() { return *node_->accountController(); }

    // Runs one step of a sequence.
    void step(const std::string& name) {
        SCOPED_TRACE(name);
        if (name == "register") {
            start({"--registration"});
            for (const ActorId& id : accounts().accounts_ids()) made_.insert(id);
            phrase_ = fmt::format("{}", fmt::join(accounts().seed_mnemonic().value(), " "));
        } else if (name == "legacy") {
            // A profile stored in the JSON form, without a seed.
            Actor<KeyPrivate> system, main;
            // Both actors are made without a seed, so no phrase can bring these wallets back: they
            // have to be read from the stored profile. It and its entry in the profile set must be
            // written before start({}), which opens the profile by login and password.
            system.create(ActorType::User);
            main.create(ActorType::User);
            ASSERT_TRUE(PrivateProfile::create(system, main, AccountController::login_hash(kLogin, kPassword),
                                               nullptr, true));
            ASSERT_TRUE(AccountController::insert_to_profile_set(system.id()));
            start({});
            made_.insert(system.id());
            made_.insert(main.id());
        } else if (name == "add" || name == "add named") {
            const auto said = type(name == "add" ? "wallet add" : "wallet add travel");
            ASSERT_EQ(said.size(), 1u);
            const std::string prefix = "Wallet created successfully.\nAddress: ";
            ASSERT_EQ(said[0].rfind(prefix, 0), 0u) << said[0];
            made_.insert(ActorId(said[0].substr(prefix.size(), 40)));
        } else if (name == "rename") {
            const ActorId main = accounts().currentProfile().main_id();
            ASSERT_EQ(type("wallet rename " + main.to_string() + " daily"), std::vector<std::string>{"Wallet renamed "
                                                                                                   "successfully"});
            names_[main] = "daily";
        } else if (name == "export") {
            const auto said = type("export file " + exports_.path().string());
            ASSERT_EQ(said.size(), 1u);
            ASSERT_EQ(said[0].rfind("Exported profile to file ", 0), 0u) << said[0];
            exported_ = exports_.file(said[0].substr(std::string("Exported profile to file ").size()));
        } else if (name == "import file") {
            // made_ is left as it is: a wallet added after the export is not in the file, yet must
            // still be there after the import. In register, add, export, add, import file, both
            // added wallets are expected.
            start({"--import-profile", exported_.string()});
        } else if (name == "import phrase") {
            start({"--import-phrase"}, "1\n" + phrase_ + "\n");
        } else if (name == "lost add") {
            // A seed wallet that an earlier version kept only in the actor
            // directory, never in the profile file.
            const SeedProfile& seed = accounts().seed_profile();
            // Numbers start at 0, so the count of actors is the next free one: with two in the
            // profile, number 2. Only the public half is stored below, so after the restart the
            // private key has to be derived from the seed again.
            const Actor<KeyPrivate> lost = seed.derive(static_cast<uint32_t>(seed.actors().size()));
            ASSERT_TRUE(node_->actorIndex()->store_new_actor(
                Actor<KeyPublic>(lost.id(), lost.type(), KeyPublic(lost.key().public_key()))));
            made_.insert(lost.id());
        } else if (name == "restart") {
            start({});
        } else {
            FAIL() << "no such step";
        }
        if (name == "restart" || name.starts_with("import")) {
            // Multisets, so that a wallet listed twice fails as well; a set would hide it. made_
            // holds each id once.
            std::multiset<std::string> listed, expected;
            for (const ActorId& id : accounts().accounts_ids()) listed.insert(id.to_string());
            for (const ActorId& id : made_) expected.insert(id.to_string());
            EXPECT_EQ(listed, expected);
            const auto stored = accounts().currentProfile().wallet_names();
            for (const auto& [id, wallet_name] : names_) {
                EXPECT_TRUE(stored.contains(id) && stored.at(id) == wallet_name) << id.to_string();
            }
        }
    }

    std::optional<wallet_test::DataFolder> folder_;
    testing_support::TempDir exports_;
    std::unique_ptr<HalvoryNode> node_;
    std::unique_ptr<ConsoleCommandProcessor> console_;
    // The steps note here the id of each wallet made, and in names_ the name a rename gave it.
    // Neither is reduced by a restart or an import, so they say what the program must still list
    // afterwards.
    std::set<ActorId> made_;
    std::map<ActorId, std::string> names_;
    std::string phrase_;
    std::filesystem::path exported_;
};

}  // namespace

// Every wallet the console reported made, named or brought in is there after
// a restart of the program, whatever the order of adds, renames, exports and
// imports, in the seed form of the profile file and in the JSON form (which
// a rename or a legacy profile gives).
TEST_F(WalletRestarts, EveryWalletIsThereAfterARestart) {
    // Each sequence begins with register or legacy, the steps that make a profile. An import must
    // follow the step that fills exported_ or phrase_, as those two are not cleared between
    // sequences and would otherwise hold the values of an earlier one.
    const std::vector<std::vector<std::string>> sequences = {
        {"register", "rename", "add", "restart"},
        {"register", "add", "add named", "restart", "rename", "add", "restart", "add", "restart"},
        {"register", "add", "export", "add", "import file", "restart"},
        {"register", "rename", "export", "add", "import file", "add", "restart"},
        {"register", "add", "rename", "restart", "add", "import phrase", "add", "restart"},
        {"register", "add", "import phrase", "rename", "add", "restart"},
        {"legacy", "add", "add named", "rename", "restart", "add", "export", "add", "import file", "restart"},
        // A profile written without a wallet gets it back from its seed.
        {"register", "rename", "lost add", "restart", "add", "restart"},
    };
    for (const auto& sequence : sequences) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(sequence, ", ")));
        folder_.reset();
        folder_.emplace();
        made_.clear();
        names_.clear();
        for (const std::string& name : sequence) {
            step(name);
            // A failed ASSERT ends only the step it is in; without this the next step would run on
            // a program that is only partly started.
            if (HasFatalFailure()) return;
        }
        console_.reset();
        node_.reset();
    }
}
