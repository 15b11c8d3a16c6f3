#pragma once
// Network namespaces for tests that need a LAN of their own. A test makes its
// namespaces, links them with veth pairs and runs its sockets inside them, so
// its traffic never leaves the namespaces it made. Needs root.

#include <functional>
#include <string>

namespace testnet {

// A named network namespace ("ip netns add"), removed when the object dies.
// Its loopback interface is up.
class NetNamespace {
public:
    // The name is the tag, the process id and a counter, so tests running in
    // parallel never share a namespace.
    explicit NetNamespace(const std::string& tag);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // Runs "ip -n <name> <args>"; true when it exits with status 0.
    bool ip(const std::string& args) const;

    // Runs fn on a thread of its own inside this namespace and waits for it.
    void run(const std::function<void()>& fn) const;

private:
    std::string name_;
    bool ok_ = false;
};

// Links a and b with a veth pair: interface ifA in a, ifB in b, both up.
bool linkVeth(const NetNamespace& a, const std::string& ifA, const NetNamespace& b,
              const std::string& ifB);

// Moves the calling thread into a namespace for the scope's life. Threads
// the calling thread starts meanwhile (Qt's HTTP thread among them) are born
// inside it too.
class NetNamespaceScope {
public:
    explicit NetNamespaceScope(const NetNamespace& ns);
    ~NetNamespaceScope();
    NetNamespaceScope(const NetNamespaceScope&) = delete;
    NetNamespaceScope& operator=(const NetNamespaceScope&) = delete;

    bool ok() const { return ok_; }

private:
    int previous_ = -1;
    bool ok_ = false;
};

// Joins the calling thread to the named namespace; true on success.
bool enterNamespace(const std::string& name);

// Runs the Qt event loop until pred holds or timeoutMs have passed; gives pred.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs);

// Runs the Qt event loop for ms milliseconds.
void pumpEvents(int ms);

}  // namespace testnet
