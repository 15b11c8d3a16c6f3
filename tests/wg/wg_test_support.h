#pragma once
// Support of the WireGuard tests. The test program runs in a mount namespace
// of its own with a fresh tmpfs on /run (made before main, while the process
// has one thread), so the control sockets in /var/run/wireguard and the names
// in /var/run/netns of one test never meet another's or the host's.
// Userspace devices are wireguard-go processes started in the foreground as
// children that die with the test process; each is stopped by deleting its
// link and then by its PID.

#include <sys/types.h>

#include <functional>
#include <string>

#include "common/net_namespace.h"

struct wgdevice;

namespace wgtest {

// Whether the private /run is in place (needs root).
bool private_run();

bool have_program(const std::string& name);

// Runs fn with standard output (or error) going to a file, and gives back
// what it wrote.
int capture_stdout(const std::function<int()>& fn, std::string& out);
int capture_stderr(const std::function<int()>& fn, std::string& out);

// "sh -c command"; its standard output, with the exit status in *status.
std::string shell(const std::string& command, int* status = nullptr);

// A wireguard-go interface in a network namespace (none: the test's own).
class UserspaceDevice {
public:
    UserspaceDevice(const std::string& name, const testnet::NetNamespace* ns = nullptr);
    ~UserspaceDevice();
    UserspaceDevice(const UserspaceDevice&) = delete;
    UserspaceDevice& operator=(const UserspaceDevice&) = delete;

    // The interface and its control socket exist.
    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    // "ip [-n ns] args".
    bool ip(const std::string& args) const;
    // "wg args" (it reaches the device through the socket).
    std::string wg(const std::string& args, int* status = nullptr) const;

private:
    std::string name_;
    std::string ns_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

// Runs fn on a thread inside the namespace (sockets it opens live there).
void in_namespace(const testnet::NetNamespace& ns, const std::function<void()>& fn);

// A record read from configuration lines (added to what an interface has),
// named; null when the text does not parse.
struct wgdevice* record_from(const std::string& name, const std::string& text);

// A fresh base64 private key and its public key.
struct KeyPair {
    std::string private_key;
    std::string public_key;
};
KeyPair make_key_pair();

}  // namespace wgtest
