/*
 * Turns WireGuard settings, given as configuration lines or as command words, into one heap record
 * of a device with linked lists of peers and allowed blocks. Both routes end in the same small
 * parsers, which print a diagnostic on failure, write through the pointers they get and, where a
 * flag exists, have it set only once the value is accepted. The line route runs config_read_init,
 * then config_read_line per line, which cleans the text for process_line, then config_read_finish;
 * the reader carries the current section, peer and block between calls. The command route keeps
 * the same state in local variables. A failure in config_read_line, config_read_finish or
 * config_read_cmd frees the whole partial record, so new nodes are linked in before they are
 * filled.
 */
#include "wireguard/config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "wireguard/genkey.h"

namespace {

// The value after "key=" when the line starts with the key (any case), "="
// and at least one character; null otherwise.
const char* key_value(const char* line, const char* key) {
    const size_t length = std::strlen(key);
    // The match of length characters proves that line[length] is still inside the string, and the
    // "=" there proves the same for the next index. Requiring "=" right after the key keeps a
    // longer name with the same beginning from matching.
    if (strncasecmp(line, key, length) != 0 || line[length] != '=' || line[length + 1] == '\0') return nullptr;
    // For "ListenPort=51820" the key has 10 characters, so the result points at index 11, "51820".
    // It points into the caller's line and lasts only as long as that buffer. Later "=" signs,
    // such as base64 padding, stay in the value.
    return line + length + 1;
}

// Lets the resolver read the port, so a UDP service name works as well as a number. With a null
// host the address itself is of no interest; only the port in the first result is used.
bool parse_port(uint16_t* port, uint32_t* flags, const char* value) {
    if (value[0] == '\0') {
        std::fprintf(stderr, "Unable to parse empty port\n");
        return false;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_PASSIVE;
    struct addrinfo* resolved = nullptr;
    const int ret = getaddrinfo(nullptr, value, &hints, &resolved);
    // EAI_SYSTEM means that the real cause is in errno; the other codes have their own texts from
    // gai_strerror.
    if (ret) {
        std::fprintf(stderr, "%s: `%s'\n", ret == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(ret), value);
        return false;
    }
    bool ok = false;
    // The port sits in a different structure for each family, so family and length are both
    // checked before the cast. It arrives in network byte order and is stored in host order.
    if (resolved->ai_family == AF_INET && resolved->ai_addrlen == sizeof(struct sockaddr_in)) {
        *port = ntohs(reinterpret_cast<struct sockaddr_in*>(resolved->ai_addr)->sin_port);
        ok = true;
    } else if (resolved->ai_family == AF_INET6 && resolved->ai_addrlen == sizeof(struct sockaddr_in6)) {
        *port = ntohs(reinterpret_cast<struct sockaddr_in6*>(resolved->ai_addr)->sin6_port);
        ok = true;
    } else {
        std::fprintf(stderr, "Neither IPv4 nor IPv6 address found: `%s'\n", value);
    }
    freeaddrinfo(resolved);
    if (ok) *flags |= WGDEVICE_HAS_LISTEN_PORT;
    return ok;
}

// Zero is a real setting here, so "off" and "0" both store 0 and set the flag; the flag is what
// tells "set to zero" from "not mentioned".
bool parse_fwmark(uint32_t* fwmark, uint32_t* flags, const char* value) {
    if (strcasecmp(value, "off") == 0) {
        *fwmark = 0;
        *flags |= WGDEVICE_HAS_FWMARK;
        return true;
    }
    // strtoull would accept leading white space or a sign, so the first character must be a digit.
    // The block that follows confines the initialized variables, because C++ does not let a goto
    // jump over their initialization into their scope.
    if (!std::isdigit(static_cast<unsigned char>(value[0]))) goto err;
    {
        // Only a lower-case "0x" with something after it selects hexadecimal: "0x10" gives 16,
        // while "010" is read as decimal 10, not octal. A bare "0x" is read in base 10, stops at
        // the "x" and is rejected by the check of end.
        const int base = (std::strlen(value) > 2 && value[0] == '0' && value[1] == 'x') ? 16 : 10;
        char* end;
        // strtoull reports overflow only through errno and leaves it alone on success, so it must
        // be cleared first.
        errno = 0;
        const unsigned long long number = std::strtoull(value, &end, base);
        if (*end || errno || number > 0xffffffffULL) goto err;
        *fwmark = static_cast<uint32_t>(number);
        *flags |= WGDEVICE_HAS_FWMARK;
        return true;
    }
err:
    std::fprintf(stderr, "Fwmark is neither 0/off nor 0-0xffffffff: `%s'\n", value);
    return false;
}

// Public keys are quoted in the message; secret keys never are.
bool parse_key(uint8_t key[WG_KEY_LEN_BYTES], const char* value, bool secret) {
    if (!key_from_base64(key, value)) {
        std::fprintf(stderr, "Key is not the correct length or format: `%s'\n", secret ? "" : value);
        // key_from_base64 writes the decoded bytes even when it then reports failure, so a
        // rejected text would otherwise leave part of a key behind.
        memzero_explicit(key, WG_KEY_LEN_BYTES);
        return false;
    }
    return true;
}

// A key file holds 44 base64 characters and optional trailing white space;
// an empty file clears the key.
bool parse_keyfile(uint8_t key[WG_KEY_LEN_BYTES], const char* path) {
    FILE* file = std::fopen(path, "r");
    if (!file) {
        std::perror("fopen");
        return false;
    }
    char text[WG_KEY_LEN_BASE64];
    bool ok = false;
    // Reads at most 44 characters, which leaves the last byte of text for the terminator written
    // further down.
    const size_t got = std::fread(text, 1, WG_KEY_LEN_BASE64 - 1, file);
    if (got != WG_KEY_LEN_BASE64 - 1) {
        // Zero bytes without a read error is the empty file: the key becomes all zero and the
        // result is true, so config_read_cmd still sets the matching flag.
        if (got == 0 && !std::ferror(file)) {
            std::memset(key, 0, WG_KEY_LEN_BYTES);
            ok = true;
        } else {
            std::fprintf(stderr, "Invalid length key in key file\n");
        }
        goto out;
    }
    // The rest of the file is checked before anything is decoded, so a trailing character leaves
    // the caller's key untouched. A final newline passes as white space.
    for (;;) {
        const int c = std::getc(file);
        if (c == EOF) {
            if (std::ferror(file)) {
                std::perror("getc");
                goto out;
            }
            break;
        }
        if (!std::isspace(c)) {
            std::fprintf(stderr, "Found trailing character in key file: `%c'\n", c);
            goto out;
        }
    }
    text[WG_KEY_LEN_BASE64 - 1] = '\0';
    ok = parse_key(key, text, true);
out:
    // Success and failure after the file is opened both come through here, so the key text is
    // wiped from the stack and the file closed on each path.
    memzero_explicit(text, sizeof(text));
    std::fclose(file);
    return ok;
}

// Accepts "off" or a decimal number from 0 to 65535, the range of the 16-bit field. As with the
// mark, 0 sets the flag, so turning keepalive off differs from not naming it.
bool parse_keepalive(uint16_t* interval, uint32_t* flags, const char* value) {
    if (strcasecmp(value, "off") == 0) {
        *interval = 0;
        *flags |= WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
        return true;
    }
    if (std::isdigit(static_cast<unsigned char>(value[0]))) {
        char* end;
        errno = 0;
        const unsigned long number = std::strtoul(value, &end, 10);
        if (!*end && !errno && number <= 65535) {
            *interval = static_cast<uint16_t>(number);
            *flags |= WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
            return true;
        }
    }
    std::fprintf(stderr, "Persistent keepalive interval is neither 0/off nor 1-65535: `%s'\n", value);
    return false;
}

// How often a transient resolver failure is retried; -1 without limit.
int endpoint_retries() {
    const char* text = std::getenv("WG_ENDPOINT_RESOLUTION_RETRIES");
    if (!text) return 15;
    if (std::strcmp(text, "infinity") == 0) return -1;
    char* end;
    errno = 0;
    const unsigned long number = std::strtoul(text, &end, 10);
    // The digit test turns away an empty text, a sign and leading white space, all of which
    // strtoul tolerates. The upper bound is the largest 32-bit int, so the cast below cannot
    // produce a negative number that would read as "without limit".
    if (!std::isdigit(static_cast<unsigned char>(text[0])) || *end || errno || number > 2147483647UL) {
        std::fprintf(stderr, "Unable to parse WG_ENDPOINT_RESOLUTION_RETRIES: `%s'\n", text);
        // A malformed variable ends the process here instead of failing the one endpoint being
        // parsed.
        std::exit(1);
    }
    return static_cast<int>(number);
}

// Splits the text into host and port, then resolves them, blocking while it retries. The caller
// must pass storage large enough for a sockaddr_in6, as the endpoint union of a peer is, since
// more than a plain sockaddr may be written.
bool parse_endpoint(struct sockaddr* endpoint, const char* value) {
    if (!value[0]) {
        std::fprintf(stderr, "Unable to parse empty endpoint\n");
        return false;
    }
    // The text is cut in place, so a private copy is needed. host and port point into that copy,
    // which must therefore live until the lookups are over; the untouched value serves the
    // messages.
    char* mutable_text = strdup(value);
    if (!mutable_text) {
        std::perror("strdup");
        return false;
    }
    char *host, *port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port:
    // "[2001:db8::1]:51820" gives host "2001:db8::1" and port "51820".
    if (mutable_text[0] == '[') {
        host = mutable_text + 1;
        char* close = std::strchr(mutable_text, ']');
        if (!close) {
            std::fprintf(stderr, "Unable to find matching brace of endpoint: `%s'\n", value);
            std::free(mutable_text);
            return false;
        }
        *close = '\0';
        if (close[1] != ':' || !close[2]) {
            std::fprintf(stderr, "Unable to find port of endpoint: `%s'\n", value);
            std::free(mutable_text);
            return false;
        }
        port = close + 2;
    } else {
        host = mutable_text;
        // Without brackets the last colon separates the port, so "vpn.example:51820" splits into
        // "vpn.example" and "51820".
        char* colon = std::strrchr(mutable_text, ':');
        if (!colon || !colon[1]) {
            std::fprintf(stderr, "Unable to find port of endpoint: `%s'\n", value);
            std::free(mutable_text);
            return false;
        }
        *colon = '\0';
        port = colon + 1;
    }

    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    struct addrinfo* resolved = nullptr;
    const int retries = endpoint_retries();
    double pause = 1.0;
    for (int attempt = 0;; ++attempt) {
        const int ret = getaddrinfo(host, port, &hints, &resolved);
        if (!ret) break;
        const char* reason = ret == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(ret);
        // These codes mean that the name or service will not resolve, so waiting is pointless.
        // Other codes, such as EAI_AGAIN, are retried.
        const bool permanent = ret == EAI_NONAME || ret == EAI_FAIL || ret == EAI_NODATA;
        // attempt counts from 0, so the default of 15 allows 16 lookups with 15 pauses between
        // them; 0 allows a single lookup. A negative limit skips the count altogether.
        if (permanent || (retries >= 0 && attempt >= retries)) {
            std::fprintf(stderr, "%s: `%s'\n", reason, value);
            std::free(mutable_text);
            return false;
        }
        std::fprintf(stderr, "%s: `%s'. Trying again in %.2f seconds...\n", reason, value, pause);
        usleep(static_cast<useconds_t>(pause * 1000000.0));
        // Pauses grow by a fifth up to 20 seconds: 1.00, 1.20, 1.44 and so on. The 15 default
        // pauses add up to about 72 seconds.
        pause = std::fmin(pause * 6.0 / 5.0, 20.0);
    }

    bool ok = true;
    if ((resolved->ai_family == AF_INET && resolved->ai_addrlen == sizeof(struct sockaddr_in)) ||
        (resolved->ai_family == AF_INET6 && resolved->ai_addrlen == sizeof(struct sockaddr_in6))) {
        // Only the first result is used. No flag marks an endpoint as given; one that was not
        // named keeps family 0 from the zeroed peer.
        std::memcpy(endpoint, resolved->ai_addr, resolved->ai_addrlen);
    } else {
        std::fprintf(stderr, "Neither IPv4 nor IPv6 address found: `%s'\n", value);
        ok = false;
    }
    freeaddrinfo(resolved);
    std::free(mutable_text);
    return ok;
}

// Whether the address has bits set below its prefix.
bool has_host_bits(const struct wgdevice_allowedip* allowedip) {
    const uint8_t* bytes = allowedip->family == AF_INET ? reinterpret_cast<const uint8_t*>(&allowedip->ip4)
                                                        : reinterpret_cast<const uint8_t*>(&allowedip->ip6);
    const unsigned total = allowedip->family == AF_INET ? 4 : 16;
    for (unsigned i = 0; i < total; ++i) {
        const unsigned first_bit = i * 8;
        if (first_bit + 8 <= allowedip->cidr) continue;
        const unsigned kept = allowedip->cidr > first_bit ? allowedip->cidr - first_bit : 0;
        const uint8_t host_mask = static_cast<uint8_t>(0xff >> kept);
        if (bytes[i] & host_mask) return true;
    }
    return false;
}

// Appends every comma-separated block of value to the peer, after last.
bool parse_allowedips(struct wgdevice_peer* peer, struct wgdevice_allowedip** last, const char* value) {
    // Set even for an empty value, which thus yields a peer marked for replacement with no new
    // blocks. Repeated calls for one peer add to the same list, because last carries the tail from
    // call to call.
    peer->flags |= WGPEER_REPLACE_ALLOWEDIPS;
    if (!value[0]) return true;
    char* list = strdup(value);
    if (!list) {
        std::perror("strdup");
        return false;
    }
    char* cursor = list;
    bool ok = true;
    for (;;) {
        char* comma = std::strchr(cursor, ',');
        if (comma) *comma = '\0';
        char* entry = cursor;
        char* slash = std::strchr(entry, '/');
        const char* prefix_text = nullptr;
        if (slash) {
            *slash = '\0';
            prefix_text = slash + 1;
        }
        // The block starts zeroed, so family stays 0 until inet_pton accepts the address; the
        // check below relies on that. An empty entry, as in "a,,b" or after a final comma, fails
        // there.
        auto* allowedip = static_cast<struct wgdevice_allowedip*>(std::calloc(1, sizeof(struct wgdevice_allowedip)));
        if (!allowedip) {
            std::perror("calloc");
            ok = false;
            break;
        }
        if (std::strchr(entry, ':')) {
            if (inet_pton(AF_INET6, entry, &allowedip->ip6) == 1) allowedip->family = AF_INET6;
        } else if (inet_pton(AF_INET, entry, &allowedip->ip4) == 1) {
            allowedip->family = AF_INET;
        }
        if (!allowedip->family) {
            std::fprintf(stderr, "Unable to parse IP address: `%s'\n", entry);
            std::free(allowedip);
            ok = false;
            break;
        }
        const unsigned long maximum = allowedip->family == AF_INET ? 32 : 128;
        // An address without a prefix stands for a single host: /32 for IPv4, /128 for IPv6.
        unsigned long cidr = maximum;
        if (prefix_text) {
            char* end = nullptr;
            bool good = std::isdigit(static_cast<unsigned char>(prefix_text[0]));
            if (good) {
                errno = 0;
                cidr = std::strtoul(prefix_text, &end, 10);
                good = !*end && !errno && cidr <= maximum;
            }
            if (!good) {
                *slash = '/';
                std::fprintf(stderr, "AllowedIP is not in the correct format: `%s'\n", entry);
                std::free(allowedip);
                ok = false;
                break;
            }
        }
        allowedip->cidr = static_cast<uint8_t>(cidr);
        // Only a warning; the block is kept with its address as written. prefix_text cannot be
        // null here, since a missing prefix means full length and leaves no host bits.
        if (has_host_bits(allowedip))
            std::fprintf(stderr, "Warning: AllowedIP has nonzero host part: %s/%s\n", entry, prefix_text);
        // An empty tail means this is the peer's first block. From here on the peer owns the
        // block, so blocks accepted before a later bad entry are freed with the device.
        if (*last)
            (*last)->next_allowedip = allowedip;
        else
            peer->first_allowedip = allowedip;
        *last = allowedip;
        peer->last_allowedip = allowedip;
        if (!comma) break;
        cursor = comma + 1;
    }
    // The blocks hold binary addresses and no pointers into this text.
    std::free(list);
    return ok;
}

// Appends a zeroed peer to the device.
struct wgdevice_peer* append_peer(struct wgdevice* device) {
    auto* peer = static_cast<struct wgdevice_peer*>(std::calloc(1, sizeof(struct wgdevice_peer)));
    if (!peer) {
        std::perror("calloc");
        return nullptr;
    }
    // Linked while still empty, so that free_wgdevice finds the peer if parsing its key or options
    // fails. Order of appearance is kept.
    if (device->last_peer)
        device->last_peer->next_peer = peer;
    else
        device->first_peer = peer;
    device->last_peer = peer;
    return peer;
}

}  // namespace

void free_wgdevice(struct wgdevice* dev) {
    if (!dev) return;
    for (struct wgdevice_peer* peer = dev->first_peer; peer;) {
        for (struct wgdevice_allowedip* allowedip = peer->first_allowedip; allowedip;) {
            // The link has to be read before the node is freed; the same holds for the peer below,
            // which is also wiped because it holds the preshared key.
            struct wgdevice_allowedip* next = allowedip->next_allowedip;
            std::free(allowedip);
            allowedip = next;
        }
        struct wgdevice_peer* next = peer->next_peer;
        memzero_explicit(peer, sizeof(*peer));
        std::free(peer);
        peer = next;
    }
    memzero_explicit(dev, sizeof(*dev));
    std::free(dev);
}

bool config_read_init(struct config_reader* ctx, bool append) {
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->device = static_cast<struct wgdevice*>(std::calloc(1, sizeof(struct wgdevice)));
    if (!ctx->device) {
        std::perror("calloc");
        return false;
    }
    // With these flags set over zeroed fields, a key, port or mark that the lines leave out counts
    // as given with the value 0.
    if (!append)
        ctx->device->flags =
            WGDEVICE_REPLACE_PEERS | WGDEVICE_HAS_PRIVATE_KEY | WGDEVICE_HAS_FWMARK | WGDEVICE_HAS_LISTEN_PORT;
    return true;
}

// Expects text without white space or comments, because names and headers are compared exactly
// apart from case. The section flags decide which keys are accepted: "ListenPort" under "[Peer]",
// or a key before the first header, ends as unrecognized.
bool process_line(struct config_reader* ctx, const char* line) {
    if (strcasecmp(line, "[Interface]") == 0) {
        ctx->is_peer_section = false;
        ctx->is_device_section = true;
        return true;
    }
    if (strcasecmp(line, "[Peer]") == 0) {
        struct wgdevice_peer* peer = append_peer(ctx->device);
        if (!peer) return false;
        // Set at once, so a peer without an "AllowedIPs" line still replaces its old blocks with
        // none.
        peer->flags = WGPEER_REPLACE_ALLOWEDIPS;
        ctx->last_peer = peer;
        // Without this reset the new peer's first block would be linked behind the last block of
        // the previous peer.
        ctx->last_allowedip = nullptr;
        ctx->is_peer_section = true;
        ctx->is_device_section = false;
        return true;
    }

    struct wgdevice* device = ctx->device;
    const char* value;
    if (ctx->is_device_section) {
        if ((value = key_value(line, "ListenPort"))) return parse_port(&device->listen_port, &device->flags, value);
        if ((value = key_value(line, "FwMark"))) return parse_fwmark(&device->fwmark, &device->flags, value);
        if ((value = key_value(line, "PrivateKey"))) {
            if (!parse_key(device->private_key, value, true)) return false;
            // Set after parsing succeeds, as parse_key does not touch flags itself.
            device->flags |= WGDEVICE_HAS_PRIVATE_KEY;
            return true;
        }
    } else if (ctx->is_peer_section) {
        struct wgdevice_peer* peer = ctx->last_peer;
        if ((value = key_value(line, "Endpoint"))) return parse_endpoint(&peer->endpoint.addr, value);
        if ((value = key_value(line, "PublicKey"))) {
            if (!parse_key(peer->public_key, value, false)) return false;
            peer->flags |= WGPEER_HAS_PUBLIC_KEY;
            return true;
        }
        if ((value = key_value(line, "AllowedIPs"))) return parse_allowedips(peer, &ctx->last_allowedip, value);
        if ((value = key_value(line, "PersistentKeepalive")))
            return parse_keepalive(&peer->persistent_keepalive_interval, &peer->flags, value);
        if ((value = key_value(line, "PresharedKey"))) {
            if (!parse_key(peer->preshared_key, value, true)) return false;
            peer->flags |= WGPEER_HAS_PRESHARED_KEY;
            return true;
        }
    }
    std::fprintf(stderr, "Line unrecognized: `%s'\n", line);
    return false;
}

bool config_read_line(struct config_reader* ctx, const char* input) {
    const size_t length = std::strlen(input);
    // The cleaned line is never longer than the input, and the zero filling supplies its
    // terminator.
    char* line = static_cast<char*>(std::calloc(length + 1, 1));
    if (!line) {
        std::perror("calloc");
        free_wgdevice(ctx->device);
        ctx->device = nullptr;
        return false;
    }
    // For "ListenPort = 51820 # home" this leaves "ListenPort=51820". A blank or comment-only line
    // leaves nothing and counts as success.
    size_t clean = 0;
    for (size_t i = 0; i < length && input[i] != '#'; ++i)
        if (!std::isspace(static_cast<unsigned char>(input[i]))) line[clean++] = input[i];
    bool ok = true;
    if (clean) ok = process_line(ctx, line);
    // The line may have held a private or preshared key, so the copy is wiped over its full
    // allocated length before it is freed.
    memzero_explicit(line, length + 1);
    std::free(line);
    if (!ok) {
        free_wgdevice(ctx->device);
        ctx->device = nullptr;
    }
    return ok;
}

struct wgdevice* config_read_finish(struct config_reader* ctx) {
    struct wgdevice_peer* peer;
    // The loop reads through ctx->device, so this may run only after a successful config_read_init
    // and lines that all returned true. The key is checked here because it may come anywhere in
    // its section.
    for_each_wgpeer(ctx->device, peer) {
        if (!(peer->flags & WGPEER_HAS_PUBLIC_KEY)) {
            std::fprintf(stderr, "A peer is missing a public key\n");
            free_wgdevice(ctx->device);
            ctx->device = nullptr;
            return nullptr;
        }
    }
    struct wgdevice* device = ctx->device;
    // Ownership passes to the caller, who releases the record with free_wgdevice; the reader keeps
    // no second pointer to it.
    ctx->device = nullptr;
    return device;
}

struct wgdevice* config_read_cmd(const char* argv[], int argc) {
    // Flags start at 0, as with append in config_read_init, so only what the words name is marked.
    auto* device = static_cast<struct wgdevice*>(std::calloc(1, sizeof(struct wgdevice)));
    if (!device) {
        std::perror("calloc");
        return nullptr;
    }
    struct wgdevice_peer* peer = nullptr;
    struct wgdevice_allowedip* last_allowedip = nullptr;
    while (argc > 0) {
        const char* word = argv[0];
        // Guards each use of argv[1]. An option lacking its value matches no branch and is
        // reported as an invalid argument.
        const bool has_value = argc >= 2;
        // Device options are accepted only before the first "peer"; after it, peer is set and the
        // words apply to the latest one. Names are case-sensitive here, unlike in configuration
        // lines.
        if (!std::strcmp(word, "listen-port") && has_value && !peer) {
            if (!parse_port(&device->listen_port, &device->flags, argv[1])) goto error;
        } else if (!std::strcmp(word, "fwmark") && has_value && !peer) {
            if (!parse_fwmark(&device->fwmark, &device->flags, argv[1])) goto error;
        } else if (!std::strcmp(word, "private-key") && has_value && !peer) {
            // The word after "private-key" is a path, not the key itself; "preshared-key" works
            // the same way.
            if (!parse_keyfile(device->private_key, argv[1])) goto error;
            device->flags |= WGDEVICE_HAS_PRIVATE_KEY;
        } else if (!std::strcmp(word, "peer") && has_value) {
            // The new peer starts with flags 0, so its blocks are marked for replacement only if
            // "allowed-ips" follows, unlike a "[Peer]" section.
            peer = append_peer(device);
            if (!peer) goto error;
            last_allowedip = nullptr;
            if (!parse_key(peer->public_key, argv[1], false)) goto error;
            peer->flags |= WGPEER_HAS_PUBLIC_KEY;
        } else if (!std::strcmp(word, "remove") && peer) {
            peer->flags |= WGPEER_REMOVE_ME;
            argv += 1;
            argc -= 1;
            // "remove" takes no value, so it moves on by one word and skips the step of two at the
            // end of the loop.
            continue;
        } else if (!std::strcmp(word, "endpoint") && has_value && peer) {
            if (!parse_endpoint(&peer->endpoint.addr, argv[1])) goto error;
        } else if (!std::strcmp(word, "allowed-ips") && has_value && peer) {
            const size_t length = std::strlen(argv[1]);
            char* list = static_cast<char*>(std::calloc(length + 1, 1));
            if (!list) {
                std::perror("calloc");
                goto error;
            }
            size_t clean = 0;
            for (size_t i = 0; i < length; ++i)
                if (!std::isspace(static_cast<unsigned char>(argv[1][i]))) list[clean++] = argv[1][i];
            const bool ok = parse_allowedips(peer, &last_allowedip, list);
            std::free(list);
            if (!ok) goto error;
        } else if (!std::strcmp(word, "persistent-keepalive") && has_value && peer) {
            if (!parse_keepalive(&peer->persistent_keepalive_interval, &peer->flags, argv[1])) goto error;
        } else if (!std::strcmp(word, "preshared-key") && has_value && peer) {
            if (!parse_keyfile(peer->preshared_key, argv[1])) goto error;
            peer->flags |= WGPEER_HAS_PRESHARED_KEY;
        } else {
            std::fprintf(stderr, "Invalid argument: %s\n", word);
            goto error;
        }
        argv += 2;
        argc -= 2;
    }
    return device;
error:
    // The peers, blocks and keys gathered so far hang from the device, so this one call releases
    // them.
    free_wgdevice(device);
    return nullptr;
}
