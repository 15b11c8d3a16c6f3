/*
 * Checks the general helpers for versions, durations, addresses, strings, file names, random
 * positions, network texts, disk space and signal handling. Most tests compare with fixed tables,
 * but the address and duration matchers are also run against std::regex on random texts, and the
 * disk figures against statvfs. The tests share no fixture. Two of them touch state that outlives
 * a call: the data folder name, which stays changed for the process, and the signal mask, which is
 * confined to a separate thread.
 */
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "build_info.h"
#include "utils/hlv_utils.h"
#include "utils/qt_network_format.h"

using Utils::TimeParseError;
using Utils::VersionComparison;

TEST(Versions, CompareTable) {
    struct Case {
        const char* a;
        const char* b;
        VersionComparison expected;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", VersionComparison::Equal},
        {"1.2.3.1", "1.2.3", VersionComparison::Greater},
        {"1.2.3", "1.2.3.1", VersionComparison::Less},
        {"1.10.0", "1.9.9", VersionComparison::Greater},
        {"1.x", "1.0", VersionComparison::Equal},
        {"0.22.3", "0.22.4", VersionComparison::Less},
        {"0.22.3", "0.22.3", VersionComparison::Equal},
        {"2.0.0", "1.99.99.99", VersionComparison::Greater},
        {"1.2.3.4.9", "1.2.3.4.1", VersionComparison::Equal},  // parts after the fourth are ignored
        {"99999999999.0.0", "0", VersionComparison::Equal},    // does not fit an int: 0
        {"2147483647.0.0", "2147483646", VersionComparison::Greater},
        {" 2.0.0", "1.0.0", VersionComparison::Greater},  // leading space, as std::stoi reads it
        {"-1.0.0", "0.0.0", VersionComparison::Less},
        {"+3.1", "3.1", VersionComparison::Equal},
        {"1..2", "1.0.2", VersionComparison::Equal},
        {"1.2.", "1.2", VersionComparison::Equal},
        {"", "0.0.0", VersionComparison::Equal},
        {"3rc1.0", "3.0", VersionComparison::Equal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
    // The installed version comes first and the candidate second; the answer is whether the
    // candidate is newer.
    EXPECT_TRUE(Utils::is_newer_version("0.4.8.11", "0.4.8.12"));
    EXPECT_FALSE(Utils::is_newer_version("0.4.8.12", "0.4.8.11"));
    EXPECT_FALSE(Utils::is_newer_version("0.4.8", "0.4.8.0"));
}

TEST(Versions, BuildTexts) {
    // This literal has to change together with the program's version.
    EXPECT_EQ(Utils::halvoryVersion(), "0.22.3");
    // What CMake found when it configured the build, independently of the
    // compiler's and Boost's own macros.
    EXPECT_EQ(Utils::boostVersion(), HALVORY_BOOST_VERSION);
    // For a compiler with another id nothing is compared.
    const std::string compiler_id = HALVORY_COMPILER_ID;
    if (compiler_id == "GNU") {
        EXPECT_EQ(Utils::detectCompiler().toStdString(), "GCC " HALVORY_COMPILER_VERSION);
    } else if (compiler_id == "Clang") {
        EXPECT_EQ(Utils::detectCompiler().toStdString(), "Clang " HALVORY_COMPILER_VERSION);
    }
    EXPECT_FALSE(Utils::sodiumVersion().empty());
    EXPECT_TRUE(Utils::boostAsioVersion().empty());
    EXPECT_EQ(Utils::platformDelimeter(), "/");
}

TEST(Durations, ParseTable) {
    struct Case {
        std::string text;
        std::expected<uint64_t, TimeParseError> expected;
    };
    // The largest number of whole days whose milliseconds fit into 64 bits; one day more must be
    // reported as out of range instead of wrapping round.
    const uint64_t max_days = 213'503'982'334ULL;
    const uint64_t max_days_ms = max_days * 86'400'000ULL;
    // What is left for the smaller units after that many days: 51,951 seconds still fit, while
    // 51,952 need 51,952,000 ms and exceed the room by 385. This tests the overflow of the sum,
    // not of a single product.
    const uint64_t room = UINT64_MAX - max_days_ms;  // 51,951,615 ms
    // Units come in the order d, h, m, s, each at most once and in lower case, with no spaces or
    // signs. 18446744073709551616 is 2^64, so that number is already too large before it is
    // multiplied.
    const std::vector<Case> cases = {
        {"1d", 86'400'000},
        {"1h30m", 5'400'000},
        {"90s", 90'000},
        {"1d2h3m4s", 86'400'000 + 2 * 3'600'000 + 3 * 60'000 + 4'000},
        {"0s", 0},
        {"007m", 420'000},
        {"1h1d", std::unexpected(TimeParseError::InvalidFormat)},
        {"1D", std::unexpected(TimeParseError::InvalidFormat)},
        {"", std::unexpected(TimeParseError::Empty)},
        {"5", std::unexpected(TimeParseError::InvalidFormat)},
        {"h", std::unexpected(TimeParseError::InvalidFormat)},
        {"1m1m", std::unexpected(TimeParseError::InvalidFormat)},
        {" 1s", std::unexpected(TimeParseError::InvalidFormat)},
        {"1s ", std::unexpected(TimeParseError::InvalidFormat)},
        {"-1s", std::unexpected(TimeParseError::InvalidFormat)},
        {std::to_string(max_days) + "d", max_days_ms},
        {std::to_string(max_days + 1) + "d", std::unexpected(TimeParseError::OutOfRange)},
        {std::to_string(max_days) + "d" + std::to_string(room / 1000) + "s", max_days_ms + room / 1000 * 1000},
        {std::to_string(max_days) + "d" + std::to_string(room / 1000 + 1) + "s",
         std::unexpected(TimeParseError::OutOfRange)},
        {"18446744073709551616s", std::unexpected(TimeParseError::OutOfRange)},
        {std::string(100'000, '9') + "s", std::unexpected(TimeParseError::OutOfRange)},
    };
    for (const Case& c : cases) {
        // The message is cut because one of the texts has 100,000 digits.
        EXPECT_EQ(Utils::parse_time_string(c.text), c.expected) << c.text.substr(0, 40);
    }
}

namespace {

// Random short texts over an alphabet that exercises every branch of the
// address and duration patterns.
std::vector<std::string> random_texts(const std::string& alphabet, size_t count, size_t max_length,
                                      uint32_t seed) {
    // A fixed seed repeats the same texts in each run with the same standard library, so a failure
    // can be reproduced.
    std::mt19937 generator(seed);
    std::uniform_int_distribution<size_t> length(0, max_length);
    // The alphabet must not be empty, or the upper bound would wrap round to the largest size_t.
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::vector<std::string> texts;
    for (size_t i = 0; i < count; ++i) {
        std::string text(length(generator), ' ');
        for (char& ch : text) ch = alphabet[pick(generator)];
        texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace

// The matchers are hand-written; std::regex with the published expressions is
// the reference they must agree with.
TEST(AddressTexts, AgreeWithReferenceExpressions) {
    const std::regex ip(
        "^(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-"
        "4][0-9]|[01]?[0-9][0-9]?)\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$");
    // A label has 1 to 63 characters: one, up to 61 in the middle and one more, with no hyphen at
    // either end. The last label has at least two letters and nothing else.
    const std::regex domain("^([a-zA-Z0-9]([a-zA-Z0-9\\-]{0,61}[a-zA-Z0-9])?\\.)+[a-zA-Z]{2,}$");
    const std::regex duration("(?:(\\d+)d)?(?:(\\d+)h)?(?:(\\d+)m)?(?:(\\d+)s)?");

    // The digits are chosen to hit the limits around 199, 249 and 255. The longest valid address
    // has 15 characters, so a maximum of 17 also produces texts that are too long.
    for (const std::string& text : random_texts("0125.9", 10000, 17, 1)) {
        EXPECT_EQ(Utils::is_valid_ip(text), std::regex_match(text, ip)) << text;
    }
    for (const std::string& text : random_texts("ab0-.Z", 10000, 12, 2)) {
        EXPECT_EQ(Utils::is_valid_domain(text), std::regex_match(text, domain)) << text;
    }
    for (const std::string& text : random_texts("19dhmsx", 10000, 9, 3)) {
        // The expression matches an empty text because all its groups are optional, while the
        // parser reports Empty.
        if (text.empty()) continue;
        const bool matches = std::regex_match(text, duration);
        const auto parsed = Utils::parse_time_string(text);
        // Only the format is compared: a well-formed duration that is too large would still count
        // as a match.
        EXPECT_EQ(parsed.has_value() || parsed.error() != TimeParseError::InvalidFormat, matches) << text;
    }
}

TEST(AddressTexts, Examples) {
    EXPECT_TRUE(Utils::is_valid_ip("192.168.0.1"));
    EXPECT_TRUE(Utils::is_valid_ip("010.000.255.9"));
    EXPECT_FALSE(Utils::is_valid_ip("256.1.1.1"));
    EXPECT_FALSE(Utils::is_valid_ip("1.1.1"));
    // A final newline is part of the text and makes it invalid.
    EXPECT_FALSE(Utils::is_valid_ip("1.1.1.1\n"));
    EXPECT_FALSE(Utils::is_valid_ip(""));

    const std::string label63(63, 'a');
    EXPECT_TRUE(Utils::is_valid_domain("node.example.org"));
    EXPECT_TRUE(Utils::is_valid_domain("a-b.cd"));
    EXPECT_TRUE(Utils::is_valid_domain(label63 + ".io"));
    // This label has 64 characters, one more than allowed.
    EXPECT_FALSE(Utils::is_valid_domain(label63 + "a.io"));
    EXPECT_FALSE(Utils::is_valid_domain("localhost"));
    EXPECT_FALSE(Utils::is_valid_domain("-ab.org"));
    EXPECT_FALSE(Utils::is_valid_domain("ab-.org"));
    EXPECT_FALSE(Utils::is_valid_domain("example.org."));
    EXPECT_FALSE(Utils::is_valid_domain("example.c0m"));

    // Very long texts are answered without deep recursion.
    std::string long_domain;
    // Builds 400,000 characters of one-letter labels. Only the single label is limited in length,
    // not the whole name, so this is valid once a proper last label follows.
    for (int i = 0; i < 200'000; ++i) long_domain += "a.";
    EXPECT_TRUE(Utils::is_valid_domain(long_domain + "org"));
    EXPECT_FALSE(Utils::is_valid_ip(std::string(1'000'000, '1')));

    EXPECT_TRUE(Utils::isValidIp("10.0.0.1"));
    // Only IPv4 counts here, although "::1" is a valid IPv6 address.
    EXPECT_FALSE(Utils::isValidIp("::1"));
    EXPECT_FALSE(Utils::isValidIp("example.org"));
}

TEST(StringHelpers, SplitHexCase) {
    using V = std::vector<std::string>;
    // Empty parts are dropped, so positions in the result do not correspond to positions between
    // separators.
    EXPECT_EQ(Utils::split(",a,,b,", ','), (V{"a", "b"}));
    EXPECT_EQ(Utils::split("", ','), V{});
    EXPECT_EQ(Utils::split(",,,", ','), V{});
    EXPECT_EQ(Utils::split("one", ','), V{"one"});
    EXPECT_EQ(Utils::split("1.2.3", '.'), (V{"1", "2", "3"}));

    struct HexCase {
        const char* text;
        bool any_case;
        bool lower;
    };
    // The prefix is optional, but at least one digit must follow it. The lower-case form also
    // rejects a capital X, as in "0Xff".
    const HexCase hex[] = {
        {"0xFF", true, false}, {"0xff", true, true}, {"0Xff", true, false}, {"FF", true, false},
        {"0x", false, false},  {"", false, false},   {"0", true, true},     {"x1", false, false},
        {"abc", true, true},   {"0xg", false, false}, {"00x1", false, false},
    };
    for (const HexCase& c : hex) {
        EXPECT_EQ(Utils::is_hex_string(c.text), c.any_case) << c.text;
        EXPECT_EQ(Utils::is_hex_string_lower(c.text), c.lower) << c.text;
    }

    // Bytes outside ASCII pass through unchanged; a locale-dependent conversion could alter 0xC4
    // and break UTF-8 text.
    EXPECT_EQ(Utils::str_to_lower("AbC-\xC4"), "abc-\xC4");
    EXPECT_EQ(Utils::str_to_upper("aBc1"), "ABC1");
}

TEST(FileNames, FixFileNameAndDataDir) {
    const QString underscore = QStringLiteral("_");
    EXPECT_EQ(Utils::fixFileName(QStringLiteral("  my:file*name  "), underscore), QStringLiteral("my_file_name"));
    // A run of these forbidden characters becomes one replacement, whereas in the next case each
    // backslash gets its own.
    EXPECT_EQ(Utils::fixFileName(QStringLiteral("a:*?b"), underscore), QStringLiteral("a_b"));
    EXPECT_EQ(Utils::fixFileName(QStringLiteral("a\\\\b"), underscore), QStringLiteral("a__b"));
    // Any run of white space, tabs and newlines included, becomes a single space.
    EXPECT_EQ(Utils::fixFileName(QStringLiteral("a \t\n b"), underscore), QStringLiteral("a b"));
    EXPECT_EQ(Utils::fixFileName(QStringLiteral("\u00ABx\u00BB|y"), underscore), QStringLiteral("_x_y"));
    // Slashes are replaced but dots are kept, so the result is one name and no longer a path.
    EXPECT_EQ(Utils::fixFileName(QStringLiteral("../etc/passwd"), underscore), QStringLiteral(".._etc_passwd"));

    const QString before = Utils::dataDir();
    EXPECT_FALSE(before.isEmpty());
    // Passing a name cleans and stores it, and later calls without an argument return it. A null
    // string leaves it as it is. Nothing restores the earlier name, so tests running later in this
    // process see the new one.
    EXPECT_EQ(Utils::dataDir(QStringLiteral("public data:1")), QStringLiteral("public data_1"));
    EXPECT_EQ(Utils::dataDir(), QStringLiteral("public data_1"));
    EXPECT_EQ(Utils::dataDir(QString()), QStringLiteral("public data_1"));
}

TEST(RandomIndices, DistinctPositionsThenZeros) {
    // With fewer items than places, the remaining places hold 0. For a count of 0 those zeros name
    // no item, so the caller has to know the count.
    EXPECT_EQ(Utils::random_indices<3>(0), (std::array<size_t, 3>{0, 0, 0}));
    EXPECT_EQ(Utils::random_indices<3>(1), (std::array<size_t, 3>{0, 0, 0}));
    std::set<std::array<size_t, 3>> seen_two;
    for (int i = 0; i < 200; ++i) {
        const auto two = Utils::random_indices<3>(2);
        // Compared as a set because the order of the two positions is random.
        EXPECT_EQ(std::set<size_t>(two.begin(), two.begin() + 2), (std::set<size_t>{0, 1}));
        EXPECT_EQ(two[2], 0u);
        seen_two.insert(two);
        const auto many = Utils::random_indices<3>(10);
        EXPECT_EQ(std::set<size_t>(many.begin(), many.end()).size(), 3u);
        for (size_t index : many) EXPECT_LT(index, 10u);
    }
    // If both orders are equally likely, the chance that 200 draws all agree is 1 in 2^199, so
    // this does not fail by accident.
    EXPECT_EQ(seen_two.size(), 2u);  // both orders occur
}

TEST(QtFormatters, AddressesEntriesFlags) {
    EXPECT_EQ(fmt::format("{}", QHostAddress()), "null");
    EXPECT_EQ(fmt::format("{}", QHostAddress(QStringLiteral("10.1.2.3"))), "10.1.2.3");

    QNetworkAddressEntry entry;
    entry.setIp(QHostAddress(QStringLiteral("192.168.4.7")));
    entry.setPrefixLength(24);
    EXPECT_EQ(fmt::format("{}", entry), "192.168.4.7/24");
    // The broadcast part appears only once such an address is set.
    entry.setBroadcast(QHostAddress(QStringLiteral("192.168.4.255")));
    EXPECT_EQ(fmt::format("{}", entry), "192.168.4.7/24 (broadcast: 192.168.4.255)");

    using F = QNetworkInterface;
    EXPECT_EQ(Utils::detail::interface_flags_text({}), "");
    EXPECT_EQ(Utils::detail::interface_flags_text(F::IsUp), "Up");
    // The names come in a fixed order, whatever the order in which the flags were combined.
    EXPECT_EQ(Utils::detail::interface_flags_text(F::IsLoopBack | F::IsUp | F::IsRunning),
              "Up|Running|Loopback");
    // CanMulticast has no name in the text, so four flags give three words.
    EXPECT_EQ(Utils::detail::interface_flags_text(F::IsUp | F::IsRunning | F::CanBroadcast | F::CanMulticast),
              "Up|Running|Broadcast");
    EXPECT_EQ(fmt::format("{}", QNetworkInterface()), "[]:  -> ");
}

TEST(DiskSpace, MatchesStatvfsOfProgramFolder) {
    // The word struct is needed because the function statvfs has the same name and hides the type.
    struct statvfs info {};
    const std::string dir = QCoreApplication::applicationDirPath().toStdString();
    ASSERT_EQ(::statvfs(dir.c_str(), &info), 0);
    // f_blocks counts units of f_frsize; f_bsize is the preferred transfer size and can differ.
    EXPECT_EQ(Utils::diskTotalMemory(), static_cast<qint64>(info.f_blocks) * static_cast<qint64>(info.f_frsize));
    const qint64 available = Utils::diskAvailableMemory();
    const qint64 free = Utils::diskFreeMemory();
    EXPECT_GT(available, 0);
    EXPECT_LE(available, free);
    EXPECT_LE(free, Utils::diskTotalMemory());

    // At a path: what this process may write there, without the blocks kept
    // for root; -1 for a path that names nothing.
    // Other processes write meanwhile: the figures are compared within 64 MiB.
    ASSERT_EQ(::statvfs(".", &info), 0);
    const qint64 here = Utils::diskAvailableMemory(".");
    // Holds info by reference, so it uses the fragment size from the second statvfs call, the one
    // for the working folder.
    const auto bytes = [&](fsblkcnt_t blocks) { return static_cast<qint64>(blocks) * static_cast<qint64>(info.f_frsize); };
    EXPECT_NEAR(static_cast<double>(here), static_cast<double>(bytes(info.f_bavail)), 64.0 * 1024 * 1024);
    // Tested only where more than 16 MiB are reserved for root. A correct figure then lies over 16
    // MiB below the free space, and the 8 MiB margin absorbs what other processes write in
    // between.
    if (info.f_bfree - info.f_bavail > 16 * 1024 * 1024 / info.f_frsize) {
        EXPECT_LT(here, bytes(info.f_bfree) - 8 * 1024 * 1024) << "the blocks kept for root were counted";
    }
    EXPECT_EQ(Utils::diskAvailableMemory("no/such/folder"), -1);
}

// The entry point blocks SIGPIPE before any thread exists; a thread started
// later inherits the mask, so writing to a closed socket reports EPIPE.
TEST(ProcessPreparation, SigpipeBlockedInLaterThreads) {
    int write_errno = 0;
    ssize_t written = 0;
    // The mask belongs to a thread, so unblocking the signal in a separate one leaves the test
    // runner's own mask untouched.
    std::thread first([&] {
        sigset_t unblock;
        sigemptyset(&unblock);
        sigaddset(&unblock, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);  // as in a fresh process
        Utils::prepare_halvory();
        // Has to start after prepare_halvory, because a thread copies the mask of its creator at
        // the moment it is created.
        std::thread second([&] {
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            ::close(fds[1]);
            // The other end is closed, so this raises SIGPIPE. Were the signal not blocked, its
            // default action would end the whole test process.
            written = ::write(fds[0], "x", 1);
            // Saved at once, since the following close may change it, and copied out because errno
            // is separate for each thread.
            write_errno = errno;
            ::close(fds[0]);
        });
        second.join();
    });
    first.join();
    // Both joins have finished, so the two variables can be read here without a data race.
    EXPECT_EQ(written, -1);
    EXPECT_EQ(write_errno, EPIPE);
}
