// The controller's state: construction, mode, quota and counters, file ids,
// and the start of the synchronisation with a new peer.
#include "dfs/dfs_controller.h"

#include <chrono>
#include <limits>

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include "dfs/actor_dir_file.h"
#include "dfs/damaged_database.h"
#include "dfs/dfs_path.h"
#include "dfs/dirs_manager.h"
#include "utils/constants.h"
#include "utils/halvory_settings.h"
#include "utils/hashing.h"
#include "utils/logger.h"
#include "utils/msgpack_describe.h"

namespace {

// a + b, or the largest value when the sum does not fit.
uint64_t saturating_sum(uint64_t a, uint64_t b) {
    // Compares by subtraction because a + b could wrap before it is tested, while max - b cannot.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void saturating_add(std::atomic<uint64_t>& counter, uint64_t bytes) {
    // A failed exchange loads the counter's present value into current, so the next turn adds to
    // that and no other thread's addition is lost.
    uint64_t current = counter.load();
    while (!counter.compare_exchange_weak(current, saturating_sum(current, bytes))) {
    }
}

// Moves the counter from `from` bytes to `to` bytes of one row, staying
// within 0 and the largest value.
void saturating_move(std::atomic<uint64_t>& counter, uint64_t from, uint64_t to) {
    uint64_t current = counter.load();
    const auto moved = [&](uint64_t value) {
        // Clamps before adding. A counter of 100 moved from 30 to 50 becomes 120; a counter of 20
        // would fall below zero, so it is taken as 0 and becomes 50.
        const uint64_t less = value > from ? value - from : 0;
        return saturating_sum(less, to);
    };
    while (!counter.compare_exchange_weak(current, moved(current))) {
    }
}

}  // namespace

DfsController::DfsController(Dfs::ControllerNode& node, QObject* parent)
    : QObject(parent),
      node_(node),
      priority_actors_{ActorId(Dfs::Basic::PRIORITY_ACTOR)},
      dirs_manager_(std::make_unique<DirsManager>(*this)),
      load_manager_(*this) {
    settle_timer_ = new QTimer(this);
    settle_timer_->setSingleShot(true);
    connect(settle_timer_, &QTimer::timeout, this, [this] { post_job([this] { settle_fingerprints(); }); });
    drop_report_timer_ = new QTimer(this);
    drop_report_timer_->setSingleShot(true);
    connect(drop_report_timer_, &QTimer::timeout, this, [this] { report_dropped_checks(); });
    // The stored databases are checked before the sizes are counted, so a collection just set
    // aside is no longer counted as held. The repair hook is set after the check, as the count
    // that follows covers its repairs anyway.
    check_stored_databases();
    Dfs::set_directory_repair_hook([this](const ActorId& actor) { directory_repaired(actor); });
    calculate_size();
    LOG_UNTAGGED("[Dfs] Started. Current size: {}, available: {}", sizeTaken(), bytesAvailable());
    if (Utils::read_settings().dfs_mode == DfsMode::Light) set_mode(DfsMode::Light);
    post_job([this] { recover_fingerprints(); });
}

DfsController::~DfsController() {
    // The hook captures this, so it is cleared before the object goes. Posted jobs capture this as
    // well, hence the close before the members are destroyed.
    Dfs::set_directory_repair_hook({});
    jobs_.close();
    LOG_UNTAGGED("DfsController::~DfsController()");
}

void DfsController::stop_jobs() {
    jobs_.close();
    // Called directly, because the timer's way to it leads through post_job and the job queue is
    // closed by now.
    settle_fingerprints();
}

void DfsController::set_mode(DfsMode mode) {
    LOG_UNTAGGED("[Dfs] Set mode to {}", mode);
    mode_.store(mode);
    // The settings are read again before the write, so that the other fields keep their stored
    // values. The constructor looks at the stored mode at the next start.
    HalvorySettings settings = Utils::read_settings();
    settings.dfs_mode = mode;
    Utils::write_settings(settings);
}

