#pragma once
// The test driver: the real program, plus a reader of command lines from a
// control FIFO whose path only this test program takes ("--driver-fifo").
// Each line names a command and its arguments, separated by blanks; the
// command runs on the main thread and ends with one log line
//   "[Driver] <command> ok <text>"  or  "[Driver] <command> failed: <error>"
// which the node bed waits for.
//
// Commands register themselves from their own source files:
//   static const Driver::Command kMine("mine", [](const Driver::CallPtr& call) {
//       ...; call->ok("done");
//   });
// A command that finishes later keeps the CallPtr and answers then (any
// thread); one that must run elsewhere hops there itself.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/actor_id.h"

class HalvoryNode;
class HalvoryNodeWrapper;
class VPNConnectorManagerWrapper;

namespace Driver {

class Call {
public:
    Call(std::string name, std::vector<std::string> args, HalvoryNodeWrapper* wrapper);
    // A call that was never answered says so, so a test never waits on it
    // for nothing.
    ~Call();

    const std::string& name() const { return name_; }
    // The words after the command's name.
    const std::vector<std::string>& args() const { return args_; }
    // The node, or null once the event loop has ended.
    HalvoryNode* node() const;
    HalvoryNodeWrapper* wrapper() const { return wrapper_; }

    // Each answers once; later answers are ignored.
    void ok(std::string_view text = {});
    void fail(std::string_view error);
    bool answered() const { return answered_; }

    // Fails the call with a usage line unless it has between min and max
    // arguments; returns whether it may go on.
    bool expect_args(size_t min, size_t max, std::string_view usage);
    // The argument at that index read as an actor id; nullopt after failing
    // the call when it is none.
    std::optional<ActorId> actor_arg(size_t index);

private:
    std::string name_;
    std::vector<std::string> args_;
    HalvoryNodeWrapper* wrapper_;
    bool answered_ = false;
};

using CallPtr = std::shared_ptr<Call>;
using Handler = std::function<void(const CallPtr&)>;

// Registers a command under its name at static initialisation.
struct Command {
    Command(const char* name, Handler handler);
};

// The node's VPN connector, once start-up has made it and set its role
// (main thread); null before. Its country_update signals are logged as
// "[Driver] country_update <country> <actor> <status>".
void set_vpn_connector(VPNConnectorManagerWrapper* connector);
VPNConnectorManagerWrapper* vpn_connector();

// Options of the driver, taken out of the command line before the program
// reads it.
struct Options {
    std::string fifo;            // "--driver-fifo <path>": the control FIFO
    bool skip_account = false;   // "--driver-no-account": start without the account step
};
Options take_options(int& argc, char** argv);

// Starts reading the FIFO (on a thread of its own) once the event loop is
// about to run; commands reach the node through the wrapper until the loop
// ends. Stops the reader when destroyed.
class Reader {
public:
    explicit Reader(std::string fifo);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void start(HalvoryNodeWrapper& wrapper);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace Driver
