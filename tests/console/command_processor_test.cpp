// The command processor on a node in this process: how lines are
// normalised and dispatched, the argument checks, and every command with the
// texts it logs (the message after the log line's prefix).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QTimer>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "SRC/console_input.h"
#include "SRC/consolecommandprocessor.h"
#include "chain/dag/section.h"
#include "chain/private_profile.h"
#include "dfs/actor_dir_file.h"
#include "dfs/dirs_file.h"
#include "utils/constants.h"
#include "common/fresh_process.h"
#include "common/oracle.h"
#include "console/console_support.h"

namespace fs = std::filesystem;
using console_test::ConsoleNode;
using console_test::messages_of;
using console_test::stdout_of;
using testing_support::LogCapture;
using testing_support::ScopedCwd;
using testing_support::TempDir;

namespace {

// The login hash of "carol" and "pw". The export test imports its file with that same pair and
// then logs in with this hash, so changing either side alone breaks that login.
const std::string kHash = AccountController::login_hash("carol", "pw");

// A data folder, a node with a seed profile loaded, and its processor.
struct Station {
    // With false the node starts without a profile, for tests that import one, build one by hand
    // or need none. The check is an EXPECT because an ASSERT returns from the function around it,
    // which a constructor does not allow.
    explicit Station(bool with_profile = true) {
        if (with_profile) {
            EXPECT_TRUE(node.accountController()->create_profile(kHash).has_value());
        }
    }
    AccountController& accounts() { return *node.accountController(); }
    // The processor's messages for one line.
    std::vector<std::string> run(const std::string& line) {
        // The capture starts just before the command, so earlier output does not reach the result.
        // Filtering by source file name then drops what the node logs from its own files while the
        // command runs.
        LogCapture log;
        processor.processInputCommand(line);
        return messages_of(log.text(), "consolecommandprocessor.cpp");
    }

    // The order of these members matters. The folder exists before it becomes the current
    // directory, and the node is built while it is current. Destruction runs backwards: processor,
    // node, then the old directory comes back, and last the folder is deleted.
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    ConsoleNode node;
    ConsoleCommandProcessor processor{node};
};

// Puts a Balance transaction of each amount of the token to the actors into
// section s, as a peer's section would arrive.
void credit(Dag& dag, const BigNumber& s, const std::vector<std::pair<ActorId, std::string>>& amounts,
            const ActorId& token = ActorId(std::string(40, '7'))) {
    // The section is written straight into the ledger, without passing through a transfer command,
    // so a test can give a wallet funds it did not receive by any sending here.
    Section section;
    section.number = s;
    // Counts up per transaction, so the entries of one section carry the timestamps 1, 2, 3 and so
    // on in the order of the list.
    uint64_t timestamp = 1;
    for (const auto& [actor, amount] : amounts) {
        Transaction t;
        t.set_type(TransactionType::Balance);
        t.set_sender(ActorId(std::string(40, '9')));
        t.set_receiver(actor);
        t.set_token(token);
        t.set_amount(BigNumberFloat(amount, NumeralBase::Dec));
        t.set_timestamp(timestamp++);
        t.set_section(s);
        section.transactions.insert(t);
    }
    // A failed ASSERT returns from this helper alone. The calling test goes on and would then fail
    // at its own expectations.
    ASSERT_TRUE(dag.write_section(section));
    // Moves the ledger's head to s, so callers credit sections in rising order. The first saved
    // section is set while it still reads -1: after credits to 0 and then 4, the first stays 0 and
    // the current one is 4.
    dag.set_current_section(s);
    if (dag.first_saved_section() == -1) dag.set_first_saved_section(s);
}

// The stream is a temporary that is destroyed at the end of the statement, so the text is flushed
// and the file closed before the caller uses the path. An existing file is overwritten.
void put_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class CommandProcessor : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. sodium_init returns 0 on the first success, 1
    // when the library is already initialised and -1 on failure, hence the comparison with 0
    // rather than equality.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

using Lines = std::vector<std::string>;

}  // namespace

