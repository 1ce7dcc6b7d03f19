// What one simulated second of a device's I/O costs on the manual clock: a player (and a recorder) on the
// test driver, 94 cycles of 512 frames at 48 kHz, against the same 94 bare timer steps copying the same
// blocks (baseline), so the ratio is what the server adds to the clock it runs on.
#include <HAL/HAL.hpp>

#include <CoreFoundation/String.hpp>
#include <Dispatch/Dispatch.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

namespace hal = platform::hal;
using namespace platform::dispatch;
using namespace std::chrono_literals;

constexpr std::uint32_t frames = 512;
constexpr std::uint32_t channels = 2;

void BaselineTimerStepsCopyingTheBlocks(benchmark::State& state) {
    // Virtual time is switched on before the queue and the timer exist, and off only after the
    // inner block has destroyed them, so neither lives across a change of clock.
    VirtualTime::enable();
    {
        std::vector<float> source(frames * channels, 0.25f);
        std::vector<float> destination(frames * channels);
        const auto queue = Queue::create("bench.io", Queue::Thread::own);
        const auto timer = Timer::create(queue);
        // Multiplying before dividing loses less than a nanosecond: 1,000,000,000 * 512 / 48000
        // gives 10,666,666 ns for each block.
        const Duration period{1'000'000'000ll * frames / 48000};
        timer->schedule(Time::now() + period, period);
        timer->setEventHandler([&] {
            std::memcpy(destination.data(), source.data(), source.size() * sizeof(float));
            // Nothing reads the destination, so without this the compiler could drop the copy that
            // is being measured.
            benchmark::DoNotOptimize(destination.data());
        });
        timer->resume();
        // Only the advance is timed; the buffers, queue and timer are set up before the loop
        // starts.
        for (auto _ : state) {
            VirtualTime::advance(1s);
        }
    }
    VirtualTime::disable();
}
BENCHMARK(BaselineTimerStepsCopyingTheBlocks)->Unit(benchmark::kMillisecond);

void simulatedSecond(benchmark::State& state, bool record) {
    VirtualTime::enable();
    {
        const auto bundle = std::filesystem::path{HAL_TEST_PLUGINS_DIR} / "TestDriver.driver";
        if (const auto error = hal::server::loadPlugIn(bundle)) {
            state.SkipWithError(error->what());
            return;
        }
        auto uid = platform::cf::stringCreateWithUTF8("test.hal.device");
        hal::AudioObjectID device = 0;
        // The look-up takes text in and gives an id back through one structure, which points at
        // uid for its input and at device for its result.
        hal::AudioValueTranslation translation{&uid, sizeof uid, &device, sizeof device};
        std::uint32_t size = sizeof translation;
        const hal::AudioObjectPropertyAddress where{hal::property::translateUIDToDevice, hal::scope::global, 0};
        hal::AudioObjectGetPropertyData(hal::systemObject, &where, 0, nullptr, &size, &translation);
        // Released only after the query, which reads the string through the translation.
        platform::cf::release(uid);
        auto player = hal::Player::create(device, channels, hal::testSignal());
        // Without recording the pointer stays null, and the run measures the player alone.
        auto recorder = record ? hal::Recorder::create(device, frames * channels) : nullptr;
        player->start();
        if (recorder) {
            recorder->start();
        }
        for (auto _ : state) {
            VirtualTime::advance(1s);
        }
        // Items are the frames played over all iterations, about 48,000 for each simulated second,
        // so the reported rate is simulated frames per second.
        state.SetItemsProcessed(static_cast<std::int64_t>(player->framesPlayed()));
    }
    // The player and recorder ended with the block above, so the reset does not pull the device
    // from under them.
    hal::test::reset();
    VirtualTime::disable();
}

void SimulatedSecondOfPlayback(benchmark::State& state) { simulatedSecond(state, false); }
BENCHMARK(SimulatedSecondOfPlayback)->Unit(benchmark::kMillisecond);

void SimulatedSecondOfPlaybackAndRecording(benchmark::State& state) { simulatedSecond(state, true); }
BENCHMARK(SimulatedSecondOfPlaybackAndRecording)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
