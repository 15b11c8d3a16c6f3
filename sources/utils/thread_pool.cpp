#include "utils/thread_pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// The process-wide pools, empty until first requested. Their destructors run
// at exit, stopping and joining a pool that is still alive then.
std::shared_ptr<ThreadPoolBoost> thread_pool_dfs;
std::shared_ptr<ThreadPoolBoost> thread_pool_dag;
std::shared_ptr<ThreadPoolBoost> thread_pool_prove;

// A one-byte spin lock over the three pointers. A waiting thread alternates
// between a processor pause and a 1 us sleep (not a cancellation point).
class SpinLock {
public:
    void lock() {
        for (unsigned attempt = 0; flag_.exchange(1, std::memory_order_acquire) != 0; ++attempt) {
            if (attempt % 2 == 0) {
                pause();
            } else {
                int previous = 0;
                pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
                std::this_thread::sleep_for(std::chrono::microseconds(1));
                pthread_setcancelstate(previous, nullptr);
            }
        }
    }
    void unlock() { flag_.store(0, std::memory_order_release); }

private:
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::atomic<unsigned char> flag_{0};
};

SpinLock mutex;

std::shared_ptr<ThreadPoolBoost> get_or_create(std::shared_ptr<ThreadPoolBoost>& pool,
                                               size_t threads) {
    std::lock_guard lock(mutex);
    if (!pool) pool = std::make_shared<ThreadPoolBoost>(threads);
    return pool;
}

}  // namespace

ThreadPoolBoost::ThreadPoolBoost(size_t threads) {
    if (threads == 0) {
        throw std::runtime_error("ThreadPoolBoost::ThreadPoolBoost: Incorrect threads count value: " +
                                 std::to_string(threads));
    }
    pool_ = std::make_unique<boost::asio::thread_pool>(threads);
}

ThreadPoolBoost::~ThreadPoolBoost() = default;

std::shared_ptr<ThreadPoolBoost> ThreadPoolBoost::instance_dfs(size_t threads) {
    return get_or_create(thread_pool_dfs, threads);
}

std::shared_ptr<ThreadPoolBoost> ThreadPoolBoost::instance(size_t threads) {
    return get_or_create(thread_pool_dag, threads);
}

std::shared_ptr<ThreadPoolBoost> ThreadPoolBoost::instance_prove(size_t threads) {
    return get_or_create(thread_pool_prove, threads);
}

void ThreadPoolBoost::terminate() {
    // The released pools are destroyed (their threads joined) only after the
    // lock is given back: a handler still running on one of them may ask for
    // a pool, and joining its thread while holding the lock it waits for
    // would never end.
    std::shared_ptr<ThreadPoolBoost> released[2];
    std::lock_guard lock(mutex);
    size_t count = 0;
    for (auto* pool : {&thread_pool_dfs, &thread_pool_dag}) {
        if (*pool) {
            (*pool)->pool_->stop();
            released[count++] = std::move(*pool);
        }
    }
    // Gives the stopped pools' threads time to leave their running handlers.
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

void ThreadPoolBoost::initialize(boost::asio::thread_pool&, size_t) {}

void ThreadPoolBoost::join() { pool_->join(); }

boost::asio::thread_pool::executor_type ThreadPoolBoost::get_executor() {
    return pool_->get_executor();
}
