/*
 * Reads, changes and lists WireGuard devices through one of two back ends: a line-based text
 * protocol over a Unix socket for userspace implementations, or generic netlink for the kernel.
 * The get and set entry points probe the socket first and go to the kernel when it is absent,
 * while listing asks both. Both back ends work on the same tree: a device, its linked peers, and
 * each peer's linked allowed-IP blocks. Netlink requests and replies share the one buffer of an
 * mnlg_socket, so callbacks copy what they keep before the next receive.
 */
#include "wireguard/ipc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/wireguard.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "wireguard/curve25519.h"
#include "wireguard/genkey.h"

// Attribute walks over const messages (the library's own macros assign from
// void*, which C++ refuses).
#define attr_for_each(attr, nlh, offset)                                                                 \
    for ((attr) = static_cast<const struct nlattr*>(mnl_nlmsg_get_payload_offset((nlh), (offset)));     \
         mnl_attr_ok((attr), static_cast<int>(static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh)) - \
                                              reinterpret_cast<const char*>(attr)));                    \
         (attr) = mnl_attr_next(attr))
// The end is computed from the nest's own payload start and length, not from the message tail, so
// a walk stops at the nest's border even when sibling attributes follow. The nest argument is
// evaluated several times and must have no side effects.
#define attr_for_each_nested(attr, nest)                                                                 \
    for ((attr) = static_cast<const struct nlattr*>(mnl_attr_get_payload(nest));                         \
         mnl_attr_ok((attr), static_cast<int>(static_cast<const char*>(mnl_attr_get_payload(nest)) +      \
                                              mnl_attr_get_payload_len(nest) -                          \
                                              reinterpret_cast<const char*>(attr)));                    \
         (attr) = mnl_attr_next(attr))

namespace {

// For interface wg0 the path is /var/run/wireguard/wg0.sock. socket_address joins the parts, while
// userspace_list_devices scans the directory and cuts the suffix off again, so a change to either
// constant affects both.
constexpr const char* socket_dir = "/var/run/wireguard/";
constexpr const char* socket_suffix = ".sock";

// The control socket's address; false when the path does not fit.
bool socket_address(struct sockaddr_un* addr, const char* interface_name) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    const int written =
        std::snprintf(addr->sun_path, sizeof(addr->sun_path), "%s%s%s", socket_dir, interface_name, socket_suffix);
    // snprintf returns the length the whole text would need, so a result equal to the array size
    // already means a lost character. With the 108-byte sun_path of Linux, the 19-character
    // directory and the 5-character suffix leave 83 characters for the name.
    return written >= 0 && static_cast<size_t>(written) < sizeof(addr->sun_path);
}