bool DfsController::is_priority(const ActorId& actor) const {
    if (actor == node_.network_id()) return true;
    if (priority_actors_.contains(actor)) return true;
    // The node's own actors are asked for at each call rather than kept in priority_actors_, which
    // the constructor fills.
    for (const ActorId& own : node_.own_actor_ids()) {
        if (own == actor) return true;
    }
    return false;
}

uint64_t DfsController::bytesAvailable() const {
    const int64_t disk = node_.disk_free_bytes();
    // Free space that cannot be read leaves nothing to write.
    const uint64_t free = disk > 0 ? static_cast<uint64_t>(disk) : 0;
    // A limit of 0 means no limit, so the free disk space alone decides.
    if (bytes_limit_ == 0) return free;
    const uint64_t taken = sizeTaken();
    // With the limit reached or passed the subtraction would wrap, so kFullHeadroom takes its
    // place. With a limit of 1000, 400 taken and 500 free on disk, the headroom is 600 and the
    // result 500.
    const uint64_t headroom = bytes_limit_ > taken ? bytes_limit_ - taken : kFullHeadroom;
    return std::min(free, headroom);
}

bool DfsController::writeAvailable(uint64_t bytes) const {
    // The saturating sum keeps a huge request from wrapping to a small number and passing. The
    // comparison is strict: a request that with its margin equals the available bytes is refused.
    return saturating_sum(bytes, kWriteMargin) < bytesAvailable();
}

// Recounts both sizes from the directory rows; a directory that does not read adds nothing. The
// sums are built in locals and stored at the end, so neither counter shows a part of the count.
std::pair<uint64_t, uint64_t> DfsController::calculate_size() {
    uint64_t total = 0;
    uint64_t taken = 0;
    for (const ActorId& actor : node_.directory_actor_ids()) {
        const auto rows = Dfs::Tables::ActorDirFile::get_dir_rows(actor, 0);
        if (!rows) continue;
        for (const Dfs::DirRow& row : *rows) {
            total = saturating_sum(total, row.size);
            if (row.state == Dfs::FileState::Ready) taken = saturating_sum(taken, row.size);
        }
    }
    total_size_.store(total);
    size_taken_.store(taken);
    return {total, taken};
}

void DfsController::increaseSizeTaken(uint64_t bytes) { saturating_add(size_taken_, bytes); }

uint64_t DfsController::calculateDataAmountStored(const std::string&) const { return 0; }

// A null before stands for a new row, a null after for one that is gone. A row of 500 bytes going
// from Known to Ready leaves the total alone and adds 500 to the size taken; a Ready row growing
// from 300 to 500 moves both by 200.
void DfsController::count_change(const Dfs::DirRow* before, const Dfs::DirRow* after) {
    // As calculate_size counts: every row's size in the total, the size of a
    // row whose content is held (Ready) also in the size taken.
    const auto known = [](const Dfs::DirRow* row) -> uint64_t { return row != nullptr ? row->size : 0; };
    const auto held = [](const Dfs::DirRow* row) -> uint64_t {
        return row != nullptr && row->state == Dfs::FileState::Ready ? row->size : 0;
    };
    if (known(before) != known(after)) saturating_move(total_size_, known(before), known(after));
    if (held(before) != held(after)) saturating_move(size_taken_, held(before), held(after));
}

std::string DfsController::create_file_id(const std::filesystem::path& path) {
    return create_file_id_from(path.native());
}

