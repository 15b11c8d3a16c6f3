#pragma once
// DirsManager: keeps the global directory table ("dfs/.dirs") current and
// exchanges directory rows with peers. In use: when a peer connection becomes
// active the node asks the peer for all its directory rows (DfsTempSyncAll,
// 89); the peer answers with the rows of every actor it knows (DfsSyncDirRows,
// 55), which this node checks, stores and applies. DfsSyncDirs (53) is
// answered with the table's greatest time, and its answer with the
// DfsSyncDirsRows (54) of the recent changes.
//
// Rows of an answer whose signer this node does not know yet wait (at most
// kMaxWaitingRows of them) until the actor directory saves the signer, then
// are taken in as if they had just arrived.
//
// Threads: the message handlers run on the main thread; the answer to 89,
// the intake of 55 and the intake of waiting rows run as jobs on the DFS
// worker pool. The waiting rows are guarded by their own mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chain/actor_id.h"
#include "dfs/dir_row.h"
#include "dfs/dirs_file.h"
#include "network/responder.h"

class DfsController;

class DirsManager {
public:
    // Rows an answer may leave waiting for their signers, over all signers.
    static constexpr size_t kMaxWaitingRows = 10'000;
    // The look-back of DfsSyncDirs answers: 5 minutes.
    static constexpr uint64_t kLookBackMs = 300'000;

    using OwnerRows = std::vector<std::pair<ActorId, std::vector<Dfs::DirRow>>>;

    // Creates "dfs" and the global table; a table that cannot be created ends
    // the program ("[DirsManager] Can't create basic .dirs file").
    explicit DirsManager(DfsController& controller);

    // Records a change of the actor's directory at t (ms) when t is newer
    // than every recorded change (an empty table counts as 0). A time more
    // than Dfs::kFutureBoundMs ahead of the clock is no change time: t is
    // not recorded, and recorded times beyond it count as none (they become
    // t, and t is recorded).
    void update_dirs(const ActorId& actor, uint64_t t);
    // Does nothing.
    void sync(const std::string& identifier);

    // DfsSyncDirs (53) Request: answers the table's greatest time; nothing
    // when it cannot be read.
    void network_request_sync(const Responder& responder);
    // DfsSyncDirs (53) Response: send_from_last_modified.
    void network_response_sync(uint64_t t, const Responder& responder);
    // Answers the rows changed after t - 5 minutes (after t when t is at most
    // 5 minutes) as DfsSyncDirsRows (54), when there are any.
    void send_from_last_modified(uint64_t t, const Responder& responder);
    // DfsSyncDirsRows (54), DfsSyncDirRows (55) Request: nothing.
    void network_response_from_last_modified(const std::vector<Dfs::DirsFile::DirsRow>& rows,
                                             const Responder& responder);
    void network_request_dir_rows(const Dfs::DirsFile::DirsRow& row, const Responder& responder);

    // DfsSyncDirRows (55) Response: the rows taken in on a pool job.
    void network_response_dir_rows(OwnerRows rows, const Responder& responder);
    // Asks the peer for all its directory rows (DfsTempSyncAll, 89).
    void temp_sync_all(const std::string& identifier);
    // Asks every active connection for all its directory rows (89): a
    // directory of this node was lost.
    void ask_all_neighbours();
    // DfsTempSyncAll (89): answers all directory rows from a pool job: the
    // built-in priority actor, the network actor, then the others in
    // directory order, each with rows.
    void network_request_all(const Responder& responder);

    // The actor directory saved the actor: the rows that waited for its key
    // are taken in on a pool job.
    void actor_saved(const ActorId& actor);
    // Rows waiting for their signers (for inspection).
    size_t waiting_rows() const;

    // The intake of an answer, on the calling thread. identifier: the
    // connection the rows came from. Each owner's rows: a row whose texts
    // are not UTF-8 text or whose time lies more than Dfs::kFutureBoundMs
    // ahead is refused; a tombstone must hold under the owner's key
    // (DfsController::apply_tombstone); any other row under its author's,
    // and is then stored in place of rows that do not stand; a vector row
    // whose signature does not hold is kept as provisional where it
    // collides with nothing. Only rows whose signature holds advance the
    // owner's time in the global table. The rows of files held live here
    // are queued for download.
    void take_in(const OwnerRows& rows, const std::string& identifier);

private:
    struct Waiting {
        ActorId owner;
        Dfs::DirRow row;
        std::string identifier;
    };

    // Keeps the row until the signer is known; false when the bound is
    // reached (the row is dropped).
    bool wait_for_signer(const ActorId& signer, Waiting waiting);

    DfsController& controller_;
    mutable std::mutex waiting_mutex_;
    std::map<ActorId, std::vector<Waiting>> waiting_;  // signer -> rows
    size_t waiting_count_ = 0;
};