// A connected stream socket to the control socket, or -1 with errno. A
// refused connection means the implementation is gone: its file is removed.
int connect_control_socket(const char* interface_name) {
    struct sockaddr_un addr;
    // A slash would make the name select a path in another directory, so it is refused before a
    // path is built. A name too long for the address gives the same EINVAL.
    if (std::strchr(interface_name, '/') || !socket_address(&addr, interface_name)) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (stat(addr.sun_path, &st) < 0) return -1;
    // Tells a plain file or directory at the path (EBADF) from a missing one, for which stat above
    // has already set ENOENT.
    if (!S_ISSOCK(st.st_mode)) {
        errno = EBADF;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) < 0) {
        // unlink and close may both change errno, so connect's value is kept and put back for the
        // caller.
        const int saved = errno;
        if (saved == ECONNREFUSED) unlink(addr.sun_path);
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// A decimal number that starts with a digit and has nothing after it.
bool parse_number(const char* text, unsigned long long maximum, unsigned long long* out) {
    // strtoull alone would skip leading blanks and accept a sign, turning "-1" into a huge number.
    // Asking for a digit first shuts these out, and the empty string too, since its first byte is
    // the NUL.
    if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
    char* end;
    // Overflow shows only in errno, which strtoull leaves alone on success, so it has to start at
    // zero. With a maximum of 0xffff, "65535" passes, "65536" fails the range test and "80x" fails
    // because end stops at the x. The output is written only on success.
    errno = 0;
    const unsigned long long number = std::strtoull(text, &end, 10);
    if (*end || errno || number > maximum) return false;
    *out = number;
    return true;
}

// Resolves "host:port" or "[host]:port" into the endpoint.
bool parse_userspace_endpoint(struct sockaddr* endpoint, const char* value) {
    // Splitting writes NULs into the text, so it is done on a copy and the caller's string stays
    // whole.
    char* text = strdup(value);
    if (!text) return false;
    char *host = text, *port = nullptr;
    // Inside brackets the host may contain colons itself, so the port starts after "]:". Without
    // brackets the last colon splits the text. If no separator is found, port stays null and the
    // endpoint is refused without a look-up.
    if (text[0] == '[') {
        char* close = std::strchr(text, ']');
        if (close && close[1] == ':') {
            *close = '\0';
            host = text + 1;
            port = close + 2;
        }
    } else if (char* colon = std::strrchr(text, ':')) {
        *colon = '\0';
        port = colon + 1;
    }
    bool ok = false;
    if (port) {
        struct addrinfo hints = {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        struct addrinfo* resolved = nullptr;
        if (getaddrinfo(host, port, &hints, &resolved) == 0) {
            // Only the first result is considered. Family and length have to agree before the
            // copy, so memcpy never writes more than an IPv6 socket address into the endpoint.
            if ((resolved->ai_family == AF_INET && resolved->ai_addrlen == sizeof(struct sockaddr_in)) ||
                (resolved->ai_family == AF_INET6 && resolved->ai_addrlen == sizeof(struct sockaddr_in6))) {
                std::memcpy(endpoint, resolved->ai_addr, resolved->ai_addrlen);
                ok = true;
            }
            freeaddrinfo(resolved);
        }
    }
    std::free(text);
    return ok;
}

// Reads "address/prefix" into a new block.
bool parse_userspace_allowedip(struct wgdevice_allowedip* allowedip, char* value) {
    // Cuts the caller's text in place at the slash. A colon can occur only in IPv6 text, so it
    // selects the family and with it the largest prefix, 128 or 32. The family is stored only
    // after both parts have parsed, so a refused block keeps the zero family it was allocated
    // with.
    char* slash = std::strchr(value, '/');
    if (!slash) return false;
    *slash = '\0';
    unsigned long long cidr;
    if (std::strchr(value, ':')) {
        if (inet_pton(AF_INET6, value, &allowedip->ip6) != 1 || !parse_number(slash + 1, 128, &cidr)) return false;
        allowedip->family = AF_INET6;
    } else {
        if (inet_pton(AF_INET, value, &allowedip->ip4) != 1 || !parse_number(slash + 1, 32, &cidr)) return false;
        allowedip->family = AF_INET;
    }
    allowedip->cidr = static_cast<uint8_t>(cidr);
    return true;
}

// Sends "get=1" and parses "key=value" lines up to a blank one. The local peer is the parser's
// state: null while device lines are read, then the peer that the following lines describe;
// allowedip is the tail of that peer's block list. Lines with an unknown key, or a key in the
// wrong section, are skipped. On success the caller owns the device; on failure it gets null, a
// negative error and errno.
int userspace_get_device(struct wgdevice** out, const char* interface_name) {
    struct wgdevice* dev = static_cast<struct wgdevice*>(std::calloc(1, sizeof(struct wgdevice)));
    struct wgdevice_peer* peer = nullptr;
    struct wgdevice_allowedip* allowedip = nullptr;
    char* line = nullptr;
    size_t line_capacity = 0;
    FILE* f = nullptr;
    int ret = -EPROTO;
    long long reported = -1;  // the "errno" line's value; -1 while none came
    *out = nullptr;
    if (!dev) {
        ret = -ENOMEM;
        goto out;
    }
    f = userspace_interface_file(interface_name);
    if (!f) {
        ret = -errno;
        goto out;
    }
    // The blank line ends the request. The flush moves it out of the stdio buffer before the first
    // read; without it this side would wait for an answer to a request still held here. C also
    // requires a flush between writing and reading on one update stream.
    std::fprintf(f, "get=1\n\n");
    std::fflush(f);
    std::strncpy(dev->name, interface_name, WG_IFNAMSIZ - 1);
    dev->name[WG_IFNAMSIZ - 1] = '\0';

    for (;;) {
        const ssize_t length = getline(&line, &line_capacity, f);
        // End of file or a read error before the blank line means the answer was cut short, so
        // what was parsed so far is dropped instead of being returned as a complete device.
        if (length <= 0) {
            ret = -EPROTO;
            goto out;
        }
        // A bare line feed closes the answer. With "errno=0" before it ret becomes 0, with
        // "errno=13" it becomes -13, and with no errno line at all the answer counts as malformed.
        if (length == 1 && line[0] == '\n') {
            ret = reported < 0 ? -EPROTO : -static_cast<int>(reported);
            break;
        }
        char* equals = std::strchr(line, '=');
        // A line without its line feed may carry a truncated value, so it is refused like one
        // without "=". Both characters are then replaced by NULs, which makes key and value two
        // strings inside the line buffer, valid until the next getline.
        if (!equals || line[length - 1] != '\n') {
            ret = -EPROTO;
            goto out;
        }
        *equals = '\0';
        line[length - 1] = '\0';
        const char* key = line;
        char* value = equals + 1;
        unsigned long long number;
        bool ok = true;

        // Device keys are recognised only until the first public_key line. After that they match
        // no branch, ok stays true and the line is ignored.
        if (!peer && !std::strcmp(key, "private_key")) {
            ok = key_from_hex(dev->private_key, value);
            if (ok) {
                // The public key is computed from the private one instead of being read from the
                // answer, so the two flags are set together.
                curve25519_generate_public(dev->public_key, dev->private_key);
                dev->flags |= WGDEVICE_HAS_PRIVATE_KEY | WGDEVICE_HAS_PUBLIC_KEY;
            }
        } else if (!peer && !std::strcmp(key, "listen_port")) {
            ok = parse_number(value, 0xffff, &number);
            if (ok) {
                dev->listen_port = static_cast<uint16_t>(number);
                dev->flags |= WGDEVICE_HAS_LISTEN_PORT;
            }
        } else if (!peer && !std::strcmp(key, "fwmark")) {
            ok = parse_number(value, 0xffffffffULL, &number);
            if (ok) {
                dev->fwmark = static_cast<uint32_t>(number);
                dev->flags |= WGDEVICE_HAS_FWMARK;
            }
        } else if (!std::strcmp(key, "public_key")) {
            auto* fresh = static_cast<struct wgdevice_peer*>(std::calloc(1, sizeof(struct wgdevice_peer)));
            if (!fresh) {
                ret = -ENOMEM;
                goto out;
            }
            // The peer joins the list before its key is parsed, so if the key is bad the cleanup
            // at out frees it along with the device. The same order is used for allowed-IP blocks
            // below.
            if (dev->last_peer)
                dev->last_peer->next_peer = fresh;
            else
                dev->first_peer = fresh;
            dev->last_peer = peer = fresh;
            // Makes the next allowed_ip line start this peer's own list; otherwise its blocks
            // would be chained to the previous peer's last one.
            allowedip = nullptr;
            ok = key_from_hex(peer->public_key, value);
            if (ok) peer->flags |= WGPEER_HAS_PUBLIC_KEY;
        } else if (peer && !std::strcmp(key, "preshared_key")) {
            ok = key_from_hex(peer->preshared_key, value);
            // The bytes are stored in either case, but the flag is raised only for a key that is
            // not all zeros, as parse_peer does for the kernel's answer.
            if (ok && !key_is_zero(peer->preshared_key)) peer->flags |= WGPEER_HAS_PRESHARED_KEY;
        } else if (peer && !std::strcmp(key, "endpoint")) {
            // An endpoint that cannot be parsed or resolved leaves with ENETUNREACH, which callers
            // can tell from the EPROTO of other bad values.
            if (!parse_userspace_endpoint(&peer->endpoint.addr, value)) {
                ret = -ENETUNREACH;
                goto out;
            }
        } else if (peer && !std::strcmp(key, "persistent_keepalive_interval")) {
            ok = parse_number(value, 0xffff, &number);
            if (ok) {
                peer->persistent_keepalive_interval = static_cast<uint16_t>(number);
                peer->flags |= WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
            }
        } else if (peer && !std::strcmp(key, "allowed_ip")) {
            auto* fresh = static_cast<struct wgdevice_allowedip*>(std::calloc(1, sizeof(struct wgdevice_allowedip)));
            if (!fresh) {
                ret = -ENOMEM;
                goto out;
            }
            if (allowedip)
                allowedip->next_allowedip = fresh;
            else
                peer->first_allowedip = fresh;
            peer->last_allowedip = allowedip = fresh;
            ok = parse_userspace_allowedip(fresh, value);
        } else if (peer && !std::strcmp(key, "last_handshake_time_sec")) {
            ok = parse_number(value, INT64_MAX, &number);
            if (ok) peer->last_handshake_time.tv_sec = static_cast<int64_t>(number);
        } else if (peer && !std::strcmp(key, "last_handshake_time_nsec")) {
            ok = parse_number(value, INT64_MAX, &number);
            if (ok) peer->last_handshake_time.tv_nsec = static_cast<int64_t>(number);
        } else if (peer && !std::strcmp(key, "rx_bytes")) {
            ok = parse_number(value, UINT64_MAX, &number);
            if (ok) peer->rx_bytes = number;
        } else if (peer && !std::strcmp(key, "tx_bytes")) {
            ok = parse_number(value, UINT64_MAX, &number);
            if (ok) peer->tx_bytes = number;
        } else if (!std::strcmp(key, "errno")) {
            // The value is only noted here, and reading goes on to the blank line, where it
            // decides the result.
            ok = parse_number(value, 0x7fffffffULL, &number);
            if (ok) reported = static_cast<long long>(number);
        }
        if (!ok) {
            ret = -EPROTO;
            goto out;
        }
    }
// Success and failure both leave through here, and ret decides who owns dev: nonzero frees it,
// zero hands it to the caller. The line buffer has carried private and preshared keys in hex, and
// an earlier line may have been longer than the last, so its whole capacity is cleared before it
// is freed.
out:
    if (line) {
        memzero_explicit(line, line_capacity);
        std::free(line);
    }
    if (f) std::fclose(f);
    if (ret) {
        free_wgdevice(dev);
        errno = -ret;
        return ret;
    }
    *out = dev;
    return 0;
}

// Writes the device as one "set=1" request and returns the error number from the answer. The order
// of lines carries meaning: a public_key line opens a peer, and what follows belongs to that peer,
// so device settings have to come first. Only settings whose flag is raised are sent.
int userspace_set_device(struct wgdevice* dev) {
    FILE* f = userspace_interface_file(dev->name);
    if (!f) return -errno;
    char hex[WG_KEY_LEN_HEX];
    std::fprintf(f, "set=1\n");
    if (dev->flags & WGDEVICE_HAS_PRIVATE_KEY) {
        key_to_hex(hex, dev->private_key);
        std::fprintf(f, "private_key=%s\n", hex);
    }
    if (dev->flags & WGDEVICE_HAS_LISTEN_PORT) std::fprintf(f, "listen_port=%u\n", dev->listen_port);
    if (dev->flags & WGDEVICE_HAS_FWMARK) std::fprintf(f, "fwmark=%u\n", dev->fwmark);
    if (dev->flags & WGDEVICE_REPLACE_PEERS) std::fprintf(f, "replace_peers=true\n");

    struct wgdevice_peer* peer;
    for_each_wgpeer(dev, peer) {
        key_to_hex(hex, peer->public_key);
        std::fprintf(f, "public_key=%s\n", hex);
        // For a peer to be removed, the key and this line are enough; its other settings are not
        // sent.
        if (peer->flags & WGPEER_REMOVE_ME) {
            std::fprintf(f, "remove=true\n");
            continue;
        }
        if (peer->flags & WGPEER_HAS_PRESHARED_KEY) {
            key_to_hex(hex, peer->preshared_key);
            std::fprintf(f, "preshared_key=%s\n", hex);
        }
        const int family = peer->endpoint.addr.sa_family;
        // A family of 0, as calloc leaves it, means that the peer has no endpoint, and no line is
        // written. The numeric flags keep getnameinfo from asking a name service and give digits
        // for both host and port.
        if (family == AF_INET || family == AF_INET6) {
            char host[4096 + 1], service[512 + 1];
            const socklen_t length =
                family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
            if (!getnameinfo(&peer->endpoint.addr, length, host, sizeof(host), service, sizeof(service),
                             NI_DGRAM | NI_NUMERICSERV | NI_NUMERICHOST)) {
                // An IPv6 address is full of colons, so brackets mark where it ends and the port
                // begins. parse_userspace_endpoint reads the same form back.
                if (family == AF_INET6 && std::strchr(host, ':'))
                    std::fprintf(f, "endpoint=[%s]:%s\n", host, service);
                else
                    std::fprintf(f, "endpoint=%s:%s\n", host, service);
            }
        }
        if (peer->flags & WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL)
            std::fprintf(f, "persistent_keepalive_interval=%u\n", peer->persistent_keepalive_interval);
        // Has to precede the allowed_ip lines, so that the old list is replaced first and the
        // blocks below are then added to the new one.
        if (peer->flags & WGPEER_REPLACE_ALLOWEDIPS) std::fprintf(f, "replace_allowed_ips=true\n");
        struct wgdevice_allowedip* allowedip;
        for_each_wgallowedip(peer, allowedip) {
            char address[INET6_ADDRSTRLEN + 1];
            const void* bytes = allowedip->family == AF_INET ? static_cast<const void*>(&allowedip->ip4)
                                                             : static_cast<const void*>(&allowedip->ip6);
            if ((allowedip->family == AF_INET || allowedip->family == AF_INET6) &&
                inet_ntop(allowedip->family, bytes, address, sizeof(address)))
                std::fprintf(f, "allowed_ip=%s/%d\n", address, allowedip->cidr);
        }
    }
    // The array has held the private key and preshared keys in turn, and this point is past its
    // last use.
    memzero_explicit(hex, sizeof(hex));
    std::fprintf(f, "\n");
    std::fflush(f);

    int ret = -EPROTO;
    bool have_errno = false;
    char* line = nullptr;
    size_t line_capacity = 0;
    for (;;) {
        // getline returns -1 both at end of file and on a read error. With errno cleared first, a
        // value left in it means a real error, and zero means that the peer closed the connection
        // too early, reported as EPROTO.
        errno = 0;
        const ssize_t length = getline(&line, &line_capacity, f);
        if (length <= 0) {
            ret = errno ? -errno : -EPROTO;
            break;
        }
        // By now ret holds the value of the errno line, if there was one; a blank line without it
        // is a malformed answer.
        if (length == 1 && line[0] == '\n') {
            if (!have_errno) ret = -EPROTO;
            break;
        }
        char* equals = std::strchr(line, '=');
        if (!equals || line[length - 1] != '\n') {
            ret = -EPROTO;
            break;
        }
        *equals = '\0';
        line[length - 1] = '\0';
        // Other keys in the answer have no influence on the result.
        if (std::strcmp(line, "errno") != 0) continue;
        const char* value = equals + 1;
        // Either sign is accepted: "errno=-22" returns -22 and "errno=22" returns 22, while errno
        // becomes 22 for both. The sign is stepped over before parse_number, which takes digits
        // only.
        const bool negative = value[0] == '-';
        unsigned long long number;
        if (!parse_number(value + (negative ? 1 : 0), negative ? 0x80000000ULL : 0x7fffffffULL, &number)) {
            ret = -EPROTO;
            break;
        }
        ret = negative ? static_cast<int>(-static_cast<long long>(number)) : static_cast<int>(number);
        have_errno = true;
    }
    std::free(line);
    std::fclose(f);
    errno = ret < 0 ? -ret : ret;
    return ret;
}

int userspace_list_devices(struct string_list* list) {
    DIR* dir = opendir(socket_dir);
    // A missing directory simply means that there are no userspace interfaces, so the list stays
    // as it is and the call succeeds.
    if (!dir) return errno == ENOENT ? 0 : -errno;
    const size_t suffix_length = std::strlen(socket_suffix);
    int ret = 0;
    while (struct dirent* entry = readdir(dir)) {
        const size_t length = std::strlen(entry->d_name);
        // Keeps names that end in the suffix and have something before it. "wg0.sock" has 8
        // characters, 5 of them suffix, so the 3 bytes "wg0" are copied below; ".sock" alone is
        // passed over.
        if (length <= suffix_length || std::strcmp(entry->d_name + length - suffix_length, socket_suffix) != 0)
            continue;
        // A directory entry's name has at most 255 bytes on Linux, so the shortened name and its
        // NUL fit.
        char name[256];
        std::memcpy(name, entry->d_name, length - suffix_length);
        name[length - suffix_length] = '\0';
        // The probe connects to the socket, so a file whose listener is gone is not listed, and is
        // removed on the way. The list is touched only if the probe succeeds, and then false means
        // that memory ran out.
        if (userspace_has_wireguard_interface(name) && !string_list_add(list, name)) {
            ret = -errno;
            break;
        }
    }
    closedir(dir);
    return ret;
}

// Handlers of the control messages of every walk, indexed by message type.
mnl_cb_t* control_callbacks() {
    // The position is the message type, so the order is fixed: 1 no-op, 2 error or
    // acknowledgement, 3 end of dump, 4 overrun. The remaining slots are null through static
    // initialisation, and libmnl passes over messages of those types.
    static mnl_cb_t controls[NLMSG_MIN_TYPE] = {
        nullptr, mnlg_cb_noop /* NLMSG_NOOP */, mnlg_cb_error /* NLMSG_ERROR */, mnlg_cb_stop /* NLMSG_DONE */,
        mnlg_cb_noop /* NLMSG_OVERRUN */};
    return controls;
}

// Puts the header of a generic netlink message of the family.
struct nlmsghdr* genl_header(char* buf, uint16_t type, uint16_t flags, uint8_t cmd, uint8_t version, unsigned seq) {
    // libmnl keeps nlmsg_len up to date as headers and attributes are appended. The generic header
    // has to go in before any attribute, because readers on both sides skip exactly its size to
    // find the first one.
    struct nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = seq;
    auto* genl = static_cast<struct genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(struct genlmsghdr)));
    genl->cmd = cmd;
    genl->version = version;
    return nlh;
}

