// What one I/O call costs the audio server's real-time thread: DoIOOperation 'rite' and 'read' of 512 frames
// with 2- and 16-channel streams, on the driver's own 2-channel ring and on the engine's 16-channel ring.
//
// Every case and every baseline has one loop shape: an iteration moves 32 blocks, exactly one ring's
// capacity, at advancing positions; between iterations, outside the timing, the ring is drained (writes) or
// refilled (reads) as the engine would, so every timed call moves a whole block. The baselines, per channel
// count:
//   BaselineRingInterleaved... / BaselineRingPlanar...  the ring's own calls at that width, with no gate
//   BaselineMemcpyIntoRingPlanes / ...FromRingPlanes    one memcpy per channel into (out of) ring-sized planes
//                                                       laid out as the ring's, at the ring's positions
//   BaselineHostClock                                   32 reads of the host clock, as many as a 'read' case
//                                                       makes to tell a read that follows on from one that
//                                                       does not
// A case compares with the ring's calls at the ring's width and with the memcpy at the larger of the two
// widths (a stereo stream on a 16-channel ring still fills 16 planes).
//
// The ...BlockTimes variants time every single block and report its median, 99th and 99.9th percentiles and
// maximum in nanoseconds (counters medianNs, p99Ns, p999Ns, maxNs).
#include <AudioServerPlugIn/Types.hpp>
#include <BrumeCore/BoundedAudioRing.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <Mach/HostClock.hpp>

#include "BrumeDriverEntryPoints.hpp"
#include "BrumeDriverState.hpp"

#include <BrumeTest/RepeatedBenchmarks.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

namespace asp = platform::audioserverplugin;
using brume::AudioDirection;
using brume::BoundedAudioRing;
using brume::BrumeDriverState;
using brume::DriverTransport;
using brume::SharedAudioLayout;

constexpr std::uint32_t frames = 512;
constexpr std::uint32_t capacity = SharedAudioLayout::ringFrameCapacity;
constexpr int blocksPerRing = static_cast<int>(capacity / frames);
constexpr std::uint32_t engineBlock = 4096;
constexpr int timedIterations = 1000;

SharedAudioLayout layoutOf(std::uint32_t channels) { return *SharedAudioLayout::make(channels, engineBlock); }

// The memory of a ring as the driver meets it: the transport's own private ring at 2 channels (64-byte
// aligned, as the ring allocates it), otherwise a formatted region standing in for the engine's mapped file
// (page-aligned, as a mapping is).
struct RegionMemory {
    explicit RegionMemory(std::uint32_t channels)
        : bytes{static_cast<std::size_t>(layoutOf(channels).mappedRegionByteCount())},
          alignment{channels == 2 ? std::align_val_t{64} : std::align_val_t{4096}},
          memory{static_cast<std::uint8_t*>(::operator new(bytes, alignment))} {
        std::memset(memory, 0, bytes);
    }
    ~RegionMemory() { ::operator delete(memory, alignment); }
    RegionMemory(const RegionMemory&) = delete;
    RegionMemory& operator=(const RegionMemory&) = delete;

    std::uint8_t* base() { return memory; }
    float* plane(std::uint32_t c) {
        return reinterpret_cast<float*>(base() + SharedAudioLayout::sharedHeaderByteCount) + std::size_t{c} * capacity;
    }

    std::size_t bytes;
    std::align_val_t alignment;
    std::uint8_t* memory;
};

// A ring laid out as the driver case meets it, for the ring baselines.
struct BaselineRing {
    BaselineRing(std::uint32_t channels, AudioDirection direction) : memory{channels} {
        if (channels == 2) {
            ring = std::make_shared<BoundedAudioRing>(layoutOf(channels));
        } else {
            ring = BoundedAudioRing::initializeMappedRegion(memory.base(), static_cast<std::int64_t>(memory.bytes),
                                                            layoutOf(channels), direction);
        }
        scratch.resize(std::size_t{channels} * engineBlock, 0.125F);
    }
    void drain() {
        for (int block = 0; block < 4; ++block) {
            ring->read(scratch.data(), engineBlock);
        }
    }
    void refill() {
        for (int block = 0; block < 4; ++block) {
            ring->write(scratch.data(), engineBlock);
        }
    }
    RegionMemory memory;
    std::shared_ptr<BoundedAudioRing> ring;
    std::vector<float> scratch;
};

