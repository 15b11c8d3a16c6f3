#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/asio/post.hpp>

#include "utils/thread_pool.h"

namespace {

using namespace std::chrono_literals;

// How many handlers the pool runs at once, when `expected` is the answer:
// posts expected + 1 handlers that block until released, waits for
// `expected` of them to start, then gives one more the chance to start.
size_t parallel_handlers(ThreadPoolBoost& pool, size_t expected) {
    std::mutex mutex;
    std::condition_variable changed;
    size_t started = 0;
    size_t finished = 0;
    bool release = false;
    for (size_t i = 0; i <= expected; ++i) {
        boost::asio::post(pool.get_executor(), [&] {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            ++finished;
            changed.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return started >= expected; });
    // Give an extra thread, if there were one, the chance to start the last handler.
    changed.wait_for(lock, 200ms, [&] { return started > expected; });
    const size_t parallel = started;
    release = true;
    changed.notify_all();
    changed.wait(lock, [&] { return finished == expected + 1; });
    return parallel;
}

TEST(ThreadPoolBoost, FirstRequestFixesTheThreadCount) {
    ThreadPoolBoost::terminate();
    const auto ledger = ThreadPoolBoost::instance(4);
    EXPECT_EQ(ThreadPoolBoost::instance(1), ledger);
    EXPECT_NE(ThreadPoolBoost::instance_dfs(1), ledger);
    EXPECT_EQ(parallel_handlers(*ledger, 4), 4u);
    EXPECT_EQ(parallel_handlers(*ThreadPoolBoost::instance_dfs(3), 1), 1u);

    const auto prove = ThreadPoolBoost::instance_prove(2);
    EXPECT_EQ(ThreadPoolBoost::instance_prove(5), prove);
    EXPECT_EQ(parallel_handlers(*prove, 2), 2u);
}

TEST(ThreadPoolBoost, ZeroThreadsThrowsAndCreatesNothing) {
    ThreadPoolBoost::terminate();
    try {
        ThreadPoolBoost::instance_dfs(0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ThreadPoolBoost::ThreadPoolBoost: Incorrect threads count value: 0");
    }
    const auto dfs = ThreadPoolBoost::instance_dfs(4);
    ASSERT_NE(dfs, nullptr);
    EXPECT_EQ(parallel_handlers(*dfs, 4), 4u);
}

TEST(ThreadPoolBoost, TerminateStopsThePoolsAndALaterRequestCreatesAFreshOne) {
    const auto old_dfs = ThreadPoolBoost::instance_dfs(4);
    const auto old_ledger = ThreadPoolBoost::instance(4);
    const auto prove = ThreadPoolBoost::instance_prove(1);

    const auto before = std::chrono::steady_clock::now();
    ThreadPoolBoost::terminate();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);

    // The stopped pools no longer run what is posted to them.
    std::atomic<int> ran{0};
    for (const auto& pool : {old_dfs, old_ledger}) {
        boost::asio::post(pool->get_executor(), [&] { ++ran; });
        pool->join();
    }
    EXPECT_EQ(ran.load(), 0);

    const auto dfs = ThreadPoolBoost::instance_dfs(2);
    EXPECT_NE(dfs, old_dfs);
    EXPECT_EQ(parallel_handlers(*dfs, 2), 2u);
    EXPECT_NE(ThreadPoolBoost::instance(1), old_ledger);
    // The proof pool is left alone.
    EXPECT_EQ(ThreadPoolBoost::instance_prove(3), prove);
    ThreadPoolBoost::terminate();
}

// A handler still running on a pool that terminate() stops may ask for a
// pool: it waits for terminate() to give its lock back and gets a fresh one,
// and terminate() returns. In a child process, so a hang ends in the alarm.
TEST(ThreadPoolBoostDeathTest, HandlerAskingForAPoolDuringTerminateDoesNotHang) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            alarm(10);
            std::atomic<bool> started{false};
            std::atomic<bool> go{false};
            std::atomic<bool> got_pool{false};
            boost::asio::post(ThreadPoolBoost::instance(2)->get_executor(), [&] {
                started = true;
                while (!go) std::this_thread::yield();
                // terminate() holds its lock for a second from now on.
                std::this_thread::sleep_for(200ms);
                got_pool = ThreadPoolBoost::instance(1) != nullptr;
            });
            while (!started) std::this_thread::yield();
            go = true;
            ThreadPoolBoost::terminate();
            _exit(got_pool ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
