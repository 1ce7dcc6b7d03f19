// Real-time I/O under concurrent starts, stops and configuration changes: a stop never lands inside a cycle
// in flight, no cycle runs once every client has stopped, and a configuration change never runs beside a
// cycle. Runs under TSan too.
#include "HALTestSupport.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace haltest {
namespace {

namespace property = hal::property;
namespace scope = hal::scope;

class IOConcurrency : public HALTest {};

TEST_F(IOConcurrency, StoppingNeverOverlapsACycleInFlight) {
    const auto device = loadTestDriver();
    // 32-frame cycles: one every 0.67 ms, so stops keep landing near cycles.
    ASSERT_TRUE(hal::test::setIOBufferFrameSize(device, 32));
    auto recorder = hal::Recorder::create(device, 1u << 12);
    ASSERT_EQ(recorder->start(), 0);

    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> toggles{0};
    // At least 400 ms, and on until there is enough to check, however loaded the machine (capped, so a
    // stuck role fails the checks instead of hanging).
    const auto running = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return elapsed < std::chrono::seconds(60) &&
               (elapsed < std::chrono::milliseconds(400) || toggles.load() <= 100);
    };
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
        clients.emplace_back([&] {
            auto player = hal::Player::create(device, 2, hal::testSignal());
            while (running()) {
                EXPECT_EQ(player->start(), 0);
                std::this_thread::yield();
                EXPECT_EQ(player->stop(), 0);
                ++toggles;
            }
        });
    }
    std::thread changes([&] {
        const auto output = readIDs(device, address(property::streams, scope::output)).front();
        auto format = read<hal::AudioStreamBasicDescription>(output, address(property::physicalFormat)).value;
        for (const std::uint32_t width : {6u, 2u, 8u, 2u}) {
            format.mChannelsPerFrame = width;
            EXPECT_EQ(write(output, address(property::physicalFormat), format), 0);
            hal::server::waitUntilIdle();
        }
    });
    changes.join();
    for (auto& client : clients) {
        client.join();
    }
    ASSERT_EQ(recorder->stop(), 0);

    auto& driver = probe();
    EXPECT_GT(toggles.load(), 100u);
    EXPECT_GT(driver.framesWritten.load(), 0u);
    EXPECT_EQ(driver.channelChangesPerformed, 4u);
    EXPECT_EQ(driver.stopsDuringCycle, 0u);
    EXPECT_EQ(driver.ioWhileStopped, 0u);
    EXPECT_EQ(driver.ioDuringPerform, 0u);
    EXPECT_EQ(driver.runningClients, 0u);
}

}  // namespace
}  // namespace haltest
