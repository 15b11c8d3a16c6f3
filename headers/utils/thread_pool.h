#pragma once
// ThreadPoolBoost: one boost::asio::thread_pool, and the three process-wide
// pools shared by std::shared_ptr: DFS work, ledger work and proofs. Each pool
// is created by its first request, whose thread count it keeps; later
// requests return the same pool whatever they ask for. Work is posted with
// boost::asio::post(pool->get_executor(), handler) and runs on the pool's
// threads in parallel; handlers synchronise their own data.
//
// The getters and terminate() may be called from any thread; one spin lock
// serialises them (also over terminate's one-second pause).

#include <cstddef>
#include <memory>

#include <boost/asio/thread_pool.hpp>

class ThreadPoolBoost {
public:
    // Throws std::runtime_error for a count of 0.
    explicit ThreadPoolBoost(size_t threads);
    // Stops the pool and joins its threads.
    ~ThreadPoolBoost();
    ThreadPoolBoost(const ThreadPoolBoost&) = delete;
    ThreadPoolBoost& operator=(const ThreadPoolBoost&) = delete;

    static std::shared_ptr<ThreadPoolBoost> instance_dfs(size_t threads);
    // The ledger pool.
    static std::shared_ptr<ThreadPoolBoost> instance(size_t threads);
    static std::shared_ptr<ThreadPoolBoost> instance_prove(size_t threads);

    // Stops and releases the DFS and ledger pools (handlers not yet started
    // are dropped; holders of other references keep a stopped pool), then
    // waits one second. The next request creates a fresh pool.
    static void terminate();

    // Does nothing; kept for callers that prepare a pool of their own.
    static void initialize(boost::asio::thread_pool& pool, size_t threads);

    // Waits until the pool's threads have finished.
    void join();

    boost::asio::thread_pool::executor_type get_executor();

private:
    std::unique_ptr<boost::asio::thread_pool> pool_;
};
