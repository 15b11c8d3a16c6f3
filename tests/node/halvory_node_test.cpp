// The node object: its network identifier, start(), the start-up sequence
// and its wrapper. process() may run once per process, so every case that
// starts a node runs in a fresh child process of its own (a death test in
// the "threadsafe" style re-runs this program for the one case).
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <boost/asio/post.hpp>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include "common/fresh_process.h"
#include "common/log_capture.h"
#include "common/net_namespace.h"
#include "common/temp_dir.h"
#include "chain/actor_index.h"
#include "managers/account_controller.h"
#include "managers/halvory_node.h"
#include "managers/halvory_node_wrapper.h"
#include "network/network_manager.h"
#include "utils/halvory_settings.h"
#include "utils/thread_pool.h"

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::ScopedCwd;
using testing_support::TempDir;

namespace {

bool is_identifier(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{64}")); }

class NodeFolder : public ::testing::Test {
protected:
    // Start-up looks up the public address: every outside service points at
    // a closed port of the loopback, so no traffic leaves the host.
    NodeFolder() : cwd_(dir_.path()) {
        HalvorySettings settings;
        settings.first_node = "127.0.0.1";
        settings.local_ip_probes = std::vector<std::string>{"127.0.0.1"};
        settings.geolocation_service = "127.0.0.1:9";
        settings.geolocation_fallback = "127.0.0.1:9";
        EXPECT_TRUE(Utils::write_settings(settings));
    }
    TempDir dir_;
    ScopedCwd cwd_;
};

}  // namespace

TEST_F(NodeFolder, NetworkIdentifierIsNewAtEveryGenerationAndKeptInTheSettings) {
    HalvorySettings settings;
    settings.first_node = "198.18.0.1";
    settings.network_identifier = "stale";
    ASSERT_TRUE(Utils::write_settings(settings));

    HalvoryNode node(false, false, true);
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string identifier = node.generate_network_identifier();
        EXPECT_TRUE(is_identifier(identifier)) << identifier;
        EXPECT_EQ(Utils::read_settings().network_identifier, identifier);
        EXPECT_EQ(node.network_identifier(), identifier);
        seen.insert(identifier);
    }
    // One second holds at most a few of them with the same time text; the
    // random part tells them apart.
    EXPECT_GE(seen.size(), 19u);
    // The other settings stay.
    EXPECT_EQ(Utils::read_settings().first_node, "198.18.0.1");
}

TEST_F(NodeFolder, NetworkIdentifierComesFromTheSettingsOrIsMadeOnce) {
    {
        HalvorySettings settings;
        settings.network_identifier = std::string(64, 'a');
        ASSERT_TRUE(Utils::write_settings(settings));
        HalvoryNode node(false, false, true);
        EXPECT_EQ(node.network_identifier(), std::string(64, 'a'));
    }
    ASSERT_TRUE(Utils::write_settings(HalvorySettings{}));
    HalvoryNode node(false, false, true);
    const std::string made = node.network_identifier();
    EXPECT_TRUE(is_identifier(made));
    EXPECT_EQ(Utils::read_settings().network_identifier, made);
    EXPECT_EQ(node.network_identifier(), made);
}

TEST_F(NodeFolder, StartAnnouncesReadyOnceAndRemovesTheOldBlocksFolderEachTime) {
    HalvoryNode node(false, false, true);
    int ready = 0;
    QObject::connect(&node, &HalvoryNode::ready, [&] { ++ready; });
    LogCapture log;

    fs::create_directories("blocks/sub");
    std::ofstream("blocks/sub/file") << "x";
    node.start();
    node.start();
    EXPECT_EQ(ready, 0);  // not before the event loop runs the 10 ms timer
    EXPECT_TRUE(testnet::waitUntil([&] { return ready == 1 && !fs::exists("blocks"); }, 2000));

    fs::create_directories("blocks");
    node.start();
    EXPECT_TRUE(testnet::waitUntil([] { return !fs::exists("blocks"); }, 2000));
    testnet::pumpEvents(50);
    EXPECT_EQ(ready, 1);
    // The start line is wired by process() only.
    EXPECT_FALSE(log.contains("Your node successfully started"));
    EXPECT_EQ(node.getBlockCount(), 0u);
}

