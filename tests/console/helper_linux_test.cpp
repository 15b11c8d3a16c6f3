// The host helpers, each case in a fresh process with network and mount
// namespaces of its own: a tunnel interface read by the real
// "ifconfig", a tmpfs over /etc/wireguard, and a "sudo" first on the PATH
// that records its arguments (and runs the "bash -c" removal, inside the
// tmpfs); the folder hand-over on a tree of its own.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SRC/helper_linux.h"
#include "common/fresh_process.h"
#include "common/oracle.h"
#include "console/console_support.h"

namespace fs = std::filesystem;
using console_test::messages_of;
using console_test::read_text;
using testing_support::LogCapture;
using testing_support::ScopedCwd;
using testing_support::TempDir;
using Lines = std::vector<std::string>;

namespace {

// The folder must already exist on the host, since the constructor mounts a tmpfs over it and does
// not create it.
const fs::path kWireguard = "/etc/wireguard";
// The recorded form of the removal: the stub joins its arguments with blanks, so the quotes around
// the script are gone, and the pattern stays unexpanded.
const std::string kRemoval = "bash -c rm -f /etc/wireguard/MORVATH_*.conf";

// Private network and mount namespaces, a tmpfs on /etc/wireguard and the
// recording "sudo"; on failure the case stops before touching the host.
class TunnelHost {
public:
    TunnelHost() {
        // The order matters: the process leaves the host's namespaces first, then makes its mounts
        // private so that the tmpfs cannot propagate back, and only then mounts it. The first step
        // that fails skips the rest and leaves ok_ false.
        ok_ = ::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && fs::is_directory(kWireguard) &&
              ::mount("tmpfs", kWireguard.c_str(), "tmpfs", 0, "size=1m,mode=700") == 0;
        const fs::path stub = bin_.file("sudo");
        // In "wg-quick down MORVATH_VPN_7" the third argument names the interface, so the stub
        // copies MORVATH_VPN_7.conf to seen.conf and brings nothing down. The copy is needed
        // because the later removal deletes the original. The temporary stream closes at the end
        // of this statement; a script still open for writing could not be executed.
        std::ofstream(stub) << "#!/bin/sh\n"
                               "echo \"$*\" >> " << record_.string() << "\n"
                               "if [ \"$1\" = wg-quick ]; then cp \"/etc/wireguard/$3.conf\" "
                            << bin_.path().string() << "/seen.conf; fi\n"
                               "if [ \"$1\" = bash ]; then exec \"$@\"; fi\n";
        // A stream creates files without the execute bit, and the PATH lookup needs it to pick
        // this stub.
        fs::permissions(stub, fs::perms::owner_all);
        ::setenv("PATH", (bin_.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
    }

    // Assert this before calling put() or ip(): they act on whatever namespaces the process is in,
    // which after a failed set-up may be the host's.
    bool ok() const { return ok_; }
    // With no sudo call the record file does not exist and reads as empty text.
    Lines sudo_calls() const { return Oracle::lines(read_text(record_)); }
    std::string seen_configuration() const { return read_text(bin_.file("seen.conf")); }

    static bool ip(const std::vector<std::string>& args) { return Oracle::run("ip", args).exit_code == 0; }
    static void put(const std::string& name, const std::string& text) { std::ofstream(kWireguard / name) << text; }
    // Sorted, because a directory iterator gives its entries in no specified order.
    static std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(kWireguard)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    bool ok_ = false;
    TempDir bin_;
    // Initialised from bin_, so it must stay declared after it.
    fs::path record_ = bin_.file("sudo.calls");
};

// An interface named like a client tunnel (one end of a veth pair: these
// hosts have no dummy interfaces).
bool add_tunnel(bool with_address) {
    // The link must exist before it can take an address, and it is brought up last. Without an
    // address the interface is still up, so it can be found but offers no IP to read.
    return TunnelHost::ip({"link", "add", "MORVATH_VPN_7", "type", "veth", "peer", "name", "tunnelpeer"}) &&
           (!with_address || TunnelHost::ip({"addr", "add", "10.8.3.2/24", "dev", "MORVATH_VPN_7"})) &&
           TunnelHost::ip({"link", "set", "MORVATH_VPN_7", "up"});
}

Lines lines_of(const LogCapture& log) { return messages_of(log.text(), "helper_linux.cpp"); }

struct Entry {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Entry&) const = default;
};

// The order is fixed (root, sub, sub/file, top), so two snapshots compare entry by entry.
std::vector<Entry> entries_of(const fs::path& root) {
    std::vector<Entry> entries;
    for (const fs::path& path : {root, root / "sub", root / "sub" / "file", root / "top"}) {
        // Zeroed because the result of lstat is not checked: a missing path yields owner, group
        // and mode 0.
        struct stat info {};
        ::lstat(path.c_str(), &info);
        // The mask drops the file type and keeps the permission and set-id bits, so a folder and a
        // file with mode 02775 compare equal.
        entries.push_back({info.st_uid, info.st_gid, info.st_mode & 07777});
    }
    return entries;
}

// Changes the process's mask and effective group: runs in a fresh process.
void hand_over_case() {
    TempDir dir;
    fs::create_directories(dir.file("sub"));
    std::ofstream(dir.file("sub") / "file") << "x";
    std::ofstream(dir.file("top")) << "x";
    // folderWriteUser() takes no path; the test tree has to be the current folder for the call to
    // reach it.
    ScopedCwd cwd(dir.path());
    const std::vector<Entry> before = entries_of(dir.path());

    // Started as root directly, or with ids that are no numbers: nothing changes.
    struct Refusal {
        const char* user;
        const char* uid;
    };
    // The refusals run before the successful call, which changes the tree and the group for good.
    // "1x" starts with a digit, so a parser that stopped at the first bad character would accept
    // it as 1.
    for (const Refusal& r : {Refusal{nullptr, "1234"}, Refusal{"", "1234"}, Refusal{"bob", "1x"}}) {
        if (r.user != nullptr) {
            ::setenv("SUDO_USER", r.user, 1);
        } else {
            ::unsetenv("SUDO_USER");
        }
        ::setenv("SUDO_UID", r.uid, 1);
        ::setenv("SUDO_GID", "2345", 1);
        MorvathLinux::folderWriteUser();
        EXPECT_EQ(entries_of(dir.path()), before) << (r.user ? r.user : "(unset)") << " " << r.uid;
        EXPECT_EQ(::getegid(), 0u);
    }

    ::setenv("SUDO_USER", "bob", 1);
    ::setenv("SUDO_UID", "1234", 1);
    // SUDO_GID still holds 2345 from the last pass of the loop.
    MorvathLinux::folderWriteUser();
    // Every entry the user's, mode 2775; the folders set-group-id.
    EXPECT_EQ(entries_of(dir.path()), std::vector<Entry>(4, Entry{1234, 2345, 02775}));
    EXPECT_EQ(::getegid(), 2345u);
    // umask() can only be read by setting it, so this check replaces the mask and comes last. With
    // 002 a file created as 0666 becomes 0664, still writable by the group.
    EXPECT_EQ(::umask(0), 002u);
}

}  // namespace

TEST(HostHelpers, WithoutATunnelOnlyTheFilesAreRemoved) {
    // A process cannot simply undo its new namespaces and PATH, hence the fresh one for the case.
    IN_FRESH_PROCESS({
        TunnelHost host;
        ASSERT_TRUE(host.ok());
        TunnelHost::put("MORVATH_PROXY_3.conf", "x");
        TunnelHost::put("wg0.conf", "x");
        LogCapture log;
        EXPECT_FALSE(MorvathLinux::processInterface());
        EXPECT_EQ(lines_of(log), (Lines{"No MORVATH interface found", "Checking for leftover configuration files..."}));
        EXPECT_EQ(host.sudo_calls(), Lines{kRemoval});
        EXPECT_EQ(TunnelHost::files(), Lines{"wg0.conf"});
    });
}

// The call order is part of the check: wg-quick has to run while the configuration still exists.
// MORVATH_SERVER.conf goes too, although no interface bears its name.
TEST(HostHelpers, ATunnelWithItsConfigurationIsTakenDown) {
    IN_FRESH_PROCESS({
        TunnelHost host;
        ASSERT_TRUE(host.ok());
        ASSERT_TRUE(add_tunnel(true));
        TunnelHost::put("MORVATH_VPN_7.conf", "[Interface]\n");
        TunnelHost::put("MORVATH_SERVER.conf", "x");
        LogCapture log;
        EXPECT_FALSE(MorvathLinux::processInterface());
        EXPECT_EQ(lines_of(log), (Lines{"Processing interface: MORVATH_VPN_7",
                                        "Found configuration file: /etc/wireguard/MORVATH_VPN_7.conf",
                                        "Removing all MORVATH configuration files..."}));
        EXPECT_EQ(host.sudo_calls(), (Lines{"wg-quick down MORVATH_VPN_7", kRemoval}));
        EXPECT_EQ(host.seen_configuration(), "[Interface]\n");
        EXPECT_TRUE(TunnelHost::files().empty());
    });
}

TEST(HostHelpers, ATunnelWithoutConfigurationGetsAStandByOne) {
    IN_FRESH_PROCESS({
        TunnelHost host;
        ASSERT_TRUE(host.ok());
        ASSERT_TRUE(add_tunnel(true));
        LogCapture log;
        EXPECT_FALSE(MorvathLinux::processInterface());
        EXPECT_EQ(lines_of(log), (Lines{"Processing interface: MORVATH_VPN_7",
                                        "Configuration file not found. Creating: /etc/wireguard/MORVATH_VPN_7.conf",
                                        "Created configuration file with address: 10.8.101.2",
                                        "Removing all MORVATH configuration files..."}));
        EXPECT_EQ(host.sudo_calls(), (Lines{"wg-quick down MORVATH_VPN_7", kRemoval}));
        EXPECT_EQ(host.seen_configuration(), "[Interface]\nAddress = 10.8.101.2/24\n");
        EXPECT_TRUE(TunnelHost::files().empty());
    });
}

// The one case that expects true: processInterface() gives up before any sudo call, so the
// unrelated proxy file survives. The listing also shows that the announced configuration file was
// not left behind.
TEST(HostHelpers, ATunnelWithoutAddressOrConfigurationIsLeftAlone) {
    IN_FRESH_PROCESS({
        TunnelHost host;
        ASSERT_TRUE(host.ok());
        ASSERT_TRUE(add_tunnel(false));
        TunnelHost::put("MORVATH_PROXY_3.conf", "x");
        LogCapture log;
        EXPECT_TRUE(MorvathLinux::processInterface());
        EXPECT_EQ(lines_of(log), (Lines{"Processing interface: MORVATH_VPN_7",
                                        "Configuration file not found. Creating: /etc/wireguard/MORVATH_VPN_7.conf",
                                        "Failed to get current IP address for MORVATH_VPN_7"}));
        EXPECT_TRUE(host.sudo_calls().empty());
        EXPECT_EQ(TunnelHost::files(), Lines{"MORVATH_PROXY_3.conf"});
    });
}

// Needs no TunnelHost, only a start as root: the case expects group 0 at first and then gives
// files to another user.
TEST(HostHelpers, TheFolderGoesToTheSudoUser) { IN_FRESH_PROCESS(hand_over_case()); }
