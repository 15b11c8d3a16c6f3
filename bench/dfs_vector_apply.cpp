// Costs of vectors received from peers, in one run on one filesystem:
// - a received package of 10,000 rows applied by DfsVector::handle_package
//   (for each row its hash, its writer's key from the actor directory, the
//   signature, the writer and not-older rules and the write), beside its
//   physical anchor: the same rows written into the same empty table by plain
//   SQLite (one prepared INSERT OR REPLACE, one transaction) plus one
//   libsodium Ed25519 verification per row. Printed: the package's time over
//   the anchor's.
// - received rows (76) through DfsController::network_vector_add, one
//   message at a time: 1,000 new rows appended to a vector of 10,000 rows and
//   to one of 100 rows, in chunks of 100 rows, each chunk a burst whose end
//   settles the file row's fingerprint. Printed: the first time over the
//   second (the per-row cost must not grow with the vector).
// The machine's pace drifts (other work, the disk's flushes): the package and
// its anchor alternate over rounds, the received rows alternate between the
// two vectors in chunks, and medians or sums of those are printed.
//
// Everything runs in a data folder under the temporary folder (TMPDIR): on a
// disk the rates follow its flushes, on a tmpfs the work itself.
//
// Usage: bench_dfs_vector_apply [package rounds]
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "chain/actor_index.h"
#include "dfs/actor_dir_file.h"
#include "dfs/controller_node.h"
#include "dfs/dfs_controller.h"
#include "dfs/dfs_path.h"
#include "dfs/dfs_vector.h"
#include "utils/db_connector.h"
#include "utils/hlv_utils.h"

namespace {

constexpr int kPackageRows = 10'000;
constexpr int kWriters = 100;
constexpr int kAppendedRows = 1'000;
constexpr int kAppendChunks = 10;  // alternations between the two vectors
constexpr uint64_t kFirstTime = 1'700'000'000'000ULL;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point started) {
    return std::chrono::duration<double>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_dfs_vector_apply: %s\n", what);
    std::exit(1);
}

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

// A live row of the writer for the key, its text 80 characters.
DbRow signed_row(const DfsVector& vector, const Actor<KeyPrivate>& writer, const std::string& key, uint64_t time) {
    DbRow row{{"id", key},
              {"text", std::string(80, 'm')},
              {"timestamp", std::to_string(time)},
              {"status", "1"},
              {"actor", writer.id().to_string()}};
    const auto signature = writer.key().sign(vector.calculate_hash(row).value()).value();
    row["sign"] = std::string(signature.begin(), signature.end());
    return row;
}

// What both measurements share: the folder, the node, the writers (saved in
// the actor directory).
struct Shared {
    Folder folder;
    BenchNode node;
    std::vector<Actor<KeyPrivate>> writers;

    Shared() {
        for (int i = 0; i < kWriters; ++i) {
            writers.push_back(make_actor(2, static_cast<uint32_t>(i)));
            node.save(writers.back());
        }
        Dfs::initialize_actor_folder(node.system.id());
    }
    const Actor<KeyPrivate>& writer(int i) const { return writers[static_cast<size_t>(i % kWriters)]; }
};

// ---------------------------------------------------------------------------
// The package and its anchor

// A signed package of kPackageRows rows for a vector of the system actor,
// with each row's hash text; the vector's files are removed again.
struct Package {
    std::string file_id = std::string(64, 'b');
    Dfs::Packets::DfsVectorContentPackage package;
    std::vector<std::string> hashes;

    explicit Package(Shared& s) {
        auto vector = create(s);
        package = vector.generate_content_package("").value();
        for (int i = 0; i < kPackageRows; ++i) {
            DbRow row = signed_row(vector, s.writer(i), "r" + std::to_string(i), kFirstTime + static_cast<uint64_t>(i));
            hashes.push_back(vector.calculate_hash(row).value());
            package.rows.push_back(std::move(row));
        }
        drop(s);
    }
    DfsVector create(Shared& s) const {
        auto vector = DfsVector::create(&s.node, s.node.system, s.node.system.id(), file_id,
                                        Dfs::DfsTemplateVariant(bench_template()), Dfs::DataSecurity::Plain, {});
        if (!vector) fail("no vector");
        return std::move(*vector);
    }
    std::string db_path(const Shared& s) const { return "dfs/" + s.node.system.id().to_string() + "/" + file_id; }
    // The vector's files gone: the next package arrives at a node without it.
    void drop(const Shared& s) const {
        std::filesystem::remove(db_path(s));
        std::filesystem::remove(db_path(s) + ".vector");
        std::filesystem::remove(db_path(s) + "-journal");
    }
    int64_t stored_rows(const Shared& s) const {
        DbConnector db(db_path(s));
        if (!db.open()) return -1;
        return db.count("Vector", "");
    }
};

