// The update check against the bed's update service running on loopback
// (tests/e2e/service_stubs.py): the requests, the version rules, the usage
// report and its marker, and the installation of an archive, which happens
// only with a signature made by python3-nacl over the b3sum of the archive;
// archives are built by Python's tarfile, so members can be anything a
// hostile archive could hold.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <QCoreApplication>
#include <QProcess>
#include <QSettings>
#include <QTimer>
#include <gtest/gtest.h>

#include "SRC/console_events.h"
#include "SRC/updater.h"
#include "common/log_capture.h"
#include "common/net_namespace.h"
#include "common/oracle.h"
#include "common/temp_dir.h"
#include "console/console_support.h"

namespace fs = std::filesystem;
using console_test::messages_of;
using console_test::read_text;
using testing_support::LogCapture;
using testing_support::ScopedCwd;
using testing_support::TempDir;

namespace {

constexpr const char* kProgramVersion = "2.3.4.5";
// Both paths carry their query, because UpdateService::count() compares whole request strings and
// a path without it would count as zero.
const std::string kVersionPath = "/vpn/actual-version?app_system=MINING_LINUX_CLIENT_ARCHIVE";
const std::string kReportPath = "/vpn/increment-statistic?app_system=MINING_LINUX_CLIENT_ARCHIVE";

// Creates missing parent folders and replaces earlier content. The temporary stream is closed at
// the end of its statement, so the service can read the new text as soon as this returns.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The update service of the bed, on a free loopback port, serving the files
// of `folder`; every request it gets is a line of its output.
class UpdateService {
public:
    // Every port is passed as 0, so parallel runs cannot collide; the port chosen is learned from
    // the script's own output. That output file lies beside the served folder, not in it. The
    // folder itself need not exist yet, since the tests create it with their first write.
    explicit UpdateService(const fs::path& folder) : output_(folder.parent_path() / "service.out") {
        process_.setProgram(QStringLiteral("/usr/bin/python3"));
        process_.setArguments({QStringLiteral(HALVORY_TEST_SOURCE_DIR "/e2e/service_stubs.py"),
                               QStringLiteral("--address"), QStringLiteral("127.0.0.1"),
                               QStringLiteral("--geolocation-port"), QStringLiteral("0"),
                               QStringLiteral("--probe-port"), QStringLiteral("0"), QStringLiteral("--update-port"),
                               QStringLiteral("0"), QStringLiteral("--update-folder"),
                               QString::fromStdString(folder.string()), QStringLiteral("--update-version"),
                               QStringLiteral("9.9.9.9")});
        // Has to be set before start(). With a file in place of a pipe, requests() can read the
        // whole output again at any moment without consuming it.
        process_.setStandardOutputFile(QString::fromStdString(output_.string()));
        process_.start();
        // The port line is looked for only after "ready" has appeared, with up to 20 seconds for
        // Python to start. A constructor cannot use ASSERT, so a timeout marks the test failed and
        // leaves port_ at 0.
        EXPECT_TRUE(testnet::waitUntil([&] { return read_text(output_).find("ready\n") != std::string::npos; },
                                       20000));
        const std::string text = read_text(output_);
        const size_t at = text.find("update port ");
        // 12 is the length of "update port "; stoi stops at the end of the number.
        if (at != std::string::npos) port_ = std::stoi(text.substr(at + 12));
    }
    // Waits for the killed process to end. The fixture destroys this object before its temporary
    // folder, so no script is still writing there when the folder goes.
    ~UpdateService() {
        process_.kill();
        process_.waitForFinished();
    }

