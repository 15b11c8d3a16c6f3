#pragma once
// JobGate: lets work posted to a worker pool use its owner only while the
// owner lives. A wrapped job runs only while the gate is open; close() shuts
// the gate and waits for the jobs already running, so once it returns no job
// touches the owner again (jobs still queued find the gate shut and return).
// The owner closes the gate before anything the jobs use is destroyed.
//
// A gate can also be held: jobs that start while it is held wait at the gate,
// before their work, until it is released (or closed, and then do not run).
// Tests hold it to show what a caller has done before its jobs run.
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

    // A job that runs `work` if the gate is still open when the job starts
    // (once it is released, when it is held then).
    template <class Work>
    auto wrap(Work work) {
        return [state = state_, work = std::move(work)]() mutable {
            {
                std::unique_lock lock(state->mutex);
                if (state->held && !state->closed) {
                    ++state->waiting;
                    state->released.wait(lock, [&] { return !state->held || state->closed; });
                    --state->waiting;
                }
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

    // Shuts the gate (jobs waiting at a held gate return without running)
    // and waits for the running jobs. Must not be called from inside a job
    // of this gate. Calling it again does nothing more.
    void close() {
        std::unique_lock lock(state_->mutex);
        state_->closed = true;
        state_->released.notify_all();
        state_->idle.wait(lock, [this] { return state_->running == 0; });
    }

    bool is_open() const {
        std::lock_guard lock(state_->mutex);
        return !state_->closed;
    }

    // Jobs that start from now on wait at the gate until release().
    void hold() {
        std::lock_guard lock(state_->mutex);
        state_->held = true;
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->held = false;
        state_->released.notify_all();
    }
    // The jobs waiting at the held gate.
    size_t waiting() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiting;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        std::condition_variable released;
        size_t running = 0;
        size_t waiting = 0;
        bool closed = false;
        bool held = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
