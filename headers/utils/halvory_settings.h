#pragma once
// The node's persistent settings: the JSON file ".settings" in the current
// (data) folder. There is no copy in memory: every read parses the file and
// every write replaces it whole, so users read, change their own member and
// write all members back. A missing file reads as nothing set (a first
// start). A damaged file (one that exists but does not read back as
// settings) reads as nothing set too, but it is never replaced: start-up
// refuses to go on with it (read_settings_strict), and write_settings
// leaves it as it is, so that the node's identity and hosts are not
// silently swapped for defaults.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include "utils/fs_path.h"
#include "utils/node_modes.h"

struct HalvorySettings {
    // Address (IPv4 text or domain name) of the node to contact first.
    std::optional<std::string> first_node;
    std::optional<DagMode> dag_mode;
    std::optional<DfsMode> dfs_mode;
    // Identifier of the network this node belongs to.
    std::optional<std::string> network_identifier;
    // IPv4 addresses that local address discovery connects to (TCP port 53),
    // in the order tried; the built-in resolvers when absent.
    std::optional<std::vector<std::string>> local_ip_probes;
    // Host names (optionally with ":port") of the IP-geolocation services:
    // the unencrypted primary and the TLS-protected fallback; built-in hosts
    // when absent.
    std::optional<std::string> geolocation_service;
    std::optional<std::string> geolocation_fallback;
    // Base address of the update service, ending in "/"; the build's
    // default when absent.
    std::optional<std::string> update_service;
    // Ed25519 public key (64 hex characters) that must have signed an update
    // before it is installed; the build's default when absent. Without a
    // key no update is installed.
    std::optional<std::string> update_public_key;
};
BOOST_DESCRIBE_STRUCT(HalvorySettings, (),
                      (first_node, dag_mode, dfs_mode, network_identifier, local_ip_probes,
                       geolocation_service, geolocation_fallback, update_service, update_public_key))

// Why a settings file that exists cannot be used.
enum class SettingsError : int {
    Unreadable = 0,   // it cannot be opened or read (or is too large)
    Empty = 1,        // it holds no bytes
    NotSettings = 2,  // its text is not the JSON object of the settings
};
BOOST_DESCRIBE_ENUM(SettingsError, Unreadable, Empty, NotSettings)

namespace Utils {

// The settings file's name, relative to the current folder.
inline constexpr const char* kSettingsFileName = ".settings";

// The file's content, or all members empty when it is missing or unreadable.
HalvorySettings read_settings();
// The same for a settings file at another place (the update check at start
// reads the data folder's file before that folder is the current one).
HalvorySettings read_settings(const FsPath& path);
// The settings of a file that must be intact: all members empty when the
// file does not exist, an error when it exists but does not read back as
// settings. `reason`, when given, receives a short text of what is wrong.
std::expected<HalvorySettings, SettingsError> read_settings_strict(const FsPath& path,
                                                                   std::string* reason = nullptr);
// Replaces the file with the compact JSON of the settings; true when written.
// A damaged file (read_settings_strict fails) is left as it is: false.
bool write_settings(const HalvorySettings& settings);

// Saves a copy of a damaged settings file beside it: "<name>.damaged", then
// "<name>.damaged.<n>" (Utils::set_aside: the three newest copies stay). A
// copy that holds the same bytes is not made again. The file itself is not
// touched. The path of the copy; nothing when it could not be read or
// written.
std::optional<std::string> keep_damaged_settings(const FsPath& path);

}  // namespace Utils
