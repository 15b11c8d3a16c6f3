// The built-in templates and vectors of a new network on the real DFS: the
// stored template texts byte for byte, the vectors made from the network's
// templates, the native coin row as sqlite3 reads it, and the steps that
// find nothing to build on; a stored subscription payment as a vector row,
// and a new token's description file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QSignalSpy>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "common/log_capture.h"
#include "common/oracle.h"
#include "dfs/actor_dir_file.h"
#include "managers/token_manager.h"
#include "node/ledger_only_node.h"
#include "utils/constants.h"

using node_test::DfsStation;
using testing_support::LogCapture;

namespace {

// Runs the node's template and vector creation steps against a DFS controller in a temporary
// folder, then checks the outcome by other routes: directory rows, the bytes of stored files and
// the sqlite3 program. Each case builds its own DfsStation, which makes that folder current, so
// relative paths such as "dfs/..." and "tmp" stay within it. Founding a network comes first, as it
// supplies the actor that the templates are stored under, and a vector needs its template before
// it. Outgoing messages land in the node's sent list, from which the last two cases take a
// transaction and hand it back as the ledger's report.
class NetworkTemplates : public ::testing::Test {
protected:
    // sodium_init() returns 1 when the library is already initialised and -1 on failure, so 0 and
    // 1 both pass; another suite may have initialised it earlier in the same process.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// The primary field shared by MyChats, Chat and Renames. Constants in one file are initialised
// from top to bottom, so this and kActor40 must stay above kTemplates, which concatenates them.
const std::string kId = R"({"name":"id","type":5,"required":true,"unique":true})";
// A fragment without a leading comma or a closing brace: the text before it must end in a comma,
// and the text after it must add the "}".
const std::string kActor40 = R"("min_length":40,"max_length":40)";

// The built-in templates as the founder stores them.
const std::vector<std::pair<std::string, std::string>> kTemplates = {
    {"Usernames", R"({"name":"Usernames","fields":[{"name":"name","type":5,"unique":true}]})"},
    {"MyChats", R"({"name":"MyChats","fields":[{"name":"chat","type":7,"required":true},)"
                R"({"name":"owner_id","type":1,"required":true,)" + kActor40 + "}," +
                    R"({"name":"file_id","type":5,"required":true},{"name":"chat_key","type":5,"required":true}],)"
                    R"("primary":)" + kId + "}"},
    {"Chat", R"({"name":"Chat","fields":[{"name":"message","type":7,"required":true}],"primary":)" + kId + "}"},
    {"Subscription",
     R"({"name":"Subscription","fields":[{"name":"type","type":3,"required":true},)"
     R"({"name":"date_start","type":3,"required":true},)"
     R"({"name":"auto_renew","type":2,"required":true,"min":"0","max":"1"},)"
     R"({"name":"section_id","type":5,"required":true},{"name":"transaction_hash","type":5,"required":true}]})"},
    {"TokensCache",
     R"({"name":"TokensCache","fields":[{"name":"token_id","type":1,"required":true,"unique":true,)" + kActor40 +
         "}," + R"({"name":"name","type":5,"required":true,"unique":true,"min_length":3,"max_length":20},)"
                R"({"name":"ticker","type":5,"required":true,"unique":true,"min_length":2,"max_length":5},)"
                R"({"name":"count","type":5,"required":true},{"name":"owner_id","type":1,"required":true,)" +
         kActor40 + "}," +
         R"({"name":"color","type":5,"required":true},{"name":"smart","type":5},)"
         R"({"name":"section_id","type":5,"required":true},{"name":"tx_hash","type":5,"required":true}]})"},
    {"Renames", R"({"name":"Renames","fields":[{"name":"name","type":7,"required":true}],"primary":)" + kId + "}"},
};

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// a wrong path shows up as a text mismatch in the caller.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder is part of the key: "Usernames" names both a template and a vector of the same owner.
// A missing row becomes nullopt, which callers must check before they use file_id.
std::optional<Dfs::DirRow> row_named(const ActorId& owner, const std::string& folder, const std::string& name) {
    auto row = Dfs::Tables::ActorDirFile::search_file_by_folder_and_name(owner, folder, name);
    return row ? std::optional<Dfs::DirRow>(*row) : std::nullopt;
}

// Every step the founder's driver runs after founding, in its order.
void build_network(HalvoryNode& node) {
    // Leaves both the Usernames template and its vector, so there is no separate template step for
    // it. EXPECT lets the later steps run after a failure, so one run shows every step that broke.
    EXPECT_TRUE(node.create_usernames_vector());
    EXPECT_TRUE(node.create_chat_templates());
    EXPECT_TRUE(node.create_subscription_template());
    EXPECT_TRUE(node.create_token_template());
    // Needs the template from the step before; without it the call returns false. The Renames and
    // Subscriptions vectors depend on their templates in the same way.
    EXPECT_TRUE(node.create_token_vector());
    EXPECT_TRUE(node.create_renames_template());
    EXPECT_TRUE(node.create_renames_vector());
    EXPECT_TRUE(node.create_subscription_vector("Subscriptions"));
}

}  // namespace

TEST_F(NetworkTemplates, TheFounderStoresTheTemplatesVectorsAndNativeCoin) {
    DfsStation s;
    ASSERT_TRUE(s.node->create_new_network("founder", "pw"));
    const ActorId system = s.accounts().system_actor().id();
    const ActorId main = s.accounts().currentProfile().main()->get().id();
    ASSERT_EQ(s.node->network_id(), system);
    // Capturing starts after the founding, so the check for no "[Critical]" line covers the build
    // steps alone.
    LogCapture log;
    build_network(*s.node);
    EXPECT_TRUE(log.contains("] [main] My chats template created\n")) << log.text();
    EXPECT_TRUE(log.contains("] [main] Chats template created\n"));
    EXPECT_TRUE(log.contains("[Success]") && log.contains("Renames template created"));
    EXPECT_FALSE(log.contains("[Critical]")) << log.text();

    // The row's file_id leads to the stored file, and its whole text is compared: a reordered
    // field or an added space fails here even if the JSON means the same.
    for (const auto& [name, text] : kTemplates) {
        const auto row = row_named(system, Dfs::Basic::TEMPLATE_COLLECTION_TEMPLATE, name);
        ASSERT_TRUE(row.has_value()) << name;
        EXPECT_EQ(read_all(s.node->dfs()->getFileFromStorage(system, row->file_id)), text) << name;
    }
    for (const std::string name : {"Usernames", "TokensCache", "Subscriptions"}) {
        const auto row = row_named(system, Dfs::Basic::TEMPLATE_VECTOR, name);
        ASSERT_TRUE(row.has_value()) << name;
        EXPECT_EQ(row->type, Dfs::FileType::Vector) << name;
        EXPECT_FALSE(row->encryption) << name;
    }
    // The main actor's Renames vector, its name boxed to the main actor.
    const auto main_rows = Dfs::Tables::ActorDirFile::get_dir_rows(main, 0);
    // The stored name is not "Renames", so row_named could not find this row by that name; it is
    // identified as the only row in the main actor's directory.
    ASSERT_TRUE(main_rows.has_value());
    ASSERT_EQ(main_rows->size(), 1u);
    EXPECT_EQ(main_rows->front().type, Dfs::FileType::Vector);
    EXPECT_TRUE(main_rows->front().encryption);
    EXPECT_NE(main_rows->front().name, "Renames");
    const auto tokens = row_named(system, Dfs::Basic::TEMPLATE_VECTOR, "TokensCache");
    ASSERT_TRUE(tokens.has_value());
    // An outside reader opens the vector as a plain SQLite file. The path is relative and relies
    // on the station's folder being current.
    const auto result = Oracle::run(
        "sqlite3", {"dfs/" + system.to_string() + "/" + tokens->file_id,
                    "select token_id, owner_id, count, name, ticker, color, smart, section_id, tx_hash, actor "
                    "from Vector where status = 1"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // sqlite3 separates columns with "|", so an empty column shows as two bars together: after the
    // colour, "||0||" is an empty smart, section_id 0 and an empty tx_hash. The vector lies in the
    // system actor's directory, yet the row's actor is the main actor.
    EXPECT_EQ(Oracle::lines(result.out),
              std::vector<std::string>{std::string(40, '0') + "|" + system.to_string() + "|0|HalvoryCoin|HLV|#808080||0||" +
                                       main.to_string()});
}

TEST_F(NetworkTemplates, StepsWithoutTheirGroundMakeNothing) {
    DfsStation s;
    // No profile, no network: nothing to store under.
    EXPECT_FALSE(s.node->create_chat_templates());
    EXPECT_FALSE(s.node->create_token_template());
    ASSERT_TRUE(s.node->create_new_network("founder", "pw"));
    const ActorId system = s.accounts().system_actor().id();

    // The token list before its template: false, not a line.
    {
        LogCapture log;
        EXPECT_FALSE(s.node->create_token_vector());
        EXPECT_FALSE(s.node->create_renames_vector());
        EXPECT_FALSE(s.node->create_subscription_vector("Subscriptions"));
        // Comparing the whole text with an empty string means that a line of any level from the
        // three calls would fail the case.
        EXPECT_EQ(log.text(), "");
    }
    // A first store that fails stops the chat templates before the second.
    std::filesystem::remove_all("tmp");
    {
        LogCapture log;
        EXPECT_FALSE(s.node->create_chat_templates());
        // With "tmp" gone the store reports NotWritable, which the step logs before it returns
        // false.
        EXPECT_TRUE(log.contains("[Critical]") &&
                    log.contains("Can't create my chats template, because DfsError::NotWritable"))
            << log.text();
        // The second store has a failure message of its own; its absence shows that the store was
        // not attempted, rather than attempted and failed.
        EXPECT_FALSE(log.contains("Can't create chat template"));
        EXPECT_FALSE(log.contains("My chats template created"));
    }
    // DfsStation creates "tmp" once, in its constructor, so it has to be put back before the
    // stores below can succeed.
    std::filesystem::create_directories("tmp");
    // A vector name taken: the token list's second store fails with a line.
    ASSERT_TRUE(s.node->create_token_template());
    ASSERT_TRUE(s.node->create_token_vector());
    LogCapture log;
    EXPECT_FALSE(s.node->create_token_vector());
    // The template exists this time, so the call gets past the silent false seen earlier and
    // reaches the store, which refuses the second TokensCache with DirDuplicate.
    EXPECT_TRUE(log.contains("Can't create token cache database, because DfsError::DirDuplicate")) << log.text();
    // The failed chat step must leave no directory row behind, not just return false.
    EXPECT_FALSE(row_named(system, Dfs::Basic::TEMPLATE_COLLECTION_TEMPLATE, "MyChats").has_value());
}

TEST_F(NetworkTemplates, AStoredSubscriptionPaymentBecomesOneVectorRow) {
    DfsStation s;
    ASSERT_TRUE(s.node->create_new_network("founder", "pw"));
    ASSERT_TRUE(s.node->create_subscription_template());
    ASSERT_TRUE(s.node->create_subscription_vector("Subscriptions"));
    const ActorId system = s.accounts().system_actor().id();
    const auto vector = row_named(system, Dfs::Basic::TEMPLATE_VECTOR, "Subscriptions");
    ASSERT_TRUE(vector.has_value());
    const std::string db = "dfs/" + system.to_string() + "/" + vector->file_id;
    const std::string columns = "select type, date_start, auto_renew, section_id, transaction_hash, actor from Vector";

    QSignalSpy added(s.node.get(), &HalvoryNode::subscriptionAdded);
    // Drops whatever founding and the store steps sent, so that sent[0] below is the payment.
    s.node->sent.clear();
    // Sends the payment and leaves the subscription pending; no row is announced until the ledger
    // reports that payment.
    ASSERT_TRUE(s.node->add_subscription(system, vector->file_id, 7, true, Token::mvth_token_id));
    ASSERT_EQ(s.node->sent.size(), 1u);
    auto payment = MessagePack::deserialize<Transaction>(s.node->sent[0].second);
    ASSERT_TRUE(payment.has_value());

    // Another wallet's Repeatable completes nothing.
    Transaction other = *payment;
    // Only the sender is changed, so a mismatch there has to be enough to leave the subscription
    // pending for the real payment.
    other.set_sender(s.accounts().currentProfile().main()->get().id());
    s.node->self_tx_repeatable_added(other);
    QCoreApplication::processEvents();
    EXPECT_TRUE(s.node->pending_subscription().has_value());
    EXPECT_EQ(added.count(), 0);

    // The ledger reports the stored payment from its pool: the row is added
    // on the node's thread.
    s.node->self_tx_repeatable_added(*payment);
    // Still zero right after the call: the report is only queued, and processEvents() below lets
    // it run. Without that pass the signal would not arrive.
    EXPECT_EQ(added.count(), 0);
    QCoreApplication::processEvents();
    ASSERT_EQ(added.count(), 1);
    EXPECT_EQ(added[0][0].value<ActorId>(), system);
    EXPECT_EQ(added[0][1].value<std::string>(), vector->file_id);
    EXPECT_FALSE(s.node->pending_subscription().has_value());
    const auto result = Oracle::run("sqlite3", {db, columns});
    // The 7 and the true given to add_subscription come back as type 7 and auto_renew 1. The other
    // values come from the payment: its timestamp as date_start, its section in hexadecimal and
    // its hash.
    EXPECT_EQ(Oracle::lines(result.out),
              std::vector<std::string>{fmt::format("7|{}|1|{}|{}|{}", payment->timestamp(),
                                                   payment->section().to_string(NumeralBase::Hex), payment->hash(),
                                                   system.value())});

    // Consumed: the same payment again adds nothing.
    s.node->selfTxRepeatableAdded(*payment);
    EXPECT_EQ(added.count(), 1);
    // Rows are counted in the file as well as signals, so a second insert that emitted nothing
    // would still be caught.
    EXPECT_EQ(Oracle::lines(Oracle::run("sqlite3", {db, columns}).out).size(), 1u);
}

TEST_F(NetworkTemplates, ANewTokensDescriptionIsStoredOnceInContracts) {
    DfsStation s;
    ASSERT_TRUE(s.node->create_new_network("founder", "pw"));
    s.node->connected = true;
    // DfsStation adds only the DFS controller, so the token manager must be added before the
    // reference below is taken.
    s.node->add_token_manager();
    TokenManager& tokens = *s.node->tokenManager();
    const ActorId owner = s.accounts().currentWallet().id();
    // Given in decimal but stored in hexadecimal: 1000 = 3*256 + 14*16 + 8, hence the "3e8" in the
    // expected description.
    const auto count = BigNumberFloat::create("1000", NumeralBase::Dec);
    ASSERT_TRUE(count.has_value());
    s.node->sent.clear();
    const auto token = tokens.create_token(owner, "MyToken", "MTK", *count, "#ff0000", "");
    ASSERT_TRUE(token.has_value());
    // Picks the message by type rather than by position, so other messages sent while the token is
    // created do not matter.
    const auto init = std::find_if(s.node->sent.begin(), s.node->sent.end(),
                                   [](const auto& sent) { return sent.first == MessageType::DagTransaction; });
    ASSERT_NE(init, s.node->sent.end());
    const auto tx = MessagePack::deserialize<Transaction>(init->second);
    ASSERT_TRUE(tx.has_value());

    // Reported once for the owner and once for the token's actor.
    LogCapture log;
    s.node->selfTxInitContractAdded(*tx);
    s.node->selfTxInitContractAdded(*tx);
    EXPECT_FALSE(log.contains("Error save file to dfs")) << log.text();
    const auto rows = Dfs::Tables::ActorDirFile::get_dir_rows(owner, 0);
    ASSERT_TRUE(rows.has_value());
    std::vector<Dfs::DirRow> descriptions;
    // Removed rows are skipped, so the count covers live descriptions only; a second copy stored
    // by the repeated report would make it 2.
    for (const auto& row : *rows) {
        if (row.folder == Dfs::Basic::TEMPLATE_CONTRACTS && row.name == "token-description.json" &&
            row.state != Dfs::FileState::Removed) {
            descriptions.push_back(row);
        }
    }
    ASSERT_EQ(descriptions.size(), 1u) << log.text();
    EXPECT_EQ(descriptions[0].actor_id, owner);
    EXPECT_FALSE(descriptions[0].encryption);
    // Doubled braces are fmt's escape for single ones. The text ties the token id returned by
    // create_token to the section and hash of the transaction that was sent, and smart is empty
    // because the last argument was.
    EXPECT_EQ(read_all(s.node->dfs()->getFileFromStorage(owner, descriptions[0].file_id)),
              fmt::format(R"({{"token_id":"{}","owner_id":"{}","count":"3e8","name":"MyToken","ticker":"MTK",)"
                          R"("color":"#ff0000","smart":"","section_id":"{}","tx_hash":"{}"}})",
                          token->token_id.value(), owner.value(), tx->section().to_string(NumeralBase::Hex),
                          tx->hash()));
}
