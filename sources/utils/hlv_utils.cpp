/*
 * Collects helpers for the host system and for text: file names, disk space, the choice of a local
 * IPv4 address, address and version checks, durations and library versions. The largest path is
 * findLocalIp, which takes its probe addresses from the settings and then tries three methods in
 * turn, from a real connection down to the first address that is usable. The text checks scan by
 * hand and report bad input through their return value. Two calls depend on when they are made:
 * the signal mask and the event dispatcher have to be set up early in the process.
 */
#include "utils/hlv_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/statvfs.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/version.hpp>
#include <sodium.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTcpSocket>

#include "build_info.h"
#include "utils/halvory_settings.h"
#include "utils/logger.h"
#include "utils/qt_network_format.h"

namespace Utils {

// A thread inherits the signal mask of its creator, so this has to run before other threads start.
// With SIGPIPE blocked, writing to a closed socket fails with EPIPE instead of ending the process.
void prepare_halvory() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// An empty name only reads the current value; any other name is cleaned, stored and returned.
QString dataDir(const QString& name) {
    // Written by start-up, read from any thread later: guarded so a late
    // reader never sees a half-assigned string.
    static std::mutex mutex;
    static QString current = QStringLiteral("halvory-data");
    std::lock_guard lock(mutex);
    if (!name.isEmpty()) current = fixFileName(name, QStringLiteral("_"));
    return current;
}

// White space is trimmed and its inner runs become one space. A run of forbidden characters
// becomes a single replacement, but each backslash gets its own: with "_", a:*b turns into a_b,
// while two backslashes turn into two underscores.
QString fixFileName(const QString& name, const QString& replacement) {
    static const QRegularExpression forbidden(
        QStringLiteral("[+%@!:*?/\"<>|\u00AB\u00BB]+"));
    QString result = name.simplified();
    result.replace(forbidden, replacement);
    result.replace(QLatin1Char('\\'), replacement, Qt::CaseSensitive);
    return result;
}

namespace {

QStorageInfo program_volume() {
    return QStorageInfo(QCoreApplication::applicationDirPath());
}

}  // namespace

// An empty path means the volume that holds the program. The result counts the space open to
// ordinary users, without blocks reserved for the superuser, and is -1 when the path cannot be
// queried.
qint64 diskAvailableMemory(const std::string& path) {
    if (path.empty()) return program_volume().bytesAvailable();
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return -1;
    // The product of two 64-bit values may not fit in 64 bits, so it is formed in 128 and then
    // capped at the largest qint64.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
    return bytes > static_cast<unsigned __int128>(std::numeric_limits<qint64>::max())
               ? std::numeric_limits<qint64>::max()
               : static_cast<qint64>(bytes);
}
qint64 diskFreeMemory() { return program_volume().bytesFree(); }
qint64 diskTotalMemory() { return program_volume().bytesTotal(); }

std::vector<QHostAddress> defaultLocalIpProbes() {
    return {QHostAddress(QStringLiteral("1.1.1.1")), QHostAddress(QStringLiteral("9.9.9.9"))};
}

// Entries that are not IPv4 are dropped with a warning. If none is left, the defaults take over,
// so the result is never empty.
std::vector<QHostAddress> localIpProbes() {
    const HalvorySettings settings = read_settings();
    if (!settings.local_ip_probes) return defaultLocalIpProbes();
    std::vector<QHostAddress> probes;
    for (const std::string& text : *settings.local_ip_probes) {
        if (is_valid_ip(text)) {
            // Decimal parts, leading zeros included ("010" is ten).
            quint32 address = 0;
            for (const std::string& part : split(text, '.')) address = address * 256 + std::stoul(part);
            probes.emplace_back(address);
        } else {
            LOG_WARNING("[FindLocalIp] Ignoring probe address that is not IPv4: {}", text);
        }
    }
    return probes.empty() ? defaultLocalIpProbes() : probes;
}

namespace {

bool starts_with(const QString& name, const char* prefix) {
    return name.startsWith(QLatin1String(prefix), Qt::CaseSensitive);
}

// Interface names that carry the node's peer traffic: wired and wireless
// adapters. Virtual machine bridges ("vm...") and everything else are skipped.
bool is_peer_interface_name(const QString& name) {
    if (starts_with(name, "vm")) return false;
    return starts_with(name, "wl") || starts_with(name, "eth") || starts_with(name, "en") ||
           starts_with(name, "wireless");
}

// One TCP connection attempt from `local` to the probe, bounded by 1000 ms.
bool probe_from(const QHostAddress& local, const QHostAddress& probe) {
    QTcpSocket socket;
    // Binding first fixes the source address, so a connection shows that this very address can
    // reach the probe, not merely that the host can.
    if (!socket.bind(local)) return false;
    socket.connectToHost(probe, kLocalIpProbePort);
    const bool connected = socket.waitForConnected(1000);
    socket.abort();
    return connected;
}

}  // namespace

QNetworkAddressEntry findLocalIp(PrintDebug debug) { return findLocalIp(debug, localIpProbes()); }

namespace {

// Usable for peer traffic: a running interface that is not the loopback.
bool is_running_non_loopback(const QNetworkInterface& interface) {
    const auto flags = interface.flags();
    return interface.isValid() && flags.testFlag(QNetworkInterface::IsRunning) &&
           !flags.testFlag(QNetworkInterface::IsLoopBack);
}

bool is_usable_ipv4(const QHostAddress& ip) {
    return ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback() && !ip.isNull() &&
           ip != QHostAddress(QHostAddress::AnyIPv4);
}

// The source address the kernel's routing picks for packets to destination:
// a UDP socket connected to it (connecting a UDP socket only looks up the
// route; nothing is sent). Empty when there is no route.
std::optional<QHostAddress> routed_source(const QHostAddress& destination) {
    // A destination without an IPv4 form, such as a plain IPv6 address, has no source here.
    bool ok = false;
    const quint32 ipv4 = destination.toIPv4Address(&ok);
    if (!ok) return std::nullopt;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kLocalIpProbePort);
    // The socket API wants network byte order while QHostAddress works in host order, hence htonl
    // here and ntohl on the way back.
    to.sin_addr.s_addr = htonl(ipv4);
    std::optional<QHostAddress> source;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
        source = QHostAddress(ntohl(local.sin_addr.s_addr));
    }
    ::close(fd);
    return source;
}

