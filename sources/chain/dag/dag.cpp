// The ledger object: start-up, mode and status, the section store and the
// range file.
#include "chain/dag/dag.h"

#include <filesystem>
#include <system_error>

#include "utils/constants.h"
#include "utils/file_utils.h"
#include "utils/fs_path.h"
#include "utils/halvory_settings.h"
#include "utils/json_convert.h"
#include "utils/logger.h"

namespace {

// The JSON text of a record that reads back as the same text, with what it
// reads back as; nothing with a Critical line. A file is replaced only by
// such text: text its reader refuses would lose the whole file, and text
// that reads back as something else (a string cut at a NUL) would change
// what it holds.
template <typename T>
std::optional<std::pair<std::string, T>> text_that_reads_back(const T& record, std::string_view file) {
    std::string text = Json::serialize(record);
    auto back = Json::deserialize<T>(text);
    if (back && Json::serialize(*back) == text) return std::pair{std::move(text), std::move(*back)};
    LOG_CRITICAL("[Dag] Not written: the new content of {} does not read back", file);
    return std::nullopt;
}

}  // namespace

Dag::Dag(LedgerNode* node)
    : node_(node),
      transaction_cache_(node),
      cache_(node, this),
      intake_timer_(std::make_unique<QTimer>()),
      jobs_(std::make_shared<JobGuard>()),
      timer_(std::make_unique<QTimer>()) {
    jobs_->dag = this;
    intake_timer_->setSingleShot(true);
    intake_timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(intake_timer_.get(), &QTimer::timeout, [this] { flush_intake(); });
    const HalvorySettings settings = Utils::read_settings();
    if (settings.dag_mode) {
        mode_ = *settings.dag_mode;
    } else {
        set_mode(DagMode::Full);
    }

    // The range file: the position of a ledger kept before.
    if (const auto path = FsPath::create(ChainConst::DAG_RANGE_PATH)) {
        if (const auto content = Utils::read_file_content(*path)) {
            const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
            if (const auto range = Json::deserialize<SectionRange>(text)) {
                const auto first = BigNumber::create(range->first, NumeralBase::Hex);
                const auto last = BigNumber::create(range->last, NumeralBase::Hex);
                const auto last_cached = BigNumber::create(range->last_cached, NumeralBase::Hex);
                if (first && last) {
                    {
                        std::lock_guard lock(position_mutex_);
                        current_section_ = *last;
                        first_saved_section_ = *first;
                    }
                    if (mode() == DagMode::Full && *first != 0) {
                        // Kept in light mode before: the balances do not start at section 0.
                        cache_.reset_db();
                        cache_.init_db();
                    } else {
                        if (last_cached) cache_.set_section(*last_cached);
                        // A crash between the cache's commit and the range
                        // file leaves the file behind the balances.
                        if (const auto folded = cache_.folded_section()) cache_.set_section(*folded);
                    }
                    if (mode() == DagMode::Full && cache_.section() == -1) {
                        cache_.reset_db();
                        cache_.init_db();
                        cache_.check_and_update_cache(*last);
                    }
                    LOG_UNTAGGED("[Dag] Loaded: {}, first: {}, last cached: {}", current_section(),
                                 first_saved_section(), cache_.section());
                }
            }
        }
    }

    transaction_cache_.make_files();
    cache_.init_db();

    if (const auto genesis = read_section(0); genesis && genesis->transactions.size() == 1) {
        adopt_network_id(genesis->transactions.begin()->sender());
    }
    if (mode() == DagMode::Light) {
        cache_.reset_db();
        cache_.init_db();
    }
    // The node stopped between writing transactions into sections the cache
    // had folded and folding them in: the cache is made again from the
    // section files.
    if (cache_.fold_pending()) cache_.rebuild("a fold of saved transactions was pending when the node stopped");
    LOG_UNTAGGED("[Dag] Done. Mode: {}", mode());
}

Dag::~Dag() {
    // What the open batch took in is written; nobody is answered any more.
    intake_timer_.reset();
    {
        std::lock_guard lock(intake_mutex_);
        commit_batch();
    }
    // Running jobs finish first (they may use the cache); later ones find no
    // ledger.
    {
        std::unique_lock lock(jobs_->mutex);
        jobs_->dag = nullptr;
    }
    cache_.set_dag(nullptr);
    // The timer lives on the main thread, where the ledger is destroyed.
    timer_.reset();
}

void Dag::set_mode(DagMode mode) {
    mode_ = mode;
    HalvorySettings settings = Utils::read_settings();
    settings.dag_mode = mode;
    Utils::write_settings(settings);
}

void Dag::set_status(DagStatus status) {
    status_ = status;
    if (status == DagStatus::Ready) ever_ready_ = true;
    if (node_ != nullptr) node_->dag_status(status);
    if (status == DagStatus::Ready) {
        if (node_ != nullptr) node_->dag_timer_stop();
        retry_count_ = 5;
    }
}

BigNumber Dag::current_section() const {
    std::lock_guard lock(position_mutex_);
    return current_section_;
}

BigNumber Dag::first_saved_section() const {
    std::lock_guard lock(position_mutex_);
    return first_saved_section_;
}

void Dag::set_current_section(const BigNumber& n) {
    std::lock_guard lock(position_mutex_);
    if (current_section_ < n) current_section_ = n;
}

void Dag::set_first_saved_section(const BigNumber& n) {
    std::lock_guard lock(position_mutex_);
    first_saved_section_ = n;
}

