#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "utils/job_gate.h"

// close() returns only after a running job has finished, and a job that
// starts after close() does not run.
TEST(JobGate, CloseWaitsForRunningJobsAndDropsLaterOnes) {
    auto gate = std::make_unique<JobGate>();
    std::promise<void> started;
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    auto running = gate->wrap([&] {
        started.set_value();
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finished = true;
    });
    std::atomic<int> late_runs{0};
    auto late = gate->wrap([&] { ++late_runs; });

    std::thread worker(running);
    started.get_future().wait();
    std::thread closer([&] { gate->close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished.load());  // close() is still waiting
    release = true;
    closer.join();
    EXPECT_TRUE(finished.load());
    worker.join();

    EXPECT_FALSE(gate->is_open());
    gate.reset();  // the queued job outlives its gate
    late();
    EXPECT_EQ(late_runs.load(), 0);
}

// A held gate keeps the jobs that start from their work until it is
// released; closing it meanwhile lets them return without running, and
// close() does not wait for them.
TEST(JobGate, AHeldGateKeepsJobsUntilReleasedOrClosed) {
    for (const bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "closed while held" : "released");
        JobGate gate;
        gate.hold();
        std::atomic<int> runs{0};
        std::thread first(gate.wrap([&] { ++runs; }));
        std::thread second(gate.wrap([&] { ++runs; }));
        while (gate.waiting() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(runs.load(), 0);
        if (closing) {
            gate.close();
        } else {
            gate.release();
        }
        first.join();
        second.join();
        EXPECT_EQ(runs.load(), closing ? 0 : 2);
        EXPECT_EQ(gate.waiting(), 0u);
    }
}