// The clock reading in the hash makes ids differ between calls with the same text, which matters
// because store_collection passes the same "db" each time.
std::string DfsController::create_file_id_from(const std::string& text) {
    const int64_t nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    boost::random::mt11213b generator(static_cast<uint32_t>(static_cast<uint64_t>(nanoseconds)));
    const uint32_t random = boost::random::uniform_int_distribution<uint32_t>(0, 2'147'483'647)(generator);
    std::string input = text + std::to_string(nanoseconds);
    // Appends the number's four bytes lowest first by shifting, so the input does not depend on
    // the machine's byte order: 0x01020304 goes in as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) input += static_cast<char>((random >> shift) & 0xff);
    return Utils::calculate_hash(input);
}


void DfsController::actor_saved(const ActorId& actor) {
    // The folder is made first, so that it is in place when the manager learns of the actor.
    Dfs::initialize_actor_folder(actor);
    dirs_manager_->actor_saved(actor);
}

void DfsController::check_stored_databases() {
    const auto started = std::chrono::steady_clock::now();
    size_t directories = 0;
    size_t collections = 0;
    size_t damaged = 0;
    for (const ActorId& actor : Dfs::held_directories()) {
        ++directories;
        if (Dfs::repair_damaged_directory(actor, true)) {
            ++damaged;
            // The collection ids below are read from the directory database, which has just been
            // found damaged, so its collections are passed over.
            continue;
        }
        // Only the collections' ids: calculate_size reads the whole rows next.
        for (const std::string& file_id : Dfs::Tables::ActorDirFile::collection_file_ids(actor)) {
            ++collections;
            // Without the thorough flag the full integrity check runs just for files whose header
            // already looks wrong, which keeps the start short. The holders are not asked from
            // here.
            if (repair_damaged_collection(actor, file_id, false, false)) ++damaged;
        }
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    LOG_UNTAGGED("[Dfs] Checked {} directory and {} collection databases in {} ms: {} damaged", directories,
                 collections, elapsed, damaged);
}

// Returns true when at least one of the two databases was moved aside; a damaged file that could
// not be moved does not count, and the directory row then stays as it is.
bool DfsController::repair_damaged_collection(const ActorId& owner, const std::string& file_id, bool thorough,
                                              bool ask_holders) {
    // The id is checked; the files are named relative to the data folder,
    // as the log names them.
    if (!Dfs::Path::file_path(owner, file_id)) return false;
    const std::filesystem::path data = Dfs::Path::filePath(owner, file_id);
    const std::filesystem::path history(data.native() + Dfs::Basic::COLLECTION_FILE);
    bool damaged = false;
    {
        // One lock for all collections: two threads opening the same one must not both judge and
        // move its files. The second finds the file gone, which counts as no damage.
        static std::mutex repair_mutex;
        std::lock_guard lock(repair_mutex);
        for (const auto& [file, what] : {std::pair{data, "data"}, std::pair{history, "history"}}) {
            const auto reason = Dfs::Damage::database_damage(file, thorough);
            if (!reason) continue;
            const auto aside = Dfs::Damage::set_aside(file);
            if (!aside) {
                LOG_CRITICAL("[Dfs] The {} database {} of collection {}/{} is damaged ({}) and is left in place", what,
                             file.native(), owner, file_id, *reason);
                continue;
            }
            LOG_CRITICAL("[Dfs] The {} database {} of collection {}/{} is damaged ({}): kept as {}; the collection is "
                         "fetched again from its holders",
                         what, file.native(), owner, file_id, *reason, aside->native());
            damaged = true;
        }
    }
    if (!damaged) return false;
    // The content is no longer held whole: the row waits for it as a
    // download does.
    const auto before = Dfs::Tables::ActorDirFile::get_dir_row(owner, file_id, "file_id");
    // A removed row must not come back as a download, and a Known row already waits for its
    // content. For the others the size taken falls by the row's size if it was Ready, while the
    // total stays.
    if (before && before->state != Dfs::FileState::Removed && before->state != Dfs::FileState::Known) {
        Dfs::Tables::ActorDirFile::update_file_state(owner, file_id, Dfs::FileState::Known);
        Dfs::DirRow after = *before;
        after.state = Dfs::FileState::Known;
        count_change(&*before, &after);
    }
    // Asked last, after the row is Known and the lock released, so the request goes out for a
    // collection already marked as lacking its content.
    if (ask_holders) ask_file_state({owner, file_id});
    return true;
}

void DfsController::directory_repaired(const ActorId&) {
    // The work is posted rather than done inside the hook. It recounts all directories, since the
    // hook does not tell which rows were lost, and then asks the neighbours.
    post_job([this] {
        calculate_size();
        dirs_manager_->ask_all_neighbours();
    });
}