// Feeds odd spellings of lines through the processor and compares complete message lists, so an
// extra message fails a case as surely as a wrong one. Then it checks the help text and the two
// words that end the program.
TEST_F(CommandProcessor, NormalisesAndDispatchesExactlyAsTyped) {
    Station station;
    const std::vector<ActorId> ids = station.accounts().accounts_ids();
    ASSERT_EQ(ids.size(), 2u);
    Lines zero_balances;
    // A new profile has two accounts, and while the ledger is empty the listing shows both with a
    // balance of 0, in the order accounts_ids() gives them.
    for (const ActorId& id : ids) zero_balances.push_back(id.to_string() + " 0 MVTH");

    struct Case {
        std::string line;
        Lines expected;
    };
    // Blanks at the ends are dropped and runs of blanks shrink to one, except inside double
    // quotes: the last case keeps three blanks between x and y but one before z. Commands are
    // matched with regard to case. In the rename case, "c"d counts as one argument because the
    // text touches the closing quote, which makes three with "a  b" and e. Where a command logs a
    // second message of its own, such as "Need folder", it follows the argument error.
    const std::vector<Case> cases = {
        {"  wallet   list \t", zero_balances},
        {"Wallet list", {"Incorrect command: \"Wallet list\""}},
        {"HELP", {"Incorrect command: \"HELP\""}},
        {"help me", {"Incorrect command: \"help me\""}},
        {"quit now", {"Incorrect command: \"quit now\""}},
        {"section get 1", {"Incorrect command: \"section get 1\""}},
        {"   ", {"Incorrect command: \"\""}},
        {"wallet rename", {"Arguments were not provided"}},
        {"wallet rename a b c", {"<wallet rename> expects 2 argument(s). 3 were provided"}},
        {"export file", {"Arguments were not provided", "Need folder"}},
        {"export file a b", {"<export file> expects 1 argument(s). 2 were provided", "Need folder"}},
        {"wallet add a b", {"<wallet add> expects 1 argument(s). 2 were provided", "Wallet was not created"}},
        {"wallet add \"a b", {"<wallet add> has a quote that is not closed", "Wallet was not created"}},
        {"wallet rename \"a  b\" \"c\"d e", {"<wallet rename> expects 2 argument(s). 3 were provided"}},
        {"  \"x   y\"   z ", {"Incorrect command: \"\"x   y\" z\""}},
    };
    // The typed line is printed in quotes on failure, so that blanks at its ends can be seen.
    for (const Case& c : cases) EXPECT_EQ(station.run(c.line), c.expected) << '"' << c.line << '"';

    const Lines help = station.run("help");
    // Compared line by line, including order and column padding. The test of the line loop relies
    // on the length of this list, 15 messages, so a new help line has to be counted there too.
    const Lines expected_help = {
        "Available commands:",
        "  wallet list                          : List of available wallets",
        "  section count                        : Show the number of sections",
        "  dfs count size                       : Show the total Dfs size",
        "  dfs add <file_path>                  : Add a file to the Dfs",
        "  dfs remove <file_id>                 : Remove a file from the Dfs",
        "  wallet add [name]                    : Create a wallet, with a name or without",
        "  wallet rename <wallet_id> <name>     : Rename a wallet",
        "  wallet transfer <from> <to> <amount> : Transfer funds between wallets",
        "  export file <folder>                 : Export profile",
        "  export phrase                        : Export mnemonic phrase",
        "  export hex                           : Export hex",
        "  exit quit                            : Exit the application",
        "  help                                 : Show this help message",
        "An argument that holds blanks is written in double quotes: dfs add \"/tmp/my file.txt\"",
    };
    EXPECT_EQ(help, expected_help);

    // quit and exit end the event loop without a message.
    for (const char* line : {"quit", "  exit "}) {
        Lines said;
        QTimer deadline;
        deadline.setSingleShot(true);
        // The deadline ends the loop with code 9 and the command with code 0, so the result of
        // exec() tells which of them stopped it. Without the deadline a command that fails to quit
        // would hang the run.
        QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(9); });
        deadline.start(10000);
        // The zero timer runs the command from inside the event loop that it is meant to end. The
        // lambda refers to local variables, which is fine since exec() returns before they go out
        // of scope.
        QTimer::singleShot(0, &deadline, [&] { said = station.run(line); });
        EXPECT_EQ(QCoreApplication::exec(), 0) << line;
        EXPECT_TRUE(said.empty()) << line;
    }
}

// Uses two credited sections with a gap between them, to tell the number of the current section
// from the number of sections stored.
TEST_F(CommandProcessor, ListsBalancesAndCountsSections) {
    Station station;
    const std::vector<ActorId> ids = station.accounts().accounts_ids();
    Dag& dag = *station.node.dag();
    // The amount has six decimals and the listing shows four. They are cut, not rounded: 12.345678
    // becomes 12.3456, where rounding would give 12.3457.
    credit(dag, 0, {{ids[0], "12.345678"}});
    credit(dag, 4, {{ids[1], "7"}});

    std::vector<std::pair<ActorId, std::string>> expected = {{ids[0], "12.3456"}, {ids[1], "7"}};
    // With entries in the ledger the lines are expected in the order of the ids, which are random
    // per run, so the expectation has to be sorted as well.
    std::sort(expected.begin(), expected.end());
    Lines lines;
    for (const auto& [id, amount] : expected) lines.push_back(id.to_string() + " " + amount + " MVTH");
    EXPECT_EQ(station.run("wallet list"), lines);
    // Two sections were written, 0 and 4. The command reports the number of the current one, so
    // the answer is 4.
    EXPECT_EQ(station.run("section count"), Lines{"Sections count: 4"});
    // An empty list still writes a section and moves the head to it. 0x1f is 31, which would read
    // "1f" if the number were printed in hexadecimal.
    credit(dag, 0x1f, {});
    EXPECT_EQ(station.run("section count"), Lines{"Sections count: 31"});  // decimal

    // An actor without an entry in a non-empty listing is left out.
    const auto added = station.accounts().createWallet(ActorId(), "");
    ASSERT_TRUE(added.has_value());
    // The profile now has three accounts, but the new one was not credited, so the listing stays
    // at two lines. This differs from an empty ledger, where accounts are shown with 0.
    EXPECT_EQ(station.run("wallet list").size(), 2u);
}

