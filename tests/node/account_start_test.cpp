// The account steps of start-up: the seed-import dialogue and the
// registration, fed from a text stream as a user would type it.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "SRC/account_start.h"
#include "SRC/console_options.h"
#include "actors/wallet_fixture.h"
#include "chain/cryptography.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "utils/hex.h"

using testing_support::LogCapture;

namespace {

const std::string kLogin = "erin";
const std::string kPassword = "pw";

class SeedDialogue : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }

    std::optional<int> run(const std::string& typed) {
        std::istringstream input(typed);
        return importSeedDialogue(*node_->accountController(), kLogin, kPassword, ConsoleInput{input});
    }

    wallet_test::DataFolder folder_;
    std::unique_ptr<HalvoryNode> node_ = wallet_test::make_node();
};

ActorId system_of(const Cryptography::Seed& seed) {
    Actor<KeyPrivate> actor;
    actor.generate_from_seed(seed, 0, ActorType::User);
    return actor.id();
}

}  // namespace

TEST_F(SeedDialogue, RefusalsEndWithStatusOne) {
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
    std::getline(input, rest);
    EXPECT_EQ(rest, phrase);
    EXPECT_FALSE(log.contains("Import completed successfully"));
}

namespace {

class Registration : public SeedDialogue {
protected:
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
    const std::set<ActorId> first = AccountController::profilesList();
    ASSERT_EQ(first.size(), 1u);

    // The same login and password only log in.
    ASSERT_EQ(start({"--login", "erin", "--password", "pw", "--registration"}, "", false), std::nullopt);

    // Another password: a warning, then a confirmation, which only a
    // terminal can give.
    const struct {
        std::string typed;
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
    EXPECT_EQ(start({"--login", "erin", "--password", "new", "--registration"}, " Yes \n", true), std::nullopt);
    EXPECT_TRUE(log.contains("] Create a new profile? Type yes to confirm: "));
    EXPECT_EQ(AccountController::profilesList().size(), 2u);
}
