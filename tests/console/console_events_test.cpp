// The console's event lines: network status, own transactions, DFS file
// events, their wiring to a started node, and the update timer's interval.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QTimer>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "SRC/console_events.h"
#include "chain/transaction.h"
#include "dfs/dfs_controller.h"
#include "common/fresh_process.h"
#include "common/net_namespace.h"
#include "console/console_support.h"
#include "managers/halvory_node_wrapper.h"
#include "network/network_manager.h"
#include "utils/halvory_settings.h"
#include "utils/logger.h"

using console_test::messages_of;
using testing_support::LogCapture;
using testing_support::ScopedCwd;
using testing_support::TempDir;
using Lines = std::vector<std::string>;

namespace {

// Sets the fields that the event lines print, plus the type that decides their form. The amount is
// read as decimal, so "12.5" is twelve and a half.
Transaction transaction(TransactionType type, const ActorId& sender, const ActorId& receiver,
                        const std::string& amount) {
    Transaction t;
    t.set_type(type);
    t.set_sender(sender);
    t.set_receiver(receiver);
    t.set_amount(BigNumberFloat(amount, NumeralBase::Dec));
    return t;
}

}  // namespace

// The line object remembers the last state. Of the five calls the second and the fourth report:
// the first says nothing because a start without a connection is no change, and the others repeat
// the state before them.
TEST(ConsoleEvents, NetworkStatusIsReportedWhenItChanges) {
    LogCapture log;
    ConsoleEvents::NetworkStatusLine line;
    for (const bool connected : {false, true, true, false, false}) line(connected);
    EXPECT_EQ(messages_of(log.text(), "console_events.cpp"),
              (Lines{"Halvory decentralized network is online", "Halvory decentralized network is offline"}));
}

// Eight calls give four lines. A failed dial and a lost connection share one memory of having said
// "offline", and going online clears it.
TEST(ConsoleEvents, AnUnreachableFirstNodeSaysOfflineOncePerSpell) {
    LogCapture log;
    ConsoleEvents::NetworkStatusLine line;
    const QString first = QStringLiteral("198.51.100.7");
    // Never online yet: the first failed dial says so, the next ones do not.
    line.first_node_unreachable(first);
    line.first_node_unreachable(first);
    // Silent, because the failed dial has already reported the network as offline.
    line(false);
    line(true);
    line.first_node_unreachable(first);  // online through another peer
    // Lost: the offline line has been said already.
    line(false);
    // Silent as well: the loss of the connection was reported just before, so the failed dial adds
    // nothing new.
    line.first_node_unreachable(first);
    line(true);
    EXPECT_EQ(messages_of(log.text(), "console_events.cpp"),
              (Lines{"Halvory decentralized network is offline: the first node 198.51.100.7 can not be reached, "
                     "trying again",
                     "Halvory decentralized network is online", "Halvory decentralized network is offline",
                     "Halvory decentralized network is online"}));
}

// The sign is taken from the user's side: minus when the sender is one of the own wallets, plain
// when the money comes in from elsewhere. A reward from a wallet to itself stays positive, and a
// conversion has a line of its own without addresses.
TEST(ConsoleEvents, OwnTransactionLines) {
    const ActorId mine(std::string(40, 'a')), other_mine(std::string(40, 'b')), theirs(std::string(40, 'c'));
    const std::vector<ActorId> own = {mine, other_mine};
    const std::string a = mine.to_string(), b = other_mine.to_string(), c = theirs.to_string();
    struct Case {
        Transaction t;
        std::string line;
    };
    const std::vector<Case> cases = {
        {transaction(TransactionType::Regular, mine, theirs, "12.5"),
         "Transaction. Sender: " + a + ", receiver: " + c + ", amount: -12.5"},
        {transaction(TransactionType::Repeatable, mine, theirs, "12.5"),
         "Transaction. Sender: " + a + ", receiver: " + c + ", amount: -12.5"},
        // Between two own wallets: the sender is the user's.
        {transaction(TransactionType::Regular, mine, other_mine, "12.5"),
         "Transaction. Sender: " + a + ", receiver: " + b + ", amount: -12.5"},
        {transaction(TransactionType::Regular, theirs, mine, "12.5"),
         "Transaction. Sender: " + c + ", receiver: " + a + ", amount: 12.5"},
        {transaction(TransactionType::Reward, mine, mine, "0.25"),
         "Transaction. Sender: " + a + ", receiver: " + a + ", amount: 0.25"},
        {transaction(TransactionType::Conversion, mine, mine, "3.5"), "Mining Reward: 3.5"},
    };
    // A new capture for each case, so one transaction must give exactly one line.
    for (const Case& c : cases) {
        LogCapture log;
        ConsoleEvents::logOwnTransaction(c.t, own);
        EXPECT_EQ(messages_of(log.text(), "console_events.cpp"), Lines{c.line});
    }
}

