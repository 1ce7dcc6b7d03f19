// The HAL device I/O against a device's real-time cycles in real time: stop is synchronous, so a close right
// after it never overlaps a render callback; opening, starting and closing again and again from two threads
// on two devices, with the device changing its rate meanwhile. Runs under TSan too.
#include "RoutingTestSupport.hpp"

#include <Routing/AudioHALPhysicalDeviceIO.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace routingtest {
namespace {

using brume::AudioDirection;
using brume::AudioHALPhysicalDeviceIO;
using brume::AudioSampleRepresentation;
using brume::AudioStreamFormat;

class DeviceIOConcurrency : public RoutingTest {};

TEST_F(DeviceIOConcurrency, NoCallbackRunsOnceStopHasReturned) {
    for (const auto* uid : {"duplex.a", "duplex.b"}) {
        auto description = device(uid, 2, 2);
        description.setIOBufferFrames(32);  // a cycle every 0.67 ms, so stops keep landing near cycles
        description.setAvailableRates({{44100, 48000}});
        add(description);
    }
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> late{0};
    std::atomic<std::uint64_t> rounds{0};
    const auto start = std::chrono::steady_clock::now();
    // At least 400 ms, and on until there is enough to check, however loaded the machine (capped, so a
    // stuck role fails the checks instead of hanging).
    const auto running = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return elapsed < std::chrono::seconds(60) &&
               (elapsed < std::chrono::milliseconds(400) || rounds.load() <= 40 || callbacks.load() == 0);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const auto direction = t == 0 ? AudioDirection::output : AudioDirection::input;
            const auto* uid = t == 0 ? "duplex.a" : "duplex.b";
            const auto queue = dispatch::Queue::create("test.notifications");
            auto stopped = std::make_shared<std::atomic<bool>>(false);
            const auto io = AudioHALPhysicalDeviceIO::create(
                [&, stopped](platform::hal::AudioBufferList*, std::uint32_t) -> platform::hal::OSStatus {
                    if (stopped->load()) {
                        ++late;
                    }
                    ++callbacks;
                    return 0;
                },
                direction, queue, {}, {}, [](const std::string&, const std::optional<AudioStreamFormat>&) {});
            while (running()) {
                stopped->store(false);
                try {
                    io->open(uid, direction, AudioStreamFormat(48000, 2, false, AudioSampleRepresentation::float32));
                    io->start();
                } catch (const brume::PhysicalDeviceIOError&) {
                    io->close();
                    continue;  // the device may be at the other rate for a moment
                }
                std::this_thread::sleep_for(std::chrono::microseconds(300 + 200 * t));
                io->stop();
                stopped->store(true);
                io->close();
                ++rounds;
            }
        });
    }
    std::thread rates([&] {
        for (int i = 0; running(); ++i) {
            hal::test::setDeviceNominalRate("duplex.a", i % 2 == 0 ? 44100 : 48000);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        hal::test::setDeviceNominalRate("duplex.a", 48000);
    });
    for (auto& thread : threads) {
        thread.join();
    }
    rates.join();
    EXPECT_GT(rounds.load(), 40u);
    EXPECT_GT(callbacks.load(), 0u);
    EXPECT_EQ(late.load(), 0u);
    EXPECT_EQ(at::test::liveInstances(), 0u);
}

}  // namespace
}  // namespace routingtest
