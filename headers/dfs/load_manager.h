#pragma once
// LoadManager: the download queue of the DFS. It fetches the contents of
// files whose rows the node holds but whose contents it lacks, from the peers
// known to hold them, in fragments of 256,000 bytes (DfsFileRequest 59 and
// DfsFileFragment 60), and serves the node's own files the same way.
//
// Tables: the queue (one entry per file, with its holders and how often each
// was asked), the in-flight table (fragment requests sent and not answered,
// with their time and the holder asked) and the received-fragment table (per
// file being received). A scheduling pass (timer_runner) runs every 5 s and
// after every received fragment; it asks one holder per queued file and
// keeps at most five request records in flight.
//
// A fragment is taken only for a queued file, from the holder an in-flight
// record of that file names for its number, and only when its number, offset,
// size and count match the file's row; it is written into a partial file that
// becomes the content only after the content's hash matches the stored row.
//
// Threads: the timer and the message handlers run on the main thread; the
// serving and receiving jobs and the passes after fragments run on the DFS
// worker pool. Each table has its own recursive mutex (SafePtr); lock order:
// received fragments, queue, in-flight. write_mutex_ serialises fragment
// writes and is taken with no table lock held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QObject>

#include "chain/actor_id.h"
#include "dfs/dfs_packets.h"
#include "dfs/dir_row.h"
#include "dfs/file_link.h"
#include "network/responder.h"
#include "utils/fs_path.h"
#include "utils/safeptr.h"

class DfsController;
class QTimer;

class LoadManager : public QObject {
    Q_OBJECT

public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Clock = std::function<TimePoint()>;

