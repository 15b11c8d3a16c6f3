#pragma once
// AutologinHash: reads a stored login hash (64 hex characters) from the file
// ".auth_hash" in the data folder. The node holds one in its account
// controller and hands it the login hash after every registration and login,
// but nothing writes the file and nothing acts on what is read: the node
// never logs in by itself.
//
// Threads: used on the main thread only.

#include <string>

class AutologinHash {
public:
    // The file, relative to the current (data) folder.
    static constexpr const char* kFileName = ".auth_hash";
    static constexpr size_t kHashSize = 64;

    // Reads the first 64 bytes of the file (up to a zero byte) into hash();
    // true when they are 64 characters. A missing file gives false and
    // leaves hash() unchanged, without a log line.
    bool load();
    // Stores nothing: the login hash is never written to disk.
    void save(const std::string& hash);
    const std::string& hash() const { return hash_; }
    // load() on a fresh holder.
    static bool isAvailable();

private:
    std::string hash_;
};