TEST_F(NodeFolder, DestructionRunsTheVpnCallbackOnceAndEndsNodeEnabled) {
    int calls = 0;
    LogCapture log;
    {
        HalvoryNodeWrapper wrapper(nullptr, false, false, true);
        wrapper.node()->InitVPN([&] { calls += 100; });
        wrapper.node()->InitVPN([&] { ++calls; });  // replaces the first
        node_enabled.store(true);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(node_enabled.load());
    const std::string text = log.text();
    const auto wrapper_line = text.find("] HalvoryNodeWrapper::~HalvoryNodeWrapper");
    const auto flag_line = text.find("] Set node_enabled to false");
    const auto node_line = text.find("] HalvoryNode::~HalvoryNode");
    ASSERT_NE(node_line, std::string::npos);
    EXPECT_LT(wrapper_line, flag_line);
    EXPECT_LT(flag_line, node_line);
}

TEST_F(NodeFolder, StartUpPreparesTheDataFolderAndWiresReady) {
    IN_FRESH_PROCESS({
        fs::create_directories("keystore");
        std::ofstream("keystore/profiles") << "[]";
        LogCapture log;
        auto wrapper_owner = std::make_unique<HalvoryNodeWrapper>(nullptr, false, false, true);
        HalvoryNodeWrapper& wrapper = *wrapper_owner;
        bool initialised = false;
        QObject::connect(wrapper.node(), &HalvoryNode::NodeInitialised, [&] { initialised = true; });
        wrapper.Init(false);

        EXPECT_TRUE(initialised);
        EXPECT_NE(wrapper.node()->actorIndex(), nullptr);
        EXPECT_NE(wrapper.node()->accountController(), nullptr);
        EXPECT_TRUE(node_enabled.load());
        for (const char* folder : {"profiles", "tmp", "dag", "actors"}) EXPECT_TRUE(fs::is_directory(folder)) << folder;
        // The older layout's folder became "profiles" with its content.
        EXPECT_FALSE(fs::exists("keystore"));
        EXPECT_TRUE(fs::exists("profiles/profiles"));
        const auto identifier = Utils::read_settings().network_identifier;
        ASSERT_TRUE(identifier.has_value());
        EXPECT_TRUE(is_identifier(*identifier));
        EXPECT_TRUE(log.contains("] Preparing folders"));
        EXPECT_TRUE(log.contains("] Working directory: " + fs::current_path().string()));
        // The DFS controller, with its global table; every actor saved from
        // now on gets its DFS folder and directory table.
        ASSERT_NE(wrapper.node()->dfs(), nullptr);
        EXPECT_TRUE(fs::exists("dfs/.dirs"));
        EXPECT_TRUE(log.contains("[Dfs] Started. Current size: 0, available: "));
        Actor<KeyPrivate> saved;
        saved.create(ActorType::User);
        ASSERT_TRUE(wrapper.node()->actorIndex()->save_actor(
            Actor<KeyPublic>(saved.id(), saved.type(), KeyPublic(saved.key().public_key()))));
        EXPECT_TRUE(fs::exists("dfs/" + saved.id().to_string() + "/.dir"));

        // A loaded profile starts the node: ready, then the start line.
        wrapper.node()->start();
        EXPECT_TRUE(testnet::waitUntil([&] { return log.contains("[Info] [file:/halvory_node.cpp"); }, 2000));
        EXPECT_TRUE(log.contains("Your node successfully started"));

        // The VPN shutdown callback still finds every manager.
        bool managers_alive = false;
        HalvoryNode* node = wrapper.node();
        node->InitVPN([&] { managers_alive = node->actorIndex() != nullptr && node->accountController() != nullptr; });
        wrapper_owner.reset();
        EXPECT_TRUE(managers_alive);
    });
}

// The namespace the test's own process made, for its fresh process.
constexpr const char* kLoopbackOnlyVariable = "HALVORY_NODE_TEST_NETNS";

TEST_F(NodeFolder, WithoutANetworkAddressTheStartLineSaysSo) {
    // A namespace with the loopback only. The fresh process re-runs this
    // test from its start and leaves through _Exit: only the test's own
    // process makes (and removes) the namespace.
    std::optional<testnet::NetNamespace> lonely;
    std::string name;
    if (in_fresh_process()) {
        const char* inherited = std::getenv(kLoopbackOnlyVariable);
        ASSERT_NE(inherited, nullptr);
        name = inherited;
    } else {
        lonely.emplace("nodeaddr");
        ASSERT_TRUE(lonely->ok());
        name = lonely->name();
        ::setenv(kLoopbackOnlyVariable, name.c_str(), 1);
    }
    IN_FRESH_PROCESS({
        // Threads the node starts are born inside it too.
        ASSERT_TRUE(testnet::enterNamespace(name));
        LogCapture log;
        auto wrapper = std::make_unique<HalvoryNodeWrapper>(nullptr, false, false, true);
        wrapper->Init(false);
        EXPECT_FALSE(wrapper->node()->network()->has_local_address());
        wrapper->node()->start();
        EXPECT_TRUE(testnet::waitUntil([&] { return log.contains("[Info] [file:/halvory_node.cpp"); }, 5000));
        EXPECT_TRUE(log.contains("Your node started without a network address: no network interface other than "
                                 "the loopback is running, and no peer can be reached until one is"));
        EXPECT_FALSE(log.contains("Your node successfully started"));
        wrapper.reset();
    });
    ::unsetenv(kLoopbackOnlyVariable);
}

TEST_F(NodeFolder, KeystoreBesideProfilesStaysAndProfilesIsUsed) {
    IN_FRESH_PROCESS({
        fs::create_directories("keystore");
        fs::create_directories("profiles");
        std::ofstream("keystore/old") << "1";
        HalvoryNode node(false, false, true);
        node.process();
        EXPECT_TRUE(fs::exists("keystore/old"));
        EXPECT_TRUE(fs::is_directory("profiles"));
        EXPECT_FALSE(fs::exists("profiles/old"));
    });
}

TEST_F(NodeFolder, ASecondStartUpInOneProcessIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ::dup2(2, 1);  // the fatal line goes to standard output
            HalvoryNode first(false, false, true);
            first.process();
            HalvoryNode second(false, false, true);
            second.process();
        },
        "Two instances of Node");
}