    // Bytes of one fragment.
    static constexpr uint64_t kFragmentSize = 256'000;
    // The spacing of asks to one holder and the life of in-flight records.
    static constexpr std::chrono::nanoseconds kRequestSpacing{10'000'000'000};
    // The scheduling timer.
    static constexpr int kTimerMs = 5000;
    // A pass stops adding records once more than this many are in flight.
    static constexpr size_t kMaxInFlight = 4;
    // The pause of a serving job after each fragment it sends.
    static constexpr std::chrono::nanoseconds kServePause{100'000'000};

    struct LoadInfo {
        struct Attempts {
            int32_t count = 0;       // requests sent minus fragments received; may go below zero
            TimePoint last_request;  // the epoch until first asked
        };
        Dfs::DirRow row;                          // the row to fetch, state Known
        uint64_t fragments_count = 0;             // 0 while not known
        std::set<uint64_t> fragments;             // numbers still to fetch, once the count is known
        bool notify = false;                      // announce the file once downloaded
        std::set<std::string> network_identifiers;
        std::vector<std::pair<std::string, Attempts>> holders;  // in the order learnt
        // Holders whose fragments made a download that failed its content
        // check: never asked again for this file.
        std::set<std::string> excluded;
        // The last holder query (63) sent because every holder was excluded.
        TimePoint last_query;
        // Whether the entry was queued by a holder of a row whose signature
        // holds here; holders known to hold such a row. A collection or
        // vector is asked of those holders alone while one of them may be
        // asked (connected, not excluded, asked at most twice unanswered).
        bool signed_row = false;
        std::set<std::string> signed_holders;
        // The rest of the file did not fit the storage at the last pass: no
        // holder is asked until a pass finds room for it.
        bool waiting_for_space = false;
    };

    // One file being received.
    struct ReadStorage {
        uint64_t fragments_count = 0;
        std::set<uint64_t> received;
        std::set<std::string> senders;  // connections whose fragments were written
    };

    // An in-flight request record: when it was made and the holder asked.
    struct InFlight {
        TimePoint time;
        std::string holder;
    };

    using Queue = std::unordered_map<Dfs::FileLink, LoadInfo>;
    using ActiveDownloads = std::map<Dfs::FileLinkFragment, InFlight>;
    using ReadStorageTable = std::unordered_map<Dfs::FileLink, ReadStorage>;

    // Starts the 5,000 ms scheduling timer (with an empty link).
    explicit LoadManager(DfsController& controller, QObject* parent = nullptr);
    ~LoadManager() override;

    LoadManager(const LoadManager&) = delete;
    LoadManager& operator=(const LoadManager&) = delete;

    // Replaces the system clock (tests).
    void set_clock(Clock clock) { clock_ = std::move(clock); }

    // Fragments of a file of that many bytes: (size + 255,999) / 256,000,
    // without overflow.
    static uint64_t fragment_count(uint64_t size);
    // The content path of a file being received: "<content path>.partial".
    static std::optional<FsPath> partial_path(const ActorId& owner, const std::string& file_id);
    // The bytes a download of the row still has to write: its size less what
    // its partial file holds (the whole size for collections and vectors).
    static uint64_t bytes_to_write(const ActorId& owner, const Dfs::DirRow& row);

    // --- Queue ---

    // Queues one announced file held by the connection `identifier`, unless
    // it is queued already, the owner is not wanted in Light mode or its
    // content is here (a stale partial file of it is then removed, and a
    // Known row of the announced hash held here becomes Ready). A file
    // that does not fit the storage now is queued to wait for space. `signed_holder`: the
    // holder holds a row whose signature holds here; such a holder takes
    // over an entry queued by holders of rows that did not hold (the entry
    // is made anew for its row), and joins the holders of a queued
    // collection or vector.
    void add_to_queue(const ActorId& owner, const Dfs::DirRow& row, const std::string& identifier, bool notify,
                      bool signed_holder = true);
    // Queues the rows of one owner that are not Removed (notify false).
    void add_to_queue(const ActorId& owner, const std::vector<Dfs::DirRow>& rows, const std::string& identifier,
                      bool signed_holder = true);
    // Whether the file is queued.
    bool queued(const Dfs::FileLink& link);
    // A further holder of a queued file; true when it is new.
    bool add_network_identifier(const Dfs::FileLink& link, const std::string& identifier);
    // Ends a download that was answered whole: the queue entry and the equal
    // in-flight record go.
    void remove_active_download(const Dfs::FileLinkFragment& fragment);
    // A file answered whole could not be written here: its in-flight record
    // goes and the holder asked is not counted as silent, so that a later
    // pass asks again. The file stays queued.
    void answered_unwritten(const Dfs::FileLink& link);
    // One scheduling pass; `link` names the file whose fragment just arrived
    // (the spacing of its holders does not apply in this pass). A file whose
    // rest does not fit the space available now waits, and is asked for
    // again on the first pass that finds room.
    void timer_runner(const Dfs::FileLink& link);

    // --- Serving and receiving ---

    // DfsFileRequest (59): the requested fragments of a held file are sent
    // from a pool job, 100 ms apart.
    void share_stored_file(const Dfs::FileLinkFragment& request, const Responder& responder);
    // DfsFileFragment (60) from the connection `sender`.
    void file_fragment_achieved(const Dfs::Packets::FragmentData& fragment, const std::string& sender);
    // The download is complete: the row Ready, signals added and downloaded.
    void finish_him(const ActorId& owner, const Dfs::DirRow& row);
    // Announces a held file to the neighbours (58, notify set).
    void broadcast_file_exist(const ActorId& owner, const std::string& file_id);
    // Removes the partial file of a file that is neither queued nor being
    // received: its content is here whole, or the file is gone.
    void drop_stale_partial(const Dfs::FileLink& link);

    // --- Inspection (tests) ---
    SafePtr<Queue>& queue() { return queue_; }
    SafePtr<ActiveDownloads>& active_downloads() { return active_downloads_; }
    SafePtr<ReadStorageTable>& read_storage() { return read_storage_; }
    QTimer* timer() const { return timer_; }

private:
    TimePoint now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
    // The serving job: the fragments of the request, in ascending order.
    void serve(const std::string& identifier, uint64_t fragments_count, const Dfs::FileLinkFragment& request,
               const FsPath& path);
    // The receiving job.
    void receive(const Dfs::Packets::FragmentData& fragment, const std::string& sender);
    // Whether the fragment fits the file's row: its number, offset, size,
    // count and bytes.
    static bool fragment_matches(const Dfs::Packets::FragmentData& fragment, uint64_t file_size);
    // The end of a completed download.
    enum class Completion {
        Done,        // the partial file matched the stored row and became the content
        Mismatch,    // its hash is not the stored row's: removed
        NotWritten,  // it could not be hashed or renamed: removed
        Gone,        // the row is missing or removed: removed
    };
    // The partial file of a completed download against the row stored now.
    Completion complete(const Dfs::FileLink& link);
    // Sends the link as DfsFileRequestContinueUpload (63) to the neighbours.
    void ask_holders(const Dfs::FileLink& link);

    DfsController& controller_;
    Clock clock_;
    SafePtr<Queue> queue_;                      // any thread
    SafePtr<ActiveDownloads> active_downloads_; // any thread
    SafePtr<ReadStorageTable> read_storage_;    // any thread
    std::mutex write_mutex_;                    // serialises fragment writes
    QTimer* timer_ = nullptr;                   // child; main thread
};
