// File hashing throughput: Utils::calculate_hash_file against
// `b3sum --num-threads 1` on the same file (256 MiB of pseudo-random bytes
// by default), both from the page cache, best of several alternating runs.
// Prints both throughputs and their ratio (the node's over b3sum's).
//
// Usage: bench_hash_file [size in MiB] [runs]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "utils/fs_path.h"
#include "utils/hashing.h"

// Writes a reproducible data file into a fresh temporary folder, then hashes it in turn in this
// process and in a spawned b3sum, keeping the shortest time of each. The b3sum time spans process
// start, reading its output and its exit, while the in-process time spans just the call. Rates are
// printed only if the digests of the last round agree.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The fixed seed gives the same bytes for the same size, so digests can be compared between runs.
void write_file(const std::filesystem::path& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 engine(12345);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (size_t written = 0; written < bytes; written += block.size() * 8) {
        for (auto& word : block) word = engine();
        // The last block is cut to what remains: for 1.5 MiB the second pass writes 524288 of the
        // block's 1048576 bytes.
        const size_t n = std::min(bytes - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    }
}

// Runs b3sum on the file; returns the digest and the wall time in seconds.
std::optional<std::pair<std::string, double>> run_b3sum(const std::string& path) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // The argument array needs writable char pointers, so the words live in local strings that
    // outlast the spawn call.
    std::string program = "b3sum", threads = "--num-threads", one = "1", no_names = "--no-names";
    std::string file = path;
    char* argv[] = {program.data(), threads.data(), one.data(), no_names.data(), file.data(), nullptr};

    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "b3sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading; while it stays open, read would never
    // report end of file.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return std::nullopt;
    }
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so the child cannot block on a full pipe while the
    // parent waits for it.
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    // The digest is the first line without its newline; if there is no newline, find gives npos
    // and the whole output is kept.
    return std::make_pair(out.substr(0, out.find('\n')), seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    // MiB to bytes: 256 << 20 is 268435456.
    const size_t bytes = mib << 20;

    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char folder_template[] = "/tmp/halvory-bench-XXXXXX";
    if (!mkdtemp(folder_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = folder_template;
    const std::filesystem::path file = folder / "data.bin";
    write_file(file, bytes);
    const auto path = FsPath::create(file.string());
    if (!path) {
        std::fprintf(stderr, "cannot make a path of %s\n", file.c_str());
        return 1;
    }

    double best_node = 1e9, best_b3sum = 1e9;
    std::string node_digest, b3sum_digest;
    // One untimed round of each warms the page cache and the code.
    for (int round = -1; round < runs; ++round) {
        const auto start = Clock::now();
        const auto digest = Utils::calculate_hash_file(*path);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!digest) {
            std::fprintf(stderr, "calculate_hash_file failed: %d\n", static_cast<int>(digest.error()));
            return 1;
        }
        node_digest = *digest;
        const auto b3sum = run_b3sum(file.string());
        if (!b3sum) {
            std::fprintf(stderr, "b3sum did not run\n");
            return 1;
        }
        b3sum_digest = b3sum->first;
        // Round -1 skips only the timing; its failures still end the program. With 7 runs each
        // side therefore hashes eight times.
        if (round < 0) continue;
        best_node = std::min(best_node, seconds);
        best_b3sum = std::min(best_b3sum, b3sum->second);
    }
    // Removed ahead of the digest check, so a mismatch leaves no folder behind.
    std::filesystem::remove_all(folder);

    if (node_digest != b3sum_digest) {
        std::fprintf(stderr, "digests differ: %s vs %s\n", node_digest.c_str(), b3sum_digest.c_str());
        return 1;
    }
    // A shortest time of 0.128 s for 256 MiB gives 2000 MiB/s.
    const double node_rate = static_cast<double>(mib) / best_node;
    const double b3sum_rate = static_cast<double>(mib) / best_b3sum;
    std::printf("file: %zu MiB, best of %d runs, digest %s\n", mib, runs, node_digest.c_str());
    std::printf("Utils::calculate_hash_file:  %8.1f MiB/s\n", node_rate);
    std::printf("b3sum --num-threads 1:       %8.1f MiB/s\n", b3sum_rate);
    std::printf("ratio (node / b3sum): %.3f\n", node_rate / b3sum_rate);
    return 0;
}
