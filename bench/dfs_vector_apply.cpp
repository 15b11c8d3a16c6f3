// Costs of vectors received from peers, side by side in one run:
// - a received package of 10,000 rows applied by DfsVector::handle_package:
//   for each row its hash, its writer's key read from the actor directory,
//   the signature, the writer and not-older rules and the write (rows per
//   second), beside the baseline of the same rows in the same iterations:
//   per row one libsodium Ed25519 verification of its hash text and one
//   DbConnector::replace into the vector's table ("baseline_rows/s", and
//   "of_baseline": the package's rate over the baseline's);
// - one received row (76) through DfsController::network_vector_add on a
//   vector of 100 and of 10,000 rows: the vector opened, the row checked and
//   written, then the file row refreshed from a fingerprint of the whole
//   vector.
// The rows come from 100 writers; everything runs in a data folder under the
// temporary folder (TMPDIR): every row write is its own SQLite transaction,
// so on a disk both rates follow its flushes, on a tmpfs the work itself.
#include <benchmark/benchmark.h>

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <fmt/format.h>

#include "chain/actor_index.h"
#include "dfs/actor_dir_file.h"
#include "dfs/controller_node.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_path.h"
#include "dfs/dfs_vector.h"
#include "utils/db_connector.h"
#include "utils/hlv_utils.h"