// Follows one file through its life: added, refused as a duplicate, removed, refused a second
// removal, and added again. The total size is read back through the console at the main stages.
TEST_F(CommandProcessor, StoresAndRemovesFilesInTheDfs) {
    Station station;
    AccountController& accounts = station.accounts();
    const ActorId main = accounts.currentProfile().main_id();
    const ActorId system = accounts.system_actor().id();
    DfsController& dfs = *station.node.dfs();
    { std::ofstream(station.dir.file("notes.txt")) << "twelve bytes"; }
    // Runs the command anew on each call, so the result reflects the counters at that moment.
    const auto size_line = [&] { return station.run("dfs count size"); };

    EXPECT_EQ(size_line(), Lines{"Total dfs size: 0"});
    // The path is relative and is found because Station made its folder the current directory.
    const Lines added = station.run("dfs add notes.txt");
    // The main actor's file, sealed to it; its id follows the success line.
    const auto rows = Dfs::Tables::ActorDirFile::get_dir_rows(main, 0);
    ASSERT_TRUE(rows.has_value());
    // The row is read from the directory table itself rather than from the controller, so it shows
    // what was stored. Its file id is needed below, since it can not be known beforehand.
    ASSERT_EQ(rows->size(), 1u);
    const Dfs::DirRow row = rows->front();
    EXPECT_EQ(added, (Lines{"File path: notes.txt", "File name: notes.txt", "File: notes.txt added successfully",
                            "File id: " + row.file_id}));
    EXPECT_EQ(row.actor_id, main);
    EXPECT_TRUE(row.encryption);
    EXPECT_EQ(row.size, 12u + 40u);  // nonce and tag
    // Both counters take the stored size, not the size of the source: 12 bytes of text plus 40 for
    // sealing make the 52 that the command prints.
    EXPECT_EQ(dfs.totalDfsSize(), row.size);
    EXPECT_EQ(dfs.sizeTaken(), row.size);
    EXPECT_EQ(size_line(), Lines{"Total dfs size: 52"});

    // A file of an actor of no profile here, as a peer's directory brings it.
    Actor<KeyPrivate> foreign;
    // This actor's key signs nothing of the profile's. It exists so that a row with an owner
    // outside the profile can be written.
    foreign.create(ActorType::User);
    const std::string foreign_id(64, 'a');
    {
        Dfs::DirRow row;
        row.actor_id = foreign.id();
        row.file_id = foreign_id;
        row.hash = std::string(64, 'c');
        row.name = "theirs.txt";
        row.size = 3;
        row.state = Dfs::FileState::Known;
        // The row goes into the tables directly, past the controller. Its 3 bytes in state Known
        // do not enter the total, which is still 52 after the refusals below.
        ASSERT_TRUE(Dfs::Tables::ActorDirFile::add_dir_row(foreign.id(), row, foreign));
        ASSERT_TRUE(Dfs::DirsFile::insert({foreign.id(), 1}));
    }
    const std::string big = station.dir.file("big.bin").string();
    { std::ofstream create(big); }
    // One byte over the limit, so the refusal is tested right at the boundary. Extending an empty
    // file this way avoids writing that much data.
    fs::resize_file(big, DfsController::kMaxFileSize + 1);  // sparse
    fs::create_directory(station.dir.file("folder"));
    struct Case {
        std::string line;
        Lines expected;
    };
    // Single quotes do not group words, so x' OR '1'='1 splits at its blanks into three arguments
    // and fails the count. Written without blanks it is one argument and is stopped by the check
    // for hexadecimal digits. The id of sixty-four f passes that check and fails because no row
    // has it, while the foreign id is found and refused for its owner.
    const std::vector<Case> refused = {
        {"dfs add", {"Arguments were not provided"}},
        {"dfs add notes.txt other.txt", {"<dfs add> expects 1 argument(s). 2 were provided"}},
        {"dfs add missing.txt",
         {"File path: missing.txt", "File name: missing.txt",
          "Failed to add file: missing.txt, error: The specified file or directory does not exist."}},
        {"dfs add folder",
         {"File path: folder", "File name: folder", "Failed to add file: folder, error: The specified path is not a file."}},
        {"dfs add " + big,
         {"File path: " + big, "File name: big.bin",
          "Failed to add file: big.bin, error: The file exceeds the maximum allowed size."}},
        // The same name again: refused, with the id of the file held.
        {"dfs add notes.txt",
         {"File path: notes.txt", "File name: notes.txt", "Failed to add file: notes.txt, error: The file already exists.",
          "File id: " + row.file_id}},
        {"dfs remove", {"Arguments were not provided"}},
        {"dfs remove " + std::string(64, 'f'),
         {"Failed to remove file: " + std::string(64, 'f') + ", error: no file known to this node has this id"}},
        {"dfs remove " + foreign_id,
         {"Failed to remove file: " + foreign_id + ", error: the file belongs to " + foreign.id().to_string() +
          ", an actor of another profile: only its owner removes it"}},
        {"dfs remove x' OR '1'='1", {"<dfs remove> expects 1 argument(s). 3 were provided"}},
        {"dfs remove x'OR'1'='1", {"Failed to remove file: x'OR'1'='1, error: it is not a file id (hexadecimal digits)"}},
    };
    for (const Case& c : refused) EXPECT_EQ(station.run(c.line), c.expected) << c.line;
    // The refusals, the repeated name among them, have left no second row in the main actor's
    // directory and have not changed the total.
    EXPECT_EQ(Dfs::Tables::ActorDirFile::get_dir_rows(main, 0)->size(), 1u);
    EXPECT_EQ(size_line(), Lines{"Total dfs size: 52"});

    // A file added here is removed by its id, once: the second time fails and
    // signs nothing new. The counters drop at once.
    // An id typed in capitals names the same file.
    std::string upper_id = row.file_id;
    // The cast to unsigned char is required because toupper has undefined behaviour for negative
    // values, which a plain char can hold.
    for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The reply shows the id in the small letters in which it is stored, not as it was typed.
    EXPECT_EQ(station.run("dfs remove " + upper_id), Lines{"File: " + row.file_id + " deleted successfully"});
    // Removal keeps the row and changes its state, so the id can still be looked up. That is how a
    // second removal can say the file was removed already instead of calling the id unknown.
    const auto tombstone = Dfs::Tables::ActorDirFile::get_dir_row(main, row.file_id, "file_id");
    ASSERT_TRUE(tombstone.has_value());
    EXPECT_EQ(tombstone->state, Dfs::FileState::Removed);
    EXPECT_EQ(dfs.totalDfsSize(), 0u);
    EXPECT_EQ(dfs.sizeTaken(), 0u);
    EXPECT_EQ(size_line(), Lines{"Total dfs size: 0"});
    EXPECT_EQ(station.run("dfs remove " + row.file_id),
              Lines{"Failed to remove file: " + row.file_id + ", error: the file was removed already"});
    // Compares the complete row with the one read after the first removal, so a rewritten or newly
    // signed row would show up as a difference.
    EXPECT_EQ(Dfs::Tables::ActorDirFile::get_dir_row(main, row.file_id, "file_id"), tombstone);
    // Once removed, the name may be added again.
    EXPECT_EQ(station.run("dfs add notes.txt").at(2), "File: notes.txt added successfully");

    // So is a file of the system actor.
    const auto own = dfs.store_file(system, system, station.dir.file("notes.txt"), std::string(), "kept.txt",
                                    Dfs::DataSecurity::Plain, {});
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(size_line(), Lines{"Total dfs size: 64"});
    EXPECT_EQ(station.run("dfs remove " + own->file_id), Lines{"File: " + own->file_id + " deleted successfully"});
    EXPECT_EQ(size_line(), Lines{"Total dfs size: 52"});

    EXPECT_EQ(ConsoleCommandProcessor::getErrorMessage(Dfs::DfsError::Unknown), "Unknown error occurred.");
    EXPECT_EQ(ConsoleCommandProcessor::getErrorMessage(Dfs::DfsError::NoAuthorActor), "No author actor was provided.");
    // A number outside the named errors gets its own text, different from that of the named value
    // Unknown, so the two can be told apart in a log.
    EXPECT_EQ(ConsoleCommandProcessor::getErrorMessage(static_cast<Dfs::DfsError>(19)), "Unrecognized error code.");
}

