#pragma once
// Status text of a wgdevice record: ugly_print writes one field of the
// interface, once or per peer, into a caller's growing text buffer (the form
// the VPN manager parses); pretty_print writes the human-readable status and
// dump_print the tab-separated dump on standard output.
//
// The printers share scratch texts and the colour mode of the process, so
// they are not reentrant: every caller holds printer_mutex() while it prints.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "wireguard/config.h"

// The one lock of every caller of the printers below.
std::mutex& printer_mutex();

// Appends the selected field to *buffer (a NUL-ended heap string of *capacity
// bytes, moved and grown as needed). False for an unknown field or when the
// buffer cannot grow; what was appended stays.
bool ugly_print(struct wgdevice* device, const char* param, bool with_interface, char** buffer, size_t* capacity);
bool safe_append(char** buffer, size_t* capacity, const char* text);
// Grows the buffer for length more bytes without appending.
bool resize_buffer(char** buffer, size_t* capacity, size_t length);

void pretty_print(struct wgdevice* device);
void dump_print(struct wgdevice* device, bool with_interface);

// Helpers, each writing into a scratch text of the process.
char* endpoint(const struct sockaddr* addr);
char* bytes(uint64_t count);
size_t pretty_time(char* buffer, size_t size, uint64_t seconds);
int peer_cmp(const void* first, const void* second);
