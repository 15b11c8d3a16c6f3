#pragma once
// Operations on the Linux host that belong to the console client. The root
// check guards start-up: the node configures tunnels, routes and firewall
// rules, which needs the rights of the super-user. The two maintenance
// operations are called by nothing in the program; their lines are
// untagged, so they reach the console only with debug output on.
//
// All three block the calling thread while their commands run; commands run
// directly with their argument lists, never through a shell, except the
// fixed removal text given to "bash -c".

namespace MorvathLinux {

// True when the real user id of the process is 0.
bool isRunningAsRoot();

// Takes down the first tunnel interface that "ifconfig" lists (a name that
// begins with "MORVATH_") with "sudo wg-quick down", first writing a
// stand-by configuration "/etc/wireguard/<name>.conf" when there is none
// (its address the interface's IPv4 address with the third part 101, /24),
// then removes every "/etc/wireguard/MORVATH_*.conf". Without a tunnel
// interface only the removal runs. True only when an interface without a
// configuration could not be given one; nothing is then taken down or
// removed.
bool processInterface();

// Hands the current folder over to the user who started the program
// through sudo: owner SUDO_UID:SUDO_GID for the whole tree, mode 2775, every
// folder set-group-id, the file-creation mask 002 and the effective group
// SUDO_GID for this process. Does nothing when SUDO_USER is empty or unset
// or SUDO_UID or SUDO_GID is not a decimal number.
void folderWriteUser();

}  // namespace MorvathLinux