// Refused transfers come first and must leave the count of sent transactions at 0. Then two valid
// ones are followed into the log of the ledger.
TEST_F(CommandProcessor, TransfersDecimalAmountsOfTheToken) {
    Station station;
    AccountController& accounts = station.accounts();
    const ActorId system = accounts.system_actor().id();
    const std::string peer(40, 'c');
    Dag& dag = *station.node.dag();

    const std::string s = system.to_string();
    // A ledger without a section holds no funds.
    EXPECT_EQ(station.run("wallet transfer " + s + " " + peer + " 1"),
              Lines{"Can not create transaction: wallet " + s + " holds 0 MVTH, less than 1"});
    // Only the balance of the token that moves counts.
    std::vector<std::pair<ActorId, std::string>> funds;
    // Each wallet of the profile gets 20 of the token that transfers move. The system actor then
    // gets 100 of another token in section 1. If balances were added up across tokens, the refusal
    // of 20.5 below would not say "holds 20".
    for (const ActorId& id : accounts.accounts_ids()) funds.emplace_back(id, "20");
    credit(dag, 0, funds, Token::mvth_token_id);
    credit(dag, 1, {{system, "100"}});

    const std::string address = " is not an address (40 hexadecimal digits)";
    // The sender "00" is refused as an address, although the single digit "0" is accepted further
    // down. A negative amount parses as a decimal number and is refused for its value, whereas
    // "inf" and "0x10" are refused as text. The address of forty e is well formed and fails later,
    // because no wallet of the profile has it.
    const std::vector<std::pair<std::string, std::string>> refused = {
        // A whole address is asked for: a short one is no shorthand.
        {"wallet transfer " + s + " 1 1", "the receiver \"1\"" + address},
        {"wallet transfer " + s + " " + std::string(39, 'c') + " 1",
         "the receiver \"" + std::string(39, 'c') + "\"" + address},
        {"wallet transfer " + s.substr(1) + " " + peer + " 1", "the sender \"" + s.substr(1) + "\"" + address},
        {"wallet transfer 00 " + peer + " 1", "the sender \"00\"" + address},
        {"wallet transfer " + s + " " + std::string(41, 'c') + " 1",
         "the receiver \"" + std::string(41, 'c') + "\"" + address},
        {"wallet transfer " + s + " xyz 1", "the receiver \"xyz\"" + address},
        {"wallet transfer " + std::string(41, 'a') + " " + peer + " 1",
         "the sender \"" + std::string(41, 'a') + "\"" + address},
        {"wallet transfer " + s + " " + peer + " abc", "the amount \"abc\" is not a decimal number"},
        {"wallet transfer " + s + " " + peer + " inf", "the amount \"inf\" is not a decimal number"},
        {"wallet transfer " + s + " " + peer + " 0", "the amount must be greater than 0"},
        {"wallet transfer " + s + " " + peer + " -1", "the amount must be greater than 0"},
        {"wallet transfer " + s + " " + peer + " 0x10", "the amount \"0x10\" is not a decimal number"},
        {"wallet transfer " + s + " " + peer + " 20.5", "wallet " + s + " holds 20 MVTH, less than 20.5"},
        {"wallet transfer " + std::string(40, 'e') + " " + peer + " 1",
         std::string(40, 'e') + " is not a wallet of this profile"},
    };
    for (const auto& [line, reason] : refused) {
        EXPECT_EQ(station.run(line), Lines{"Can not create transaction: " + reason}) << line;
    }
    // A wrong number of arguments is reported in the general form, without the prefix "Can not
    // create transaction", since no transaction is attempted.
    EXPECT_EQ(station.run("wallet transfer " + s + " " + peer),
              Lines{"<wallet transfer> expects 3 argument(s). 2 were provided"});
    EXPECT_EQ(dag.sended_transactions_count(), 0u);

    // Sent: the ledger places, signs and keeps it; the amount reads as
    // decimal (the log shows the pair form: 1.25 is "1.19", 10 is "a").
    struct Sent {
        // The sender as typed. It may differ in form from the id that ends up in the transaction,
        // held in the next field.
        std::string from;
        ActorId sender;
        std::string amount;
        // The amount as the ledger logs it, with the digits before and after the point each
        // written in hexadecimal: for 1.25 the 25 turns into 19, and 10 turns into a.
        std::string logged;
    };
    // Read before sending, because the sender "0" stands for the current wallet.
    const ActorId current = accounts.currentWallet().id();
    // Addresses typed in capitals are the same addresses.
    std::string upper = s;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string peer_upper(40, 'C');
    // The first case types the system address in capitals, the second the short form "0". The
    // amounts add up to 11.25, so a balance of 20 covers both even if the two senders were the
    // same wallet.
    for (const Sent& sent : {Sent{upper, system, "1.25", "1.19"}, Sent{"0", current, "10", "a"}}) {
        // The capture is made here instead of through run(), because the messages of two source
        // files are needed from the same command.
        LogCapture log;
        station.processor.processInputCommand("wallet transfer " + sent.from + " " + peer_upper + " " + sent.amount);
        EXPECT_EQ(messages_of(log.text(), "consolecommandprocessor.cpp"), Lines{"Transaction sent"});
        const Lines placed = messages_of(log.text(), "dag_flow.cpp");
        ASSERT_EQ(placed.size(), 1u);
        // The credits left the head at section 1, so the transaction is placed in section 2. The
        // receiver is expected in small letters although it was typed in capitals.
        EXPECT_TRUE(std::regex_search(placed[0], std::regex("section: 2, type: TransactionType::Regular, sender: " +
                                                             sent.sender.to_string() + ", receiver: " + peer +
                                                             ", token: " + Token::mvth_token_id.to_string() +
                                                             ", amount: " + sent.logged + ",")))
            << placed[0];
    }
    EXPECT_EQ(dag.sended_transactions_count(), 2u);
}

