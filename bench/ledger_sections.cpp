// Ledger section costs: hashing and copying a transaction (every copy
// re-hashes), its MessagePack form, reading a section file of N transactions,
// and saving one transaction into a section of N (read, merge, atomic
// replace with flush). Runs in a temporary data folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <set>

#include "chain/dag/dag.h"
#include "utils/msgpack_describe.h"

namespace {

// The node handed to the Dag under test: its overrides do nothing or return an empty value or
// zero, so callbacks from the Dag add next to nothing to the measured times.
class QuietNode : public LedgerNode {
public:
    ActorId network_id() const override { return {}; }
    void set_network_id(const ActorId&) override {}
    Actor<KeyPublic> actor(const ActorId&) override { return {}; }
    std::vector<ActorId> account_ids() override { return {}; }
    void dag_status(DagStatus) override {}
    void dag_sync_start(const BigNumber&, const BigNumber&) override {}
    void dag_sync_progress(const BigNumber&) override {}
    void dag_timer_start(int) override {}
    void dag_timer_stop() override {}
    void dag_control_started() override {}
    void dag_control_ended() override {}
    void self_tx_added(const Transaction&) override {}
    void self_tx_init_contract_added(const Transaction&) override {}
    void self_tx_repeatable_added(const Transaction&) override {}
    int active_connections_count() override { return 0; }
    std::string send_message(const std::string&, MessageType, SendMode, MessageStatus, const Responder&) override {
        return {};
    }
    void send_interval_hash(const HashInterval&) override {}
};

// Equal arguments give equal field values. Within one section only the timestamp argument varies,
// and it is what tells the transactions of a batch apart: sample(s, 3) is stamped
// 1'700'000'000'003.
Transaction sample(int64_t section, uint64_t timestamp) {
    Transaction t;
    t.set_sender(ActorId(std::string(40, 'a')));
    t.set_receiver(ActorId(std::string(40, 'b')));
    t.set_token(ActorId(std::string(40, 'c')));
    t.set_amount(BigNumberFloat(std::string("1234.5678"), NumeralBase::Dec));
    t.set_timestamp(1'700'000'000'000ULL + timestamp);
    t.set_prev_hashs({std::string(64, 'd'), std::string(64, 'e')});
    t.set_section(section);
    return t;
}

// A data folder of its own for the process.
struct Folder {
    // The benchmarks pass no path to the Dag, so the data folder is chosen through the working
    // directory of the whole process; this has to happen before a Dag is built.
    Folder() {
        path = std::filesystem::temp_directory_path() / ("bench-ledger-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        std::filesystem::current_path(path);
    }
    // Steps out of the folder before deleting it. The error_code overloads keep a failed cleanup
    // from throwing out of a destructor.
    ~Folder() {
        std::error_code ignored;
        std::filesystem::current_path("/", ignored);
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// Built on the first call and removed at program exit, so a run limited to the hashing, copying or
// MessagePack benchmarks creates no folder.
Folder& folder() {
    static Folder f;
    return f;
}

QuietNode quiet;

void BM_TransactionHash(benchmark::State& state) {
    const Transaction t = sample(26, 1);
    for (auto _ : state) benchmark::DoNotOptimize(t.calculate_hash());
}
BENCHMARK(BM_TransactionHash);

void BM_TransactionCopy(benchmark::State& state) {
    const Transaction t = sample(26, 1);
    for (auto _ : state) {
        Transaction copy = t;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_TransactionCopy);

void BM_TransactionMessagePackRoundTrip(benchmark::State& state) {
    // Packed once, before the loop, so the reported time is that of deserialize alone.
    const std::string bytes = MessagePack::serialize(sample(26, 1));
    for (auto _ : state) benchmark::DoNotOptimize(MessagePack::deserialize<Transaction>(bytes));
}
BENCHMARK(BM_TransactionMessagePackRoundTrip);

void BM_ReadSection(benchmark::State& state) {
    folder();
    Dag dag(&quiet);
    // Each size gets a section number of its own, 1001, 1010 or 1100, so batches of different
    // sizes never share a section.
    const int64_t s = 1000 + state.range(0);
    std::set<Transaction> batch;
    for (int64_t i = 0; i < state.range(0); ++i) batch.insert(sample(s, static_cast<uint64_t>(i)));
    dag.save_transactions(batch);
    for (auto _ : state) benchmark::DoNotOptimize(dag.read_section(s));
    // Counts transactions rather than reads: 50 iterations over a section of 100 report 5,000
    // items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadSection)->Arg(1)->Arg(10)->Arg(100);

void BM_SaveIntoSection(benchmark::State& state) {
    folder();
    Dag dag(&quiet);
    // Gives 5001 and 5100, clear of the sections that BM_ReadSection fills.
    const int64_t s = 5000 + state.range(0);
    std::set<Transaction> batch;
    for (int64_t i = 0; i < state.range(0); ++i) batch.insert(sample(s, static_cast<uint64_t>(i)));
    dag.save_transactions(batch);
    uint64_t next = 1'000'000;
    for (auto _ : state) {
        state.PauseTiming();
        // Takes out what the previous iteration saved, so the section does not grow with the
        // iteration count. The second iteration, with next at 1'000'001, removes the transaction
        // stamped with offset 1'000'000. Removal and sample building happen while the timer is
        // paused.
        dag.local_remove_transaction(s, sample(s, next - 1).hash());
        const Transaction t = sample(s, next++);
        state.ResumeTiming();
        benchmark::DoNotOptimize(dag.save_transaction(t));
    }
}
BENCHMARK(BM_SaveIntoSection)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