// Takes one attribute of a block. An attribute of the wrong size is ignored, not reported, and the
// address's length alone decides between IPv4 and IPv6, because the family attribute may come
// later. Whether the result makes sense is checked by parse_allowedips after the last attribute.
int parse_allowedip_cb(const struct nlattr* attr, struct wgdevice_allowedip* allowedip) {
    switch (mnl_attr_get_type(attr)) {
        case WGALLOWEDIP_A_FAMILY:
            if (!mnl_attr_validate(attr, MNL_TYPE_U16)) allowedip->family = mnl_attr_get_u16(attr);
            break;
        case WGALLOWEDIP_A_IPADDR:
            if (mnl_attr_get_payload_len(attr) == sizeof(allowedip->ip4))
                std::memcpy(&allowedip->ip4, mnl_attr_get_payload(attr), sizeof(allowedip->ip4));
            else if (mnl_attr_get_payload_len(attr) == sizeof(allowedip->ip6))
                std::memcpy(&allowedip->ip6, mnl_attr_get_payload(attr), sizeof(allowedip->ip6));
            break;
        case WGALLOWEDIP_A_CIDR_MASK:
            if (!mnl_attr_validate(attr, MNL_TYPE_U8)) allowedip->cidr = mnl_attr_get_u8(attr);
            break;
    }
    return MNL_CB_OK;
}