    QString address() const { return QStringLiteral("http://127.0.0.1:%1/").arg(port_); }
    // "METHOD path" of every request so far.
    std::vector<std::string> requests() const {
        std::vector<std::string> found;
        for (const std::string& line : Oracle::lines(read_text(output_))) {
            if (line.rfind("update ", 0) != 0) continue;
            // Cuts the 7 characters of "update " and everything from " from " on: "update GET /a
            // from x" has " from " at 13, so 6 characters remain, "GET /a".
            found.push_back(line.substr(7, line.find(" from ") - 7));
        }
        return found;
    }
    // Reads the output again on each call, so the result covers the requests logged up to this
    // moment.
    size_t count(const std::string& request) const {
        const auto all = requests();
        return static_cast<size_t>(std::count(all.begin(), all.end(), request));
    }

private:
    fs::path output_;
    QProcess process_;
    int port_ = 0;
};

// The signing key of the tests (python3-nacl, fixed seed), and the
// signature text of an archive: Ed25519 over the b3sum hash text.
std::string signing_key_hex(int seed_byte) {
    // The private key is one byte repeated 32 times, so the same seed byte gives the same pair in
    // each run, and signature_of() with that byte signs for the key returned here. The byte must
    // lie in 0..255, or Python's bytes() refuses it.
    const auto r = Oracle::python(
        "import sys,nacl.signing\n"
        "k=nacl.signing.SigningKey(bytes([int(sys.stdin.read())]*32))\n"
        "print(k.verify_key.encode().hex())\n",
        std::to_string(seed_byte));
    // A function that returns a value cannot use ASSERT; if the script printed nothing, at(0)
    // throws and ends the test.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Oracle::lines(r.out).at(0);
}

// Signs the hexadecimal text of the hash, not its 32 raw bytes. The archive must be complete
// before the call, since any later change to it alters the hash. The result is 64 bytes written as
// 128 hex characters.
std::string signature_of(const fs::path& archive, int seed_byte) {
    // Without the file name the output line is the hash alone, which the script below can split
    // from the seed at the space.
    const auto hash = Oracle::run("b3sum", {"--no-names", archive.string()});
    EXPECT_EQ(hash.exit_code, 0) << hash.err;
    const auto r = Oracle::python(
        "import sys,nacl.signing\n"
        "seed,message=sys.stdin.read().split()\n"
        "k=nacl.signing.SigningKey(bytes([int(seed)]*32))\n"
        "print(k.sign(message.encode()).signature.hex())\n",
        std::to_string(seed_byte) + " " + Oracle::lines(hash.out).at(0));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Oracle::lines(r.out).at(0);
}

// A gzip-compressed tar archive built by Python's tarfile from member
// descriptions: name, kind (file, dir, symlink, hardlink), data or link
// target, mode. Owners are uid/gid 4321.
struct Member {
    std::string name;
    std::string kind = "file";
    std::string data;
    // Octal; a case adds set-uid and set-gid bits here to see that they do not survive the
    // installation.
    int mode = 0644;
};

// Members are written in the given order and with their names unchanged, so "../x", "/tmp/x" or an
// entry below a plain file reach the archive as they are. The folder of `path` must exist already.
void make_archive(const fs::path& path, const std::vector<Member>& members) {
    std::string input = path.string() + "\n";
    // Tabs separate the fields and newlines the members, so neither may occur in a name or in
    // data. The mode travels as a decimal number: 0644 is sent as 420 and read back by int().
    for (const Member& m : members) input += m.name + "\t" + m.kind + "\t" + m.data + "\t" + std::to_string(m.mode) + "\n";
    const auto r = Oracle::python(
        "import sys,io,tarfile\n"
        "lines=sys.stdin.read().split('\\n')\n"
        "with tarfile.open(lines[0],'w:gz',format=tarfile.GNU_FORMAT) as tar:\n"
        "  for line in lines[1:]:\n"
        "    if not line: continue\n"
        "    name,kind,data,mode=line.split('\\t')\n"
        "    info=tarfile.TarInfo(name); info.mode=int(mode); info.uid=info.gid=4321\n"
        "    if kind=='dir': info.type=tarfile.DIRTYPE; tar.addfile(info)\n"
        "    elif kind=='symlink': info.type=tarfile.SYMTYPE; info.linkname=data; tar.addfile(info)\n"
        "    elif kind=='hardlink': info.type=tarfile.LNKTYPE; info.linkname=data; tar.addfile(info)\n"
        "    else:\n"
        "      b=data.encode(); info.size=len(b); tar.addfile(info,io.BytesIO(b))\n",
        input);
    // ASSERT leaves only this helper: the calling test is marked failed but goes on.
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Every entry below a folder: relative path -> (kind, content, mode).
using Tree = std::map<std::string, std::tuple<char, std::string, unsigned>>;
// Takes a snapshot that two calls can compare with ==; the map orders entries by path, so the
// order of the directory walk does not matter.
Tree tree_of(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // lstat describes a link itself, so a symbolic link shows up as 'l' and its target is not
        // read as if it were a file.
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        const char kind = S_ISDIR(info.st_mode) ? 'd' : S_ISLNK(info.st_mode) ? 'l' : 'f';
        const std::string content = kind == 'f' ? read_text(entry.path()) : std::string();
        // The mask 07777 keeps the set-uid, set-gid and sticky bits besides the permissions, so a
        // changed special bit makes two trees differ.
        tree[entry.path().lexically_relative(root).string()] = {kind, content, info.st_mode & 07777};
    }
    return tree;
}

// Gives each test its own folder with the served files, the installation and the settings, a
// running service, and a configuration that trusts the key of seed 7.
class Updates : public ::testing::Test {
protected:
    // The service starts during member initialisation, before the body changes the working
    // directory. config_ is filled last because its address needs the port the service printed.
    Updates() : service_(root_.file("service")) {
        fs::create_directories(install_);
        // The configuration names no target folder; the tests look for the results in install_, so
        // it has to be the working directory while an updater runs.
        cwd_ = std::make_unique<ScopedCwd>(install_);
        QCoreApplication::setOrganizationName(QStringLiteral("HalvoryTests"));
        QCoreApplication::setApplicationName(QStringLiteral("Updates"));
        // Keeps the report marker out of the user's own settings. It affects only QSettings
        // objects created afterwards, so it precedes every use of reported(), marker() and the
        // updater.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(root_.file("config").string()));
        config_ = {service_.address(), signing_key_hex(7), kProgramVersion};
    }
    ~Updates() override {
        cwd_.reset();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString());
    }

