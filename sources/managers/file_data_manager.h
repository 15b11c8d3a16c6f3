#pragma once
// FileDataManager: the DFS file lists of the actors whose folders lie on
// this node, shaped for a user interface: per file its id, its visible path
// (folder "/" name) and a status (1 known, 2 partial, 3 ready), handed out as
// JSON, with a signal when a status is changed. It reads the actors'
// directory tables and keeps the last list built per actor; it sees changes
// only when a caller asks for a refresh. Nothing in the node creates one: it
// is a Qt meta type for a host application.
//
// Threads: no locks; every operation runs on the owning object's thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>

#include "chain/actor_id.h"

enum class FileStatus : int32_t {};

struct FileData {
    std::string name_file;  // the row's file id
    std::string path_file;  // the row's visual path
    FileStatus status{1};

    // {"name_file", "path_file", "status"} in that order.
    QJsonObject to_json() const;
};

class FileDataManager : public QObject {
    Q_OBJECT

public:
    explicit FileDataManager(QObject* parent = nullptr);

    // Rebuilds the cache for every actor folder under "dfs" (folders whose
    // name is no actor id are skipped).
    void updateAllTree();
    // The actor's list from its directory table, stored in the cache; empty
    // (cache untouched) when the table cannot be read.
    std::vector<FileData> updateFileList(const ActorId& actor);
    const std::map<ActorId, std::vector<FileData>>& getCachedData() const { return cached_data; }
    void setActorId(const ActorId& actor) { saved_actor_id = actor; }

    // The actor's files (zero: the saved actor's) as a JSON array; null with
    // a Warning when both are zero.
    QJsonDocument getFileTree(ActorId actor, const bool& refresh);
    // The entry of the current list with that file id; an empty object when
    // there is none.
    QJsonObject getFileDataByName(const std::string& name, const bool& refresh);
    // The entries of the current list with that status, as a JSON array.
    QJsonDocument getFilesTreeByStatus(const FileStatus& status, const bool& refresh);
    // Sets the status of the current list's entry with that file id and
    // emits statusChanged; false when there is none.
    bool updateStatusByNameStatus(const std::string& name, const FileStatus& status);

Q_SIGNALS:
    void structuraChanged(FileData data);
    void statusChanged(FileData data);

private:
    std::vector<FileData> files;
    std::map<ActorId, std::vector<FileData>> cached_data;
    ActorId saved_actor_id;
};

Q_DECLARE_METATYPE(FileData)
Q_DECLARE_METATYPE(FileDataManager*)