TEST_F(NodeFolder, LibsodiumSetUpBeforeTheNodeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ::dup2(2, 1);
            if (sodium_init() != 0) std::_Exit(3);
            HalvoryNode node(false, false, true);
            node.process();
        },
        "Encryption init error");
}

TEST_F(NodeFolder, ThreadedNodeStartsOnItsOwnThreadAndStopsCleanly) {
    IN_FRESH_PROCESS({
        int calls = 0;
        std::atomic<QThread*> process_thread{nullptr};
        {
            HalvoryNodeWrapper wrapper(nullptr, false, false, true);
            QObject::connect(
                wrapper.node(), &HalvoryNode::NodeInitialised, wrapper.node(),
                [&] { process_thread = QThread::currentThread(); }, Qt::DirectConnection);
            wrapper.node()->InitVPN([&] { ++calls; });
            wrapper.Init(true);
            EXPECT_TRUE(testnet::waitUntil([&] { return process_thread != nullptr; }, 5000));
            EXPECT_NE(process_thread.load(), QThread::currentThread());
            EXPECT_EQ(wrapper.node()->thread(), process_thread.load());
        }
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(node_enabled.load());
    });
}

TEST_F(NodeFolder, PoolJobsEndBeforeTheManagersTheyUseAreDeleted) {
    IN_FRESH_PROCESS({
        auto wrapper = std::make_unique<HalvoryNodeWrapper>(nullptr, false, false, true);
        wrapper->Init(false);
        AccountController* accounts = wrapper->node()->accountController();
        std::atomic<bool> gone{false};
        QObject::connect(accounts, &QObject::destroyed, [&] { gone = true; });

        // More jobs than threads: the running ones finish against live
        // managers, the queued ones are dropped.
        std::atomic<int> started{0};
        std::atomic<int> late{0};
        auto pool = ThreadPoolBoost::instance(4);
        for (int i = 0; i < 8; ++i) {
            boost::asio::post(pool->get_executor(), [&, accounts] {
                ++started;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                (void)accounts->has_profile();
                if (gone) ++late;
            });
        }
        pool.reset();
        EXPECT_TRUE(testnet::waitUntil([&] { return started > 0; }, 5000));
        wrapper.reset();
        EXPECT_TRUE(gone);
        EXPECT_EQ(late, 0);
    });
}