// The engine's 16-channel ring swapped into a transport, and swapped out again before the memory goes.
struct WideRing {
    WideRing(DriverTransport& owner, std::uint32_t channels, AudioDirection direction)
        : transport{owner}, memory{channels} {
        const auto bytes = static_cast<std::int64_t>(memory.bytes);
        BoundedAudioRing::initializeMappedRegion(memory.base(), bytes, layoutOf(channels), direction);
        transport.acquireRingGate();
        transport.replaceRing(transport.makeMappedRing(memory.base(), bytes));
        transport.releaseRingGate();
    }
    ~WideRing() {
        transport.acquireRingGate();
        transport.replaceRing(std::make_shared<BoundedAudioRing>(transport.layout()));
        transport.releaseRingGate();
    }
    DriverTransport& transport;
    RegionMemory memory;
};

struct Driver {
    Driver(std::uint32_t streamChannels, std::uint32_t ringWidth)
        : state{BrumeDriverState::make()}, ringChannels{ringWidth} {
        Brume_Initialize(state.get(), nullptr);
        auto& device = state->device();
        device.requestStreamChannels(3, streamChannels);  // no host: applied at once
        device.requestStreamChannels(4, streamChannels);
        if (ringChannels != 2) {
            input = std::make_unique<WideRing>(*device.inputTransport(), ringChannels, AudioDirection::input);
            output = std::make_unique<WideRing>(*device.outputTransport(), ringChannels, AudioDirection::output);
        }
        ringScratch.resize(std::size_t{ringChannels} * engineBlock, 0.125F);
    }
    // The engine's side, outside the timing.
    void drain() {
        for (int block = 0; block < 4; ++block) {
            state->device().outputTransport()->readOutputPlanar(ringScratch.data(), engineBlock, ringChannels);
        }
    }
    void refill() {
        for (int block = 0; block < 4; ++block) {
            state->device().inputTransport()->writeInputPlanar(ringScratch.data(), engineBlock, ringChannels);
        }
    }

    std::unique_ptr<BrumeDriverState> state;
    std::uint32_t ringChannels;
    std::unique_ptr<WideRing> input;
    std::unique_ptr<WideRing> output;
    std::vector<float> ringScratch;
};

// Per-block times for the ...BlockTimes variants, kept in memory taken before the timing starts.
class BlockTimes {
public:
    explicit BlockTimes(bool enabled) : enabled_{enabled} {
        if (enabled_) {
            nanoseconds_.reserve(std::size_t{timedIterations} * blocksPerRing);
        }
    }
    template <typename Block>
    void run(Block&& block) {
        if (!enabled_) {
            block();
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        block();
        const auto end = std::chrono::steady_clock::now();
        if (nanoseconds_.size() < nanoseconds_.capacity()) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
            nanoseconds_.push_back(static_cast<double>(elapsed.count()));
        }
    }
    void report(benchmark::State& state) {
        if (!enabled_ || nanoseconds_.empty()) {
            return;
        }
        std::sort(nanoseconds_.begin(), nanoseconds_.end());
        const auto at = [&](double quantile) {
            return nanoseconds_[static_cast<std::size_t>(quantile * static_cast<double>(nanoseconds_.size() - 1))];
        };
        state.counters["medianNs"] = at(0.5);
        state.counters["p99Ns"] = at(0.99);
        state.counters["p999Ns"] = at(0.999);
        state.counters["maxNs"] = nanoseconds_.back();
    }

private:
    bool enabled_;
    std::vector<double> nanoseconds_;
};

