// Write-then-read through a private ring, planar and interleaved, against baselines that move the same
// bytes with two memcpy calls per channel at the same advancing positions:
//   BaselineLayoutMatchedMemcpy   into and out of a region laid out as the ring's own (64-byte header, then
//                                 one plane per channel, allocated alike), the limit the ring is held to
//   BaselineTwoMemcpyPerChannel   into and out of a buffer of planes without the header
// Arguments: channels, frames per call.
#include <BrumeCore/BoundedAudioRing.hpp>

#include <BrumeTest/RepeatedBenchmarks.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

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

// The ring's copies without the ring: the same region shape and allocation, the same plane offsets, the
// same positions and the same split where a block wraps past the end of the planes.
void BaselineLayoutMatchedMemcpy(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const auto frames = static_cast<std::size_t>(state.range(1));
    const auto regionBytes = static_cast<std::size_t>(SharedAudioLayout::make(channels, 4096)->mappedRegionByteCount());
    const std::unique_ptr<void, void (*)(void*)> region{::operator new(regionBytes, std::align_val_t{64}),
                                                        [](void* p) { ::operator delete(p, std::align_val_t{64}); }};
    std::memset(region.get(), 0, regionBytes);
    auto* const planes = reinterpret_cast<float*>(static_cast<unsigned char*>(region.get()) +
                                                  SharedAudioLayout::sharedHeaderByteCount);
    auto source = alignedFloats(channels * frames);
    auto destination = alignedFloats(channels * frames);
    std::size_t position = 0;
    for (auto _ : state) {
        const std::size_t first = std::min(frames, capacity - position);
        const std::size_t second = frames - first;
        for (std::size_t c = 0; c < channels; ++c) {
            float* const plane = planes + c * capacity;
            const float* const from = source.get() + c * frames;
            std::memcpy(plane + position, from, first * sizeof(float));
            std::memcpy(plane, from + first, second * sizeof(float));
        }
        for (std::size_t c = 0; c < channels; ++c) {
            const float* const plane = planes + c * capacity;
            float* const to = destination.get() + c * frames;
            std::memcpy(to, plane + position, first * sizeof(float));
            std::memcpy(to + first, plane, second * sizeof(float));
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

BENCHMARK(BaselineLayoutMatchedMemcpy)->Apply(shapes);
BENCHMARK(BaselineTwoMemcpyPerChannel)->Apply(shapes);
BENCHMARK(RingPlanarWriteThenRead)->Apply(shapes);
BENCHMARK(RingInterleavedWriteThenRead)->Apply(shapes);

}  // namespace

int main(int argc, char** argv) { return brume::test::runRepeatedBenchmarks(argc, argv); }