// The anchor: into the vector's empty table, one transaction of one prepared
// INSERT OR REPLACE, each row bound by its column's declared type after one
// Ed25519 verification of its hash text. Its time in seconds.
double anchor_pass(Shared& s, const Package& p) {
    p.drop(s);
    (void)p.create(s);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(p.db_path(s).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("anchor open");
    sqlite3_busy_timeout(db, 5000);
    const std::vector<std::string> columns{"id", "actor", "sign", "timestamp", "status", "text"};
    std::vector<std::string> types;
    for (const auto& column : columns) {
        const char* type = nullptr;
        sqlite3_table_column_metadata(db, nullptr, "Vector", column.c_str(), &type, nullptr, nullptr, nullptr,
                                      nullptr);
        types.emplace_back(type == nullptr ? "" : type);
    }
    sqlite3_stmt* insert = nullptr;
    const auto started = Clock::now();
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO Vector (id, actor, sign, timestamp, status, text) "
                           "VALUES (?, ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr) != SQLITE_OK) {
        fail("anchor statement");
    }
    int written = 0;
    for (size_t i = 0; i < p.package.rows.size(); ++i) {
        const DbRow& row = p.package.rows[i];
        const std::string& sign = row.at("sign");
        if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sign.data()),
                                        reinterpret_cast<const unsigned char*>(p.hashes[i].data()),
                                        p.hashes[i].size(), s.writer(static_cast<int>(i)).key().public_key().data()) !=
            0) {
            continue;
        }
        for (size_t c = 0; c < columns.size(); ++c) {
            const std::string& value = row.at(columns[c]);
            const int index = static_cast<int>(c) + 1;
            if (types[c].find("INT") != std::string::npos) {
                sqlite3_bind_int64(insert, index, std::strtoll(value.c_str(), nullptr, 10));
            } else if (types[c] == "BLOB") {
                sqlite3_bind_blob(insert, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_text(insert, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            }
        }
        if (sqlite3_step(insert) == SQLITE_DONE) ++written;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("anchor commit");
    const double seconds = seconds_since(started);
    sqlite3_close(db);
    if (written != kPackageRows || p.stored_rows(s) != kPackageRows) fail("the anchor wrote too few rows");
    return seconds;
}

// The package applied at a node that holds neither the vector's companion
// nor its table. Its time in seconds.
double package_pass(Shared& s, const Package& p) {
    p.drop(s);
    auto vector =
        DfsVector::load_network(&s.node, s.node.main, s.node.system.id(), p.file_id, Dfs::DataSecurity::Plain, {});
    if (!vector) fail("no vector to apply the package to");
    const auto started = Clock::now();
    if (!vector->handle_package(p.package)) fail("the package was not applied");
    const double seconds = seconds_since(started);
    if (p.stored_rows(s) != kPackageRows) fail("the package left rows out");
    return seconds;
}

// ---------------------------------------------------------------------------
// Received rows

// A vector of `size` rows stored through the controller; its file id.
std::string controller_vector(Shared& s, DfsController& dfs, int size) {
    const ActorId owner = s.node.system.id();
    const auto stored_template = dfs.store_template(owner, bench_template());
    if (!stored_template) fail("no template");
    const auto file_row = dfs.store_vector(owner, owner, "bench-" + std::to_string(size), owner,
                                           stored_template->file_id, Dfs::DataSecurity::Plain, {});
    if (!file_row) fail("no vector");
    auto vector = DfsVector::load(&s.node, s.node.main, owner, file_row->file_id, Dfs::DataSecurity::Plain, {});
    if (!vector) fail("the vector does not load");
    auto package = vector->generate_content_package("").value();
    for (int i = 0; i < size; ++i) {
        package.rows.push_back(signed_row(*vector, s.writer(i), "r" + std::to_string(i),
                                          kFirstTime + static_cast<uint64_t>(i)));
    }
    if (!vector->handle_package(package)) fail("the vector's rows were not applied");
    return file_row->file_id;
}

// One vector of the received-rows measurement: its rows to come, signed
// beforehand (the sender's work), and the time spent taking them.
struct Receiver {
    std::string file_id;
    std::vector<DbRow> rows;
    size_t next = 0;
    double seconds = 0;
};

Receiver make_receiver(Shared& s, DfsController& dfs, int size) {
    Receiver made;
    made.file_id = controller_vector(s, dfs, size);
    const ActorId owner = s.node.system.id();
    auto vector = DfsVector::load(&s.node, s.node.main, owner, made.file_id, Dfs::DataSecurity::Plain, {});
    if (!vector) fail("the vector does not load");
    for (int i = 0; i < kAppendedRows; ++i) {
        made.rows.push_back(signed_row(*vector, s.writer(i), "n" + std::to_string(i),
                                       kFirstTime + kPackageRows + static_cast<uint64_t>(i)));
    }
    return made;
}

// The next chunk of rows, one message each, until the stored file row is
// settled again.
void receive_chunk(Shared& s, DfsController& dfs, Receiver& r, size_t count) {
    const ActorId owner = s.node.system.id();
    const auto started = Clock::now();
    for (size_t i = 0; i < count && r.next < r.rows.size(); ++i, ++r.next) {
        if (!dfs.network_vector_add(owner, r.file_id, r.rows[r.next])) fail("a received row was refused");
    }
    // The burst ends: what the settling timer does on a running node.
    dfs.settle_fingerprints();
    r.seconds += seconds_since(started);
}

// The file row names the vector as it stands, and its last row's time.
void check_settled(Shared& s, const Receiver& r) {
    const ActorId owner = s.node.system.id();
    auto vector = DfsVector::load(&s.node, s.node.main, owner, r.file_id, Dfs::DataSecurity::Plain, {});
    const auto fingerprint = vector ? vector->data_hash_size() : std::nullopt;
    const auto row = Dfs::Tables::ActorDirFile::get_dir_row(owner, r.file_id, "file_id");
    if (!fingerprint || !row || row->hash != fingerprint->first ||
        std::to_string(row->last_modified) != r.rows.back().at("timestamp")) {
        fail("the vector's file row does not name the vector as it stands");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    Utils::use_poll_event_dispatcher();
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    Shared s;
    {
        const Package p(s);
        std::vector<double> package_times, anchor_times, ratios;
        for (int round = 0; round < rounds; ++round) {
            const double anchor = anchor_pass(s, p);
            const double package = package_pass(s, p);
            anchor_times.push_back(anchor);
            package_times.push_back(package);
            ratios.push_back(package / anchor);
            std::printf("  round %d: package %.3f s, anchor %.3f s\n", round + 1, package, anchor);
            std::fflush(stdout);
        }
        std::printf("package of %d rows, %d rounds (medians)\n", kPackageRows, rounds);
        std::printf("  handle_package:                         %8.3f s  %8.0f rows/s\n", median(package_times),
                    kPackageRows / median(package_times));
        std::printf("  anchor, one transaction + one verify:   %8.3f s  %8.0f rows/s\n", median(anchor_times),
                    kPackageRows / median(anchor_times));
        std::printf("  ratio package / anchor:                 %8.2f\n", median(ratios));
        std::fflush(stdout);
        p.drop(s);
    }
    {
        DfsController dfs(s.node);
        Receiver large = make_receiver(s, dfs, kPackageRows);
        Receiver small = make_receiver(s, dfs, 100);
        const size_t chunk = kAppendedRows / kAppendChunks;
        for (int round = 0; round < kAppendChunks; ++round) {
            receive_chunk(s, dfs, large, chunk);
            receive_chunk(s, dfs, small, chunk);
        }
        check_settled(s, large);
        check_settled(s, small);
        std::printf("received rows, %d appended one message at a time\n", kAppendedRows);
        std::printf("  to a vector of %5d rows:               %8.2f ms per row\n", kPackageRows,
                    large.seconds * 1e3 / kAppendedRows);
        std::printf("  to a vector of %5d rows:               %8.2f ms per row\n", 100,
                    small.seconds * 1e3 / kAppendedRows);
        std::printf("  ratio %d rows / 100 rows:             %8.2f\n", kPackageRows, large.seconds / small.seconds);
        dfs.stop_jobs();
    }
    return 0;
}
