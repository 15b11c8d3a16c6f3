// Ledger flow costs, side by side in one run:
// - one Ed25519 verification of a transaction, the floor under every
//   transaction the ledger takes from a peer;
// - the intake of a stream of transactions received from a peer, as the
//   network hands them over (validated one by one against the open batch,
//   written in batches, each answered once its batch is written), at 10 and
//   100 transactions per section (transactions per second, and "of_floor":
//   that rate over the verification rate measured in the same run);
// - a full synchronisation between two ledgers joined in-process: the
//   serving side reads and compresses ranges of 101 sections, the joining
//   side checks every signature and saves them (sections per second, and
//   transactions per second over the verification rate as "of_floor").
// Each ledger runs in a temporary data folder of its own.
#include <benchmark/benchmark.h>

#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

#include <QCoreApplication>

#include "chain/dag/dag.h"
#include "utils/hlv_utils.h"
#include "utils/msgpack_describe.h"
#include "utils/thread_pool.h"

namespace {

const bool sodium_ready = sodium_init() >= 0;

Actor<KeyPrivate> make_actor(uint8_t fill) {
    Cryptography::Seed seed;
    seed.fill(fill);
    Actor<KeyPrivate> a;
    a.generate_from_seed(seed, 1, ActorType::User);
    return a;
}

Actor<KeyPublic> public_of(const Actor<KeyPrivate>& a) {
    return Actor<KeyPublic>(a.id(), a.type(), KeyPublic(a.key().public_key()));
}

const ActorId kToken(std::string(40, '7'));

// A reward of the actor to itself: validated without a balance look-up.
Transaction reward(const Actor<KeyPrivate>& a, const BigNumber& section, uint64_t timestamp) {
    Transaction t;
    t.set_type(TransactionType::Reward);
    t.set_sender(a.id());
    t.set_receiver(a.id());
    t.set_token(kToken);
    t.set_amount(1);
    t.set_timestamp(1'700'000'000'000ULL + timestamp);
    t.set_section(section);
    t.sign(a);
    return t;
}

// A node that knows a fixed set of actors and queues what the ledger sends.
class BenchNode : public LedgerNode {
public:
    struct Sent {
        std::string payload;
        MessageType type;
        MessageStatus status;
        std::string message_id;
    };

    ActorId network_id() const override { return network; }
    void set_network_id(const ActorId&) override {}
    Actor<KeyPublic> actor(const ActorId& id) override {
        const auto found = actors.find(id);
        return found == actors.end() ? Actor<KeyPublic>() : found->second;
    }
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
    int active_connections_count() override { return 1; }
    std::string send_message(const std::string& payload, MessageType type, SendMode, MessageStatus status,
                             const Responder& responder) override {
        const std::string id = responder.message_id.empty() ? generate_message_id() : responder.message_id;
        std::lock_guard lock(mutex);
        queue.push_back({payload, type, status, id});
        return id;
    }
    void send_interval_hash(const HashInterval&) override {}