// Counts the accounts after each group of steps, so that a refusal which still created a wallet
// would be noticed.
TEST_F(CommandProcessor, AddsAndRenamesWallets) {
    Station station;
    AccountController& accounts = station.accounts();

    Lines said = station.run("wallet add");
    ASSERT_EQ(said.size(), 1u);
    const std::string prefix = "Wallet created successfully.\nAddress: ";
    ASSERT_EQ(said[0].substr(0, prefix.size()), prefix);
    // Without a name the address is the rest of the message, so whatever follows the prefix is the
    // id.
    const ActorId first(said[0].substr(prefix.size()));
    std::vector<ActorId> ids = accounts.accounts_ids();
    EXPECT_NE(std::find(ids.begin(), ids.end(), first), ids.end());

    said = station.run("wallet add  savings ");
    ASSERT_EQ(said.size(), 1u);
    const std::string text = said[0];
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    // Skips the prefix and the 40 digits of the address. The extra blanks around the typed name
    // are gone, as the line is normalised before its arguments are read.
    EXPECT_EQ(text.substr(prefix.size() + 40), "\nName: savings");
    // The two accounts of a new profile plus the two just created. The checks below expect this
    // number to stay at 4.
    EXPECT_EQ(accounts.accounts_ids().size(), 4u);

    // Renames: a readable id the directory knows, with a name; a failure says why.
    const ActorId main = accounts.currentProfile().main_id();
    EXPECT_EQ(station.run("wallet rename " + main.to_string() + " travel"), Lines{"Wallet renamed successfully"});
    const std::string address = " is not an address (40 hexadecimal digits)";
    // Double quotes let names through that the normaliser would otherwise change or drop: an empty
    // one, one with a tab and one with a leading space. They arrive unchanged, and the name check
    // refuses them. An address that is well formed but unknown gets a different reason from a
    // malformed one.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {std::string(41, 'a') + " travel", "the wallet \"" + std::string(41, 'a') + "\"" + address},
        {"xyz travel", "the wallet \"xyz\"" + address},
        {"ffff travel", "the wallet \"ffff\"" + address},
        {std::string(40, 'e') + " travel", "no known wallet has the address " + std::string(40, 'e')},
        {main.to_string() + " \"\"", "the name \"\" is empty"},
        {main.to_string() + " \"a\tb\"", "the name \"a\tb\" holds a control character"},
        {main.to_string() + " \" x\"", "the name \" x\" begins with a space, or ends in a space or a dot"},
        {main.to_string() + " a:b",
         "the name \"a:b\" holds the character ':' (none of \" * / : < > ? \\ | is allowed)"},
    };
    for (const auto& [args, reason] : refused) {
        EXPECT_EQ(station.run("wallet rename " + args), Lines{"Wallet was not renamed: " + reason}) << args;
    }
    // One byte more than the longest name permitted. The same rule for names applies to creating a
    // wallet as to renaming one.
    EXPECT_EQ(station.run("wallet add " + std::string(256, 'n')),
              Lines{"Wallet was not created: the name \"" + std::string(256, 'n') + "\" is longer than 255 bytes"});
    EXPECT_EQ(accounts.accounts_ids().size(), 4u);

    // A wallet the actor directory cannot store is not created.
    fs::remove_all(station.dir.file("actors"));
    { std::ofstream(station.dir.file("actors")) << "not a folder"; }
    // A plain file now stands where the folder for actors was, so storing fails. The count after
    // it shows that the wallet is not kept in memory either.
    EXPECT_EQ(station.run("wallet add"), Lines{"Wallet was not created: the actor directory could not store it"});
    EXPECT_EQ(accounts.accounts_ids().size(), 4u);

}