// The entry of a running, non-loopback interface that holds ip.
std::optional<QNetworkAddressEntry> entry_of(const QList<QNetworkInterface>& interfaces, const QHostAddress& ip) {
    for (const QNetworkInterface& interface : interfaces) {
        if (!is_running_non_loopback(interface)) continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            if (entry.ip() == ip) return entry;
        }
    }
    return std::nullopt;
}

}  // namespace

QNetworkAddressEntry findLocalIp(PrintDebug debug, const std::vector<QHostAddress>& probes) {
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    const QHostAddress loopback(QHostAddress::LocalHost);

    std::vector<QHostAddress> candidates;
    for (const QNetworkInterface& interface : interfaces) {
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            // Only IPv4 addresses become candidates, so the IPv6 entries of an adapter are skipped
            // later by is_candidate without costing a probe.
            if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip == loopback) continue;
            candidates.push_back(ip);
            if (debug == PrintDebug::On) {
                LOG_UNTAGGED("[FindLocalIp] Find local ip candidate: {}", interface);
            }
        }
    }
    auto is_candidate = [&](const QHostAddress& ip) {
        return std::find(candidates.begin(), candidates.end(), ip) != candidates.end();
    };

    // The cheap tests (candidate address, interface name) run before the
    // probe: an entry that fails them is given up whatever the probe says.
    for (const QNetworkInterface& interface : interfaces) {
        // Point-to-point links are left out here even if they are running; only the routing pass
        // or the very last one can choose them.
        if (!is_running_non_loopback(interface) ||
            interface.flags().testFlag(QNetworkInterface::IsPointToPoint)) {
            continue;
        }
        if (!is_peer_interface_name(interface.name())) continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            if (!is_candidate(entry.ip())) continue;
            for (const QHostAddress& probe : probes) {
                // The first success wins, so the order of interfaces decides first, then the order
                // of their addresses.
                if (probe_from(entry.ip(), probe)) return entry;
            }
        }
    }

    // No adapter of a known name reached a probe (a bridge or a bond carries
    // the traffic, or the probes do not answer): the address the routing
    // would send from toward a probe.
    for (const QHostAddress& probe : probes) {
        const std::optional<QHostAddress> source = routed_source(probe);
        if (!source || !is_usable_ipv4(*source)) continue;
        // The kernel may name an address that the snapshot lacks or that sits on an interface that
        // is not running; the next probe is then tried.
        if (const auto entry = entry_of(interfaces, *source)) {
            LOG_UNTAGGED("[FindLocalIp] Local ip {} is the source of the route to {}", entry->ip(), probe);
            return *entry;
        }
    }

    // No route toward the probes: any address of a running interface other
    // than the loopback. A point-to-point link (a tunnel of this node's own
    // among them) is the last choice.
    for (const bool point_to_point : {false, true}) {
        // The whole list is walked for ordinary interfaces before any point-to-point link is
        // considered, wherever the link stands in the list.
        for (const QNetworkInterface& interface : interfaces) {
            if (!is_running_non_loopback(interface) ||
                interface.flags().testFlag(QNetworkInterface::IsPointToPoint) != point_to_point) {
                continue;
            }
            for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
                if (!is_usable_ipv4(entry.ip())) continue;
                LOG_UNTAGGED("[FindLocalIp] No route to the probes; local ip {} of {}", entry.ip(), interface.name());
                return entry;
            }
        }
    }

    LOG_CRITICAL("[Network] Can't find local ip, set 0.0.0.0");
    QNetworkAddressEntry none;
    // The any-address marks "nothing found"; the netmask of this entry stays unset.
    none.setIp(QHostAddress(QHostAddress::AnyIPv4));
    return none;
}