// Appends the blocks of one nest to the peer's list. Each block is linked before its attributes
// are read, so on failure it is freed with the device that holds the peer. False leaves errno set
// and ends the whole dump.
bool parse_allowedips(const struct nlattr* list, struct wgdevice_peer* peer) {
    const struct nlattr* attr;
    attr_for_each_nested(attr, list) {
        auto* allowedip = static_cast<struct wgdevice_allowedip*>(std::calloc(1, sizeof(struct wgdevice_allowedip)));
        if (!allowedip) {
            std::perror("calloc");
            return false;
        }
        if (peer->last_allowedip)
            peer->last_allowedip->next_allowedip = allowedip;
        else
            peer->first_allowedip = allowedip;
        peer->last_allowedip = allowedip;
        const struct nlattr* field;
        attr_for_each_nested(field, attr) parse_allowedip_cb(field, allowedip);
        // Catches a missing family too, since calloc left it 0. For IPv4 a prefix of 32 passes and
        // 33 fails; for IPv6 the limit is 128.
        if (!((allowedip->family == AF_INET && allowedip->cidr <= 32) ||
              (allowedip->family == AF_INET6 && allowedip->cidr <= 128))) {
            errno = EINVAL;
            return false;
        }
    }
    return true;
}

// Fills a zeroed peer from its nest. Lengths are compared before each raw copy, and a field with
// an unexpected length is left at zero without its flag; read_device_cb later refuses a peer that
// got no public key this way. Only a failure in the allowed-IP list makes this return false.
bool parse_peer(const struct nlattr* entry, struct wgdevice_peer* peer) {
    const struct nlattr* attr;
    attr_for_each_nested(attr, entry) {
        const uint16_t length = mnl_attr_get_payload_len(attr);
        switch (mnl_attr_get_type(attr)) {
            case WGPEER_A_PUBLIC_KEY:
                if (length == WG_KEY_LEN_BYTES) {
                    std::memcpy(peer->public_key, mnl_attr_get_payload(attr), WG_KEY_LEN_BYTES);
                    peer->flags |= WGPEER_HAS_PUBLIC_KEY;
                }
                break;
            case WGPEER_A_PRESHARED_KEY:
                if (length == WG_KEY_LEN_BYTES) {
                    std::memcpy(peer->preshared_key, mnl_attr_get_payload(attr), WG_KEY_LEN_BYTES);
                    if (!key_is_zero(peer->preshared_key)) peer->flags |= WGPEER_HAS_PRESHARED_KEY;
                }
                break;
            case WGPEER_A_ENDPOINT: {
                const auto* addr = static_cast<const struct sockaddr*>(mnl_attr_get_payload(attr));
                // Both length and family have to match. Otherwise the endpoint's family remains 0,
                // which the two set functions treat as no endpoint.
                if (length == sizeof(struct sockaddr_in) && addr->sa_family == AF_INET)
                    std::memcpy(&peer->endpoint.addr4, addr, sizeof(struct sockaddr_in));
                else if (length == sizeof(struct sockaddr_in6) && addr->sa_family == AF_INET6)
                    std::memcpy(&peer->endpoint.addr6, addr, sizeof(struct sockaddr_in6));
                break;
            }
            case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
                if (!mnl_attr_validate(attr, MNL_TYPE_U16))
                    peer->persistent_keepalive_interval = mnl_attr_get_u16(attr);
                break;
            case WGPEER_A_LAST_HANDSHAKE_TIME:
                // The time is copied as raw bytes, so its size has to equal that of the field
                // exactly.
                if (length == sizeof(peer->last_handshake_time))
                    std::memcpy(&peer->last_handshake_time, mnl_attr_get_payload(attr), length);
                break;
            case WGPEER_A_RX_BYTES:
                if (!mnl_attr_validate(attr, MNL_TYPE_U64)) peer->rx_bytes = mnl_attr_get_u64(attr);
                break;
            case WGPEER_A_TX_BYTES:
                if (!mnl_attr_validate(attr, MNL_TYPE_U64)) peer->tx_bytes = mnl_attr_get_u64(attr);
                break;
            case WGPEER_A_ALLOWEDIPS:
                if (!parse_allowedips(attr, peer)) return false;
                break;
        }
    }
    return true;
}

