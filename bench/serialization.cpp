// Cost of each form of a described record the size of a DFS file row:
// JSON, database row, MessagePack and log text, both directions.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "chain/actor_id.h"
#include "utils/db_row_convert.h"
#include "utils/json_convert.h"
#include "utils/magic.h"
#include "utils/msgpack_describe.h"

namespace {

// The values are not contiguous, so a number read back cannot be treated as an index into the
// enumerators.
enum class Kind : uint32_t { Folder = 0, File = 10 };
// Makes the enumerators visible to code that works through Boost.Describe; a new one has to be
// listed here too.
BOOST_DESCRIBE_ENUM(Kind, Folder, File)

struct FileRow {
    ActorId actor_id;
    std::string file_id;
    std::optional<std::string> prev_file_id;
    std::string hash;
    std::optional<std::string> folder;
    std::string name;
    uint64_t size = 0;
    uint64_t created = 0;
    uint64_t last_modified = 0;
    Kind type = Kind::File;
    bool encryption = false;
    uint32_t state = 1;
    std::array<uint8_t, 64> sign{};
};
// The converters learn the fields from this list, so a field added to the struct but not here
// would be left out of the measured forms. The empty parentheses say that there are no base
// classes.
BOOST_DESCRIBE_STRUCT(FileRow, (),
                      (actor_id, file_id, prev_file_id, hash, folder, name, size, created, last_modified, type,
                       encryption, state, sign))

FileRow sample() {
    FileRow row;
    // The call to value() relies on create accepting this text of 40 hexadecimal digits.
    row.actor_id = ActorId::create("0123456789abcdef0123456789abcdef01234567").value();
    row.file_id = "5f3a9c0d1e2b4a6c8d7e9f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e";
    row.prev_file_id = "";
    row.hash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
    row.folder = ":Vector";
    row.name = "holiday photos.tar";
    row.size = 73400320;
    row.created = 1765000000000;
    row.last_modified = 1765000123456;
    // Fills all 64 bytes, so each form has a full signature to carry.
    row.sign.fill(0x5c);
    return row;
}

// As in the other write benchmarks, the row is built once before the loop, and DoNotOptimize keeps
// the unused result from being optimised away.
void BM_JsonWrite(benchmark::State& state) {
    const FileRow row = sample();
    for (auto _ : state) benchmark::DoNotOptimize(Json::serialize(row));
}
// The input comes from the matching writer, as in the other read benchmarks, so a change to the
// written form also changes what is read here.
void BM_JsonRead(benchmark::State& state) {
    const std::string text = Json::serialize(sample());
    for (auto _ : state) benchmark::DoNotOptimize(Json::deserialize<FileRow>(text));
}
void BM_RowWrite(benchmark::State& state) {
    const FileRow row = sample();
    for (auto _ : state) benchmark::DoNotOptimize(Utils::to_dbrow(row));
}
// Times only the way back from a row already converted, without any database access.
void BM_RowRead(benchmark::State& state) {
    const DbRow row = Utils::to_dbrow(sample());
    for (auto _ : state) benchmark::DoNotOptimize(Utils::from_dbrow<FileRow>(row));
}
void BM_MessagePackWrite(benchmark::State& state) {
    const FileRow row = sample();
    for (auto _ : state) benchmark::DoNotOptimize(MessagePack::serialize(row));
}
void BM_MessagePackRead(benchmark::State& state) {
    const std::string bytes = MessagePack::serialize(sample());
    for (auto _ : state) benchmark::DoNotOptimize(MessagePack::deserialize<FileRow>(bytes));
}
// Log text is measured in one direction only, since nothing here reads it back.
void BM_LogText(benchmark::State& state) {
    const FileRow row = sample();
    for (auto _ : state) benchmark::DoNotOptimize(magic::magic(row));
}

}  // namespace

// These lines only register the functions; the main function supplied by BENCHMARK_MAIN runs them.
BENCHMARK(BM_JsonWrite);
BENCHMARK(BM_JsonRead);
BENCHMARK(BM_RowWrite);
BENCHMARK(BM_RowRead);
BENCHMARK(BM_MessagePackWrite);
BENCHMARK(BM_MessagePackRead);
BENCHMARK(BM_LogText);
BENCHMARK_MAIN();
