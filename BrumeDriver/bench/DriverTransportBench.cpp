// What the transport's gate and checks cost on the real-time path: a write then a read of one block through
// the transport, against the same calls made on the ring directly (the baseline).
#include "DriverTransport.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using brume::AudioDirection;
using brume::BoundedAudioRing;
using brume::DriverTransport;
using brume::SharedAudioLayout;

void BaselineRingWriteRead(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    BoundedAudioRing ring{*SharedAudioLayout::make(2, 4096)};
    std::vector<float> source(2 * frames, 0.5F);
    std::vector<float> destination(2 * frames);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring.writeInterleaved(source.data(), frames));
        benchmark::DoNotOptimize(ring.readInterleaved(destination.data(), frames));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * frames);
}

void TransportWriteRead(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const auto transport = DriverTransport::make(2, 4096, AudioDirection::output);
    std::vector<float> source(2 * frames, 0.5F);
    std::vector<float> destination(2 * frames);
    for (auto _ : state) {
        benchmark::DoNotOptimize(transport->writeMixInterleaved(source.data(), frames, 2));
        benchmark::DoNotOptimize(transport->readInputInterleaved(destination.data(), frames, 2));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * frames);
}

BENCHMARK(BaselineRingWriteRead)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(TransportWriteRead)->Arg(64)->Arg(512)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
