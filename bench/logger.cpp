// Cost of a log line: one that the gate drops, and one written to the log
// file (formatted, written and flushed), from one thread and from eight at
// once. The counter allocs/line counts heap allocations per line, which stays
// at zero once a thread's buffers have grown to its lines.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include <benchmark/benchmark.h>

#include "utils/logger.h"

namespace {

std::atomic<long> g_allocations{0};

// Each run writes into a fresh folder under the temporary folder.
class LogFolder {
public:
    LogFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "halvory-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
        Logger::instance().set_logs_dir(path_);
        Logger::start_file("bench");
    }
    ~LogFolder() {
        Logger::stop_file();
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

private:
    std::string path_;
};

void report_allocations(benchmark::State& state, long before) {
    state.counters["allocs/line"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_GatedLine(benchmark::State& state) {
    Logger::instance().set_debug(false);
    const long before = g_allocations.load();
    int n = 0;
    for (auto _ : state) LOG_WARNING("[Bench] dropped line {} of {}", ++n, "the gate");
    report_allocations(state, before);
}
BENCHMARK(BM_GatedLine);

void BM_FileLine(benchmark::State& state) {
    static LogFolder* folder = nullptr;
    if (state.thread_index() == 0) {
        Logger::instance().set_debug(false);
        folder = new LogFolder();
    }
    LOG_WARNING("[Bench] warm-up");  // grows this thread's buffers once
    const long before = g_allocations.load();
    int n = 0;
    for (auto _ : state) {
        LOG_WARNING("[Bench] section {} stored with {} transactions, hash {}", ++n, 42,
                    "6f1ed002ab5595859014ebf0951522d9c4b6a4f1c4a0c3b3e4a7e7e51a1d9c55");
    }
    if (state.thread_index() == 0) {
        report_allocations(state, before);
        delete folder;
    }
}
BENCHMARK(BM_FileLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

// Counts every heap allocation of the program.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
