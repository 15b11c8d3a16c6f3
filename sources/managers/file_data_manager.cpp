/*
 * Reads the file rows of each actor from its DFS directory and serves them as JSON. Construction
 * scans the DFS folder and fills cached_data, one list per actor. getFileTree then copies one
 * actor's list into files, the working list that the lookups by name and by status and the status
 * change go through. A refresh replaces files with rows read again.
 */
#include "managers/file_data_manager.h"

#include <filesystem>
#include <system_error>

#include <QJsonArray>

#include "dfs/actor_dir_file.h"
#include "utils/constants.h"
#include "utils/logger.h"

namespace {

// States without a case of their own give 1, including one added to the enum later.
FileStatus status_of(Dfs::FileState state) {
    switch (state) {
        case Dfs::FileState::Partial:
            return FileStatus{2};
        case Dfs::FileState::Ready:
            return FileStatus{3};
        default:
            return FileStatus{1};
    }
}

QJsonDocument as_array(const std::vector<FileData>& list) {
    QJsonArray array;
    for (const FileData& data : list) array.append(data.to_json());
    return QJsonDocument(array);
}

}  // namespace

QJsonObject FileData::to_json() const {
    QJsonObject object;
    object.insert(QStringLiteral("name_file"), QString::fromStdString(name_file));
    object.insert(QStringLiteral("path_file"), QString::fromStdString(path_file));
    object.insert(QStringLiteral("status"), static_cast<int>(status));
    return object;
}

FileDataManager::FileDataManager(QObject* parent) : QObject(parent) {
    qRegisterMetaType<FileData>();
    qRegisterMetaType<FileDataManager*>();
    updateAllTree();
}

void FileDataManager::updateAllTree() {
    std::error_code error;
    std::filesystem::directory_iterator entries(Dfs::Basic::DFS_FOLDER, error);
    // A folder that cannot be opened ends the scan quietly and leaves the cache as it was.
    if (error) return;
    for (const auto& entry : entries) {
        std::error_code type_error;
        if (!entry.is_directory(type_error)) continue;
        // Only folders named by an actor id are actor folders.
        const auto actor = ActorId::create(entry.path().filename().native());
        if (!actor) continue;
        updateFileList(*actor);
    }
}

std::vector<FileData> FileDataManager::updateFileList(const ActorId& actor) {
    const auto rows = Dfs::Tables::ActorDirFile::get_dir_rows(actor, 0);
    // Unreadable rows give an empty list, but the list cached earlier for this actor stays.
    if (!rows) return {};
    std::vector<FileData> list;
    list.reserve(rows->size());
    for (const Dfs::DirRow& row : *rows) list.push_back({row.file_id, row.visual_path(), status_of(row.state)});
    cached_data[actor] = list;
    return list;
}

QJsonDocument FileDataManager::getFileTree(ActorId actor, const bool& refresh) {
    if (actor.is_zero() && saved_actor_id.is_zero()) {
        LOG_WARNING("ActorId and saved ActorId are empty");
        return {};
    }
    if (actor.is_zero()) actor = saved_actor_id;
    if (refresh) {
        files = updateFileList(actor);
    } else {
        if (files.empty()) updateFileList(actor);
        // For an actor with no cached list, operator[] inserts an empty one, so the result is an
        // empty array.
        files = cached_data[actor];
    }
    return as_array(files);
}

QJsonObject FileDataManager::getFileDataByName(const std::string& name, const bool& refresh) {
    if (refresh) files = updateFileList(saved_actor_id);
    for (const FileData& data : files) {
        if (data.name_file == name) return data.to_json();
    }
    return {};
}

QJsonDocument FileDataManager::getFilesTreeByStatus(const FileStatus& status, const bool& refresh) {
    if (refresh) files = updateFileList(saved_actor_id);
    std::vector<FileData> matching;
    for (const FileData& data : files) {
        if (data.status == status) matching.push_back(data);
    }
    return as_array(matching);
}

// Changes the first match in files and emits the changed entry, even when the status was already
// the same. cached_data keeps the old status, and the next getFileTree replaces files. An unknown
// name gives false and no signal.
bool FileDataManager::updateStatusByNameStatus(const std::string& name, const FileStatus& status) {
    for (FileData& data : files) {
        if (data.name_file != name) continue;
        data.status = status;
        Q_EMIT statusChanged(data);
        return true;
    }
    return false;
}
