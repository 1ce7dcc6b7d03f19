// Write-then-read through a private ring, planar and interleaved, against a baseline that moves the same
// bytes with two memcpy calls per channel, in and out of a buffer as large as the ring's planes, at the
// same advancing positions. Arguments: channels, frames per call.
#include <BrumeCore/BoundedAudioRing.hpp>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace {

using brume::BoundedAudioRing;
using brume::SharedAudioLayout;

constexpr std::size_t capacity = BoundedAudioRing::capacity;

struct AlignedDelete {
    void operator()(float* p) const { ::operator delete(p, std::align_val_t{64}); }
};

// The ring's private planes are 64-byte aligned; so is the baseline's buffer, and so are both sides'
// sources and destinations.
std::unique_ptr<float[], AlignedDelete> alignedFloats(std::size_t count) {
    auto* p = static_cast<float*>(::operator new(count * sizeof(float), std::align_val_t{64}));
    for (std::size_t i = 0; i < count; ++i) {
        p[i] = static_cast<float>(i);
    }
    return std::unique_ptr<float[], AlignedDelete>{p};
}

void countBytes(benchmark::State& state, std::size_t channels, std::size_t frames) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * channels * frames * sizeof(float) * 2));
}

template <bool interleaved>
void ringWriteThenRead(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const auto frames = static_cast<std::uint32_t>(state.range(1));
    const std::size_t samples = std::size_t{channels} * frames;
    BoundedAudioRing ring{*SharedAudioLayout::make(channels, 4096)};
    auto source = alignedFloats(samples);
    auto destination = alignedFloats(samples);
    for (auto _ : state) {
        if constexpr (interleaved) {
            benchmark::DoNotOptimize(ring.writeInterleaved(source.get(), frames));
            benchmark::DoNotOptimize(ring.readInterleaved(destination.get(), frames));
        } else {
            benchmark::DoNotOptimize(ring.write(source.get(), frames));
            benchmark::DoNotOptimize(ring.read(destination.get(), frames));
        }
        benchmark::ClobberMemory();
    }
    if (destination[samples - 1] != source[samples - 1]) {
        state.SkipWithError("the ring lost frames");
    }
    countBytes(state, channels, frames);
}

void RingPlanarWriteThenRead(benchmark::State& state) { ringWriteThenRead<false>(state); }
void RingInterleavedWriteThenRead(benchmark::State& state) { ringWriteThenRead<true>(state); }

void BaselineTwoMemcpyPerChannel(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    const auto frames = static_cast<std::size_t>(state.range(1));
    auto planes = alignedFloats(channels * capacity);
    auto source = alignedFloats(channels * frames);
    auto destination = alignedFloats(channels * frames);
    std::size_t position = 0;
    for (auto _ : state) {
        for (std::size_t c = 0; c < channels; ++c) {
            std::memcpy(planes.get() + c * capacity + position, source.get() + c * frames, frames * sizeof(float));
        }
        for (std::size_t c = 0; c < channels; ++c) {
            std::memcpy(destination.get() + c * frames, planes.get() + c * capacity + position, frames * sizeof(float));
        }
        position = (position + frames) & (capacity - 1);
        benchmark::ClobberMemory();
    }
    countBytes(state, channels, frames);
}

void shapes(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"channels", "frames"});
    for (const int channels : {2, 16}) {
        for (const int frames : {64, 512, 4096}) {
            benchmark->Args({channels, frames});
        }
    }
}

BENCHMARK(BaselineTwoMemcpyPerChannel)->Apply(shapes);
BENCHMARK(RingPlanarWriteThenRead)->Apply(shapes);
BENCHMARK(RingInterleavedWriteThenRead)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