// Exports in one data folder and imports in another. The text of the file is carried over in a
// string, because the first folder is deleted at the end of its block.
TEST_F(CommandProcessor, ExportsTheProfileToAFileThatImportsElsewhere) {
    std::string exported;
    {
        Station station;
        fs::create_directory(station.dir.file("backup"));
        Lines said = station.run("export file backup");
        ASSERT_EQ(said.size(), 1u);
        // The file name holds the time of the export, so it can not be predicted. Its first group
        // captures the name, which is then used to open the file.
        const std::regex done(R"(Exported profile to file (Veltrane_\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d\.profile))");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(said[0], match, done)) << said[0];
        exported = console_test::read_text(station.dir.file("backup") / match[1].str());
        // The file must hold exactly what the node returns when asked for the profile directly,
        // with nothing added by the command.
        EXPECT_EQ(exported, station.node.export_profile().value());

        // "export files" is no command: nothing is written anywhere.
        fs::create_directory(station.dir.file("s"));
        // The folder "s" was made so that a processor reading this line as "export file" with the
        // argument "s" would have a place to write to, and would be caught by the check that the
        // folder is empty.
        EXPECT_EQ(station.run("export files"), Lines{"Incorrect command: \"export files\""});
        EXPECT_TRUE(fs::is_empty(station.dir.file("s")));

        said = station.run("export file /no/such/folder");
        ASSERT_EQ(said.size(), 1u);
        // The folder does not exist. The message names the complete path of the file, not just the
        // folder that was typed.
        EXPECT_TRUE(std::regex_match(said[0], std::regex(R"(Can't open /no/such/folder/Veltrane_[0-9_]+\.profile)")))
            << said[0];
    }
    {
        // The file opens elsewhere with the same login and password.
        Station other(false);
        const fs::path file = other.dir.file("imported.profile");
        { std::ofstream(file, std::ios::binary) << exported; }
        ASSERT_TRUE(other.node.import_profile_file(file.string(), "carol", "pw").has_value());
        // The import takes login and password, this step their hash. It succeeds only if the
        // profile was stored under the same hash.
        ASSERT_TRUE(other.node.login(kHash).has_value());

        // Without a profile there is nothing to export.
        Station empty(false);
        EXPECT_EQ(empty.run("export file ."), Lines{"Can't export profile, error: ImportError::EmptyProfile"});
        EXPECT_EQ(fmt::format("{}", ImportError::NoActor), "ImportError::NoActor");
        // A value without a name is formatted with nothing after the colons instead of failing.
        EXPECT_EQ(fmt::format("{}", static_cast<ImportError>(7)), "ImportError::");
    }
}