void countBytes(benchmark::State& state, std::size_t channels) {
    state.SetBytesProcessed(state.iterations() * blocksPerRing * static_cast<std::int64_t>(channels * frames * 4));
}

// --- Baselines ---------------------------------------------------------------------------------------------

template <bool timeBlocks>
void memcpyIntoRingPlanes(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    RegionMemory planes{channels};
    const std::vector<float> source(std::size_t{channels} * frames, 0.25F);
    std::vector<float> drained(capacity);
    BlockTimes times{timeBlocks};
    std::uint32_t position = 0;
    for (auto _ : state) {
        for (int block = 0; block < blocksPerRing; ++block) {
            times.run([&] {
                for (std::uint32_t c = 0; c < channels; ++c) {
                    std::memcpy(planes.plane(c) + position, source.data() + std::size_t{c} * frames,
                                frames * sizeof(float));
                }
                benchmark::ClobberMemory();
            });
            position = (position + frames) % capacity;
        }
        state.PauseTiming();
        for (std::uint32_t c = 0; c < channels; ++c) {
            std::memcpy(drained.data(), planes.plane(c), capacity * sizeof(float));
        }
        benchmark::ClobberMemory();
        state.ResumeTiming();
    }
    times.report(state);
    countBytes(state, channels);
}

void BaselineMemcpyIntoRingPlanes(benchmark::State& state) { memcpyIntoRingPlanes<false>(state); }
void BaselineMemcpyIntoRingPlanesBlockTimes(benchmark::State& state) { memcpyIntoRingPlanes<true>(state); }

void BaselineMemcpyFromRingPlanes(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    RegionMemory planes{channels};
    std::vector<float> destination(std::size_t{channels} * frames);
    const std::vector<float> refill(capacity, 0.125F);
    std::uint32_t position = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::uint32_t c = 0; c < channels; ++c) {
            std::memcpy(planes.plane(c), refill.data(), capacity * sizeof(float));
        }
        benchmark::ClobberMemory();
        state.ResumeTiming();
        for (int block = 0; block < blocksPerRing; ++block) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                std::memcpy(destination.data() + std::size_t{c} * frames, planes.plane(c) + position,
                            frames * sizeof(float));
            }
            benchmark::ClobberMemory();
            position = (position + frames) % capacity;
        }
    }
    countBytes(state, channels);
}

template <bool interleaved>
void ringWrite(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    BaselineRing ring{channels, AudioDirection::output};
    const std::vector<float> source(std::size_t{channels} * frames, 0.25F);
    for (auto _ : state) {
        for (int block = 0; block < blocksPerRing; ++block) {
            benchmark::DoNotOptimize(interleaved ? ring.ring->writeInterleaved(source.data(), frames)
                                                 : ring.ring->write(source.data(), frames));
        }
        state.PauseTiming();
        ring.drain();
        state.ResumeTiming();
    }
    countBytes(state, channels);
}

template <bool interleaved>
void ringRead(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    BaselineRing ring{channels, AudioDirection::input};
    std::vector<float> destination(std::size_t{channels} * frames);
    for (auto _ : state) {
        state.PauseTiming();
        ring.refill();
        state.ResumeTiming();
        for (int block = 0; block < blocksPerRing; ++block) {
            benchmark::DoNotOptimize(interleaved ? ring.ring->readInterleaved(destination.data(), frames)
                                                 : ring.ring->read(destination.data(), frames));
            benchmark::ClobberMemory();
        }
    }
    countBytes(state, channels);
}

void BaselineHostClock(benchmark::State& state) {
    for (auto _ : state) {
        for (int block = 0; block < blocksPerRing; ++block) {
            benchmark::DoNotOptimize(platform::mach::absoluteTime());
        }
    }
}

