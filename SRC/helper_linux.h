#pragma once
// Operations on the Linux host that belong to the console client. The root
// check guards start-up: the node configures tunnels, routes and firewall
// rules, which needs the rights of the super-user.

namespace MorvathLinux {

// True when the real user id of the process is 0.
bool isRunningAsRoot();

}  // namespace MorvathLinux