    fs::path service_folder() const { return root_.file("service"); }
    // The version is put into the JSON without escaping; the test of odd replies writes
    // version.json itself.
    void announce(const std::string& version) {
        write_file(service_folder() / "version.json", "{\"version\":\"" + version + "\"}");
    }
    // Puts the archive of a version and, unless signer is 0, its signature.
    void publish(const std::string& version, const std::vector<Member>& members, int signer = 7) {
        // The files lie in "assets", while the updater asks for them below /assets/apps/; the
        // service maps one to the other.
        const fs::path archive = service_folder() / "assets" / ("Veltrane_Console_" + version + ".tar.gz");
        fs::create_directories(archive.parent_path());
        make_archive(archive, members);
        // The signature is made after the archive, whose finished bytes it covers. Signer 8 yields
        // a well-formed signature that the configured key must reject. The newline makes a good
        // file 129 bytes long, so the updater has to tolerate it.
        if (signer != 0) write_file(fs::path(archive.string() + ".sig"), signature_of(archive, signer) + "\n");
        announce(version);
    }
    // Marks the program's version as reported, so checks send no report.
    void reported(const std::string& version) {
        QSettings store;
        store.setValue(QStringLiteral("MorvathVersionPatch"), QString::fromStdString(version));
        // Writes the value out at once, so the separate QSettings objects of the updater and of
        // marker() find it.
        store.sync();
    }
    // Gives an empty string when no version has been stored.
    std::string marker() const {
        QSettings store;
        return store.value(QStringLiteral("MorvathVersionPatch")).toString().toStdString();
    }
    // Runs a check and, when it finds a newer version, the update.
    bool check_and_update() {
        // Each call builds its updater from the present config_, so a test can alter the
        // configuration, such as clearing the key, between calls.
        Updater updater(config_);
        return ConsoleEvents::checkAndUpdate(updater);
    }

    // Declared first because install_ and service_ are built from it; it is therefore destroyed
    // last, after the service has ended.
    TempDir root_;
    fs::path install_ = root_.file("install");
    std::unique_ptr<ScopedCwd> cwd_;
    UpdateService service_;
    Updater::Config config_;
};

}  // namespace

