// Commands typed at the console as a person types them: the bytes go into a
// pseudo-terminal that is this process's standard input and output, the
// line editor reads them as it reads a keyboard, and each finished line runs
// through the command processor on a node with a profile. Each case gives
// what is typed (Enter added) and the answers the processor logs.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <sodium.h>

#include "SRC/consolecommandprocessor.h"
#include "SRC/simpleconsole.h"
#include "chain/dag/section.h"
#include "common/log_capture.h"
#include "console/console_support.h"
#include "dfs/actor_dir_file.h"
#include "utils/constants.h"
#include "utils/logger.h"

using console_test::ConsoleNode;
using console_test::messages_of;
using testing_support::LogCapture;
using testing_support::ScopedCwd;
using testing_support::TempDir;

namespace {

using Lines = std::vector<std::string>;

// A pseudo-terminal in place of standard input and output while it lives;
// what is written to the terminal is collected. Everything is put back on
// destruction, so a failing test leaves the process as it found it.
class TerminalInPlace {
public:
    TerminalInPlace() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        std::fflush(stdout);
        saved_in_ = ::dup(STDIN_FILENO);
        saved_out_ = ::dup(STDOUT_FILENO);
        ::dup2(slave_, STDIN_FILENO);
        ::dup2(slave_, STDOUT_FILENO);
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n = 0;
            // Ends with EIO once no descriptor of the terminal is open.
            while ((n = ::read(master_, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex_);
                screen_.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    ~TerminalInPlace() {
        if (master_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_in_, STDIN_FILENO);
        ::dup2(saved_out_, STDOUT_FILENO);
        ::close(saved_in_);
        ::close(saved_out_);
        ::close(slave_);
        if (reader_.joinable()) reader_.join();
        ::close(master_);
    }
    bool ready() const { return master_ >= 0; }
    void type(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    std::string screen() const {
        std::lock_guard lock(mutex_);
        return screen_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    int saved_in_ = -1;
    int saved_out_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string screen_;
};

// Runs the event loop until the condition holds or the time is up.
bool spin_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Puts a Balance transaction of MVTH to the actor into section 0, as a
// peer's section would arrive.
void credit(Dag& dag, const ActorId& actor, const std::string& amount) {
    Section section;
    section.number = 0;
    Transaction t;
    t.set_type(TransactionType::Balance);
    t.set_sender(ActorId(std::string(40, '9')));
    t.set_receiver(actor);
    t.set_token(Token::mvth_token_id);
    t.set_amount(BigNumberFloat(amount, NumeralBase::Dec));
    t.set_timestamp(1);
    t.set_section(0);
    section.transactions.insert(t);
    ASSERT_TRUE(dag.write_section(section));
    dag.set_current_section(0);
    dag.set_first_saved_section(0);
}

std::string quote(const std::string& text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

struct Case {
    std::string typed;     // without the Enter
    Lines answers;         // a regular expression for each line the processor logs
    std::function<void()> before = {};  // runs before the line is typed
};

struct Outcome {
    bool handled = false;
    Lines said;
};

}  // namespace

TEST(TypedCommands, AnswerWhatIsTypedAtTheTerminal) {
    ASSERT_GE(sodium_init(), 0);
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    ConsoleNode node;
    ASSERT_TRUE(node.accountController()->create_profile(AccountController::login_hash("uma", "pw")).has_value());
    AccountController& accounts = *node.accountController();
    const std::string system = accounts.system_actor().id().to_string();
    const std::string main = accounts.currentProfile().main_id().to_string();
    const std::string peer(40, 'c');
    const std::string spaced = dir.file("my file.txt").string();
    { std::ofstream(spaced) << "with a blank in its name"; }
    ConsoleCommandProcessor processor(node);

    const std::string created = R"(Wallet created successfully\.\nAddress: [0-9a-f]{40}\nName: )";
    const std::string transfer = "wallet transfer " + system + " ";
    const std::vector<Case> cases = {
        // UTF-8 is read by character: names in any script, a backspace takes
        // a whole character, bytes that form no character are dropped.
        {"wallet add caf\xc3\xa9", {created + "caf\xc3\xa9"}},
        {"wallet add \xd1\x81\xd0\xb1\xd0\xb5\xd1\x80\xd0\xb5\xd0\xb6\xd0\xb5\xd0\xbd\xd0\xb8\xd1\x8f\xf0\x9f\x92\xb0",
         {created + "\xd1\x81\xd0\xb1\xd0\xb5\xd1\x80\xd0\xb5\xd0\xb6\xd0\xb5\xd0\xbd\xd0\xb8\xd1\x8f\xf0\x9f\x92\xb0"}},
        {"wallet add caf\xc3\xa9\xc3\xa9\x7f", {created + "caf\xc3\xa9"}},
        {"wallet add c\xff" "a\xe2\x82" "f\xc2\x85\xc3\xa9", {created + "caf\xc3\xa9"}},
        {"wallet add \"my  savings\"", {created + "my  savings"}},
        {"wallet add a/b", {quote("Wallet was not created: the name \"a/b\" holds the character '/'") + ".*"}},
        {"wallet rename " + main + " \xc3\xb1" "and\xc3\xba", {"Wallet renamed successfully"}},
        {"wallet rename ffff nothing", {quote("Wallet was not renamed: the wallet \"ffff\" is not an address") + ".*"}},
        {"wallet rename " + std::string(40, 'e') + " nothing",
         {"Wallet was not renamed: no known wallet has the address e{40}"}},
        {"wallet rename " + main + " con", {quote("Wallet was not renamed: the name \"con\" is a reserved device name")}},
        {"wallet rename xyz name", {quote("Wallet was not renamed: the wallet \"xyz\" is not an address") + ".*"}},
        // Help lists what runs, and only that.
        {"help",
         {"Available commands:",
          "  wallet list                          : List of available wallets",
          "  section count                        : Show the number of sections",
          "  dfs count size                       : Show the total Dfs size",
          "  dfs add <file_path>                  : Add a file to the Dfs",
          "  dfs remove <file_id>                 : Remove a file from the Dfs",
          quote("  wallet add [name]                    : Create a wallet, with a name or without"),
          "  wallet rename <wallet_id> <name>     : Rename a wallet",
          "  wallet transfer <from> <to> <amount> : Transfer funds between wallets",
          "  export file <folder>                 : Export profile",
          "  export phrase                        : Export mnemonic phrase",
          "  export hex                           : Export hex",
          "  exit quit                            : Exit the application",
          "  help                                 : Show this help message",
          quote("An argument that holds blanks is written in double quotes: dfs add \"/tmp/my file.txt\"")}},
        {"section get 1", {"Incorrect command: \"section get 1\""}},
        // An empty ledger holds no section.
        {"section count", {"Sections count: 0"}},
        // Transfers say why they are refused; one the wallet cannot fund is
        // refused here rather than by every peer.
        {transfer + peer + " 1", {"Can not create transaction: wallet " + system + " holds 0 MVTH, less than 1"}},
        {transfer + peer + " 6",
         {"Can not create transaction: wallet " + system + " holds 5 MVTH, less than 6"},
         [&] { credit(*node.dag(), accounts.system_actor().id(), "5"); }},
        {transfer + "xyz 1", {quote("Can not create transaction: the receiver \"xyz\" is not an address") + ".*"}},
        {transfer + std::string(41, 'c') + " 1", {"Can not create transaction: the receiver \"c{41}\" is not an .*"}},
        {transfer + peer + " -1", {"Can not create transaction: the amount must be greater than 0"}},
        {transfer + peer + " abc", {quote("Can not create transaction: the amount \"abc\" is not a decimal number")}},
        {"wallet transfer " + std::string(40, 'e') + " " + peer + " 1",
         {"Can not create transaction: e{40} is not a wallet of this profile"}},
        {transfer + peer + " 1.25", {"Transaction sent"}},
        // A quoted argument keeps its blanks, for every command.
        {"dfs add \"" + spaced + "\"",
         {quote("File path: " + spaced), "File name: my file\\.txt", "File: my file\\.txt added successfully",
          "File id: [0-9a-f]{64}"}},
        {"dfs add \"" + spaced + "\"",
         {quote("File path: " + spaced), "File name: my file\\.txt",
          quote("Failed to add file: my file.txt, error: The file already exists."), "File id: [0-9a-f]{64}"}},
        {"dfs add /nonexistent",
         {"File path: /nonexistent", "File name: nonexistent",
          quote("Failed to add file: nonexistent, error: The specified file or directory does not exist.")}},
        {"dfs add " + spaced, {"<dfs add> expects 1 argument\\(s\\)\\. 2 were provided"}},
        {"dfs add \"" + spaced, {"<dfs add> has a quote that is not closed"}},
    };
    // A command's words are whole words: a typo beside a command runs nothing.
    const std::vector<std::string> typos = {
        "wallet address", "wallet addme", "wallet added x", "wallet lists", "wallet renamed " + main + " x",
        "wallet transfers " + system + " " + peer + " 1", "export phrases", "export phrase2", "export hexes",
        "export files .", "export file.", "dfs addnotes.txt", "dfs added \"" + spaced + "\"", "dfs removed 00",
        "dfs count sizes", "section counts", "helps", "quite", "exit!",
    };
    std::vector<Case> all = cases;
    for (const std::string& typo : typos) all.push_back({typo, {quote("Incorrect command: \"" + typo + "\"")}});

    // The console runs on the terminal; nothing is asserted until the
    // terminal is given back, so that failures reach the test's output.
    std::vector<Outcome> outcomes;
    std::string screen;
    bool started = false;
    {
        TerminalInPlace terminal;
        if (terminal.ready()) {
            started = true;
            int handled = 0;
            std::unique_ptr<SimpleConsole> console(SimpleConsole::start([&](const std::string& line) {
                processor.processInputCommand(line);
                ++handled;
            }));
            for (const Case& c : all) {
                if (c.before) c.before();
                LogCapture log;
                const int before = handled;
                terminal.type(c.typed + "\r");
                Outcome outcome;
                outcome.handled =
                    spin_until([&] { return handled > before; }, std::chrono::seconds(20));
                outcome.said = messages_of(log.text(), "consolecommandprocessor.cpp");
                outcomes.push_back(std::move(outcome));
            }
            console.reset();
            // The last redraw reaches the reader.
            spin_until([&] { return terminal.screen().find("> " + typos.back()) != std::string::npos; },
                       std::chrono::seconds(5));
            screen = terminal.screen();
        }
    }
    ASSERT_TRUE(started) << "no pseudo-terminal";

    ASSERT_EQ(outcomes.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE("typed: " + c.typed);
        ASSERT_TRUE(o.handled) << "the line was not handed over";
        ASSERT_EQ(o.said.size(), c.answers.size()) << ::testing::PrintToString(o.said);
        for (size_t j = 0; j < c.answers.size(); ++j) {
            EXPECT_TRUE(std::regex_match(o.said[j], std::regex(c.answers[j]))) << o.said[j] << "\n  !~ " << c.answers[j];
        }
    }

    // The typos made no wallet and showed no seed.
    EXPECT_EQ(accounts.accounts_ids().size(), 7u);
    EXPECT_EQ(screen.find("Mnemonic phrase"), std::string::npos);
    // The editor drew the characters, not their bytes one by one.
    EXPECT_NE(screen.find("\r\x1b[K> wallet add caf\xc3\xa9\r"), std::string::npos);
    EXPECT_EQ(screen.find("\r\x1b[K> wallet add caf\xc3\r"), std::string::npos);
    // What was stored: the renamed wallet's name, the file named with a blank.
    EXPECT_EQ(accounts.currentProfile().wallet_names().at(ActorId(main)), "\xc3\xb1" "and\xc3\xba");
    const auto rows = Dfs::Tables::ActorDirFile::get_dir_rows(ActorId(main), 0);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), 1u);
}