namespace {

const bool sodium_ready = sodium_init() >= 0;

constexpr int kPackageRows = 10'000;
constexpr int kWriters = 100;
constexpr uint64_t kFirstTime = 1'700'000'000'000ULL;

// A data folder of its own, the current folder while the run lasts.
struct Folder {
    Folder() {
        path = std::filesystem::temp_directory_path() / ("bench-vector-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path / "tmp");
        std::filesystem::current_path(path);
    }
    ~Folder() {
        std::filesystem::current_path("/");
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

Actor<KeyPrivate> make_actor(uint8_t fill, uint32_t index) {
    Cryptography::Seed seed;
    seed.fill(fill);
    Actor<KeyPrivate> made;
    made.generate_from_seed(seed, index, ActorType::User);
    return made;
}

Actor<KeyPublic> public_of(const Actor<KeyPrivate>& actor) {
    return Actor<KeyPublic>(actor.id(), actor.type(), KeyPublic(actor.key().public_key()));
}

// The node as the controller and the vectors see it: a profile of two
// actors, writers known through a real actor directory (one file read per
// look-up, as on a running node), a network that sends nothing.
class BenchNode : public Dfs::ControllerNode {
public:
    BenchNode() : index_(nullptr) {}

    Actor<KeyPrivate> system = make_actor(1, 0);
    Actor<KeyPrivate> main = make_actor(1, 1);

    void save(const Actor<KeyPrivate>& actor) { (void)index_.add(actor.id(), public_of(actor).toJson()); }

    std::optional<Actor<KeyPrivate>> own_actor(const ActorId& id) const override {
        if (id == system.id()) return system;
        if (id == main.id()) return main;
        return std::nullopt;
    }
    std::optional<Actor<KeyPublic>> known_actor(const ActorId& id) override {
        auto actor = index_.get_actor(id, ActorGetType::Local);
        if (!actor) return std::nullopt;
        return std::move(*actor);
    }
    ActorId network_id() const override { return system.id(); }
    std::vector<ActorId> own_actor_ids() const override { return {system.id(), main.id()}; }
    std::optional<Actor<KeyPrivate>> own_system_actor() const override { return system; }
    std::optional<Actor<KeyPrivate>> own_main_actor() const override { return main; }
    std::vector<ActorId> directory_actor_ids() override { return index_.allActors(); }
    int64_t disk_free_bytes() const override { return int64_t{1} << 40; }
    std::string send_message(const std::string&, MessageType, SendMode, MessageStatus, const Responder&) override {
        return "000000000000000";
    }
    bool has_active_connection() override { return false; }
    bool connection_active(const std::string&) override { return false; }

private:
    ActorIndex index_;
};

Dfs::CollectionTemplate bench_template() {
    Dfs::FieldBuilder text;
    text.m_name = "text";
    text.m_type = Dfs::FieldType{5};
    Dfs::CollectionTemplate made;
    made.m_name = "Messages";
    made.m_fields = {text};
    made.use_id();
    return made;
}

// What every benchmark shares: the folder, the node, the writers (saved in
// the actor directory), and a signed package of kPackageRows rows for a
// vector of the system actor, with each row's hash text.
struct Shared {
    Folder folder;
    BenchNode node;
    std::vector<Actor<KeyPrivate>> writers;
    std::string file_id = std::string(64, 'b');
    Dfs::Packets::DfsVectorContentPackage package;
    std::vector<std::string> hashes;
    std::unique_ptr<DfsController> dfs;  // made by the first benchmark of received rows

    Shared() {
        for (int i = 0; i < kWriters; ++i) {
            writers.push_back(make_actor(2, static_cast<uint32_t>(i)));
            node.save(writers.back());
        }
        Dfs::initialize_actor_folder(node.system.id());
        auto vector = DfsVector::create(&node, node.system, node.system.id(), file_id,
                                        Dfs::DfsTemplateVariant(bench_template()), Dfs::DataSecurity::Plain, {});
        if (!vector) throw std::runtime_error("no vector");
        package = vector->generate_content_package("").value();
        for (int i = 0; i < kPackageRows; ++i) {
            const Actor<KeyPrivate>& writer = writers[static_cast<size_t>(i % kWriters)];
            DbRow row = signed_row(*vector, writer, "r" + std::to_string(i), kFirstTime + static_cast<uint64_t>(i));
            hashes.push_back(vector->calculate_hash(row).value());
            package.rows.push_back(std::move(row));
        }
        drop_vector();
    }

    // A live row of the writer for the key, its text 80 characters.
    static DbRow signed_row(const DfsVector& vector, const Actor<KeyPrivate>& writer, const std::string& key,
                            uint64_t time) {
        DbRow row{{"id", key},
                  {"text", std::string(80, 'm')},
                  {"timestamp", std::to_string(time)},
                  {"status", "1"},
                  {"actor", writer.id().to_string()}};
        const auto signature = writer.key().sign(vector.calculate_hash(row).value()).value();
        row["sign"] = std::string(signature.begin(), signature.end());
        return row;
    }

    std::string db_path() const { return "dfs/" + node.system.id().to_string() + "/" + file_id; }
    // The vector's files gone: the next package arrives at a node without it.
    void drop_vector() const {
        std::filesystem::remove(db_path());
        std::filesystem::remove(db_path() + ".vector");
    }
};

Shared& shared() {
    static Shared made;
    return made;
}

// The table of the package's vector, empty, in a database of its own.
DbConnector empty_table() {
    Shared& s = shared();
    s.drop_vector();
    auto vector = DfsVector::create(&s.node, s.node.system, s.node.system.id(), s.file_id,
                                    Dfs::DfsTemplateVariant(bench_template()), Dfs::DataSecurity::Plain, {});
    if (!vector) throw std::runtime_error("no vector");
    DbConnector db(s.db_path());
    if (!db.open()) throw std::runtime_error("no database");
    return db;
}

// The package's rows, each verified with one libsodium call over its hash
// text and written with one replace. Returns the rows written.
int baseline_pass(DbConnector& db) {
    Shared& s = shared();
    int written = 0;
    for (size_t i = 0; i < s.package.rows.size(); ++i) {
        const DbRow& row = s.package.rows[i];
        const auto& writer = s.writers[i % kWriters];
        const auto& sign = row.at("sign");
        const bool valid = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sign.data()),
                                                       reinterpret_cast<const unsigned char*>(s.hashes[i].data()),
                                                       s.hashes[i].size(), writer.key().public_key().data()) == 0;
        if (valid && db.replace("Vector", row)) ++written;
    }
    return written;
}

// Per iteration, one after the other: the baseline over the package's rows
// into an empty table, then the package applied at a node that holds the
// vector's file row but not its content. The iteration's time is the
// package's.
void BM_PackageApply(benchmark::State& state) {
    Shared& s = shared();
    double baseline_seconds = 0;
    double apply_seconds = 0;
    for (auto _ : state) {
        DbConnector db = empty_table();
        auto started = std::chrono::steady_clock::now();
        const int written = baseline_pass(db);
        baseline_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        db.close();
        if (written != kPackageRows) state.SkipWithError("the baseline wrote too few rows");

        s.drop_vector();
        auto vector = DfsVector::load_network(&s.node, s.node.main, s.node.system.id(), s.file_id,
                                              Dfs::DataSecurity::Plain, {});
        started = std::chrono::steady_clock::now();
        if (!vector || !vector->handle_package(s.package)) state.SkipWithError("the package was not applied");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        apply_seconds += seconds;
        state.SetIterationTime(seconds);
    }
    DbConnector db(s.db_path());
    if (!db.open() || db.count("Vector", "") != kPackageRows) state.SkipWithError("rows missing");
    db.close();
    const double rows = static_cast<double>(state.iterations()) * kPackageRows;
    state.SetItemsProcessed(static_cast<int64_t>(rows));
    state.counters["baseline_rows/s"] = rows / baseline_seconds;
    state.counters["of_baseline"] = baseline_seconds / apply_seconds;
}
BENCHMARK(BM_PackageApply)->Unit(benchmark::kMillisecond)->UseManualTime();

// A vector of `size` rows stored through the controller, made at the first
// call for that size (the benchmark library calls a benchmark more than
// once); its file id.
std::optional<std::string> controller_vector(int size) {
    Shared& s = shared();
    static std::map<int, std::string> made;
    if (const auto found = made.find(size); found != made.end()) return found->second;
    if (!s.dfs) s.dfs = std::make_unique<DfsController>(s.node);
    const ActorId owner = s.node.system.id();
    const auto stored_template = s.dfs->store_template(owner, bench_template());
    if (!stored_template) return std::nullopt;
    const auto file_row = s.dfs->store_vector(owner, owner, "bench-" + std::to_string(size), owner,
                                              stored_template->file_id, Dfs::DataSecurity::Plain, {});
    if (!file_row) return std::nullopt;
    auto vector = DfsVector::load(&s.node, s.node.main, owner, file_row->file_id, Dfs::DataSecurity::Plain, {});
    if (!vector) return std::nullopt;
    auto package = vector->generate_content_package("").value();
    for (int i = 0; i < size; ++i) {
        package.rows.push_back(Shared::signed_row(*vector, s.writers[static_cast<size_t>(i % kWriters)],
                                                  "r" + std::to_string(i), kFirstTime + static_cast<uint64_t>(i)));
    }
    if (!vector->handle_package(package)) return std::nullopt;
    return made[size] = file_row->file_id;
}

// Per iteration one newer row of the vector's first key arrives from its
// writer.
void BM_ReceivedRow(benchmark::State& state) {
    Shared& s = shared();
    const auto size = static_cast<int>(state.range(0));
    const auto file_id = controller_vector(size);
    if (!file_id) {
        state.SkipWithError("no vector");
        return;
    }
    const ActorId owner = s.node.system.id();
    const auto vector = DfsVector::load(&s.node, s.node.main, owner, *file_id, Dfs::DataSecurity::Plain, {});
    if (!vector) {
        state.SkipWithError("the vector does not load");
        return;
    }
    static uint64_t time = kFirstTime + kPackageRows;
    int64_t taken = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const DbRow row = Shared::signed_row(*vector, s.writers[0], "r0", ++time);
        state.ResumeTiming();
        if (s.dfs->network_vector_add(owner, *file_id, row)) ++taken;
    }
    const auto refreshed = Dfs::Tables::ActorDirFile::get_dir_row(owner, *file_id, "file_id");
    if (taken != state.iterations() || !refreshed || refreshed->last_modified != time) {
        state.SkipWithError("a row was not taken");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivedRow)->Arg(100)->Arg(kPackageRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!sodium_ready) return 1;
    Utils::use_poll_event_dispatcher();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    shared();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
