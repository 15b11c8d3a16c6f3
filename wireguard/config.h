#pragma once
// In-memory records of one WireGuard interface, its peers and their allowed
// blocks, and the readers that build them from configuration lines
// ("[Interface]" / "[Peer]" sections of key=value lines) or from the
// arguments of the "set" command. Records are zero-filled heap blocks freed
// together by free_wgdevice. Readers print their diagnostics on standard
// error and report through their result; nothing is thrown.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "wireguard/encoding.h"

enum {
    WGDEVICE_REPLACE_PEERS = 1U << 0,
    WGDEVICE_HAS_PRIVATE_KEY = 1U << 1,
    WGDEVICE_HAS_PUBLIC_KEY = 1U << 2,
    WGDEVICE_HAS_LISTEN_PORT = 1U << 3,
    WGDEVICE_HAS_FWMARK = 1U << 4,
};

enum {
    WGPEER_REMOVE_ME = 1U << 0,
    WGPEER_REPLACE_ALLOWEDIPS = 1U << 1,
    WGPEER_HAS_PUBLIC_KEY = 1U << 2,
    WGPEER_HAS_PRESHARED_KEY = 1U << 3,
    WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL = 1U << 4,
};

// Seconds and nanoseconds since the Unix epoch, 64 bits each.
struct timespec64 {
    int64_t tv_sec;
    int64_t tv_nsec;
};

struct wgdevice_allowedip {
    uint16_t family;  // AF_INET or AF_INET6
    union {
        struct in_addr ip4;
        struct in6_addr ip6;
    };
    uint8_t cidr;
    struct wgdevice_allowedip* next_allowedip;
};

struct wgdevice_peer {
    uint32_t flags;
    uint8_t public_key[WG_KEY_LEN_BYTES];
    uint8_t preshared_key[WG_KEY_LEN_BYTES];
    union {
        struct sockaddr addr;
        struct sockaddr_in addr4;
        struct sockaddr_in6 addr6;
    } endpoint;
    struct timespec64 last_handshake_time;
    uint64_t rx_bytes, tx_bytes;
    uint16_t persistent_keepalive_interval;
    struct wgdevice_allowedip *first_allowedip, *last_allowedip;
    struct wgdevice_peer* next_peer;
};

enum : unsigned { WG_IFNAMSIZ = 16 };  // 15 characters and the NUL

struct wgdevice {
    char name[WG_IFNAMSIZ];
    uint32_t ifindex;
    uint32_t flags;
    uint8_t public_key[WG_KEY_LEN_BYTES];
    uint8_t private_key[WG_KEY_LEN_BYTES];
    uint32_t fwmark;
    uint16_t listen_port;
    struct wgdevice_peer *first_peer, *last_peer;
};

// State of one line-by-line read.
struct config_reader {
    struct wgdevice* device;
    struct wgdevice_peer* last_peer;
    struct wgdevice_allowedip* last_allowedip;
    bool is_peer_section;
    bool is_device_section;
};

// Clears the reader and allocates its record. Without append the record
// replaces the whole interface: unnamed peers go, an unnamed key, port or
// mark is reset. With append only what the lines name changes.
bool config_read_init(struct config_reader* ctx, bool append);
// Reads one raw line (comments after "#" and all white space dropped). On
// false the record has been freed.
bool config_read_line(struct config_reader* ctx, const char* line);
// Reads one clean line. On false the caller frees the record.
bool process_line(struct config_reader* ctx, const char* line);
// Hands out the record, or frees it and gives null when a peer lacks its key.
struct wgdevice* config_read_finish(struct config_reader* ctx);
// Reads the arguments of "set" ("listen-port", "fwmark", "private-key",
// "peer", "remove", "endpoint", "allowed-ips", "persistent-keepalive",
// "preshared-key"); a new record or null.
struct wgdevice* config_read_cmd(const char* argv[], int argc);

// Frees the record with its peers and blocks, clearing their keys; null is
// ignored.
void free_wgdevice(struct wgdevice* dev);

#define for_each_wgpeer(__dev, __peer) \
    for ((__peer) = (__dev)->first_peer; (__peer); (__peer) = (__peer)->next_peer)
#define for_each_wgallowedip(__peer, __allowedip)                                \
    for ((__allowedip) = (__peer)->first_allowedip; (__allowedip); \
         (__allowedip) = (__allowedip)->next_allowedip)
