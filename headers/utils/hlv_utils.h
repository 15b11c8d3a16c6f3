#pragma once
// Small shared helpers of the node: process preparation, the data folder name,
// disk space, local address discovery, address and version texts, durations,
// string helpers and a random choice of indices. Each function stands alone;
// the only process-wide state is the data folder name (behind its own lock).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QString>

namespace Utils {

enum class VersionComparison : int {
    Less = 0,     // the first version is older
    Greater = 1,  // the first version is newer
    Equal = 2,
};

// Whether findLocalIp logs one line per candidate address.
enum class PrintDebug : int {
    Off = 0,
    On = 1,
};

enum class TimeParseError : int {
    InvalidFormat = 0,  // not of the form [Nd][Nh][Nm][Ns]
    Empty = 1,
    InvalidNumber = 3,
    OutOfRange = 4,  // a number or the total does not fit 64 bits
};

// Blocks SIGPIPE for the calling thread. Called first by the entry point, so
// every thread created later inherits the mask and a write to a closed socket
// reports EPIPE instead of ending the process.
void prepare_halvory();

// The data folder name: "halvory-data" until a non-empty name replaces it
// (made safe as a file name first). Returns the current name.
QString dataDir(const QString& name = {});

// The name with white space simplified, every run of characters that file
// names may not hold replaced by one `replacement`, and backslashes replaced.
QString fixFileName(const QString& name, const QString& replacement);

// Bytes on the volume that holds the program's folder: available to this
// user, free, total. -1 when the volume cannot be queried. With a path, the
// bytes this process may still write on the volume that holds the path: the
// free blocks less those reserved for root (statvfs f_bavail).
qint64 diskAvailableMemory(const std::string& path = {});
qint64 diskFreeMemory();
qint64 diskTotalMemory();

// TCP port the local-address probe connects to on each endpoint.
inline constexpr quint16 kLocalIpProbePort = 53;

// The probe endpoints of findLocalIp: the IPv4 addresses of two public DNS
// resolvers, in the order they are tried. A node setting: the valid IPv4
// texts of the settings file's "local_ip_probes", else the built-in pair.
std::vector<QHostAddress> localIpProbes();

// The built-in probe endpoints.
std::vector<QHostAddress> defaultLocalIpProbes();

// The interface address the node uses for peer traffic: the first address of
// a running, non-loopback, non-point-to-point interface named like a wired or
// wireless adapter ("wl", "eth", "en", "wireless") from which a TCP connection
// to one of the probe endpoints succeeds. When none does, the address the
// kernel's routing picks as the source toward a probe endpoint (no packet is
// sent); when there is no such route, the first address of any running
// interface other than the loopback (point-to-point links last). 0.0.0.0
// when the host has none of these.
QNetworkAddressEntry findLocalIp(PrintDebug debug);
QNetworkAddressEntry findLocalIp(PrintDebug debug, const std::vector<QHostAddress>& probes);

// Address texts. isValidIp: Qt reads the text as an IPv4 address.
bool isValidIp(const QString& text);
// Dotted-quad IPv4 text: four decimal parts of one to three digits, each at most 255.
bool is_valid_ip(std::string_view text);
// Domain name text: labels of 1 to 63 letters, digits and inner hyphens, each
// followed by a dot, then a top-level label of two or more letters.
bool is_valid_domain(std::string_view text);

// Compares dotted version texts by their first three numbers, then a fourth
// (0 when missing). A part that is not a number counts as 0.
VersionComparison compare_versions(const std::string& a, const std::string& b);
// True when candidate is a later version than current.
bool is_newer_version(const std::string& current, const std::string& candidate);

// Milliseconds of a duration text such as "1d2h3m4s" (every part optional,
// in this order, lowercase letters).
std::expected<uint64_t, TimeParseError> parse_time_string(const std::string& text);

// The non-empty pieces of text between separators.
std::vector<std::string> split(const std::string& text, char separator);

std::string str_to_lower(const std::string& text);
std::string str_to_upper(const std::string& text);
// The text without the ASCII white space at both ends.
std::string_view trim_ascii_space(std::string_view text);

// Hex digits only, after an optional "0x"/"0X" prefix (skipped only when the
// text is longer than two characters). The empty text is not hex.
bool is_hex_string(const std::string& text);
// Lowercase hex digits only, after an optional "0x" prefix.
bool is_hex_string_lower(std::string_view text);

// The first min(n, N) positions of a random permutation of 0 .. n-1; the
// remaining entries are 0.
template <size_t N>
std::array<size_t, N> random_indices(size_t n) {
    std::array<size_t, N> result{};
    if (n == 0) return result;
    std::vector<size_t> indices(n);
    std::iota(indices.begin(), indices.end(), size_t{0});
    std::random_device device("default");
    std::mt19937 generator(device());
    std::shuffle(indices.begin(), indices.end(), generator);
    std::copy_n(indices.begin(), std::min(n, N), result.begin());
    return result;
}

// Calls fn count times, logs the elapsed milliseconds, and repeats forever.
[[noreturn]] void benchmark(std::function<void()> fn, int count);

// The compiler that built the program, for example "GCC 12.2.0".
QString detectCompiler();
// The version of the node core sent in every handshake.
std::string halvoryVersion();
// libsodium's own version text.
std::string sodiumVersion();
// major.minor.patch of the Boost release the program was built with.
std::string boostVersion();
// Always empty.
std::string boostAsioVersion();
std::string platformDelimeter();
// Does nothing.
void wipeDataFiles();

// Makes the Qt applications of this process run their event loops on Qt's
// own poll() dispatcher instead of the GLib main context; call it before the
// QCoreApplication is made. With GLib every posted event (one per received
// frame) writes to the context's wake-up descriptor, a system call each;
// Qt's dispatcher writes once until the loop wakes.
void use_poll_event_dispatcher();

}  // namespace Utils
