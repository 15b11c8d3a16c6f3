#pragma once
// Applying whole configurations: sync_conf makes a configuration also remove
// the peers an interface has but the configuration does not name, and
// setconf_main runs the "setconf", "addconf" and "syncconf" commands over a
// configuration file.

#include <cstdint>

#include "wireguard/config.h"

// One public key in the merged, sorted list of sync_conf.
struct pubkey_origin {
    const uint8_t* pubkey;
    bool from_file;  // named by the configuration, not by the running interface
};

// memcmp order of the keys; for equal keys, running entries first.
int pubkey_cmp(const void* first, const void* second);

// Reads the running interface of file->name and puts a removal at the front
// of file's peers for each running peer the configuration does not name. A
// record without peers is left as it is.
bool sync_conf(struct wgdevice* file);

// argv: command ("setconf", "addconf" or "syncconf"), interface, file.
// Returns 0, or 1 after a message on standard error.
int setconf_main(int argc, const char* argv[]);