// A text that parses as IPv6 is refused as well.
bool isValidIp(const QString& text) {
    QHostAddress address;
    return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv4Protocol;
}

namespace {

// Plain range tests do not depend on the locale and accept negative char values, for which
// std::isdigit is undefined without a cast.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }

}  // namespace

// Hand-written matchers of the two address patterns: the same language as the
// anchored expressions, but linear and without recursion, so an arbitrarily
// long text (a peer's or a file's) cannot exhaust the stack.
bool is_valid_ip(std::string_view text) {
    int parts = 0;
    size_t pos = 0;
    while (true) {
        size_t end = pos;
        while (end < text.size() && is_ascii_digit(text[end])) ++end;
        const size_t length = end - pos;
        // Limiting the length first keeps value at 999 or less, so it cannot overflow. It also
        // refuses an empty part, as in "1..2.3" or after the final dot of "1.2.".
        if (length == 0 || length > 3) return false;
        int value = 0;
        for (size_t i = pos; i < end; ++i) value = value * 10 + (text[i] - '0');
        if (value > 255) return false;
        ++parts;
        if (parts == 4) return end == text.size();
        if (end >= text.size() || text[end] != '.') return false;
        pos = end + 1;
    }
}

// Needs at least one dot, labels of 1 to 63 characters with hyphens only inside them, and a last
// label of two or more letters. "my-host.example" passes; "localhost", "-a.example" and
// "a..example" do not.
bool is_valid_domain(std::string_view text) {
    const size_t last_dot = text.rfind('.');
    if (last_dot == std::string_view::npos) return false;
    const std::string_view top = text.substr(last_dot + 1);
    if (top.size() < 2 || !std::all_of(top.begin(), top.end(), is_ascii_alpha)) return false;
    // Every dot up to the last one ends a label.
    size_t pos = 0;
    while (true) {
        const size_t dot = text.find('.', pos);
        const std::string_view label = text.substr(pos, dot - pos);
        // The empty case has to be caught before front() and back(), which are undefined on an
        // empty view.
        if (label.empty() || label.size() > 63) return false;
        if (!is_ascii_alnum(label.front()) || !is_ascii_alnum(label.back())) return false;
        for (char c : label) {
            if (!is_ascii_alnum(c) && c != '-') return false;
        }
        // The search meets last_dot at the latest, so dot is never npos here and the loop ends.
        if (dot == last_dot) return true;
        pos = dot + 1;
    }
}

