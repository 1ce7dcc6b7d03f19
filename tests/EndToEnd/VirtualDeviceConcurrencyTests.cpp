// The real driver under real-time I/O while clients start and stop, the engine role re-attaches and
// publishes controls, and stream widths change: every call succeeds, and (under TSan) nothing races.
#include "EngineRole.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace endtoend {
namespace {

namespace property = hal::property;
namespace scope = hal::scope;

class VirtualDeviceConcurrency : public VirtualDeviceTest {
protected:
    VirtualDeviceConcurrency() { manualClock_ = false; }
};

TEST_F(VirtualDeviceConcurrency, ClientsEngineAndReconfigurationRunBesideTheCycles) {
    ASSERT_TRUE(hal::test::setIOBufferFrameSize(device_, 64));
    const EngineRole engine;
    ASSERT_EQ(engine.attach(device_), 0);
    auto recorder = hal::Recorder::create(device_, 1u << 12);
    ASSERT_EQ(recorder->start(), 0);

    // At least 300 ms, and on until every role has done enough work to count, however loaded the machine is
    // (capped, so a broken role fails the checks below instead of hanging).
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> toggles{0};
    std::atomic<std::uint64_t> attachments{0};
    const auto running = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed > std::chrono::seconds(60)) {
            return false;
        }
        return elapsed < std::chrono::milliseconds(300) || toggles.load() <= 50 || attachments.load() == 0;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            auto player = hal::Player::create(device_, 2, hal::testSignal());
            while (running()) {
                EXPECT_EQ(player->start(), 0);
                std::this_thread::yield();
                EXPECT_EQ(player->stop(), 0);
                ++toggles;
            }
        });
    }
    threads.emplace_back([&] {
        std::vector<float> planes(std::size_t{16} * 16384);
        bool published = false;
        while (running()) {
            engine.output().read(planes.data(), engine.output().availableFrames());
            published = !published;
            const auto status = engine.publishOutputControls(
                device_, published ? brume::SharedOutputControlState{true, false, 0.5f, false}
                                   : brume::SharedOutputControlState::unavailable);
            // The driver gives up on a ring gate the I/O thread holds too long for its bounded spin.
            EXPECT_TRUE(status == 0 || status == hal::status::illegalOperation) << status;
            attachments += status == 0 ? 1 : 0;
            hal::server::waitUntilIdle();
        }
    });
    threads.emplace_back([&] {
        for (const std::uint32_t width : {6u, 2u, 16u, 2u}) {
            EXPECT_EQ(setWidth(scope::output, width), 0);
            EXPECT_EQ(setWidth(scope::input, width), 0);
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(recorder->stop(), 0);
    EXPECT_GT(toggles.load(), 50u);
    EXPECT_GT(attachments.load(), 0u);
    EXPECT_GT(recorder->capture().framesReceived, 0u);
    EXPECT_EQ(read<std::uint32_t>(device_, address(property::deviceIsRunning)).value, 0u);
}

}  // namespace
}  // namespace endtoend
