/*
 * Turns a wgdevice record into text: a coloured status, a tab-separated dump, or single fields
 * picked by name. The small formatters each fill a file-wide scratch array and return a pointer to
 * it, so a result has to be used up before the same formatter runs again. Text meant for the
 * caller's buffer goes through safe_append, which has resize_buffer make room first. The coloured
 * status also relinks the peers of the record it is given, so a later print of that record shows
 * the new order.
 */
#include "wireguard/show.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "wireguard/encoding.h"
#include "wireguard/terminal.h"

static const char* const program_name = "veltrane";

namespace {

// Scratch texts of the printers, reused by every call under printer_mutex().
char key_text[WG_KEY_LEN_BASE64];
// Sized for the longest result of endpoint(): 4096 characters of host, 512 of service, three for
// the brackets and the colon, and the NUL come to 4612 bytes.
char endpoint_text[4614];
// INET6_ADDRSTRLEN already counts the NUL, so the longest IPv6 text fits.
char ip_text[INET6_ADDRSTRLEN + 1];
char ago_text[1024];
char bytes_text[1024];
// The six characters of the prefix stay in place for the life of the process; every() rewrites
// only what follows them.
char keepalive_text[1024] = "every ";
char transfer_text[2058];

// Two calls within one printf would both show the key converted last, which is why the printers
// below output each key with a separate call.
const char* key(const uint8_t key[WG_KEY_LEN_BYTES]) {
    key_to_base64(key_text, key);
    return key_text;
}

// A secret key, shown only when WG_HIDE_KEYS is "never".
const char* masked_key(const uint8_t masked[WG_KEY_LEN_BYTES]) {
    // The environment is read on each call, so a change takes effect with the next key. An unset
    // variable or another value hides the key. The dump and the single fields call key() directly
    // and are not affected by this setting.
    const char* mode = std::getenv("WG_HIDE_KEYS");
    if (mode && !std::strcmp(mode, "never")) return key(masked);
    return "(hidden)";
}

const char* ip(const struct wgdevice_allowedip* allowedip) {
    // Emptied first, so that an address of another family gives an empty text and not the address
    // left by the previous call.
    ip_text[0] = '\0';
    if (allowedip->family == AF_INET)
        inet_ntop(AF_INET, &allowedip->ip4, ip_text, sizeof(ip_text));
    else if (allowedip->family == AF_INET6)
        inet_ntop(AF_INET6, &allowedip->ip6, ip_text, sizeof(ip_text));
    return ip_text;
}

// The address family doubles as the mark of presence: with anything but IPv4 or IPv6 the peer
// counts as having no endpoint. The printers ask this before they call endpoint(), which has no
// address length for other families.
bool has_endpoint(const struct wgdevice_peer* peer) {
    return peer->endpoint.addr.sa_family == AF_INET || peer->endpoint.addr.sa_family == AF_INET6;
}

// Gives the age of a time in whole seconds; nanoseconds are ignored. A handshake 90 seconds back
// becomes "1 minute, 30 seconds ago", apart from the colour sequences around the units.
const char* ago(const struct timespec64* t) {
    const time_t now = std::time(nullptr);
    if (t->tv_sec == now) {
        std::snprintf(ago_text, sizeof(ago_text), "Now");
    } else if (t->tv_sec > now) {
        // A time in the future needs its own branch: the difference below would be negative and
        // turn into a huge age when cast to an unsigned type.
        std::snprintf(ago_text, sizeof(ago_text),
                      "(" TERMINAL_FG_RED "System clock wound backward; connection problems may ensue." TERMINAL_RESET ")");
    } else {
        const size_t length =
            pretty_time(ago_text, sizeof(ago_text), static_cast<uint64_t>(now - static_cast<time_t>(t->tv_sec)));
        // pretty_time returns a length below the buffer size, so there is at least room for the
        // NUL here and the remaining size cannot wrap around.
        std::snprintf(ago_text + length, sizeof(ago_text) - length, " ago");
    }
    return ago_text;
}

// Writes behind the fixed prefix, so 25 gives "every 25 seconds". Zero would leave the bare
// prefix; pretty_print therefore calls this only for an interval that is set.
const char* every(uint16_t seconds) {
    pretty_time(keepalive_text + 6, sizeof(keepalive_text) - 6, seconds);
    return keepalive_text;
}

// Appends a formatted text to the buffer.
bool append_format(char** buffer, size_t* capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool append_format(char** buffer, size_t* capacity, const char* format, ...) {
    // Long enough for the texts formatted here, the longest being an IPv6 address with its prefix
    // length and a separator. A longer text would be cut by vsnprintf, not written past the end.
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return safe_append(buffer, capacity, text);
}

}  // namespace

std::mutex& printer_mutex() {
    // Built on the first call, which the language makes thread-safe, so the lock is ready even for
    // a caller that runs during static initialisation.
    static std::mutex mutex;
    return mutex;
}

// Works on the length of the text already held, so *buffer must be a NUL-ended string before the
// first call. With 200 bytes, 190 used and 45 more wanted, 235 does not fit, and one doubling to
// 400 is enough because it exceeds 200 + 45.
bool resize_buffer(char** buffer, size_t* capacity, size_t length) {
    const size_t used = std::strlen(*buffer);
    // The strict comparison keeps one byte for the terminating NUL: text that would fill the
    // capacity exactly makes the buffer grow.
    if (used + length < *capacity) return true;
    // A capacity of zero starts from 1, since doubling zero would never end the loop.
    size_t grown = *capacity ? *capacity : 1;
    while (grown <= *capacity + length) grown *= 2;
    // The result goes into a separate pointer because a failed realloc leaves the old block alive.
    // The caller's pointer and capacity then stay unchanged, and the caller still has to free that
    // block.
    char* moved = static_cast<char*>(std::realloc(*buffer, grown));
    if (!moved) {
        std::fprintf(stderr, "Failed to resize buffer\n");
        return false;
    }
    *buffer = moved;
    *capacity = grown;
    return true;
}

// The text must not lie inside *buffer itself: growing may move the block, and the text is read
// only after that.
bool safe_append(char** buffer, size_t* capacity, const char* text) {
    const size_t length = std::strlen(text);
    if (!resize_buffer(buffer, capacity, length)) return false;
    // The end is looked up through *buffer after the resize, as the block may have moved. Copying
    // length + 1 bytes overwrites the old NUL and brings the new one along.
    std::memcpy(*buffer + std::strlen(*buffer), text, length + 1);
    return true;
}

char* endpoint(const struct sockaddr* addr) {
    char host[4096 + 1];
    char service[512 + 1];
    // The length stays 0 for a family other than IPv4 and IPv6. getnameinfo then fails, and its
    // error text is returned in place of an address.
    socklen_t length = 0;
    if (addr->sa_family == AF_INET) length = sizeof(struct sockaddr_in);
    if (addr->sa_family == AF_INET6) length = sizeof(struct sockaddr_in6);
    // The numeric flags keep this free of name lookups, so printing does not wait for a DNS
    // server.
    const int ret = getnameinfo(addr, length, host, sizeof(host), service, sizeof(service),
                                NI_DGRAM | NI_NUMERICSERV | NI_NUMERICHOST);
    // A failure is not reported separately: the caller gets the error message as the text and
    // cannot tell it from an endpoint by the return value.
    if (ret) {
        std::snprintf(endpoint_text, sizeof(endpoint_text), "%s", gai_strerror(ret));
    } else if (addr->sa_family == AF_INET6 && std::strchr(host, ':')) {
        // IPv6 hosts contain colons themselves, so brackets are needed to keep the port apart from
        // the address.
        std::snprintf(endpoint_text, sizeof(endpoint_text), "[%s]:%s", host, service);
    } else {
        std::snprintf(endpoint_text, sizeof(endpoint_text), "%s:%s", host, service);
    }
    return endpoint_text;
}

// Splits seconds into units from the largest down and returns the length written. For 93784: no
// year, 1 day leaves 7384, 2 hours leave 184, 3 minutes leave 4, giving "1 day, 2 hours, 3
// minutes, 4 seconds". A year counts as 365 days, and zero seconds give an empty text.
size_t pretty_time(char* buffer, size_t size, uint64_t left) {
    static const struct {
        const char* unit;
        uint64_t seconds;
    } units[] = {{"year", 365ULL * 24 * 60 * 60}, {"day", 24ULL * 60 * 60}, {"hour", 60 * 60}, {"minute", 60}, {"second", 1}};
    size_t offset = 0;
    if (size) buffer[0] = '\0';
    for (const auto& unit : units) {
        const uint64_t count = left / unit.seconds;
        left %= unit.seconds;
        // Units with a count of zero are left out, so exactly one day reads "1 day". With a size
        // of 0 this test skips every unit and nothing is written.
        if (!count || offset >= size) continue;
        // A non-zero offset means a unit has been written before, so the comma goes only between
        // units.
        const int written = std::snprintf(buffer + offset, size - offset, "%s%llu " TERMINAL_FG_CYAN "%s%s" TERMINAL_RESET,
                                          offset ? ", " : "", static_cast<unsigned long long>(count), unit.unit,
                                          count == 1 ? "" : "s");
        if (written < 0) break;
        offset += static_cast<size_t>(written);
        // snprintf returns the length the full text would have had, even when it was cut. Pulling
        // the offset back to the last byte keeps buffer + offset inside the buffer and the
        // returned length correct.
        if (offset >= size) offset = size - 1;
    }
    return offset;
}

// Picks the largest binary unit that gives at least 1: 1023 is printed as whole bytes, 1536 as
// "1.50 KiB". The 1024ULL and 1024.0 factors matter in the largest products, because 1024 to the
// fourth power does not fit in an int.
char* bytes(uint64_t count) {
    if (count < 1024)
        std::snprintf(bytes_text, sizeof(bytes_text), "%u " TERMINAL_FG_CYAN "B" TERMINAL_RESET,
                      static_cast<unsigned>(count));
    else if (count < 1024ULL * 1024)
        std::snprintf(bytes_text, sizeof(bytes_text), "%.2f " TERMINAL_FG_CYAN "KiB" TERMINAL_RESET,
                      static_cast<double>(count) / 1024);
    else if (count < 1024ULL * 1024 * 1024)
        std::snprintf(bytes_text, sizeof(bytes_text), "%.2f " TERMINAL_FG_CYAN "MiB" TERMINAL_RESET,
                      static_cast<double>(count) / (1024 * 1024));
    else if (count < 1024ULL * 1024 * 1024 * 1024)
        std::snprintf(bytes_text, sizeof(bytes_text), "%.2f " TERMINAL_FG_CYAN "GiB" TERMINAL_RESET,
                      static_cast<double>(count) / (1024 * 1024 * 1024));
    else
        std::snprintf(bytes_text, sizeof(bytes_text), "%.2f " TERMINAL_FG_CYAN "TiB" TERMINAL_RESET,
                      static_cast<double>(count) / (1024.0 * 1024 * 1024) / 1024);
    return bytes_text;
}

// Orders by latest handshake, newest first, with peers that never had one at the end. qsort passes
// pointers to the array elements, and the elements are pointers themselves, hence the double
// indirection.
int peer_cmp(const void* first, const void* second) {
    const auto* a = *static_cast<const struct wgdevice_peer* const*>(first);
    const auto* b = *static_cast<const struct wgdevice_peer* const*>(second);
    const int64_t a_sec = a->last_handshake_time.tv_sec, b_sec = b->last_handshake_time.tv_sec;
    if (a_sec == 0 && b_sec != 0) return 1;
    if (b_sec == 0 && a_sec != 0) return -1;
    // Compared rather than subtracted, because a 64-bit difference may not fit the int that is
    // returned.
    if (a_sec != b_sec) return b_sec > a_sec ? 1 : -1;
    const int64_t a_nsec = a->last_handshake_time.tv_nsec, b_nsec = b->last_handshake_time.tv_nsec;
    // Equal times compare as 0, and qsort promises no particular order for such peers.
    if (a_nsec == b_nsec) return 0;
    return b_nsec > a_nsec ? 1 : -1;
}

// Reorders the record's peers by peer_cmp.
static void sort_peers(struct wgdevice* device) {
    // Only pointers are sorted; the peer records stay where they are in memory and just their
    // links change.
    std::vector<struct wgdevice_peer*> peers;
    struct wgdevice_peer* peer;
    for_each_wgpeer(device, peer) peers.push_back(peer);
    // front() and back() below are undefined on an empty vector.
    if (peers.empty()) return;
    std::qsort(peers.data(), peers.size(), sizeof(peers[0]), peer_cmp);
    for (size_t i = 0; i + 1 < peers.size(); ++i) peers[i]->next_peer = peers[i + 1];
    // The peer that is now last may have had a successor in the old order; without this reset the
    // list could run in a circle.
    peers.back()->next_peer = nullptr;
    device->first_peer = peers.front();
    device->last_peer = peers.back();
}

// Values that are not set are left out, apart from the allowed ips line, which reads "(none)" when
// a peer has no addresses. Keys that must stay secret go through masked_key.
void pretty_print(struct wgdevice* device) {
    terminal_printf(TERMINAL_RESET);
    terminal_printf(TERMINAL_FG_GREEN TERMINAL_BOLD "interface" TERMINAL_RESET ": " TERMINAL_FG_GREEN "%s" TERMINAL_RESET "\n",
                    device->name);
    if (device->flags & WGDEVICE_HAS_PUBLIC_KEY)
        terminal_printf("  " TERMINAL_BOLD "public key" TERMINAL_RESET ": %s\n", key(device->public_key));
    if (device->flags & WGDEVICE_HAS_PRIVATE_KEY)
        terminal_printf("  " TERMINAL_BOLD "private key" TERMINAL_RESET ": %s\n", masked_key(device->private_key));
    if (device->listen_port)
        terminal_printf("  " TERMINAL_BOLD "listening port" TERMINAL_RESET ": %u\n", device->listen_port);
    if (device->fwmark) terminal_printf("  " TERMINAL_BOLD "fwmark" TERMINAL_RESET ": 0x%x\n", device->fwmark);
    if (device->first_peer) sort_peers(device);

    struct wgdevice_peer* peer;
    for_each_wgpeer(device, peer) {
        terminal_printf("\n");
        terminal_printf(TERMINAL_FG_YELLOW TERMINAL_BOLD "peer" TERMINAL_RESET ": " TERMINAL_FG_YELLOW "%s" TERMINAL_RESET "\n",
                        key(peer->public_key));
        if (peer->flags & WGPEER_HAS_PRESHARED_KEY)
            terminal_printf("  " TERMINAL_BOLD "preshared key" TERMINAL_RESET ": %s\n", masked_key(peer->preshared_key));
        if (has_endpoint(peer))
            terminal_printf("  " TERMINAL_BOLD "endpoint" TERMINAL_RESET ": %s\n", endpoint(&peer->endpoint.addr));
        terminal_printf("  " TERMINAL_BOLD "allowed ips" TERMINAL_RESET ": ");
        if (peer->first_allowedip) {
            struct wgdevice_allowedip* allowedip;
            // The next pointer decides the separator, so a comma follows each address but the
            // last, and the last one ends the line.
            for_each_wgallowedip(peer, allowedip)
                terminal_printf("%s" TERMINAL_FG_CYAN "/" TERMINAL_RESET "%u%s", ip(allowedip), allowedip->cidr,
                                allowedip->next_allowedip ? ", " : "\n");
        } else {
            terminal_printf("(none)\n");
        }
        if (peer->last_handshake_time.tv_sec)
            terminal_printf("  " TERMINAL_BOLD "latest handshake" TERMINAL_RESET ": %s\n", ago(&peer->last_handshake_time));
        if (peer->rx_bytes || peer->tx_bytes) {
            terminal_printf("  " TERMINAL_BOLD "transfer" TERMINAL_RESET ": ");
            // Received and sent need two calls, since bytes() returns the same scratch text both
            // times.
            terminal_printf("%s received, ", bytes(peer->rx_bytes));
            terminal_printf("%s sent\n", bytes(peer->tx_bytes));
        }
        if (peer->persistent_keepalive_interval)
            terminal_printf("  " TERMINAL_BOLD "persistent keepalive" TERMINAL_RESET ": %s\n",
                            every(peer->persistent_keepalive_interval));
    }
}

// Prints one line for the interface and then one per peer. Missing values appear as "(none)" or
// "off", so the column count is fixed: 4 for the interface and 8 for a peer, plus one each when
// the name comes first. A parser can therefore split on tabs.
void dump_print(struct wgdevice* device, bool with_interface) {
    if (with_interface) std::printf("%s\t", device->name);
    std::printf("%s\t", device->flags & WGDEVICE_HAS_PRIVATE_KEY ? key(device->private_key) : "(none)");
    std::printf("%s\t", device->flags & WGDEVICE_HAS_PUBLIC_KEY ? key(device->public_key) : "(none)");
    std::printf("%u\t", device->listen_port);
    if (device->fwmark)
        std::printf("0x%x\n", device->fwmark);
    else
        std::printf("off\n");
    struct wgdevice_peer* peer;
    for_each_wgpeer(device, peer) {
        if (with_interface) std::printf("%s\t", device->name);
        std::printf("%s\t", key(peer->public_key));
        std::printf("%s\t", peer->flags & WGPEER_HAS_PRESHARED_KEY ? key(peer->preshared_key) : "(none)");
        std::printf("%s\t", has_endpoint(peer) ? endpoint(&peer->endpoint.addr) : "(none)");
        if (peer->first_allowedip) {
            struct wgdevice_allowedip* allowedip;
            // All addresses of a peer share one column: commas separate them and the tab after the
            // last one closes the column.
            for_each_wgallowedip(peer, allowedip)
                std::printf("%s/%u%c", ip(allowedip), allowedip->cidr, allowedip->next_allowedip ? ',' : '\t');
        } else {
            std::printf("(none)\t");
        }
        std::printf("%llu\t", static_cast<unsigned long long>(peer->last_handshake_time.tv_sec));
        std::printf("%" PRIu64 "\t%" PRIu64 "\t", peer->rx_bytes, peer->tx_bytes);
        if (peer->persistent_keepalive_interval)
            std::printf("%u\n", peer->persistent_keepalive_interval);
        else
            std::printf("off\n");
    }
}

bool ugly_print(struct wgdevice* device, const char* param, bool with_interface, char** buffer, size_t* capacity) {
    struct wgdevice_peer* peer;
    // Every output unit starts with the interface name when asked.
    auto prefix = [&]() -> bool {
        // Without a name to print this is simply true, so the fields below can chain it with their
        // own appends and stop at the first one that fails.
        return !with_interface || (safe_append(buffer, capacity, device->name) && safe_append(buffer, capacity, "\t"));
    };

    if (!std::strcmp(param, "public-key")) {
        return prefix() && safe_append(buffer, capacity,
                                       device->flags & WGDEVICE_HAS_PUBLIC_KEY ? key(device->public_key) : "(none)") &&
               safe_append(buffer, capacity, "\n");
    }
    if (!std::strcmp(param, "private-key")) {
        if (!prefix()) return false;
        std::printf("%s\n", device->flags & WGDEVICE_HAS_PRIVATE_KEY ? key(device->private_key) : "(none)");
        return true;
    }
    if (!std::strcmp(param, "listen-port")) {
        if (!prefix()) return false;
        std::printf("%u\n", device->listen_port);
        return true;
    }
    if (!std::strcmp(param, "fwmark")) {
        if (!prefix()) return false;
        if (device->fwmark) return append_format(buffer, capacity, "0x%x\n", device->fwmark);
        return safe_append(buffer, capacity, "off\n");
    }
    if (!std::strcmp(param, "endpoints")) {
        for_each_wgpeer(device, peer) {
            if (!prefix() || !safe_append(buffer, capacity, key(peer->public_key)) ||
                !safe_append(buffer, capacity, "\t") ||
                !safe_append(buffer, capacity, has_endpoint(peer) ? endpoint(&peer->endpoint.addr) : "(none)") ||
                !safe_append(buffer, capacity, "\n"))
                return false;
        }
        // A record without peers also ends here: nothing was appended, and that counts as success.
        return true;
    }
    if (!std::strcmp(param, "allowed-ips")) {
        for_each_wgpeer(device, peer) {
            if (!prefix() || !safe_append(buffer, capacity, key(peer->public_key)) ||
                !safe_append(buffer, capacity, "\t"))
                return false;
            if (!peer->first_allowedip) {
                if (!safe_append(buffer, capacity, "(none)\n")) return false;
                // A peer without addresses still gets its line, so there is one line per peer.
                continue;
            }
            struct wgdevice_allowedip* allowedip;
            for_each_wgallowedip(peer, allowedip) {
                // Addresses are separated by spaces here, whereas dump_print uses commas.
                if (!append_format(buffer, capacity, "%s/%u%c", ip(allowedip), allowedip->cidr,
                                   allowedip->next_allowedip ? ' ' : '\n'))
                    return false;
            }
        }
        return true;
    }
    if (!std::strcmp(param, "latest-handshakes")) {
        for_each_wgpeer(device, peer) {
            // A peer that never had a handshake is listed with the time 0.
            if (!prefix() || !safe_append(buffer, capacity, key(peer->public_key)) ||
                !append_format(buffer, capacity, "\t%llu\n",
                               static_cast<unsigned long long>(peer->last_handshake_time.tv_sec)))
                return false;
        }
        return true;
    }
    if (!std::strcmp(param, "transfer")) {
        for_each_wgpeer(device, peer) {
            // VPNManager::getLatestTransfer reads this form back with sscanf, so the two formats
            // have to change together.
            std::snprintf(transfer_text, sizeof(transfer_text), "(%u) (%u)", static_cast<uint32_t>(peer->rx_bytes),
                          static_cast<uint32_t>(peer->tx_bytes));
            if (!prefix() || !safe_append(buffer, capacity, transfer_text)) return false;
        }
        return true;
    }
    if (!std::strcmp(param, "persistent-keepalive")) {
        for_each_wgpeer(device, peer) {
            if (!prefix()) return false;
            if (peer->persistent_keepalive_interval)
                std::printf("%s\t%u\n", key(peer->public_key), peer->persistent_keepalive_interval);
            else
                std::printf("%s\toff\n", key(peer->public_key));
        }
        return true;
    }
    if (!std::strcmp(param, "preshared-keys")) {
        for_each_wgpeer(device, peer) {
            if (!prefix()) return false;
            std::printf("%s\t", key(peer->public_key));
            std::printf("%s\n", peer->flags & WGPEER_HAS_PRESHARED_KEY ? key(peer->preshared_key) : "(none)");
        }
        return true;
    }
    if (!std::strcmp(param, "peers")) {
        for_each_wgpeer(device, peer) {
            if (!prefix()) return false;
            std::printf("%s\n", key(peer->public_key));
        }
        return true;
    }
    if (!std::strcmp(param, "dump")) {
        dump_print(device, with_interface);
        return true;
    }
    std::fprintf(stderr, "Invalid parameter: `%s'\n", param);
    std::fprintf(stderr,
                 "Usage: %s %s { <interface> | all | interfaces } [public-key | private-key | listen-port | fwmark | "
                 "peers | preshared-keys | endpoints | allowed-ips | latest-handshakes | transfer | "
                 "persistent-keepalive | dump]\n",
                 program_name, "show");
    return false;
}
