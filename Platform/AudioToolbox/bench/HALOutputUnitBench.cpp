// What one simulated second of a HAL output unit costs on the manual clock: a 48 kHz 2-channel unit whose
// render callback copies a block into its buffers, on a 48 kHz device (93 cycles of 512 frames), against
// the same 93 bare timer steps copying the same blocks (baseline). The converting case puts the same unit
// on a 44.1 kHz device.
#include <AudioToolbox/AudioToolbox.hpp>

#include <HAL/HAL.hpp>

#include <Dispatch/Dispatch.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

namespace at = platform::audiotoolbox;
namespace hal = platform::hal;
using namespace platform::dispatch;
using namespace std::chrono_literals;

constexpr std::uint32_t frames = 512;
constexpr std::uint32_t channels = 2;

void BaselineTimerStepsCopyingTheBlocks(benchmark::State& state) {
    // The manual clock is switched on before the queue and timer exist, and the inner block
    // destroys both before it is switched off again.
    VirtualTime::enable();
    {
        std::vector<float> source(frames * channels, 0.25f);
        std::vector<float> destination(frames * channels);
        const auto queue = Queue::create("bench.io", Queue::Thread::own);
        const auto timer = Timer::create(queue);
        // The `ll` makes the product 64 bits wide, as 512,000,000,000 doesn't fit in 32. The
        // division truncates to 10,666,666 ns, so the first simulated second passes 93 deadlines
        // and the 94th, at about 1.0027 s, falls into the next.
        const Duration period{1'000'000'000ll * frames / 48000};
        timer->schedule(Time::now() + period, period);
        timer->setEventHandler([&] {
            std::memcpy(destination.data(), source.data(), source.size() * sizeof(float));
            benchmark::DoNotOptimize(destination.data());
        });
        timer->resume();
        for (auto _ : state) {
            VirtualTime::advance(1s);
        }
    }
    VirtualTime::disable();
}
BENCHMARK(BaselineTimerStepsCopyingTheBlocks)->Unit(benchmark::kMillisecond);

// The pass-through callback: copies its block into each buffer.
struct Block {
    // One plane of 4096 samples per channel, laid end to end.
    std::vector<float> samples = std::vector<float>(4096 * channels, 0.25f);
    std::uint64_t frames = 0;
};

at::OSStatus passThrough(void* context, at::AudioUnitRenderActionFlags*, const at::AudioTimeStamp*, std::uint32_t,
                         std::uint32_t count, at::AudioBufferList* data) {
    auto& block = *static_cast<Block*>(context);
    for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c) {
        // Channel 1 reads from sample 4096 on. The copy stays inside the block only while `count`
        // is at most 4096 and the list has no more than `channels` buffers.
        std::memcpy(data->mBuffers[c].mData, block.samples.data() + c * 4096, count * sizeof(float));
    }
    // Added once per call and not per buffer, so the total is in frames, whatever the channel
    // count.
    block.frames += count;
    return 0;
}

template <class T>
at::OSStatus set(at::AudioUnit unit, at::AudioUnitPropertyID id, at::AudioUnitScope scope, at::AudioUnitElement element,
                 const T& value) {
    // The size comes from the type of the argument, so callers must pass exactly the type the
    // property holds; a literal of another width would send the wrong size.
    return at::AudioUnitSetProperty(unit, id, scope, element, &value, sizeof value);
}

void simulatedSecond(benchmark::State& state, double deviceRate) {
    VirtualTime::enable();
    {
        hal::test::PhysicalDeviceDescription description{"bench.speakers", "Speakers", "Maker"};
        // Only the device's rate varies between the two cases. The unit's format below stays at
        // 48000, so a 44100 device forces a conversion.
        description.setNominalRate(deviceRate);
        const auto device = hal::test::addPhysicalDevice(description);
        const at::AudioComponentDescription halOutput{at::componentType::output, at::componentSubType::halOutput,
                                                      at::componentManufacturer::platform, 0, 0};
        at::AudioUnit unit = nullptr;
        at::AudioComponentInstanceNew(at::AudioComponentFindNext(nullptr, &halOutput), &unit);
        namespace flags = platform::audioserverplugin::formatFlags;
        const at::AudioStreamBasicDescription format{48000, platform::audioserverplugin::linearPCMFormat,
                                                     flags::isFloat | flags::isPacked | flags::isNonInterleaved,
                                                     4, 1, 4, channels, 32, 0};
        Block block;
        // The chain stops at the first call that fails, so the unit is started only once device,
        // format and callback are in place and it has initialised. The format goes on the input
        // scope, the side that the callback feeds.
        const bool configured =
            set(unit, at::unitProperty::currentDevice, at::unitScope::global, 0, device) == 0 &&
            set(unit, at::unitProperty::streamFormat, at::unitScope::input, 0, format) == 0 &&
            set(unit, at::unitProperty::setRenderCallback, at::unitScope::input, 0,
                at::AURenderCallbackStruct{&passThrough, &block}) == 0 &&
            at::AudioUnitInitialize(unit) == 0 && at::AudioOutputUnitStart(unit) == 0;
        if (!configured) {
            state.SkipWithError("the output unit did not open");
        } else {
            for (auto _ : state) {
                VirtualTime::advance(1s);
            }
            // Reported as items per second: the frames the callback delivered over all iterations,
            // divided by the real time they took.
            state.SetItemsProcessed(static_cast<std::int64_t>(block.frames));
        }
        // Reached on the failure path too. `block` is still alive here, which matters because the
        // callback writes to it until the unit is gone.
        at::AudioComponentInstanceDispose(unit);
    }
    // The library calls this function several times while it settles on an iteration count, and
    // each call adds a device with the same identifier, so the state is reset before returning.
    at::test::reset();
    hal::test::reset();
    VirtualTime::disable();
}

void SimulatedSecondOfAnOutputUnit(benchmark::State& state) { simulatedSecond(state, 48000); }
BENCHMARK(SimulatedSecondOfAnOutputUnit)->Unit(benchmark::kMillisecond);

void SimulatedSecondOfAnOutputUnitConverting(benchmark::State& state) { simulatedSecond(state, 44100); }
BENCHMARK(SimulatedSecondOfAnOutputUnitConverting)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
