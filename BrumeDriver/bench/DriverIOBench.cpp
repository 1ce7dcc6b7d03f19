// What one I/O call costs the audio server's real-time thread: DoIOOperation 'rite' and 'read' of 512 frames
// with 2- and 16-channel streams, against a memcpy of the same client bytes (the baseline).
//
// Rings: the driver's own 2-channel ring (the direct interleaved path for a stereo stream) and the engine's
// 16-channel ring (the speaker-slot write and the mixer fold for stereo, the slot write and the straight read
// for 16 channels). Each iteration moves 32 blocks, exactly one ring's capacity; between iterations, outside
// the timing, the ring is drained ('rite') or refilled ('read') as the engine would, so every timed call
// moves a whole block.
#include <AudioServerPlugIn/Types.hpp>
#include <BrumeCore/BoundedAudioRing.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>

#include "BrumeDriverEntryPoints.hpp"
#include "BrumeDriverState.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace asp = platform::audioserverplugin;
using brume::AudioDirection;
using brume::BoundedAudioRing;
using brume::BrumeDriverState;
using brume::DriverTransport;
using brume::SharedAudioLayout;

constexpr std::uint32_t frames = 512;
constexpr int blocksPerRing = static_cast<int>(SharedAudioLayout::ringFrameCapacity / frames);

// A formatted region in memory standing in for the engine's mapped file.
struct WideRing {
    WideRing(DriverTransport& owner, std::uint32_t channels, AudioDirection direction) : transport{owner} {
        const auto layout = *SharedAudioLayout::make(channels, 4096);
        const auto bytes = layout.mappedRegionByteCount();
        region.resize(static_cast<std::size_t>(bytes) / 8);
        BoundedAudioRing::initializeMappedRegion(region.data(), bytes, layout, direction);
        transport.acquireRingGate();
        transport.replaceRing(transport.makeMappedRing(region.data(), bytes));
        transport.releaseRingGate();
    }
    ~WideRing() {
        transport.acquireRingGate();
        transport.replaceRing(std::make_shared<BoundedAudioRing>(transport.layout()));
        transport.releaseRingGate();
    }
    DriverTransport& transport;
    std::vector<std::uint64_t> region;
};

struct Driver {
    Driver(std::uint32_t streamChannels, std::uint32_t ringWidth) : state{BrumeDriverState::make()}, ringChannels{ringWidth} {
        Brume_Initialize(state.get(), nullptr);
        auto& device = state->device();
        device.requestStreamChannels(3, streamChannels);  // no host: applied at once
        device.requestStreamChannels(4, streamChannels);
        if (ringChannels != 2) {
            input = std::make_unique<WideRing>(*device.inputTransport(), ringChannels, AudioDirection::input);
            output = std::make_unique<WideRing>(*device.outputTransport(), ringChannels, AudioDirection::output);
        }
        ringScratch.resize(std::size_t{ringChannels} * 4096, 0.125F);
    }
    // The engine's side, outside the timing.
    void drainOutput() {
        for (int block = 0; block < 4; ++block) {
            state->device().outputTransport()->readOutputPlanar(ringScratch.data(), 4096, ringChannels);
        }
    }
    void refillInput() {
        for (int block = 0; block < 4; ++block) {
            state->device().inputTransport()->writeInputPlanar(ringScratch.data(), 4096, ringChannels);
        }
    }

    std::unique_ptr<BrumeDriverState> state;
    std::uint32_t ringChannels;
    std::unique_ptr<WideRing> input;
    std::unique_ptr<WideRing> output;
    std::vector<float> ringScratch;
};

void BaselineMemcpy(benchmark::State& state) {
    const auto channels = static_cast<std::size_t>(state.range(0));
    std::vector<float> source(channels * frames, 0.25F);
    std::vector<float> destination(channels * frames);
    for (auto _ : state) {
        for (int block = 0; block < blocksPerRing; ++block) {
            std::memcpy(destination.data(), source.data(), source.size() * sizeof(float));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * blocksPerRing * static_cast<std::int64_t>(source.size() * 4));
}

void DoIOOperationWriteMix(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    Driver driver{channels, static_cast<std::uint32_t>(state.range(1))};
    std::vector<float> buffer(std::size_t{channels} * frames, 0.25F);
    for (auto _ : state) {
        for (int block = 0; block < blocksPerRing; ++block) {
            benchmark::DoNotOptimize(
                Brume_DoIOOperation(driver.state.get(), 4, asp::ioOperation::writeMix, frames, buffer.data()));
        }
        state.PauseTiming();
        driver.drainOutput();
        state.ResumeTiming();
    }
    if (driver.state->device().outputTransport()->overruns() != 0) {
        state.SkipWithError("blocks were dropped");
    }
    state.SetBytesProcessed(state.iterations() * blocksPerRing * static_cast<std::int64_t>(buffer.size() * 4));
}

void DoIOOperationReadInput(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    Driver driver{channels, static_cast<std::uint32_t>(state.range(1))};
    std::vector<float> buffer(std::size_t{channels} * frames);
    for (auto _ : state) {
        state.PauseTiming();
        driver.refillInput();
        state.ResumeTiming();
        for (int block = 0; block < blocksPerRing; ++block) {
            benchmark::DoNotOptimize(
                Brume_DoIOOperation(driver.state.get(), 3, asp::ioOperation::readInput, frames, buffer.data()));
            benchmark::ClobberMemory();
        }
    }
    if (driver.state->device().inputTransport()->underruns() != 0) {
        state.SkipWithError("blocks were silenced");
    }
    state.SetBytesProcessed(state.iterations() * blocksPerRing * static_cast<std::int64_t>(buffer.size() * 4));
}

// Args: stream channels, ring channels.
BENCHMARK(BaselineMemcpy)->ArgName("channels")->Arg(2)->Arg(16);
BENCHMARK(DoIOOperationWriteMix)->ArgNames({"stream", "ring"})->Args({2, 2})->Args({2, 16})->Args({16, 16});
BENCHMARK(DoIOOperationReadInput)->ArgNames({"stream", "ring"})->Args({2, 2})->Args({2, 16})->Args({16, 16});

}  // namespace

BENCHMARK_MAIN();