// Emits the signals by hand on a node that is set up but needs no outside service, to show that
// the two connect calls attach the lines checked one by one in the tests above. It runs in its own
// process, which keeps its settings and node apart from the other tests.
TEST(ConsoleEvents, LinesFollowTheNodesSignals) {
    IN_FRESH_PROCESS({
        TempDir dir;
        ScopedCwd cwd(dir.path());
        // Every outside service at a closed loopback port.
        HalvorySettings settings;
        settings.first_node = "127.0.0.1";
        settings.local_ip_probes = std::vector<std::string>{"127.0.0.1"};
        settings.geolocation_service = "127.0.0.1:9";
        settings.geolocation_fallback = "127.0.0.1:9";
        ASSERT_TRUE(Utils::write_settings(settings));
        auto wrapper = std::make_unique<HalvoryNodeWrapper>(nullptr, false, false, true);
        wrapper->Init(false);
        HalvoryNode& node = *wrapper->node();
        ASSERT_TRUE(node.accountController()->create_profile(AccountController::login_hash("dan", "pw")));
        ConsoleEvents::connectNodeLines(node);
        ConsoleEvents::connectDfsLines(*node.dfs());

        LogCapture log;
        for (const bool connected : {false, true, true, false}) Q_EMIT node.network()->connectionStatusChanged(connected);
        const ActorId main = node.accountController()->currentProfile().main_id();
        const ActorId stranger(std::string(40, 'c'));
        Q_EMIT node.selfTxAdded(transaction(TransactionType::Regular, main, stranger, "1.25"));
        Q_EMIT node.selfTxAdded(transaction(TransactionType::Regular, stranger, main, "1.25"));
        EXPECT_EQ(messages_of(log.text(), "console_events.cpp"),
                  (Lines{"Halvory decentralized network is online", "Halvory decentralized network is offline",
                         "Transaction. Sender: " + main.to_string() + ", receiver: " + stranger.to_string() + ", amount: -1.25",
                         "Transaction. Sender: " + stranger.to_string() + ", receiver: " + main.to_string() +
                             ", amount: 1.25"}));

        // The DFS lines are untagged: with debug output off they reach the
        // log file only.
        Dfs::DirRow row;
        row.actor_id = main;
        row.file_id = std::string(64, 'd');
        row.name = "notes.txt";
        const std::string text = fmt::format("{}", row);
        LogCapture dfs_log;
        ASSERT_FALSE(Logger::instance().debug());
        const std::string shown = console_test::stdout_of([&] {
            // No file is moved here; the signals alone must produce the lines. The last one names
            // an actor outside the profile and is logged all the same, so these lines are not
            // limited to own files.
            Q_EMIT node.dfs()->added(main, row);
            Q_EMIT node.dfs()->uploaded(main, row);
            Q_EMIT node.dfs()->downloaded(main, row);
            Q_EMIT node.dfs()->downloadProgress(main, row.file_id, 40);
            Q_EMIT node.dfs()->uploadProgress(stranger, row.file_id, 100);
        });
        EXPECT_EQ(messages_of(dfs_log.text(), "console_events.cpp"),
                  (Lines{"[Console/DFS] Added " + text, "[Console/DFS] Uploaded " + text,
                         "[Console/DFS] Downloaded " + text,
                         "[Console/DFS] Download progress: " + main.to_string() + " " + row.file_id + " 40",
                         "[Console/DFS] Upload progress: " + stranger.to_string() + " " + row.file_id + " 100"}));
        EXPECT_EQ(shown.find("Console/DFS"), std::string::npos) << shown;
        wrapper.reset();
    });
}

// The interval is random, so the test draws it many times, checks the bounds on each draw and then
// looks at the spread.
TEST(ConsoleEvents, TheUpdateTimerRepeatsEveryFiftyToSeventyMinutes) {
    std::set<int> drawn;
    for (int run = 0; run < 40; ++run) {
        QTimer timer;
        const int minutes = ConsoleEvents::armUpdateTimer(timer);
        EXPECT_GE(minutes, 50);
        EXPECT_LE(minutes, 70);
        // The function returns minutes while the timer counts milliseconds: 50 minutes are 3000000
        // and 70 are 4200000.
        EXPECT_EQ(timer.interval(), minutes * 60000);
        EXPECT_TRUE(timer.isActive());
        // A repeating timer stays armed after it fires, with the interval drawn at the start.
        EXPECT_FALSE(timer.isSingleShot());
        drawn.insert(minutes);
    }
    // A set keeps equal values once, so a constant interval would leave it with a single element
    // after the 40 runs.
    EXPECT_GT(drawn.size(), 1u);  // drawn per run, not fixed
}
