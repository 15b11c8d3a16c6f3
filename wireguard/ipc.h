#pragma once
// Talks to WireGuard in-process: lists the host's WireGuard interfaces, reads
// one into a wgdevice record and writes a record to an interface. Each
// interface is served by one of two transports, chosen in one place: a
// userspace implementation's control socket "/var/run/wireguard/NAME.sock"
// (the "get=1" / "set=1" key=value protocol), else the kernel's generic
// netlink family "wireguard" (version 1). Errors are negative system error
// codes with errno set to the positive code; nothing is thrown. Each call
// opens and closes its own sockets, so calls may run on any thread.

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "wireguard/config.h"

// Names of the WireGuard interfaces, each ended by a NUL, and one more NUL
// after the last (a single NUL when there is none). The caller frees it.
// Null with errno set on failure.
char* ipc_list_devices(void);
// 0 and a new record (the caller frees it), or a negative error code and null.
int ipc_get_device(struct wgdevice** device, const char* interface_name);
// 0, a negative error code, or the error number a userspace implementation
// reported.
int ipc_set_device(struct wgdevice* dev);

// --- pieces of the transports, reachable for tests ---

// The control socket of a userspace implementation serves this name. A
// socket whose implementation is gone (connection refused) is removed.
bool userspace_has_wireguard_interface(const char* interface_name);
// The connected control socket as a read-write stream, or null with errno.
FILE* userspace_interface_file(const char* interface_name);

// Size of every netlink request and receive buffer: the page size, at most
// 8192 bytes.
size_t mnlg_buffer_size(void);

// One generic netlink conversation with the "wireguard" family.
struct mnlg_socket {
    struct mnl_socket* nl;
    char* buf;
    uint16_t id;  // family id
    uint8_t version;
    unsigned int seq;
    unsigned int portid;
};

struct mnlg_socket* mnlg_socket_open(const char* family_name, uint8_t version);
void mnlg_socket_close(struct mnlg_socket* nlg);
// Receives and walks answers until the callback run stops; the callback gets
// the family's own messages. >= 0 on success, -1 with errno on failure.
int mnlg_socket_recv_run(struct mnlg_socket* nlg, int (*cb)(const struct nlmsghdr*, void*), void* data);

// Request builders: each writes one whole message at the start of buf
// (bufsize bytes) and returns it.
struct nlmsghdr* mnlg_family_request(char* buf, const char* family_name, uint8_t version, unsigned int seq);
struct nlmsghdr* kernel_get_device_request(char* buf, uint16_t family_id, const char* interface_name,
                                           unsigned int seq);

// Where the next set-device request of a record resumes.
struct kernel_set_cursor {
    struct wgdevice_peer* peer;            // first peer still to send; null before the first request
    struct wgdevice_allowedip* allowedip;  // first block of that peer still to send; null: the whole peer
    bool started;                          // the request carrying the device settings was built
    bool done;
};
// Builds the next set-device request of dev into buf; after it, cursor->done
// tells whether it was the last. Null with errno set when a lone peer cannot
// fit one request.
struct nlmsghdr* kernel_set_device_request(char* buf, size_t bufsize, const struct wgdevice* dev,
                                           struct kernel_set_cursor* cursor, uint16_t family_id, unsigned int seq);

// Growing list of interface names in the form ipc_list_devices returns.
struct string_list {
    char* buffer;
    size_t len;
    size_t cap;
};
bool string_list_add(struct string_list* list, const char* name);

// Callbacks of the message walks.
int get_family_id_cb(const struct nlmsghdr* nlh, void* data);  // data: uint16_t* family id
int read_device_cb(const struct nlmsghdr* nlh, void* data);    // data: struct wgdevice*
int read_devices_cb(const struct nlmsghdr* nlh, void* data);   // data: struct string_list*
int mnlg_cb_noop(const struct nlmsghdr* nlh, void* data);
int mnlg_cb_error(const struct nlmsghdr* nlh, void* data);
int mnlg_cb_stop(const struct nlmsghdr* nlh, void* data);
// Joins consecutive peers with the same public key (the kernel splits a peer
// with many blocks over several dump messages).
void coalesce_peers(struct wgdevice* device);
