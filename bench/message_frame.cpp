// Cost of the envelope on the send and receive paths, per payload size:
// building and signing a frame, reading and verifying one, and the hash and
// packing steps alone.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <sodium.h>

#include "chain/actor.h"
#include "network/message_frame.h"

namespace {

// One key pair shared by the benchmarks here. The public key is taken from the signing key, so
// frames signed with origin match it in verify.
struct Fixture {
    Actor<KeyPrivate> origin;
    KeyPublic public_key;
    Fixture() {
        // Has to come before the key is created. A negative result means failure; libsodium
        // returns 1 when it was already initialised, which is fine here.
        if (sodium_init() < 0) std::abort();
        origin.create(ActorType::Service);
        public_key = KeyPublic(origin.key().public_key());
    }
};

// Built on first use, so key creation happens while a benchmark prepares its body and stays out of
// the timed loops.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The body is larger than payload_size: it also carries the envelope's fields and eight distinct
// hop identifiers, peer-identifier-0 to peer-identifier-7.
MessageBody body_of(std::size_t payload_size) {
    MessageBody body = make_init_message(std::string(payload_size, 'p'), SendMode::Broadcast,
                                         MessageType::DfsFileFragment, MessageStatus::NoStatus,
                                         fixture().origin.id(), "");
    for (int i = 0; i < 8; ++i) body.hop_identifiers.insert("peer-identifier-" + std::to_string(i));
    return body;
}

void BM_SignFrame(benchmark::State& state) {
    const MessageBody body = body_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(MessageFrame::sign(body, fixture().origin.key()));
    // Counts payload bytes only, so at 100 bytes the rate mostly reflects the fixed cost of the
    // envelope and signature.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ReadAndVerifyFrame(benchmark::State& state) {
    // Signed once outside the loop; the dereference relies on sign having produced a frame.
    const std::string frame = *MessageFrame::sign(body_of(static_cast<std::size_t>(state.range(0))),
                                                  fixture().origin.key());
    for (auto _ : state) {
        // The result is used without a check because the frame comes straight from sign above.
        // Verification works on the decoded body, so both steps are timed together.
        auto read = MessageFrame::read(frame);
        benchmark::DoNotOptimize(MessageFrame::verify(read->body, read->signature, fixture().public_key));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_EnvelopeHash(benchmark::State& state) {
    const MessageBody body = body_of(static_cast<std::size_t>(state.range(0)));
    // Hashes the same unchanged body each time, without signing or framing.
    for (auto _ : state) benchmark::DoNotOptimize(body.calculate_hash());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Packing alone: the envelope's MessagePack bytes.
void BM_Serialize(benchmark::State& state) {
    const MessageBody body = body_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(MessagePack::serialize(body));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

// 256,000 bytes is the size of one file fragment.
BENCHMARK(BM_SignFrame)->Arg(100)->Arg(10'000)->Arg(256'000);
BENCHMARK(BM_ReadAndVerifyFrame)->Arg(100)->Arg(10'000)->Arg(256'000);
BENCHMARK(BM_EnvelopeHash)->Arg(100)->Arg(10'000)->Arg(256'000);
BENCHMARK(BM_Serialize)->Arg(100)->Arg(10'000)->Arg(256'000);
BENCHMARK_MAIN();