int kernel_get_device(struct wgdevice** device, const char* interface_name) {
    *device = nullptr;
    // The name and its NUL have to fit an interface name field; a longer one is refused before
    // memory or a socket is used.
    if (std::strlen(interface_name) >= WG_IFNAMSIZ) {
        errno = ENAMETOOLONG;
        return -ENAMETOOLONG;
    }
    for (;;) {
        int ret = 0;
        struct mnlg_socket* nlg = nullptr;
        // Each round starts with an empty device. A dump that broke off has already linked some
        // peers, and reading again into the same device would add them twice.
        auto* dev = static_cast<struct wgdevice*>(std::calloc(1, sizeof(struct wgdevice)));
        if (!dev) return -errno;
        nlg = mnlg_socket_open(WG_GENL_NAME, WG_GENL_VERSION);
        if (!nlg) {
            ret = -errno;
        } else {
            // The time serves as the sequence number. mnl_cb_run2 compares it with the one in each
            // reply, so nlg->seq has to be the value that went into the request.
            nlg->seq = static_cast<unsigned>(std::time(nullptr));
            struct nlmsghdr* nlh = kernel_get_device_request(nlg->buf, nlg->id, interface_name, nlg->seq);
            // Cleared so that a failure which sets no errno is recognised below and becomes EINVAL
            // instead of 0, which would look like success.
            errno = 0;
            if (mnl_socket_sendto(nlg->nl, nlh, nlh->nlmsg_len) < 0 ||
                mnlg_socket_recv_run(nlg, read_device_cb, dev) < 0)
                ret = errno ? -errno : -EINVAL;
            mnlg_socket_close(nlg);
        }
        if (ret == 0) {
            // Has to wait for the end of the dump, because the parts of one peer can arrive in
            // different messages.
            coalesce_peers(dev);
            *device = dev;
            return 0;
        }
        free_wgdevice(dev);
        // libmnl reports EINTR when the kernel marks a dump as interrupted by a change, so the
        // device is read again from the start. Every other error goes to the caller.
        if (ret != -EINTR) {
            errno = -ret;
            return ret;
        }
    }
}

// Sends the device in as many requests as it needs, each acknowledged before the next is built in
// the same buffer. The requests are separate operations: if a later one fails, those already
// acknowledged remain in force.
int kernel_set_device(struct wgdevice* dev) {
    struct mnlg_socket* nlg = mnlg_socket_open(WG_GENL_NAME, WG_GENL_VERSION);
    if (!nlg) return -errno;
    // Zeroed, so the first call sees started as false and puts the device's own settings in. The
    // cursor then carries the position from one request to the next, pointing into dev, which must
    // not change during the loop.
    struct kernel_set_cursor cursor = {};
    int ret = 0;
    do {
        nlg->seq = static_cast<unsigned>(std::time(nullptr));
        struct nlmsghdr* nlh =
            kernel_set_device_request(nlg->buf, mnlg_buffer_size(), dev, &cursor, nlg->id, nlg->seq);
        errno = 0;
        // A null request means that a peer did not fit even in an empty one, with EMSGSIZE in
        // errno. Passing no callback is enough for the receive, since the acknowledgement is
        // handled by the control callbacks.
        if (!nlh || mnl_socket_sendto(nlg->nl, nlh, nlh->nlmsg_len) < 0 ||
            mnlg_socket_recv_run(nlg, nullptr, nullptr) < 0) {
            ret = errno ? -errno : -EINVAL;
            break;
        }
    } while (!cursor.done);
    mnlg_socket_close(nlg);
    if (ret) errno = -ret;
    return ret;
}

// Asks the routing socket for every link and lets read_devices_cb pick those of kind "wireguard".
// It uses plain libmnl calls because mnlg_socket_open is tied to generic netlink and looks up a
// family.
int kernel_list_devices(struct string_list* list) {
    int ret = 0;
    const size_t size = mnlg_buffer_size();
    char* buf = static_cast<char*>(std::malloc(size));
    struct mnl_socket* nl = nullptr;
    if (!buf) return -errno;
    nl = mnl_socket_open(NETLINK_ROUTE);
    // If only the bind fails, nl is still open, which is why the close at the end depends on nl
    // and not on ret.
    if (!nl || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        ret = -errno;
    } else {
        const unsigned seq = static_cast<unsigned>(std::time(nullptr));
        const unsigned portid = mnl_socket_get_portid(nl);
        struct nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = RTM_GETLINK;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;
        nlh->nlmsg_seq = seq;
        auto* ifm = static_cast<struct ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(struct ifinfomsg)));
        ifm->ifi_family = AF_UNSPEC;
        if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
            ret = -errno;
        } else {
            for (;;) {
                const ssize_t got = mnl_socket_recvfrom(nl, buf, size);
                if (got < 0) {
                    ret = -errno;
                    break;
                }
                // Keeps a stale value from being taken for the reason of a failed walk in the
                // tests below.
                errno = 0;
                const int run = mnl_cb_run2(buf, static_cast<size_t>(got), seq, portid, read_devices_cb, list,
                                            control_callbacks(), NLMSG_MIN_TYPE);
                if (run < 0) {
                    // An interrupted dump keeps the names found so far.
                    if (errno != EINTR) ret = errno ? -errno : -EINVAL;
                    break;
                }
                // The end-of-dump message yields MNL_CB_STOP. Any greater value means that more
                // datagrams are to come.
                if (run == MNL_CB_STOP) break;
            }
        }
    }
    if (nl) mnl_socket_close(nl);
    std::free(buf);
    return ret;
}

}  // namespace

// Decides between the back ends by trying to connect. Only a refused connection counts as absence
// once a socket file exists, and the file is then deleted. Other connect errors, such as missing
// permission, still give true, so the caller goes on to the userspace path and gets the real error
// there instead of asking the kernel.
bool userspace_has_wireguard_interface(const char* interface_name) {
    struct sockaddr_un addr;
    if (std::strchr(interface_name, '/') || !socket_address(&addr, interface_name)) return false;
    struct stat st;
    if (stat(addr.sun_path, &st) < 0 || !S_ISSOCK(st.st_mode)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int ret = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    const int saved = errno;
    close(fd);
    if (ret < 0 && saved == ECONNREFUSED) {
        unlink(addr.sun_path);
        return false;
    }
    return true;
}

// On success the stream owns the descriptor, and fclose by the caller closes both. If fdopen fails
// the descriptor is still ours, so it is closed here with errno preserved.
FILE* userspace_interface_file(const char* interface_name) {
    const int fd = connect_control_socket(interface_name);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "r+");
    if (!f) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

size_t mnlg_buffer_size(void) {
    // Worked out once and then fixed, so that allocation, receive and request building agree on
    // one size. A 4096-byte page gives 4096, while a 16384-byte page is capped at 8192.
    static const size_t size = [] {
        const long page = sysconf(_SC_PAGESIZE);
        return std::min<size_t>(page > 0 ? static_cast<size_t>(page) : 4096, 8192);
    }();
    return size;
}

// Keeps names back to back, each with its NUL, and an extra NUL that closes the list but is not
// counted in len. After "wg0" and "wg1" len is 8 and byte 8 holds the closing NUL. On failure the
// old buffer and its names remain intact.
bool string_list_add(struct string_list* list, const char* name) {
    const size_t length = std::strlen(name);
    // An empty name would look like the closing NUL and hide the names after it.
    if (!length) return true;
    // Room for the name, its NUL and the list's closing NUL.
    if (list->len + length + 2 > list->cap) {
        // Doubling keeps repeated additions cheap, and the second operand covers the first call,
        // when cap is 0. "wg0" needs 0+3+2 = 5 bytes; adding "wg1" needs 4+3+2 = 9, and doubling
        // gives 10.
        const size_t capacity = std::max(list->cap * 2, list->len + length + 2);
        char* grown = static_cast<char*>(std::realloc(list->buffer, capacity));
        if (!grown) return false;
        list->buffer = grown;
        list->cap = capacity;
    }
    std::memcpy(list->buffer + list->len, name, length + 1);
    list->len += length + 1;
    list->buffer[list->len] = '\0';
    return true;
}

int mnlg_cb_noop(const struct nlmsghdr*, void*) { return MNL_CB_OK; }

// An acknowledgement is an error message with the number 0, so it ends the walk successfully. This
// is how requests with NLM_F_ACK and no other reply finish. The kernel sends negative numbers;
// errno gets the positive form either way. The length is checked first, because a short message
// would not contain the number.
int mnlg_cb_error(const struct nlmsghdr* nlh, void*) {
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(struct nlmsgerr))) {
        errno = EBADMSG;
        return MNL_CB_ERROR;
    }
    const auto* err = static_cast<const struct nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
    if (err->error == 0) return MNL_CB_STOP;
    errno = err->error < 0 ? -err->error : err->error;
    return MNL_CB_ERROR;
}