    ActorId network;
    std::map<ActorId, Actor<KeyPublic>> actors;
    std::mutex mutex;
    std::deque<Sent> queue;
};

// A data folder of its own; the ledger works relative to the current folder.
struct Folder {
    explicit Folder(const std::string& name) {
        path = std::filesystem::temp_directory_path() / ("bench-flow-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    void enter() const { std::filesystem::current_path(path); }
    std::filesystem::path path;
};

// Waits until every job queued on the ledger pool so far has run: one marker
// per pool thread, all of which must meet before they leave.
void drain_pool() {
    constexpr int kThreads = 4;
    const auto pool = ThreadPoolBoost::instance(kThreads);
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto left = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kThreads; ++i) {
        boost::asio::post(pool->get_executor(), [arrived, left] {
            ++*arrived;
            while (*arrived < kThreads) std::this_thread::sleep_for(std::chrono::microseconds(50));
            ++*left;
        });
    }
    while (*left < kThreads) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void settle(Dag& dag) {
    do {
        drain_pool();
    } while (dag.jobs_in_flight() != 0);
}

struct Actors {
    Actors() : network(make_actor(9)), alice(make_actor(1)) {}
    void know(BenchNode& node) const {
        node.network = network.id();
        node.actors[network.id()] = public_of(network);
        node.actors[alice.id()] = public_of(alice);
    }
    Actor<KeyPrivate> network, alice;
};

const Actors& actors() {
    static const Actors a;
    return a;
}

// A ledger of `sections` sections after the genesis, `per_section` rewards
// each, written straight to its files.
void fill(Dag& dag, int sections, int per_section) {
    const Actors& a = actors();
    Section genesis;
    genesis.number = 0;
    Transaction g;
    g.set_type(TransactionType::Genesis);
    g.set_sender(a.network.id());
    g.set_receiver(a.network.id());
    g.set_section(0);
    g.sign(a.network);
    genesis.transactions.insert(g);
    dag.write_section(genesis);
    dag.set_first_saved_section(0);
    dag.set_current_section(0);
    uint64_t stamp = 0;
    for (int s = 1; s <= sections; ++s) {
        Section section;
        section.number = s;
        for (int i = 0; i < per_section; ++i) section.transactions.insert(reward(a.alice, s, ++stamp));
        dag.write_section(section);
        dag.set_current_section(s);
    }
    dag.update_range();
}

void BM_Ed25519VerifyTransaction(benchmark::State& state) {
    const Actors& a = actors();
    const Transaction t = reward(a.alice, 5, 1);
    const Actor<KeyPublic> signer = public_of(a.alice);
    for (auto _ : state) benchmark::DoNotOptimize(t.verify(signer));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyTransaction);

// Verifications per second on this thread, measured once per run: the floor
// the other figures are set against.
double verify_floor() {
    static const double rate = [] {
        const Actors& a = actors();
        const Transaction t = reward(a.alice, 5, 1);
        const Actor<KeyPublic> signer = public_of(a.alice);
        constexpr int kCount = 5000;
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < kCount; ++i) benchmark::DoNotOptimize(t.verify(signer));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return kCount / seconds;
    }();
    return rate;
}

// Per iteration a stream of kStream received transactions, range(0) per
// section on from the next section, handed over one at a time with the
// event loop turning between them (the batch window's timer fires there),
// until every one is answered.
void BM_IntakeStream(benchmark::State& state) {
    constexpr int kStream = 2000;
    const int per_section = static_cast<int>(state.range(0));
    const double floor = verify_floor();
    Folder folder("intake");
    folder.enter();
    BenchNode node;
    actors().know(node);
    {
        Dag dag(&node);
        fill(dag, 1, 1);
        dag.set_status(DagStatus::Ready);
        uint64_t stamp = 1'000'000;
        Responder peer;
        peer.identifiers.insert("peer");
        double seconds = 0;
        for (auto _ : state) {
            state.PauseTiming();
            const BigNumber first = dag.current_section() + 1;
            std::vector<Transaction> stream;
            for (int i = 0; i < kStream; ++i) stream.push_back(reward(actors().alice, first + i / per_section, ++stamp));
            int settled = 0;
            bool refused = false;
            state.ResumeTiming();
            const auto started = std::chrono::steady_clock::now();
            for (const auto& t : stream) {
                dag.take_transaction(t, peer, [&](bool saved) {
                    ++settled;
                    refused = refused || !saved;
                });
                QCoreApplication::processEvents();
            }
            while (settled < kStream) {
                QCoreApplication::processEvents();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            state.PauseTiming();
            if (refused) state.SkipWithError("a valid transaction was refused");
            {
                std::lock_guard lock(node.mutex);
                node.queue.clear();
            }
            settle(dag);
            state.ResumeTiming();
        }
        state.SetItemsProcessed(state.iterations() * kStream);
        state.counters["of_floor"] = static_cast<double>(state.iterations()) * kStream / seconds / floor;
        state.counters["sections"] = static_cast<double>(dag.current_section().to_int().value_or(0));
    }
    std::filesystem::current_path("/");
}
// Wall time: the writes wait for the disk (each section file and the range
// file are flushed before they replace the old ones).
BENCHMARK(BM_IntakeStream)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// One whole synchronisation per iteration: a fresh joining ledger catches up
// with a ledger of range(0) sections of range(1) transactions each.
void BM_SyncBetweenTwoLedgers(benchmark::State& state) {
    const int sections = static_cast<int>(state.range(0));
    const int per_section = static_cast<int>(state.range(1));
    Folder serving_folder("serving");
    Folder joining_folder("joining");
    BenchNode serving_node, joining_node;
    actors().know(serving_node);
    actors().know(joining_node);
    serving_folder.enter();
    auto serving = std::make_unique<Dag>(&serving_node);
    fill(*serving, sections, per_section);
    serving->set_status(DagStatus::Ready);

    auto deliver = [](Dag& to, const std::string& from, const BenchNode::Sent& m) {
        Responder responder;
        responder.identifiers.insert(from);
        responder.message_id = m.message_id;
        const bool request = m.status == MessageStatus::Request;
        switch (m.type) {
            case MessageType::DagSyncLastInfo:
                if (request) {
                    to.network_status_sync_request(responder);
                } else {
                    to.network_status_sync_response(*MessagePack::deserialize<DagLastInfo>(m.payload), responder);
                }
                break;
            case MessageType::DagSections:
                if (request) {
                    const auto range = *MessagePack::deserialize<SectionRange>(m.payload);
                    to.network_request_sections(*BigNumber::create(range.first, NumeralBase::Hex),
                                                *BigNumber::create(range.last, NumeralBase::Hex), responder);
                } else {
                    to.network_request_sections_response(*MessagePack::deserialize<std::string>(m.payload),
                                                         responder);
                }
                break;
            default:
                break;
        }
    };
    // Moves messages both ways until the link is quiet, one side at a time.
    auto pump = [&](Dag& joining) {
        while (true) {
            std::optional<BenchNode::Sent> next;
            bool to_serving = false;
            if (!joining_node.queue.empty()) {
                next = joining_node.queue.front();
                joining_node.queue.pop_front();
                to_serving = true;
            } else if (!serving_node.queue.empty()) {
                next = serving_node.queue.front();
                serving_node.queue.pop_front();
            } else {
                break;
            }
            if (to_serving) {
                serving_folder.enter();
                deliver(*serving, "joining", *next);
                settle(*serving);
            } else {
                joining_folder.enter();
                deliver(joining, "serving", *next);
                settle(joining);
            }
        }
    };

    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(joining_folder.path);
        std::filesystem::create_directories(joining_folder.path);
        joining_folder.enter();
        auto joining = std::make_unique<Dag>(&joining_node);
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        joining->start_check();
        pump(*joining);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        if (joining->current_section() < sections - 1) state.SkipWithError("the sync did not complete");
        joining_folder.enter();
        joining.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * sections);
    state.counters["transactions/s"] = benchmark::Counter(static_cast<double>(sections) * per_section,
                                                          benchmark::Counter::kIsIterationInvariantRate);
    state.counters["of_floor"] =
        static_cast<double>(state.iterations()) * sections * per_section / seconds / verify_floor();
    serving_folder.enter();
    serving.reset();
    std::filesystem::current_path("/");
}
// Wall time: the work runs on the ledger pool, not on the timing thread.
BENCHMARK(BM_SyncBetweenTwoLedgers)->Args({300, 1})->Args({300, 20})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The intake's batch window is a timer of the ledger's thread.
    Utils::use_poll_event_dispatcher();
    QCoreApplication app(argc, argv);
    // The ledger pool as the node makes it (a ledger alone would make it
    // with one thread).
    ThreadPoolBoost::instance(4);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
