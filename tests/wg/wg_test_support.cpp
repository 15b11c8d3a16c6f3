/*
 * Isolates the test process in its own mount namespace, starts and stops wireguard-go children,
 * and builds the keys and device records that the tests feed to the code under test. The isolation
 * is decided once during static initialisation, and the device constructor starts no child without
 * it. A device counts as ready when its control socket appears under /var/run/wireguard; its
 * destructor deletes the link and waits for the process to end. Shell commands go through one
 * helper, which the ip and wg calls share.
 */
#include "wg/wg_test_support.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "common/oracle.h"
#include "wireguard/config.h"
#include "wireguard/curve25519.h"
#include "wireguard/encoding.h"
#include "wireguard/genkey.h"

namespace wgtest {

namespace {

// Made during static initialisation, before any thread exists: unshare of
// the mount namespace applies to the whole process only then.
const bool run_is_private = [] {
    if (geteuid() != 0) return false;
    if (unshare(CLONE_NEWNS) != 0) return false;
    // The new namespace starts with the propagation settings of the old one. Unless every mount is
    // made private first, the tmpfs mounted next could spread back to the host's /run.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount("tmpfs", "/run", "tmpfs", 0, "mode=755,size=16m") == 0;
}();

// Points fd at a temporary file while fn runs and returns fn's status, or -1 without running fn
// when the file cannot be made. A file, unlike a pipe, takes any amount of output without a
// reader. The redirection holds for the whole process, other threads included.
int capture_fd(int fd, const std::function<int()>& fn, std::string& out) {
    // Text buffered earlier must reach the old target before the descriptor changes.
    std::fflush(stdout);
    std::fflush(stderr);
    char path[] = "/tmp/wgtest-capture-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) return -1;
    // The open descriptor keeps the unlinked file alive, so nothing is left behind even if the
    // process dies.
    unlink(path);
    const int saved = dup(fd);
    dup2(file, fd);
    const int status = fn();
    // Output of fn still in the stdio buffers would otherwise go to the restored descriptor and be
    // missing from the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved, fd);
    close(saved);
    out.clear();
    // Both descriptors share one file offset, which stands at the end of what fn wrote.
    lseek(file, 0, SEEK_SET);
    char chunk[4096];
    ssize_t got;
    while ((got = read(file, chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<size_t>(got));
    close(file);
    return status;
}

}  // namespace

bool private_run() { return run_is_private; }

bool have_program(const std::string& name) {
    // The name enters the command line unquoted, so it has to be a plain program name.
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

int capture_stdout(const std::function<int()>& fn, std::string& out) { return capture_fd(STDOUT_FILENO, fn, out); }
int capture_stderr(const std::function<int()>& fn, std::string& out) { return capture_fd(STDERR_FILENO, fn, out); }

std::string shell(const std::string& command, int* status) {
    const Oracle::Result result = Oracle::run("/bin/sh", {"-c", command}, {}, 60000);
    if (status) *status = result.exit_code;
    return result.out;
}

UserspaceDevice::UserspaceDevice(const std::string& name, const testnet::NetNamespace* ns)
    : name_(name), ns_(ns ? ns->name() : std::string()) {
    if (!private_run()) return;
    // Everything the child needs is made before fork: between fork and exec
    // it only makes system calls.
    const int netns = ns_.empty() ? -1 : open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    // A namespace that cannot be opened leaves ok_ false and starts no child.
    if (!ns_.empty() && netns < 0) return;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.emplace_back("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1");
    // The pointers refer into the strings of environment, so that vector must be complete before
    // this loop and unchanged until execve.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string program = "/usr/bin/wireguard-go";
    const char* argv[] = {program.c_str(), "-f", name.c_str(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
        // The device dies with the test process.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Only the child changes namespace, before exec, so the interface is created there and the
        // test stays where it was.
        if (netns >= 0 && setns(netns, CLONE_NEWNET) != 0) _exit(127);
        // dup2 clears the close-on-exec flag on the copies, so they survive execve. Standard error
        // stays that of the test.
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        execve(program.c_str(), const_cast<char* const*>(argv), envp.data());
        _exit(127);
    }
    if (netns >= 0) close(netns);
    close(null);
    if (pid_ < 0) return;
    const std::string socket = "/var/run/wireguard/" + name + ".sock";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat st;
        if (stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            ok_ = true;
            break;
        }
        // A child that ended early is reaped here. Setting pid_ to -1 keeps the destructor from
        // waiting for or signalling a number that may belong to another process by then.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

UserspaceDevice::~UserspaceDevice() {
    ip("link delete dev " + name_);
    // The check matters beyond the failed start: kill with -1 would signal every process it may
    // reach.
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                // After SIGKILL the blocking wait collects the child, so no zombie remains.
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

bool UserspaceDevice::ip(const std::string& args) const {
    int status = 0;
    // Error text joins the captured output, which is dropped; callers see only success or failure.
    shell("ip " + (ns_.empty() ? std::string() : "-n " + ns_ + " ") + args + " 2>&1", &status);
    return status == 0;
}

std::string UserspaceDevice::wg(const std::string& args, int* status) const {
    return shell("wg " + args, status);
}

void in_namespace(const testnet::NetNamespace& ns, const std::function<void()>& fn) { ns.run(fn); }

// The caller owns the record and releases it with free_wgdevice. One unreadable line makes the
// whole result null. A name longer than WG_IFNAMSIZ - 1 bytes is cut.
wgdevice* record_from(const std::string& name, const std::string& text) {
    config_reader reader;
    if (!config_read_init(&reader, true)) return nullptr;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!config_read_line(&reader, line.c_str())) return nullptr;
    wgdevice* device = config_read_finish(&reader);
    if (device) std::strncpy(device->name, name.c_str(), WG_IFNAMSIZ - 1);
    return device;
}

KeyPair make_key_pair() {
    uint8_t secret[32], pub[32];
    get_random_bytes(secret, sizeof(secret));
    // Clamping comes before encoding, so the private key text is the clamped form and compares
    // equal to what a device that clamps its keys gives back.
    curve25519_clamp_secret(secret);
    curve25519_generate_public(pub, secret);
    char text[WG_KEY_LEN_BASE64];
    KeyPair pair;
    key_to_base64(text, secret);
    pair.private_key = text;
    key_to_base64(text, pub);
    pair.public_key = text;
    return pair;
}

}  // namespace wgtest