void BaselineRingInterleavedWrite(benchmark::State& state) { ringWrite<true>(state); }
void BaselineRingPlanarWrite(benchmark::State& state) { ringWrite<false>(state); }
void BaselineRingInterleavedRead(benchmark::State& state) { ringRead<true>(state); }
void BaselineRingPlanarRead(benchmark::State& state) { ringRead<false>(state); }

// --- The driver --------------------------------------------------------------------------------------------

template <bool timeBlocks>
void writeMix(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    Driver driver{channels, static_cast<std::uint32_t>(state.range(1))};
    std::vector<float> buffer(std::size_t{channels} * frames, 0.25F);
    BlockTimes times{timeBlocks};
    for (auto _ : state) {
        for (int block = 0; block < blocksPerRing; ++block) {
            times.run([&] {
                benchmark::DoNotOptimize(
                    Brume_DoIOOperation(driver.state.get(), 4, asp::ioOperation::writeMix, frames, buffer.data()));
            });
        }
        state.PauseTiming();
        driver.drain();
        state.ResumeTiming();
    }
    if (driver.state->device().outputTransport()->overruns() != 0) {
        state.SkipWithError("blocks were dropped");
    }
    times.report(state);
    countBytes(state, channels);
}

void DoIOOperationWriteMix(benchmark::State& state) { writeMix<false>(state); }
void DoIOOperationWriteMixBlockTimes(benchmark::State& state) { writeMix<true>(state); }

void DoIOOperationReadInput(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    Driver driver{channels, static_cast<std::uint32_t>(state.range(1))};
    std::vector<float> buffer(std::size_t{channels} * frames);
    // The first read of a run skips what is pending and finds an empty ring: out of the way before the timing,
    // so that every timed read follows on from the one before.
    Brume_DoIOOperation(driver.state.get(), 3, asp::ioOperation::readInput, frames, buffer.data());
    const auto silencedBefore = driver.state->device().inputTransport()->underruns();
    for (auto _ : state) {
        state.PauseTiming();
        driver.refill();
        state.ResumeTiming();
        for (int block = 0; block < blocksPerRing; ++block) {
            benchmark::DoNotOptimize(
                Brume_DoIOOperation(driver.state.get(), 3, asp::ioOperation::readInput, frames, buffer.data()));
            benchmark::ClobberMemory();
        }
    }
    if (driver.state->device().inputTransport()->underruns() != silencedBefore) {
        state.SkipWithError("blocks were silenced");
    }
    countBytes(state, channels);
}

void widths(benchmark::internal::Benchmark* benchmark) { benchmark->ArgName("channels")->Arg(2)->Arg(16); }

// Args: stream channels, ring channels.
void pairings(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"stream", "ring"})->Args({2, 2})->Args({16, 2})->Args({2, 16})->Args({16, 16});
}

BENCHMARK(BaselineMemcpyIntoRingPlanes)->Apply(widths);
BENCHMARK(BaselineRingInterleavedWrite)->Apply(widths);
BENCHMARK(BaselineRingPlanarWrite)->Apply(widths);
BENCHMARK(DoIOOperationWriteMix)->Apply(pairings);
BENCHMARK(BaselineMemcpyFromRingPlanes)->Apply(widths);
BENCHMARK(BaselineRingInterleavedRead)->Apply(widths);
BENCHMARK(BaselineRingPlanarRead)->Apply(widths);
BENCHMARK(DoIOOperationReadInput)->Apply(pairings);
BENCHMARK(BaselineHostClock);
BENCHMARK(BaselineMemcpyIntoRingPlanesBlockTimes)->ArgName("channels")->Arg(16)->Iterations(timedIterations);
BENCHMARK(DoIOOperationWriteMixBlockTimes)->ArgNames({"stream", "ring"})->Args({16, 16})->Iterations(timedIterations);

}  // namespace

int main(int argc, char** argv) { return brume::test::runRepeatedBenchmarks(argc, argv); }