// Paths typed at the console are the user's: a relative one lies in the
// folder the program was started in (not in the data folder it moved to),
// and a leading "~" is the home folder.
TEST_F(CommandProcessor, ReadsTypedPathsFromTheStartFolderAndHome) {
    Station station;
    TempDir start;
    TempDir home;
    const char* saved_home = std::getenv("HOME");
    // Copied at once, because the pointer from getenv may become invalid when setenv changes the
    // variable.
    const std::string restore = saved_home != nullptr ? saved_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    // A second processor on the same node, given a start folder that differs from the current
    // directory. The one inside Station has no such folder set, so it is not used here.
    ConsoleCommandProcessor processor(station.node, nullptr, start.path());
    const auto run = [&](const std::string& line) {
        LogCapture log;
        processor.processInputCommand(line);
        return messages_of(log.text(), "consolecommandprocessor.cpp");
    };
    put_text(start.file("notes.txt"), "from the start folder");
    put_text(home.file("away.txt"), "from home");
    // Exists in the data folder alone. Typed as a relative path it must not be found, and typed as
    // an absolute path it must be.
    put_text(station.dir.file("data-only.txt"), "in the data folder");
    fs::create_directories(start.file("sub"));
    put_text(start.file("sub/deep.txt"), "one level down");

    // A "~" is replaced when it stands alone or before a slash. In "~no-such-user-here/x.txt" it
    // is an ordinary character, so that path is looked up below the start folder.
    const struct {
        std::string typed;
        std::string read;  // the path the file is read from
        std::string outcome;
    } cases[] = {
        {"notes.txt", start.file("notes.txt").string(), "File: notes.txt added successfully"},
        {"sub/deep.txt", start.file("sub/deep.txt").string(), "File: deep.txt added successfully"},
        {"~/away.txt", home.file("away.txt").string(), "File: away.txt added successfully"},
        {"data-only.txt", start.file("data-only.txt").string(),
         "Failed to add file: data-only.txt, error: The specified file or directory does not exist."},
        {"~", home.path().string(), "Failed to add file: " + home.path().filename().string() +
                                        ", error: The specified path is not a file."},
        {"~no-such-user-here/x.txt", start.file("~no-such-user-here/x.txt").string(),
         "Failed to add file: x.txt, error: The specified file or directory does not exist."},
        {station.dir.file("data-only.txt").string(), station.dir.file("data-only.txt").string(),
         "File: data-only.txt added successfully"},
    };
    for (const auto& c : cases) {
        const Lines said = run("dfs add " + c.typed);
        // Path, name and outcome come first, and a success adds the id as a fourth line. The check
        // guards the indexing below.
        ASSERT_GE(said.size(), 3u) << c.typed;
        EXPECT_EQ(said[0], "File path: " + c.read) << c.typed;
        EXPECT_EQ(said[2], c.outcome) << c.typed;
    }

    // The export lands in the folder named the same way.
    fs::create_directories(start.file("backup"));
    for (const auto& [typed, folder] : std::vector<std::pair<std::string, fs::path>>{
             {"backup", start.file("backup")}, {"~", home.path()}}) {
        const Lines said = run("export file " + typed);
        ASSERT_EQ(said.size(), 1u) << typed;
        EXPECT_EQ(said[0].rfind("Exported profile to file Veltrane_", 0), 0u) << said[0];
        // Filtered by extension because the home folder also holds away.txt. The two exports go to
        // different folders, so one profile is expected in each.
        const auto written = std::count_if(fs::directory_iterator(folder), fs::directory_iterator(),
                                           [](const auto& entry) { return entry.path().extension() == ".profile"; });
        EXPECT_EQ(written, 1) << typed;
    }
    // The current directory is still the data folder, so an export that ignored the start folder
    // would have shown up here.
    EXPECT_FALSE(fs::exists(station.dir.file("backup")));
    ::setenv("HOME", restore.c_str(), 1);
}

