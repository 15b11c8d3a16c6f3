/*
 * Loads a configuration file into a wgdevice record and applies it to a named interface. The
 * subcommand in argv[0] sets the mode: addconf changes how the reader is initialised, and syncconf
 * runs sync_conf on the record before it is written. The interface is written only after the whole
 * file has parsed, and the result is 0 only when that write succeeds.
 */
#include "wireguard/setconf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wireguard/ipc.h"

static const char* const program_name = "veltrane";

int pubkey_cmp(const void* first, const void* second) {
    const auto* a = static_cast<const struct pubkey_origin*>(first);
    const auto* b = static_cast<const struct pubkey_origin*>(second);
    const int order = std::memcmp(a->pubkey, b->pubkey, WG_KEY_LEN_BYTES);
    if (order) return order;
    // For equal keys the runtime entry (false, 0) sorts before the file entry (true, 1). sync_conf
    // relies on this when it looks only at the next entry for a match.
    return static_cast<int>(a->from_file) - static_cast<int>(b->from_file);
}

// Edits the file's record so that applying it removes runtime peers the file does not list. On
// false the record may already hold some removals; they belong to it and are freed with it by the
// caller.
bool sync_conf(struct wgdevice* file) {
    if (!file->first_peer) return true;

    struct wgdevice* runtime;
    if (ipc_get_device(&runtime, file->name) != 0) {
        std::perror("Unable to retrieve current interface configuration");
        return false;
    }
    if (!runtime->first_peer) {
        free_wgdevice(runtime);
        return true;
    }
    // With this flag set, applying the record would drop every current peer first, including those
    // the file keeps. The explicit removals below take its place.
    file->flags &= ~static_cast<uint32_t>(WGDEVICE_REPLACE_PEERS);

    size_t count = 0;
    struct wgdevice_peer* peer;
    for_each_wgpeer(file, peer)++ count;
    for_each_wgpeer(runtime, peer)++ count;
    auto* keys = static_cast<struct pubkey_origin*>(std::calloc(count, sizeof(struct pubkey_origin)));
    if (!keys) {
        std::perror("Public key allocation");
        free_wgdevice(runtime);
        return false;
    }
    size_t i = 0;
    // The entries point at key bytes inside both records, so neither record may be freed while
    // keys is in use.
    for_each_wgpeer(file, peer) keys[i++] = {peer->public_key, true};
    for_each_wgpeer(runtime, peer) keys[i++] = {peer->public_key, false};
    std::qsort(keys, count, sizeof(*keys), pubkey_cmp);

    bool ok = true;
    for (i = 0; i < count; ++i) {
        if (keys[i].from_file) continue;
        // With runtime keys A and B and file keys B and C, the sorted order is A runtime, B
        // runtime, B file, C file. A has no file entry after it and is removed; B is kept.
        if (i + 1 < count && keys[i + 1].from_file &&
            std::memcmp(keys[i].pubkey, keys[i + 1].pubkey, WG_KEY_LEN_BYTES) == 0)
            continue;
        auto* removal = static_cast<struct wgdevice_peer*>(std::calloc(1, sizeof(struct wgdevice_peer)));
        if (!removal) {
            std::perror("Peer allocation");
            ok = false;
            break;
        }
        removal->flags = WGPEER_REMOVE_ME | WGPEER_HAS_PUBLIC_KEY;
        std::memcpy(removal->public_key, keys[i].pubkey, WG_KEY_LEN_BYTES);
        // Removals go in at the head, so they come before the file's own peers in the list.
        removal->next_peer = file->first_peer;
        file->first_peer = removal;
        if (!file->last_peer) file->last_peer = removal;
    }
    std::free(keys);
    free_wgdevice(runtime);
    return ok;
}

int setconf_main(int argc, const char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: %s %s <interface> <configuration filename>\n", program_name, argv[0]);
        return 1;
    }
    FILE* config_input = std::fopen(argv[2], "r");
    if (!config_input) {
        std::perror("fopen");
        return 1;
    }
    struct config_reader reader;
    if (!config_read_init(&reader, !std::strcmp(argv[0], "addconf"))) {
        std::fclose(config_input);
        return 1;
    }
    char* line = nullptr;
    size_t capacity = 0;
    bool parsed = true;
    while (getline(&line, &capacity, config_input) >= 0) {
        if (!config_read_line(&reader, line)) {
            parsed = false;
            break;
        }
    }
    // getline reuses and grows one buffer and may allocate it even for an empty file, so it is
    // released once here, after either way out of the loop.
    if (line) {
        std::memset(line, 0, capacity);
        std::free(line);
    }
    std::fclose(config_input);
    if (!parsed) {
        std::fprintf(stderr, "Configuration parsing error\n");
        return 1;
    }
    struct wgdevice* device = config_read_finish(&reader);
    if (!device) {
        std::fprintf(stderr, "Invalid configuration\n");
        return 1;
    }

    int ret = 1;
    // A name that does not fit an interface name is refused, never cut to
    // the name of another interface.
    if (std::strlen(argv[1]) >= WG_IFNAMSIZ) {
        errno = ENAMETOOLONG;
        std::perror("Unable to modify interface");
        goto out;
    }
    std::strncpy(device->name, argv[1], WG_IFNAMSIZ - 1);
    device->name[WG_IFNAMSIZ - 1] = '\0';
    if (!std::strcmp(argv[0], "syncconf") && !sync_conf(device)) goto out;
    // Tests for any nonzero value, because a userspace implementation's error number is returned
    // as it is and need not be negative.
    if (ipc_set_device(device) != 0) {
        std::perror("Unable to modify interface");
        goto out;
    }
    ret = 0;
out:
    free_wgdevice(device);
    return ret;
}