// Ends a dump. The closing message can carry an int with the dump's result, and it is read only
// when the payload has exactly that size; a nonzero value turns the end into a failure.
int mnlg_cb_stop(const struct nlmsghdr* nlh, void*) {
    if ((nlh->nlmsg_flags & NLM_F_MULTI) && nlh->nlmsg_len == mnl_nlmsg_size(sizeof(int))) {
        int error;
        std::memcpy(&error, mnl_nlmsg_get_payload(nlh), sizeof(error));
        if (error) {
            errno = error < 0 ? -error : error;
            return MNL_CB_ERROR;
        }
    }
    return MNL_CB_STOP;
}

// Builds the question to the generic netlink controller for a family's number, which the kernel
// assigns at run time and which later becomes the message type. The version given is that of the
// controller's request, not the family's.
struct nlmsghdr* mnlg_family_request(char* buf, const char* family_name, uint8_t version, unsigned int seq) {
    struct nlmsghdr* nlh = genl_header(buf, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, CTRL_CMD_GETFAMILY, version, seq);
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, family_name);
    return nlh;
}

// The dump flag makes the kernel answer with as many messages as the peers need, closed by an end
// message that mnlg_cb_stop turns into the end of the receive loop.
struct nlmsghdr* kernel_get_device_request(char* buf, uint16_t family_id, const char* interface_name,
                                           unsigned int seq) {
    struct nlmsghdr* nlh = genl_header(buf, family_id, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, WG_CMD_GET_DEVICE,
                                       WG_GENL_VERSION, seq);
    mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, interface_name);
    return nlh;
}

// Data has to point to a uint16_t. It is left alone if the attribute is absent, and
// mnlg_socket_open recognises that by the 0 still in it. Returning OK lets the walk go on to the
// acknowledgement, so that does not stay unread in the socket.
int get_family_id_cb(const struct nlmsghdr* nlh, void* data) {
    const struct nlattr* attr;
    attr_for_each(attr, nlh, sizeof(struct genlmsghdr)) {
        if (mnl_attr_get_type(attr) != CTRL_ATTR_FAMILY_ID) continue;
        if (mnl_attr_validate(attr, MNL_TYPE_U16) < 0) {
            errno = ERANGE;
            return MNL_CB_ERROR;
        }
        *static_cast<uint16_t*>(data) = mnl_attr_get_u16(attr);
    }
    return MNL_CB_OK;
}

// Opens and binds the socket and resolves the family's number, so the result is ready for
// requests. The caller releases it with mnlg_socket_close. On failure it returns null with errno
// set and nothing left open.
struct mnlg_socket* mnlg_socket_open(const char* family_name, uint8_t version) {
    auto* nlg = static_cast<struct mnlg_socket*>(std::calloc(1, sizeof(struct mnlg_socket)));
    if (!nlg) return nullptr;
    nlg->buf = static_cast<char*>(std::malloc(mnlg_buffer_size()));
    if (!nlg->buf) goto err;
    nlg->nl = mnl_socket_open(NETLINK_GENERIC);
    if (!nlg->nl) goto err;
    if (mnl_socket_bind(nlg->nl, 0, MNL_SOCKET_AUTOPID) < 0) goto err;
    nlg->portid = mnl_socket_get_portid(nlg->nl);
    nlg->seq = static_cast<unsigned>(std::time(nullptr));
    {
        struct nlmsghdr* nlh = mnlg_family_request(nlg->buf, family_name, 1, nlg->seq);
        if (mnl_socket_sendto(nlg->nl, nlh, nlh->nlmsg_len) < 0) goto err;
    }
    // Both outcomes are told apart afterwards: a failed exchange leaves its errno, while a reply
    // without a family number leaves 0 and becomes ENOSYS.
    errno = 0;
    if (mnlg_socket_recv_run(nlg, get_family_id_cb, &nlg->id) < 0 || nlg->id == 0) {
        // No such family: the kernel has no WireGuard.
        errno = errno == ENOENT ? EPROTONOSUPPORT : (errno ? errno : ENOSYS);
        goto err;
    }
    nlg->version = version;
    return nlg;
// The structure came from calloc, so whatever was not reached is null and mnlg_socket_close copes
// with it. errno is saved because closing may change it.
err: {
    const int saved = errno;
    mnlg_socket_close(nlg);
    errno = saved;
    return nullptr;
}
}

// Accepts null and half-built sockets, which the error path of mnlg_socket_open depends on.
void mnlg_socket_close(struct mnlg_socket* nlg) {
    if (!nlg) return;
    if (nlg->nl) mnl_socket_close(nlg->nl);
    std::free(nlg->buf);
    std::free(nlg);
}

// Receives until a callback ends the exchange: a positive result asks for another datagram, 0 is a
// regular end and a negative one an error with errno set. Each receive overwrites nlg->buf,
// including the request built there, so pointers into a message do not outlive the callback.
int mnlg_socket_recv_run(struct mnlg_socket* nlg, int (*cb)(const struct nlmsghdr*, void*), void* data) {
    int err;
    do {
        const ssize_t got = mnl_socket_recvfrom(nlg->nl, nlg->buf, mnlg_buffer_size());
        if (got < 0) return -1;
        err = mnl_cb_run2(nlg->buf, static_cast<size_t>(got), nlg->seq, nlg->portid, cb, data,
                          control_callbacks(), NLMSG_MIN_TYPE);
    } while (err > 0);
    return err;
}