TEST_F(Updates, ComparesTheAnnouncedVersionWithTheProgram) {
    // With the marker already at this version no report is sent, whose log lines would spoil the
    // check for silence below.
    reported(kProgramVersion);
    struct Case {
        std::string reply;
        bool newer;
        std::string version;
    };
    // Parts are compared from the left: 2.3.5 wins at the third part although it has fewer parts,
    // and 2.3.4 loses as a mere beginning of 2.3.4.5. A version that is not newer is still
    // returned; a missing or refused one comes back empty.
    const std::vector<Case> cases = {
        {R"({"version":"2.3.5"})", true, "2.3.5"},
        {R"({"version":"2.3.4.6"})", true, "2.3.4.6"},
        {R"({"version":"2.4"})", true, "2.4"},
        {R"({"version":"2.3.4.5"})", false, "2.3.4.5"},
        {R"({"version":"2.3.4"})", false, "2.3.4"},
        {R"({"other":"2.4"})", false, ""},
        {R"({"version":""})", false, ""},
        // The version enters the archive's address.
        {R"({"version":"1.2/../x"})", false, ""},
        {R"({"version":"3.0?x=1"})", false, ""},
    };
    for (const Case& c : cases) {
        write_file(service_folder() / "version.json", c.reply);
        LogCapture log;
        Updater updater(config_);
        const auto [newer, version] = updater.checkForUpdates();
        EXPECT_EQ(newer, c.newer) << c.reply;
        EXPECT_EQ(version, c.version) << c.reply;
        const auto lines = messages_of(log.text(), "updater.cpp");
        // Only the replies without any version text must leave the log silent; the two refused for
        // '/' or '?' are exempt from this check.
        if (c.version.empty() && c.reply.find('/') == std::string::npos && c.reply.find('?') == std::string::npos) {
            EXPECT_TRUE(lines.empty()) << c.reply;  // no version, no line
        }
    }
    // One version request per check, and no report: this version was reported.
    EXPECT_EQ(service_.count("GET " + kVersionPath), cases.size());
    EXPECT_EQ(service_.count("PATCH " + kReportPath), 0u);
}

TEST_F(Updates, ReportsUsageUntilTheServiceAcceptsIt) {
    // Announces the program's own version, so no update is found and only the report is at work.
    announce(kProgramVersion);
    // Makes the service answer the report with status 500 until the file is removed.
    write_file(service_folder() / "patch_status", "500");
    reported("2.3.4.4");  // an older version was reported
    for (int check = 1; check <= 2; ++check) {
        LogCapture log;
        Updater updater(config_);
        updater.checkForUpdates();
        // The answer to the report can arrive after checkForUpdates() has returned, so events are
        // processed until its log line appears. The updater must stay alive until then, hence the
        // wait inside its scope.
        ASSERT_TRUE(testnet::waitUntil([&] { return log.contains("[Updater] Failed to update data: "); }, 10000));
        EXPECT_TRUE(log.contains("[Updater] Patch version... MINING_LINUX_CLIENT_ARCHIVE"));
        // Each check sends one more report, and a refused one leaves the marker on the older
        // version, which is what makes the next check try again.
        EXPECT_EQ(service_.count("PATCH " + kReportPath), static_cast<size_t>(check));
        EXPECT_EQ(marker(), "2.3.4.4");
    }

    fs::remove(service_folder() / "patch_status");
    {
        LogCapture log;
        Updater updater(config_);
        updater.checkForUpdates();
        ASSERT_TRUE(testnet::waitUntil([&] { return log.contains("[Updater] Data updated successfully"); }, 10000));
        EXPECT_EQ(marker(), kProgramVersion);
    }
    // Accepted once: no further report for this version.
    Updater updater(config_);
    updater.checkForUpdates();
    // Gives an unwanted report 200 ms to go out before the count; the 3 are two refused reports
    // and one accepted.
    testnet::pumpEvents(200);
    EXPECT_EQ(service_.count("PATCH " + kReportPath), 3u);
}

TEST_F(Updates, ANetworkErrorIsCritical) {
    reported(kProgramVersion);
    Updater::Config closed = config_;
    // Nothing is expected to listen on port 1, so the connection is refused at once instead of
    // timing out.
    closed.service = QStringLiteral("http://127.0.0.1:1/");
    LogCapture log;
    Updater updater(closed);
    // The result is the same as for a reply without a version; only the log tells the two apart.
    EXPECT_EQ(updater.checkForUpdates(), std::make_pair(false, std::string()));
    EXPECT_TRUE(log.contains("[Critical] [file:/updater.cpp"));
    EXPECT_TRUE(log.contains("[Updater] Network error: Connection refused"));
}

