#pragma once
// JobGate: lets work posted to a worker pool use its owner only while the
// owner lives. A wrapped job runs only while the gate is open; close() shuts
// the gate and waits for the jobs already running, so once it returns no job
// touches the owner again (jobs still queued find the gate shut and return).
// The owner closes the gate before anything the jobs use is destroyed.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

class JobGate {
public:
    JobGate() = default;
    JobGate(const JobGate&) = delete;
    JobGate& operator=(const JobGate&) = delete;
    ~JobGate() { close(); }

    // A job that runs `work` if the gate is still open when the job starts.
    template <class Work>
    auto wrap(Work work) {
        return [state = state_, work = std::move(work)]() mutable {
            {
                std::lock_guard lock(state->mutex);
                if (state->closed) return;
                ++state->running;
            }
            struct Leave {
                State& state;
                ~Leave() {
                    std::lock_guard lock(state.mutex);
                    if (--state.running == 0) state.idle.notify_all();
                }
            } leave{*state};
            work();
        };
    }

    // Shuts the gate and waits for the running jobs. Must not be called from
    // inside a job of this gate. Calling it again does nothing more.
    void close() {
        std::unique_lock lock(state_->mutex);
        state_->closed = true;
        state_->idle.wait(lock, [this] { return state_->running == 0; });
    }

    bool is_open() const {
        std::lock_guard lock(state_->mutex);
        return !state_->closed;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        size_t running = 0;
        bool closed = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