// Called for each message of a dump with the same device. Device fields are simply set, while
// peers are appended behind last_peer, so the list grows across messages in the order of arrival.
// An error return stops the dump, and the caller frees everything linked so far.
int read_device_cb(const struct nlmsghdr* nlh, void* data) {
    auto* device = static_cast<struct wgdevice*>(data);
    const struct nlattr* attr;
    attr_for_each(attr, nlh, sizeof(struct genlmsghdr)) {
        const uint16_t length = mnl_attr_get_payload_len(attr);
        switch (mnl_attr_get_type(attr)) {
            case WGDEVICE_A_IFINDEX:
                if (!mnl_attr_validate(attr, MNL_TYPE_U32)) device->ifindex = mnl_attr_get_u32(attr);
                break;
            case WGDEVICE_A_IFNAME:
                if (!mnl_attr_validate(attr, MNL_TYPE_STRING)) {
                    std::strncpy(device->name, mnl_attr_get_str(attr), WG_IFNAMSIZ - 1);
                    device->name[WG_IFNAMSIZ - 1] = '\0';
                }
                break;
            case WGDEVICE_A_PRIVATE_KEY:
                if (length == WG_KEY_LEN_BYTES) {
                    std::memcpy(device->private_key, mnl_attr_get_payload(attr), WG_KEY_LEN_BYTES);
                    device->flags |= WGDEVICE_HAS_PRIVATE_KEY;
                }
                break;
            case WGDEVICE_A_PUBLIC_KEY:
                if (length == WG_KEY_LEN_BYTES) {
                    std::memcpy(device->public_key, mnl_attr_get_payload(attr), WG_KEY_LEN_BYTES);
                    device->flags |= WGDEVICE_HAS_PUBLIC_KEY;
                }
                break;
            case WGDEVICE_A_LISTEN_PORT:
                if (!mnl_attr_validate(attr, MNL_TYPE_U16)) device->listen_port = mnl_attr_get_u16(attr);
                break;
            case WGDEVICE_A_FWMARK:
                if (!mnl_attr_validate(attr, MNL_TYPE_U32)) device->fwmark = mnl_attr_get_u32(attr);
                break;
            case WGDEVICE_A_PEERS: {
                const struct nlattr* entry;
                attr_for_each_nested(entry, attr) {
                    auto* peer = static_cast<struct wgdevice_peer*>(std::calloc(1, sizeof(struct wgdevice_peer)));
                    if (!peer) {
                        std::perror("calloc");
                        return MNL_CB_ERROR;
                    }
                    if (device->last_peer)
                        device->last_peer->next_peer = peer;
                    else
                        device->first_peer = peer;
                    device->last_peer = peer;
                    if (!parse_peer(entry, peer)) return MNL_CB_ERROR;
                    // The key is a peer's identity and what coalesce_peers compares, so an entry
                    // without one is refused.
                    if (!(peer->flags & WGPEER_HAS_PUBLIC_KEY)) {
                        errno = EINVAL;
                        return MNL_CB_ERROR;
                    }
                }
                break;
            }
        }
    }
    return MNL_CB_OK;
}

// Name and kind may come in either order, so the decision waits until all attributes have been
// seen. Both pointers lead into the receive buffer; string_list_add copies the name before that
// buffer is used again.
int read_devices_cb(const struct nlmsghdr* nlh, void* data) {
    auto* list = static_cast<struct string_list*>(data);
    const char* name = nullptr;
    const char* kind = nullptr;
    const struct nlattr* attr;
    attr_for_each(attr, nlh, sizeof(struct ifinfomsg)) {
        if (mnl_attr_get_type(attr) == IFLA_IFNAME) {
            if (!mnl_attr_validate(attr, MNL_TYPE_STRING)) name = mnl_attr_get_str(attr);
        } else if (mnl_attr_get_type(attr) == IFLA_LINKINFO) {
            const struct nlattr* info;
            attr_for_each_nested(info, attr) {
                if (mnl_attr_get_type(info) == IFLA_INFO_KIND && !mnl_attr_validate(info, MNL_TYPE_STRING))
                    kind = mnl_attr_get_str(info);
            }
        }
    }
    if (name && kind && !std::strcmp(kind, "wireguard") && !string_list_add(list, name)) return MNL_CB_ERROR;
    return MNL_CB_OK;
}

// Joins neighbouring entries with the same public key, since the kernel repeats a peer in the next
// message when its allowed IPs do not fit in one. With entries A, A, A, B the first A takes over
// the blocks of the other two. It stays in place after each merge and moves on only when the next
// key differs.
void coalesce_peers(struct wgdevice* device) {
    struct wgdevice_peer* peer = device->first_peer;
    while (peer && peer->next_peer) {
        struct wgdevice_peer* next = peer->next_peer;
        if (std::memcmp(peer->public_key, next->public_key, WG_KEY_LEN_BYTES) != 0) {
            peer = next;
            continue;
        }
        // The blocks change owner as a whole chain, so only the emptied peer is freed below. An
        // entry without blocks must not overwrite last_allowedip with null.
        if (next->first_allowedip) {
            if (peer->last_allowedip)
                peer->last_allowedip->next_allowedip = next->first_allowedip;
            else
                peer->first_allowedip = next->first_allowedip;
            peer->last_allowedip = next->last_allowedip;
        }
        peer->next_peer = next->next_peer;
        // Keeps last_peer from pointing to the entry about to be freed.
        if (device->last_peer == next) device->last_peer = peer;
        std::free(next);
    }
}