namespace {

// One version part read as std::stoi reads it (leading white space, an
// optional sign, then digits); anything unreadable or outside int is 0.
int version_part(std::string_view part) {
    size_t pos = 0;
    while (pos < part.size() && std::isspace(static_cast<unsigned char>(part[pos]))) ++pos;
    bool negative = false;
    if (pos < part.size() && (part[pos] == '+' || part[pos] == '-')) {
        negative = part[pos] == '-';
        ++pos;
    }
    size_t end = pos;
    while (end < part.size() && is_ascii_digit(part[end])) ++end;
    if (end == pos) return 0;
    // Accumulate negatively so INT_MIN reads like std::stoi reads it.
    int64_t value = 0;
    // Checking after each digit stops long inputs before the 64-bit value can overflow.
    // "2147483648" passes this loop as INT_MIN and is refused only after the sign is turned;
    // "-2147483648" is kept.
    for (size_t i = pos; i < end; ++i) {
        value = value * 10 - (part[i] - '0');
        if (value < std::numeric_limits<int>::min()) return 0;
    }
    if (!negative) {
        value = -value;
        if (value > std::numeric_limits<int>::max()) return 0;
    }
    return static_cast<int>(value);
}

// Gives at least three parts: "1.2" becomes 1, 2, 0 and "1..3" becomes 1, 0, 3. Text after the
// digits of a part is ignored, so "3-rc" counts as 3, and a final dot adds no part.
std::vector<int> version_parts(const std::string& text) {
    std::vector<int> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        parts.push_back(version_part(std::string_view(text).substr(start, dot - start)));
        start = dot + 1;
    }
    while (parts.size() < 3) parts.push_back(0);
    return parts;
}

}  // namespace

VersionComparison compare_versions(const std::string& a, const std::string& b) {
    const std::vector<int> left = version_parts(a);
    const std::vector<int> right = version_parts(b);
    for (size_t i = 0; i < 4; ++i) {
        const int l = i < left.size() ? left[i] : 0;
        const int r = i < right.size() ? right[i] : 0;
        if (l < r) return VersionComparison::Less;
        if (l > r) return VersionComparison::Greater;
    }
    return VersionComparison::Equal;
}

bool is_newer_version(const std::string& current, const std::string& candidate) {
    return compare_versions(current, candidate) == VersionComparison::Less;
}