TEST_F(Updates, InstallsAVerifiedArchiveByRename) {
    reported(kProgramVersion);
    // The program's file is a hard link of the build's program: the update
    // must replace the name, never write into the shared file.
    const fs::path build_program = root_.file("build-veltrane");
    write_file(build_program, "old program");
    fs::create_hard_link(build_program, install_ / "veltrane");
    write_file(install_ / "keep.txt", "not in the archive");

    // The members carry the "./" prefix and an entry for the folder itself, as tar writes them for
    // a packed folder. Modes 04755, 02755 and 06755 bring special bits that must be gone from the
    // installed files.
    publish("2.3.4.6", {{"./", "dir", "", 0755},
                        {"./veltrane", "file", "new program", 0755},
                        {"./helper", "file", "set-uid helper", 04755},
                        {"./lib/", "dir", "", 02755},
                        {"./lib/part.so", "file", "library", 06755}});
    LogCapture log;
    EXPECT_TRUE(check_and_update());
    const auto lines = messages_of(log.text(), "updater.cpp");
    for (const char* line : {"Downloading update...", "Extract archive...", "Done. Please, restart"}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    EXPECT_TRUE(log.contains("New version available: 2.3.4.6"));

    // Both names shared one inode, so unchanged text here proves that the update put a new file
    // under the name "veltrane".
    EXPECT_EQ(read_text(build_program), "old program");
    const Tree tree = tree_of(install_);
    const std::vector<std::string> names = [&] {
        std::vector<std::string> n;
        for (const auto& [name, entry] : tree) n.push_back(name);
        return n;
    }();
    // No archive, signature or staging folder is left.
    EXPECT_EQ(names, (std::vector<std::string>{"helper", "keep.txt", "lib", "lib/part.so", "veltrane"}));
    EXPECT_EQ(std::get<1>(tree.at("veltrane")), "new program");
    EXPECT_EQ(std::get<1>(tree.at("lib/part.so")), "library");
    for (const char* file : {"veltrane", "helper", "lib/part.so"}) {
        struct stat info {};
        ASSERT_EQ(::stat((install_ / file).c_str(), &info), 0);
        // For example, 06755 in the archive must not leave more than 0755 on lib/part.so.
        EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u) << file;
        // The archive records owner 4321. The expected owner is uid 0, so the test has to run
        // under that uid.
        EXPECT_EQ(info.st_uid, 0u) << file;  // not the archive's owner
    }
    EXPECT_EQ(service_.count("GET /assets/apps/Veltrane_Console_2.3.4.6.tar.gz"), 1u);
    EXPECT_EQ(service_.count("GET /assets/apps/Veltrane_Console_2.3.4.6.tar.gz.sig"), 1u);
}