TEST_F(CommandProcessor, AnExportThatCannotBeWrittenLeavesNoFile) {
    // The file size limit makes the write fail; the lines are read from
    // standard output, since the log file is under the same limit.
    IN_FRESH_PROCESS({
        Station station;
        fs::create_directory(station.dir.file("out"));
        std::signal(SIGXFSZ, SIG_IGN);
        const std::string shown = stdout_of([&] {
            // Only the soft limit is lowered, to 10 bytes. The hard one stays unlimited, so the
            // limit can be raised again without privileges. With SIGXFSZ ignored, a write past the
            // limit returns an error instead of ending the process.
            rlimit limit{10, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            station.processor.processInputCommand("export file out");
            // Lifted before the lambda returns, so that the limit covers the export alone and not
            // what the process writes afterwards.
            limit = {RLIM_INFINITY, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
        if (!std::regex_search(shown, std::regex(R"(\] Can't write out/Veltrane_[0-9_]+\.profile\n)"))) {
            // Prints what the command showed before marking the failure, since the failure itself
            // carries no text.
            std::fprintf(stderr, "shown: %s\n", shown.c_str());
            ADD_FAILURE();
        }
        EXPECT_EQ(shown.find("Exported profile"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(station.dir.file("out")));
    });
}

// Takes standard output and the log at the same time, to show that the words and the hex appear in
// the first and not in the second.
TEST_F(CommandProcessor, SeedExportsReachTheTerminalOnly) {
    Station station;
    const std::string words = fmt::format("{}", fmt::join(station.accounts().seed_mnemonic().value(), " "));
    const std::string hex = station.accounts().seed_hex().value();
    LogCapture log;
    const std::string shown = stdout_of([&] {
        station.processor.processInputCommand("export phrase");
        // Words after "export phrase" are ignored and the phrase is printed again, unlike "help
        // me", which is refused as a command.
        station.processor.processInputCommand("export phrase and more words");
        station.processor.processInputCommand("export hex");
    });
    EXPECT_EQ(shown, "Mnemonic phrase: " + words + "\nMnemonic phrase: " + words +
                         "\nHex (encrypted with login and password): " + hex + "\n");
    // The complete log is searched, not just the processor's messages, so a line from another
    // source file would be found too.
    const std::string logged = log.text();
    EXPECT_EQ(logged.find(words), std::string::npos);
    EXPECT_EQ(logged.find(hex), std::string::npos);
    EXPECT_EQ(logged.find("Mnemonic phrase"), std::string::npos);

    // A profile without a seed points to the file export.
    Station legacy(false);
    // Two ready-made actors form the profile here, in place of create_profile, so it holds no seed
    // to export. The login below then loads it like an ordinary one.
    Actor<KeyPrivate> system, main;
    system.create(ActorType::User);
    main.create(ActorType::User);
    ASSERT_TRUE(PrivateProfile::create(system, main, kHash, &legacy.node, true).has_value());
    ASSERT_TRUE(AccountController::insert_to_profile_set(system.id()));
    ASSERT_TRUE(legacy.node.login(kHash).has_value());
    for (const char* line : {"export phrase", "export hex"}) {
        EXPECT_EQ(legacy.run(line), Lines{"Please, use export file <file>"}) << line;
    }
    // Legacy wallets keep their names.
    EXPECT_EQ(legacy.run("wallet rename " + main.id().to_string() + " travel"), Lines{"Wallet renamed successfully"});
}

// Drives the loop from a string instead of the terminal, with no pause between lines, and checks
// what it echoes, what it runs and where it stops reading.
TEST_F(CommandProcessor, TheLineLoopRunsUntilExit) {
    Station station(false);
    {
        // Empty lines only pause; only "exit" exactly ends the loop.
        std::istringstream input("help\n\n exit\nquit\nexit\nwallet list\n");
        LogCapture log;
        const std::string shown = stdout_of([&] {
            runConsoleMorvathInput(station.node, input, std::chrono::milliseconds(0));
        });
        std::vector<std::string> received;
        for (const std::string& line : Oracle::lines(shown)) {
            if (line.rfind("Received command: ", 0) == 0) received.push_back(line);
        }
        // The echo shows lines as typed: " exit" keeps its blank and so does not end the loop,
        // though the processor trims it and takes it as a command. The empty line gives no echo.
        EXPECT_EQ(received, (Lines{"Received command: help", "Received command:  exit", "Received command: quit",
                                   "Received command: exit"}));
        const Lines said = messages_of(log.text(), "consolecommandprocessor.cpp");
        EXPECT_EQ(said.size(), 15u);  // the help; the quit commands say nothing
        std::string rest;
        // The loop must stop reading at "exit". The line after it is still in the stream, which
        // shows that it was not consumed.
        std::getline(input, rest);
        EXPECT_EQ(rest, "wallet list");
        // The quit request was queued: the next event loop ends at once.
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(9); });
        deadline.start(10000);
        // The code is 0 if the queued request ended the loop, and 9 if it was lost and the
        // deadline had to.
        EXPECT_EQ(QCoreApplication::exec(), 0);
    }
    // At the end of the input the loop ends as well.
    std::istringstream input("help");
    // No "exit" and no line break at the end. The test passes here by returning, as a loop that
    // missed the end of input would go on running.
    runConsoleMorvathInput(station.node, input, std::chrono::milliseconds(0));
}
