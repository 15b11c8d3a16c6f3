#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "utils/safeptr.h"

namespace {

using namespace std::chrono_literals;

TEST(SafePtr, CopiesShareTheObject) {
    SafePtr<std::set<int>> table;
    EXPECT_TRUE(table->empty());
    SafePtr<std::set<int>> copy(table);
    copy->insert(1);
    table->insert(2);
    EXPECT_EQ(*(*table), (std::set<int>{1, 2}));

    SafePtr<std::set<int>> other;
    other = copy;
    other->insert(3);
    EXPECT_EQ(table->size(), 3u);
}

// A block holding the object through operator* keeps every other thread out,
// also through a copy, until the proxy is gone.
TEST(SafePtr, ProxyBlocksOtherThreadsThroughCopies) {
    SafePtr<std::set<int>> table;
    table->insert(1);
    SafePtr<std::set<int>> copy(table);

    std::promise<void> started;
    std::atomic<bool> inserted{false};
    std::thread other;
    {
        auto locked = *table;
        other = std::thread([&] {
            started.set_value();
            copy->insert(2);
            inserted = true;
        });
        started.get_future().wait();
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(inserted.load());
        for (int value : *locked) EXPECT_EQ(value, 1);
        EXPECT_EQ(locked->size(), 1u);
    }
    other.join();
    EXPECT_TRUE(inserted.load());
    EXPECT_EQ(table->size(), 2u);
}

// Making a copy waits while another thread works under a proxy.
TEST(SafePtr, CopyWaitsForTheHoldingThread) {
    SafePtr<std::set<int>> table;
    std::atomic<bool> copied{false};
    std::thread other;
    {
        auto locked = *table;
        other = std::thread([&] {
            SafePtr<std::set<int>> copy(table);
            copied = true;
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(copied.load());
    }
    other.join();
    EXPECT_TRUE(copied.load());
}

TEST(SafePtr, NestedProxiesOnOneThreadDoNotDeadlock) {
    SafePtr<std::set<int>> table;
    SafePtr<std::set<int>> copy(table);
    auto outer = *table;
    outer->insert(1);
    {
        auto inner = *copy;
        inner->insert(2);
        table->insert(3);
        copy->insert(static_cast<int>(table->size()) + 1);
    }
    EXPECT_EQ(*outer, (std::set<int>{1, 2, 3, 4}));
}

// A recursive mutex whose lock and unlock read its own state, so that
// unlocking a destroyed mutex is a use after free the sanitizer reports.
class CheckedMutex {
public:
    ~CheckedMutex() { alive_ = 0xdead; }
    void lock() {
        mutex_.lock();
        check();
    }
    void unlock() {
        check();
        mutex_.unlock();
    }

private:
    void check() const {
        if (alive_ != 0x600d) ADD_FAILURE() << "mutex used after destruction";
    }
    std::recursive_mutex mutex_;
    volatile int alive_ = 0x600d;
};

// A proxy keeps both the object and the mutex alive: the proxy may outlive
// every SafePtr and still unlock a live mutex on destruction.
TEST(SafePtr, ProxyOutlivesTheLastSafePtr) {
    using Table = SafePtr<std::set<std::string>, CheckedMutex>;
    std::optional<Table> table(std::in_place);
    (*table)->insert("kept");
    {
        auto locked = **table;
        table.reset();
        EXPECT_EQ(locked->count("kept"), 1u);
        locked->insert("more");
        EXPECT_EQ(locked->size(), 2u);
    }
    table.emplace();
    auto pointer = (*table).operator->();
    table.reset();
    pointer->insert("kept");
}

}  // namespace