TEST_F(Updates, InstallsNothingThatIsNotVerifiedAndSafe) {
    reported(kProgramVersion);
    // These entries are the obstacles of the last cases: "veltrane" is a file where a folder is
    // wanted, "zz" a folder where a file is wanted.
    write_file(install_ / "veltrane", "old program");
    write_file(install_ / "data" / "file", "data");
    write_file(install_ / "zz" / "file", "data");
    // A valid, signed archive of an earlier attempt lies in the folder: it
    // is never unpacked.
    make_archive(install_ / "Veltrane_Update.tar.gz", {{"veltrane", "file", "stale"}});
    write_file(install_ / "Veltrane_Update.tar.gz.sig", signature_of(install_ / "Veltrane_Update.tar.gz", 7));
    // Includes the stale archive and its signature, so an attempt that overwrites or removes them
    // fails the comparison as well.
    const Tree before = tree_of(install_);

    const std::vector<Member> good = {{"veltrane", "file", "new program", 0755}};
    struct Case {
        std::string name;
        std::function<void(const std::string& version)> prepare;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"signed by another key", [&](const std::string& v) { publish(v, good, 8); }, "the signature does not verify"},
        {"no signature", [&](const std::string& v) { publish(v, good, 0); }, "the download failed"},
        {"signature not hex",
         [&](const std::string& v) {
             // Publishes a valid pair first and then replaces the signature by text of the right
             // length, so only the check for hex digits can refuse it.
             publish(v, good);
             write_file(service_folder() / "assets" / ("Veltrane_Console_" + v + ".tar.gz.sig"),
                        std::string(128, 'z'));
         },
         "the signature file is not 128 hex characters"},
        {"no archive", [&](const std::string& v) { announce(v); }, "the download failed"},
        {"a parent member", [&](const std::string& v) { publish(v, {{"veltrane", "file", "x"}, {"../x", "file", "x"}}); },
         "the member name ../x is not accepted"},
        {"a nested parent member", [&](const std::string& v) { publish(v, {{"data/../../x", "file", "x"}}); },
         "the member name data/../../x is not accepted"},
        {"an absolute member", [&](const std::string& v) { publish(v, {{"/tmp/x", "file", "x"}}); },
         "the member name /tmp/x is not accepted"},
        {"a symbolic link", [&](const std::string& v) { publish(v, {{"veltrane", "symlink", "/bin/sh"}}); },
         "the member veltrane is not a file or a folder"},
        {"a hard link", [&](const std::string& v) { publish(v, {{"a", "file", "x"}, {"veltrane", "hardlink", "a"}}); },
         "the member veltrane is not a file or a folder"},
        {"an unpacking failure",
         [&](const std::string& v) { publish(v, {{"veltrane", "file", "x"}, {"veltrane/inner", "file", "x"}}); },
         "the archive tool failed"},
        // Conflicts found after a first file was moved into place: that file
        // is put back (or removed) again.
        {"a file where a folder is",
         [&](const std::string& v) { publish(v, {{"veltrane", "file", "new"}, {"zz", "file", "x"}}); },
         "zz is a folder"},
        {"a folder where a file is",
         [&](const std::string& v) { publish(v, {{"aaa", "file", "new"}, {"veltrane/x", "file", "x"}}); },
         "veltrane is not a folder"},
    };
    int patch = 6;
    for (const Case& c : cases) {
        const std::string version = "2.3.4." + std::to_string(patch++);
        c.prepare(version);
        LogCapture log;
        EXPECT_FALSE(check_and_update()) << c.name;
        EXPECT_TRUE(log.contains("[Updater] Update not installed: ")) << c.name;
        EXPECT_TRUE(log.contains(c.reason)) << c.name << "\n" << log.text();
        if (c.name == "an unpacking failure") {
            EXPECT_TRUE(log.contains("Failed to extract update archive: ")) << c.name;
        }
        EXPECT_FALSE(log.contains("Done. Please, restart")) << c.name;
        // Kinds, contents and modes must all match, so a half-installed file or a forgotten
        // staging folder shows up here.
        EXPECT_EQ(tree_of(install_), before) << c.name;
    }
    // Nothing was written beside the folder either.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.path()), fs::directory_iterator()), 4);

    // Without a key nothing is installed, however well the archive is signed.
    publish("2.3.5", good);
    config_.public_key.clear();
    LogCapture log;
    EXPECT_FALSE(check_and_update());
    EXPECT_TRUE(log.contains("[Updater] Update not installed: no usable update key is set"));
    EXPECT_EQ(tree_of(install_), before);
}

TEST_F(Updates, ThePeriodicCheckInstallsAndEndsTheLoop) {
    reported(kProgramVersion);
    write_file(install_ / "veltrane", "old program");
    publish("2.4", {{"veltrane", "file", "new program", 0755}});
    QTimer deadline;
    deadline.setSingleShot(true);
    // If the check does not end the loop within a minute, exit code 9 does, and the comparison
    // with 0 fails instead of the test hanging.
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(9); });
    deadline.start(60000);
    // Queued so that it runs inside exec(): QCoreApplication::exit() has no effect before a loop
    // is running.
    QTimer::singleShot(0, &deadline, [&] {
        Updater updater(config_);
        ConsoleEvents::periodicUpdateCheck(updater);
    });
    // The lambda does not call exit() itself, so a 0 here comes from the periodic check after its
    // installation.
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(read_text(install_ / "veltrane"), "new program");
}