// Builds the next request, starting where the cursor stands, and moves the cursor past what went
// in. If a peer with 300 blocks has room for 100, the cursor keeps that peer and its 101st block,
// and the next request opens the peer again with just its key and the remaining blocks. Null with
// EMSGSIZE means that no progress is possible.
struct nlmsghdr* kernel_set_device_request(char* buf, size_t bufsize, const struct wgdevice* dev,
                                           struct kernel_set_cursor* cursor, uint16_t family_id, unsigned int seq) {
    struct nlmsghdr* nlh =
        genl_header(buf, family_id, NLM_F_REQUEST | NLM_F_ACK, WG_CMD_SET_DEVICE, WG_GENL_VERSION, seq);
    mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, dev->name);
    // Device settings go into the first request only. Repeating WGDEVICE_F_REPLACE_PEERS in a
    // later one would discard the peers that the earlier ones had added. These few attributes are
    // small, so they are put without the size checks used for peers.
    if (!cursor->started) {
        cursor->started = true;
        cursor->peer = dev->first_peer;
        cursor->allowedip = nullptr;
        if (dev->flags & WGDEVICE_HAS_PRIVATE_KEY)
            mnl_attr_put(nlh, WGDEVICE_A_PRIVATE_KEY, WG_KEY_LEN_BYTES, dev->private_key);
        if (dev->flags & WGDEVICE_HAS_LISTEN_PORT) mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, dev->listen_port);
        if (dev->flags & WGDEVICE_HAS_FWMARK) mnl_attr_put_u32(nlh, WGDEVICE_A_FWMARK, dev->fwmark);
        if (dev->flags & WGDEVICE_REPLACE_PEERS) mnl_attr_put_u32(nlh, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
    }
    // A device without peers is complete with its settings alone, and no empty peer nest is
    // opened.
    if (!cursor->peer) {
        cursor->done = true;
        return nlh;
    }

    struct nlattr* peers_nest = mnl_attr_nest_start_check(nlh, bufsize, WGDEVICE_A_PEERS);
    if (!peers_nest) {
        errno = EMSGSIZE;
        return nullptr;
    }
    bool added = false;
    for (struct wgdevice_peer* peer = cursor->peer; peer; peer = peer->next_peer) {
        // Only the peer at the cursor can be a continuation, and only if a block was left over.
        // For it the loop starts at that block; for other peers it starts at the first.
        const bool continued = peer == cursor->peer && cursor->allowedip;
        struct wgdevice_allowedip* allowedip = continued ? cursor->allowedip : peer->first_allowedip;
        struct wgdevice_allowedip* first_block = allowedip;
        struct nlattr* ips_nest = nullptr;
        uint32_t flags = 0;
        // The checked calls leave the message as it was when something does not fit. A nest
        // started here can therefore be cancelled as a whole, which takes the message back to its
        // end before this peer.
        struct nlattr* peer_nest = mnl_attr_nest_start_check(nlh, bufsize, 0);
        if (!peer_nest) goto peer_does_not_fit;
        if (!mnl_attr_put_check(nlh, bufsize, WGPEER_A_PUBLIC_KEY, WG_KEY_LEN_BYTES, peer->public_key))
            goto peer_does_not_fit;
        // A continuation leaves out what the first part has already set. Above all the replace
        // flag must not be sent again, because it would remove the blocks delivered by the
        // previous request.
        if (!continued) {
            if ((peer->flags & WGPEER_HAS_PRESHARED_KEY) &&
                !mnl_attr_put_check(nlh, bufsize, WGPEER_A_PRESHARED_KEY, WG_KEY_LEN_BYTES, peer->preshared_key))
                goto peer_does_not_fit;
            if (peer->endpoint.addr.sa_family == AF_INET &&
                !mnl_attr_put_check(nlh, bufsize, WGPEER_A_ENDPOINT, sizeof(peer->endpoint.addr4),
                                    &peer->endpoint.addr4))
                goto peer_does_not_fit;
            if (peer->endpoint.addr.sa_family == AF_INET6 &&
                !mnl_attr_put_check(nlh, bufsize, WGPEER_A_ENDPOINT, sizeof(peer->endpoint.addr6),
                                    &peer->endpoint.addr6))
                goto peer_does_not_fit;
            if ((peer->flags & WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL) &&
                !mnl_attr_put_u16_check(nlh, bufsize, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL,
                                        peer->persistent_keepalive_interval))
                goto peer_does_not_fit;
            if (peer->flags & WGPEER_REPLACE_ALLOWEDIPS) flags |= WGPEER_F_REPLACE_ALLOWEDIPS;
        }
        if (peer->flags & WGPEER_REMOVE_ME) flags |= WGPEER_F_REMOVE_ME;
        if (flags && !mnl_attr_put_u32_check(nlh, bufsize, WGPEER_A_FLAGS, flags)) goto peer_does_not_fit;
        if (allowedip) {
            ips_nest = mnl_attr_nest_start_check(nlh, bufsize, WGPEER_A_ALLOWEDIPS);
            if (!ips_nest) goto peer_does_not_fit;
            for (; allowedip; allowedip = allowedip->next_allowedip) {
                struct nlattr* ip_nest = mnl_attr_nest_start_check(nlh, bufsize, 0);
                // A block goes in whole or not at all: if any of its three attributes does not
                // fit, its nest is cancelled and the message ends after the previous block.
                const bool fits =
                    ip_nest && mnl_attr_put_u16_check(nlh, bufsize, WGALLOWEDIP_A_FAMILY, allowedip->family) &&
                    (allowedip->family == AF_INET
                         ? mnl_attr_put_check(nlh, bufsize, WGALLOWEDIP_A_IPADDR, sizeof(allowedip->ip4),
                                              &allowedip->ip4)
                         : mnl_attr_put_check(nlh, bufsize, WGALLOWEDIP_A_IPADDR, sizeof(allowedip->ip6),
                                              &allowedip->ip6)) &&
                    mnl_attr_put_u8_check(nlh, bufsize, WGALLOWEDIP_A_CIDR_MASK, allowedip->cidr);
                if (!fits) {
                    if (ip_nest) mnl_attr_nest_cancel(nlh, ip_nest);
                    // A peer that cannot carry even one block here starts the next request.
                    if (allowedip == first_block) {
                        mnl_attr_nest_cancel(nlh, ips_nest);
                        goto peer_does_not_fit;
                    }
                    // The rest of this peer's blocks continue in the next request.
                    mnl_attr_nest_end(nlh, ips_nest);
                    mnl_attr_nest_end(nlh, peer_nest);
                    mnl_attr_nest_end(nlh, peers_nest);
                    // The peer's nests are closed, so this request is valid as it stands, and the
                    // cursor names the first block that was not sent. At least one block went in,
                    // so each such request makes progress.
                    cursor->peer = peer;
                    cursor->allowedip = allowedip;
                    return nlh;
                }
                mnl_attr_nest_end(nlh, ip_nest);
            }
            mnl_attr_nest_end(nlh, ips_nest);
        }
        mnl_attr_nest_end(nlh, peer_nest);
        // The peer is complete, so the leftover position is cleared; otherwise the next request
        // could take a different peer for a continued one.
        cursor->allowedip = nullptr;
        added = true;
        continue;

    peer_does_not_fit:
        // Drops everything this peer has put in, so it is never sent in part without the cursor
        // recording it. If other peers did fit, they go out now and this one starts the next
        // request, with cursor->allowedip already null.
        if (peer_nest) mnl_attr_nest_cancel(nlh, peer_nest);
        if (!added) {
            // Nothing of this request went out yet: no request can carry it.
            errno = EMSGSIZE;
            return nullptr;
        }
        mnl_attr_nest_end(nlh, peers_nest);
        cursor->peer = peer;
        return nlh;
    }
    mnl_attr_nest_end(nlh, peers_nest);
    // The last peer went in completely, so done ends the loop in kernel_set_device after this
    // request is acknowledged.
    cursor->peer = nullptr;
    cursor->done = true;
    return nlh;
}

// A userspace socket takes precedence over a kernel interface of the same name, here and in
// ipc_get_device, so both act on the same device.
int ipc_set_device(struct wgdevice* dev) {
    if (userspace_has_wireguard_interface(dev->name)) return userspace_set_device(dev);
    return kernel_set_device(dev);
}

int ipc_get_device(struct wgdevice** dev, const char* interface_name) {
    if (userspace_has_wireguard_interface(interface_name)) return userspace_get_device(dev, interface_name);
    return kernel_get_device(dev, interface_name);
}

// Returns the names in the form kept by string_list_add, kernel devices first, in a buffer the
// caller has to free. If either listing fails, the names collected so far are dropped, and null is
// returned with errno set.
char* ipc_list_devices(void) {
    struct string_list list = {};
    int ret = kernel_list_devices(&list);
    if (!ret) ret = userspace_list_devices(&list);
    if (ret) {
        std::free(list.buffer);
        errno = -ret;
        return nullptr;
    }
    // With no names the buffer was never allocated. A single NUL stands for the empty list, so
    // null is left to mean an error.
    if (!list.buffer) {
        list.buffer = static_cast<char*>(std::calloc(1, 1));
        if (!list.buffer) return nullptr;
    }
    return list.buffer;
}