// Returns milliseconds: "1d2h" is 86,400,000 + 7,200,000 = 93,600,000. Units may be left out but
// not reordered or repeated.
std::expected<uint64_t, TimeParseError> parse_time_string(const std::string& text) {
    if (text.empty()) return std::unexpected(TimeParseError::Empty);

    // The text must be [digits d][digits h][digits m][digits s] in this order.
    static constexpr char kUnits[4] = {'d', 'h', 'm', 's'};
    static constexpr uint64_t kUnitMs[4] = {86'400'000, 3'600'000, 60'000, 1'000};
    std::array<std::optional<std::string_view>, 4> numbers;
    size_t next_unit = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && is_ascii_digit(text[end])) ++end;
        // Covers a unit without a number, such as "h", and a number without a unit, such as "15".
        if (end == pos || end == text.size()) return std::unexpected(TimeParseError::InvalidFormat);
        // The search starts after the last unit used, so "1d5s" is accepted, while "2h1d" and
        // "1h1h" run past the end of the table.
        size_t unit = next_unit;
        while (unit < 4 && kUnits[unit] != text[end]) ++unit;
        if (unit == 4) return std::unexpected(TimeParseError::InvalidFormat);
        numbers[unit] = std::string_view(text).substr(pos, end - pos);
        next_unit = unit + 1;
        pos = end + 1;
    }

    uint64_t total = 0;
    for (size_t unit = 0; unit < 4; ++unit) {
        if (!numbers[unit]) continue;
        const std::string_view digits = *numbers[unit];
        uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc::result_out_of_range) return std::unexpected(TimeParseError::OutOfRange);
        if (ec != std::errc() || ptr != digits.data() + digits.size()) {
            return std::unexpected(TimeParseError::InvalidNumber);
        }
        uint64_t ms = 0;
        // A number may fit in 64 bits while its milliseconds do not: 18446744073709552 seconds
        // times 1000 is just above the maximum. The sum of the units can overflow in the same way,
        // so both steps are checked.
        if (__builtin_mul_overflow(value, kUnitMs[unit], &ms) ||
            __builtin_add_overflow(total, ms, &total)) {
            return std::unexpected(TimeParseError::OutOfRange);
        }
    }
    return total;
}

// Empty pieces are dropped, so "a,,b," gives a and b. Callers that care about the position or
// number of pieces have to check the text beforehand.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) pieces.emplace_back(text, pos, end - pos);
        pos = end + 1;
    }
    return pieces;
}

std::string str_to_lower(const std::string& text) {
    std::string result = text;
    // std::tolower is undefined for negative values other than EOF, so a char above 127 has to
    // pass through unsigned char.
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string str_to_upper(const std::string& text) {
    std::string result = text;
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

// The result points into the caller's text, which has to outlive it. Text of white space alone
// gives an empty view.
std::string_view trim_ascii_space(std::string_view text) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// A 0x or 0X prefix is skipped only when something follows it; "0x" alone fails because x is no
// hex digit. The number of digits may be odd, so passing this test does not mean that the text
// forms whole bytes.
bool is_hex_string(const std::string& text) {
    if (text.empty()) return false;
    size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start = 2;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), [](char c) {
        return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Only a lower-case prefix is skipped, so "0Xab" fails at its X.
bool is_hex_string_lower(std::string_view text) {
    if (text.empty()) return false;
    size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x') start = 2;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                       [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
}

// Repeats the timed batch for ever and logs each round; control leaves only if fn throws or the
// process ends.
void benchmark(std::function<void()> fn, int count) {
    while (true) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < count; ++i) fn();
        LOG_UNTAGGED("{} ms", timer.elapsed());
    }
}

// Clang is tested first because it defines __GNUC__ as well.
QString detectCompiler() {
#if defined(__clang__)
    return QStringLiteral("Clang %1.%2.%3").arg(__clang_major__).arg(__clang_minor__).arg(__clang_patchlevel__);
#elif defined(__GNUC__)
    return QStringLiteral("GCC %1.%2.%3").arg(__GNUC__).arg(__GNUC_MINOR__).arg(__GNUC_PATCHLEVEL__);
#else
    return QStringLiteral("%1 %2").arg(QStringLiteral(HALVORY_COMPILER_ID), QStringLiteral(HALVORY_COMPILER_VERSION));
#endif
}

std::string halvoryVersion() { return HALVORY_VERSION; }

std::string sodiumVersion() { return sodium_version_string(); }

std::string boostVersion() {
    // The macro packs three numbers into one: 123456 would read as 1.234.56.
    return std::to_string(BOOST_VERSION / 100000) + "." + std::to_string(BOOST_VERSION / 100 % 1000) +
           "." + std::to_string(BOOST_VERSION % 100);
}

std::string boostAsioVersion() { return {}; }

std::string platformDelimeter() { return "/"; }

void wipeDataFiles() {}

// Qt picks its event dispatcher when the application object is created, so the variable has to be
// set before that.
void use_poll_event_dispatcher() { qputenv("QT_NO_GLIB", "1"); }

}  // namespace Utils
