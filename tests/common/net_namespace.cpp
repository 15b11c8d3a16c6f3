/*
 * Builds private networks by running the ip tool through the shell, and moves threads into them
 * with setns. Linux keeps the network namespace per thread, so a test either runs its work on a
 * separate thread or moves its own thread and restores it afterwards. The waiting helpers keep Qt
 * events flowing on the calling thread meanwhile.
 */
#include "common/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <QEventLoop>
#include <QObject>
#include <QTimer>

namespace testnet {

namespace {

bool shell(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

}  // namespace

NetNamespace::NetNamespace(const std::string& tag) {
    static std::atomic<int> counter{0};
    // For the tag "lan" in process 4711 the first name is "lan-4711-0", the next one made
    // "lan-4711-1".
    name_ = tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    ok_ = shell("ip netns add " + name_) && ip("link set lo up");
}

NetNamespace::~NetNamespace() { shell("ip netns del " + name_); }

bool NetNamespace::ip(const std::string& args) const { return shell("ip -n " + name_ + " " + args); }

void NetNamespace::run(const std::function<void()>& fn) const {
    std::thread worker([&] {
        // Only the worker changes namespace, so the caller needs no restoring. If entering fails,
        // fn is not called.
        if (enterNamespace(name_)) fn();
    });
    worker.join();
}

bool linkVeth(const NetNamespace& a, const std::string& ifA, const NetNamespace& b,
              const std::string& ifB) {
    return shell("ip link add " + ifA + " netns " + a.name() + " type veth peer name " + ifB +
                 " netns " + b.name()) &&
           a.ip("link set " + ifA + " up") && b.ip("link set " + ifB + " up");
}

bool enterNamespace(const std::string& name) {
    const std::string path = "/var/run/netns/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

NetNamespaceScope::NetNamespaceScope(const NetNamespace& ns) {
    // Opened through thread-self because /proc/self would give the main thread's namespace. The
    // descriptor is the way back, so it must be taken before entering.
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok_ = previous_ >= 0 && enterNamespace(ns.name());
}

NetNamespaceScope::~NetNamespaceScope() {
    if (previous_ >= 0) {
        ::setns(previous_, CLONE_NEWNET);
        ::close(previous_);
    }
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    if (pred()) return true;
    // A nested event loop, so deferred deletions run as they do in the node.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (pred()) loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Asked once more, so a condition that came true just as the time ran out still counts.
    return pred();
}

void pumpEvents(int ms) {
    waitUntil([] { return false; }, ms);
}

}  // namespace testnet