bool Dag::plausible_section(const BigNumber& n) {
    static const BigNumber kLargest(int64_t{1} << 62);
    return n >= -1 && n <= kLargest;
}

BigNumber Dag::file_section(const BigNumber& n) { return n / Config::DataStorage::SECTION_SIZE; }

std::string Dag::file_folder(const BigNumber& n) {
    return fmt::format("{}/{}", ChainConst::DAG_FOLDER, file_section(n).to_string(NumeralBase::Hex));
}

std::string Dag::file_path(const BigNumber& n) {
    return fmt::format("{}/{}", file_folder(n), n.to_string(NumeralBase::Hex));
}

std::optional<Section> Dag::read_section(const BigNumber& n) const {
    auto section = load_section(n);
    if (!section) return std::nullopt;
    return *section;
}

SectionCache::Hit Dag::load(const BigNumber& n, bool whole) const {
    if (n < 0) return {};
    const std::string file = file_path(n);
    std::optional<FileStamp> stamp;
    std::expected<std::vector<uint8_t>, Utils::ContentError> content = std::unexpected(Utils::ContentError::Unreadable);
    {
        std::shared_lock lock(section_mutex_);
        stamp = FileStamp::of(file);
        if (!stamp) {
            sections_.erase(n);
            return {};
        }
        if (auto hit = sections_.find(n, *stamp, whole)) return *hit;
        const auto path = FsPath::create(file);
        if (!path) return {};
        // A file refused as it is now is not read again.
        {
            std::lock_guard gaps(gap_mutex_);
            if (const auto found = refused_.find(n); found != refused_.end() && found->second == *stamp) return {};
        }
        content = Utils::read_file_content(*path);
    }
    // A section file that is there but does not read back as a sound section
    // is refused, loudly, and counts as a gap to fetch again; it is never
    // taken for a missing section that a save could start afresh.
    if (!content) {
        refuse_file(n, *stamp, file,
                    content.error() == Utils::ContentError::EmptyFile ? "it is empty" : "it cannot be read");
        return {};
    }
    const std::string_view text(reinterpret_cast<const char*>(content->data()), content->size());
    auto section = Json::deserialize<Section>(text);
    if (!section) {
        refuse_file(n, *stamp, file, "it does not parse as a section");
        return {};
    }
    section->number = n;
    if (const auto damage = damage_of(*section, text)) {
        refuse_file(n, *stamp, file, *damage);
        return {};
    }
    // The stamp was taken before the read: should the file have changed in
    // between, the next look-up finds another stamp and reads it again.
    return sections_.put(n, *stamp, std::make_shared<const Section>(std::move(*section)), content->size());
}

std::shared_ptr<const Section> Dag::load_section(const BigNumber& n) const { return load(n, true).section; }

std::shared_ptr<const HashSet> Dag::load_hashes(const BigNumber& n) const { return load(n, false).hashes; }

bool Dag::write_section(const Section& section) {
    if (!write_section_file(section)) return false;
    update_range();
    return true;
}

bool Dag::write_section_file(const Section& section) {
    if (section.number < 0) return false;
    // Shared: the replace is atomic, and files of other sections may be
    // written at the same time.
    std::shared_lock lock(section_mutex_);
    const std::string folder = file_folder(section.number);
    std::error_code ignored;
    if (!std::filesystem::is_directory(folder, ignored)) std::filesystem::create_directory(folder, ignored);
    const std::string file = file_path(section.number);
    const auto path = FsPath::create(file);
    if (!path) return false;
    auto written = text_that_reads_back(section, file);
    if (!written) return false;
    const std::string& text = written->first;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const bool replaced = Utils::replace_file_content(*path, bytes).has_value();
    // What the open batch saw of the store is stale from here on.
    ++store_writes_;
    if (!replaced) {
        sections_.erase(section.number);
        return false;
    }
    // What was written is what the next read would parse.
    if (const auto stamp = FileStamp::of(file)) {
        Section& stored = written->second;
        stored.number = section.number;
        sections_.put(section.number, *stamp, std::make_shared<const Section>(std::move(stored)), text.size());
    } else {
        sections_.erase(section.number);
    }
    return true;
}

bool Dag::write_control(const BigNumber& n, const std::string& hash) {
    std::lock_guard modify(modify_mutex_);
    const auto stored = load_section(n);
    if (!stored) return false;
    if (stored->control && *stored->control == hash) return true;
    Section section = *stored;
    section.control = hash;
    return write_section(section);
}

void Dag::update_range() {
    std::lock_guard lock(range_mutex_);
    SectionRange range;
    {
        std::lock_guard position(position_mutex_);
        range.first = first_saved_section_.to_string(NumeralBase::Hex);
        range.last = current_section_.to_string(NumeralBase::Hex);
    }
    range.last_cached = cache_.section().to_string(NumeralBase::Hex);
    const auto written = text_that_reads_back(range, ChainConst::DAG_RANGE_PATH);
    if (!written) return;
    const auto path = FsPath::create(ChainConst::DAG_RANGE_PATH);
    const std::string& text = written->first;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (!path || !Utils::replace_file_content(*path, bytes)) {
        LOG_UNTAGGED("[Dag] Failed to open range file for writing");
    }
}

bool Dag::adopt_network_id(const ActorId& sender) {
    if (node_ == nullptr) return true;
    const ActorId held = node_->network_id();
    if (!held.is_zero() && held != sender) {
        LOG_CRITICAL("[Dag] Section 0 belongs to another network: {} != {}", sender, held);
        return false;
    }
    if (held.is_zero()) node_->set_network_id(sender);
    return true;
}
