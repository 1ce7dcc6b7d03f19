// The input monitor's render of 512 frames from its 2-channel queue into 2 output buffers (plain copies)
// and into 16 (through the mixer), against memcpy of the same output planes (baseline). The queue is
// refilled between batches of four renders, outside the measured time, since a render consumes what it
// plays; both sides time the same batches with the same clock.
#include <Routing/InputMonitorBuffer.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

namespace hal = platform::hal;

constexpr std::uint32_t frames = 512;
// Four renders' worth keeps the backlog at 2048 frames, under the rule that would drop it.
constexpr int rendersPerBatch = 4;

struct Outputs {
    explicit Outputs(std::uint32_t count)
        : storage(std::size_t{count} * frames), words((hal::audioBufferListByteCount(count) + 7) / 8) {
        auto* buffers = list();
        buffers->mNumberBuffers = count;
        for (std::uint32_t i = 0; i < count; ++i) {
            buffers->mBuffers[i] = {1, frames * 4, storage.data() + std::size_t{i} * frames};
        }
    }
    hal::AudioBufferList* list() { return reinterpret_cast<hal::AudioBufferList*>(words.data()); }
    std::vector<float> storage;
    std::vector<std::uint64_t> words;
};

using Clock = std::chrono::steady_clock;

void BaselineMemcpyPlanes(benchmark::State& state) {
    const auto count = static_cast<std::uint32_t>(state.range(0));
    const std::vector<float> source(std::size_t{count} * frames, 0.25F);
    Outputs outputs{count};
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int render = 0; render < rendersPerBatch; ++render) {
            for (std::uint32_t i = 0; i < count; ++i) {
                std::memcpy(outputs.list()->mBuffers[i].mData, source.data() + std::size_t{i} * frames, frames * 4);
            }
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / rendersPerBatch);
    }
}
BENCHMARK(BaselineMemcpyPlanes)->Arg(2)->Arg(16)->UseManualTime();

void MonitorRender(benchmark::State& state) {
    const auto count = static_cast<std::uint32_t>(state.range(0));
    brume::InputMonitorBuffer buffer{2};
    buffer.ring().setEnabled(true);
    const std::vector<float> block(2 * frames * rendersPerBatch, 0.25F);
    const float* planes[] = {block.data(), block.data() + frames * rendersPerBatch};
    Outputs outputs{count};
    for (auto _ : state) {
        buffer.ring().write(planes, 2, frames * rendersPerBatch);
        const auto start = Clock::now();
        for (int render = 0; render < rendersPerBatch; ++render) {
            benchmark::DoNotOptimize(buffer.render(outputs.list(), frames));
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / rendersPerBatch);
    }
}
BENCHMARK(MonitorRender)->Arg(2)->Arg(16)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
