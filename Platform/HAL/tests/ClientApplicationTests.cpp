// Simulated players and recorders on the test driver's device, on the manual clock: what reaches the output
// stream, what recorders receive, widths that change under running I/O, determinism and long runs, and the
// cycle as a real-time scope.
#include "HALTestSupport.hpp"

#include <BrumeTest/RealtimeGuard.hpp>

#include <Dispatch/VirtualTime.hpp>

#include <atomic>
#include <chrono>

namespace haltest {
namespace {

namespace property = hal::property;
namespace scope = hal::scope;
using namespace std::chrono_literals;
using hal::Player;
using hal::Recorder;

// 512-frame cycles at 48 kHz: the first one buffer after the start, then every 10.67 ms.
constexpr std::uint64_t cyclesIn100ms = 9;

// Puts the clock under manual control before the driver is loaded, so no cycle runs until a test
// advances time. The base fixture's TearDown resets the platform and then gives the clock back.
class ClientApplications : public HALTest {
protected:
    void SetUp() override {
        dispatch::VirtualTime::enable();
        device_ = loadTestDriver();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use device_
        // without checking it again.
        ASSERT_NE(device_, hal::unknownObject);
    }

    // Reads the whole format, changes only the channel count and writes it back. The device must
    // have a stream in that scope, as front() needs an element. A failed ASSERT returns from this
    // helper only; the calling test goes on.
    void setWidth(std::uint32_t streamScope, std::uint32_t channels) {
        const auto stream = readIDs(device_, address(property::streams, streamScope)).front();
        auto format = read<hal::AudioStreamBasicDescription>(stream, address(property::physicalFormat)).value;
        format.mChannelsPerFrame = channels;
        ASSERT_EQ(write(stream, address(property::physicalFormat), format), 0);
        // The write may be carried out on the server's side; waiting here means the clock does not
        // move before the new width is in place.
        hal::server::waitUntilIdle();
    }

    AudioObjectID device_ = hal::unknownObject;
};

TEST_F(ClientApplications, APlayersSignalReachesTheOutputStream) {
    auto player = Player::create(device_, 2, hal::testSignal());
    ASSERT_NE(player, nullptr);
    auto& driver = probe();
    // Creating a player registers the client with the driver, but I/O begins only with start().
    EXPECT_EQ(driver.clientsAdded, 1u);
    ASSERT_EQ(player->start(), 0);
    EXPECT_EQ(player->start(), 0) << "starting twice starts once";
    EXPECT_EQ(driver.runningClients, 1u);
    EXPECT_EQ(driver.lastStartedClient, player->clientID());
    EXPECT_TRUE(player->isRunning());

    // Cycle 9 falls at 96 ms and cycle 10 at 106.7 ms, so exactly nine run: 4608 frames, or 9216
    // interleaved stereo samples.
    dispatch::VirtualTime::advance(100ms);
    EXPECT_EQ(driver.framesWritten, cyclesIn100ms * 512);
    EXPECT_EQ(player->framesPlayed(), cyclesIn100ms * 512);
    EXPECT_EQ(driver.lastWriteWidth, 2u);
    ASSERT_EQ(driver.writtenSamples, cyclesIn100ms * 512 * 2);
    for (std::size_t frame = 0; frame < cyclesIn100ms * 512; ++frame) {
        for (std::uint32_t channel = 0; channel < 2; ++channel) {
            // Compared exactly, not within a tolerance: a lone player's samples must pass through
            // the mix unchanged.
            ASSERT_EQ(driver.written[frame * 2 + channel], hal::testSignalSample(frame, channel))
                << "frame " << frame << " channel " << channel;
        }
    }

    EXPECT_EQ(player->stop(), 0);
    EXPECT_EQ(player->stop(), 0);
    EXPECT_EQ(driver.runningClients, 0u);
    // Without the stop, this step would run cycles at 106.7 ms and after, and the frame count
    // would grow.
    dispatch::VirtualTime::advance(100ms);
    EXPECT_EQ(driver.framesWritten, cyclesIn100ms * 512) << "no cycle after the last client stopped";
    EXPECT_EQ(driver.ioWhileStopped, 0u);
}

TEST_F(ClientApplications, TheOutputIsTheSumOfThePlayers) {
    auto stereo = Player::create(device_, 2, hal::testSignal());
    // The callback fills one float per frame, which covers the buffer only because this player has
    // one channel.
    auto mono = Player::create(device_, 1, [](float* samples, std::uint32_t frames, std::uint32_t, double) {
        std::fill_n(samples, frames, 0.25f);
    });
    // Both start at the same manual time, so they share the first cycle and frame n of one is
    // summed with frame n of the other.
    ASSERT_EQ(stereo->start(), 0);
    ASSERT_EQ(mono->start(), 0);
    dispatch::VirtualTime::advance(50ms);
    auto& driver = probe();
    // Keeps the loop from passing with nothing to compare; 50 ms gives four cycles, 2048 stereo
    // frames.
    ASSERT_GT(driver.writtenSamples, 0u);
    for (std::size_t frame = 0; frame < driver.writtenSamples / 2; ++frame) {
        ASSERT_EQ(driver.written[frame * 2], hal::testSignalSample(frame, 0) + 0.25f);
        // The mono player feeds channel 0 alone, so channel 1 still equals the stereo player's
        // signal.
        ASSERT_EQ(driver.written[frame * 2 + 1], hal::testSignalSample(frame, 1));
    }
    // Destroying a running client stops it and removes it from the device.
    mono.reset();
    EXPECT_EQ(driver.runningClients, 1u);
    EXPECT_EQ(driver.clientsRemoved, 1u);
}

TEST_F(ClientApplications, OnlyPlugInDevicesTakeClients) {
    hal::test::PhysicalDeviceDescription speakers{"test.speakers", "Speakers", "Maker"};
    const auto physical = hal::test::addPhysicalDevice(speakers);
    EXPECT_EQ(Player::create(physical, 2, hal::testSignal()), nullptr);
    EXPECT_EQ(Recorder::create(physical, 16), nullptr);
    EXPECT_EQ(Player::create(device_, 0, hal::testSignal()), nullptr);
    EXPECT_EQ(Player::create(device_, 33, hal::testSignal()), nullptr);
    // The hour-long run below sets 4096 frames, so 4097 is one past a size that is accepted. The
    // next line uses 512, the size the plug-in device already runs at, so it is the device that is
    // refused there, not the size.
    EXPECT_FALSE(hal::test::setIOBufferFrameSize(device_, 4097));
    EXPECT_FALSE(hal::test::setIOBufferFrameSize(physical, 512));
}

TEST_F(ClientApplications, RecordersReceiveTheInputStreamAtItsCurrentWidth) {
    auto player = Player::create(device_, 2, hal::testSignal());
    auto recorder = Recorder::create(device_, 1u << 16);
    // The clock stands still between the two starts, so recorder and player both take part from
    // the first cycle.
    ASSERT_EQ(recorder->start(), 0);
    ASSERT_EQ(player->start(), 0);
    dispatch::VirtualTime::advance(100ms);

    // The test driver loops each written block back into the next read: a recorder hears the previous cycle.
    auto capture = recorder->capture();
    ASSERT_EQ(capture.blocks.size(), cyclesIn100ms);
    EXPECT_EQ(capture.framesReceived, cyclesIn100ms * 512);
    for (std::size_t k = 0; k < capture.blocks.size(); ++k) {
        const auto& block = capture.blocks[k];
        EXPECT_EQ(block.frames, 512u);
        EXPECT_EQ(block.channels, 2u);
        EXPECT_EQ(block.sampleTime, static_cast<double>(k) * 512) << "sample times follow the zero time stamps";
    }
    for (std::size_t i = 0; i < 512 * 2; ++i) {
        ASSERT_EQ(capture.samples[i], 0.0f) << "nothing was written before the first cycle";
    }
    // The second block carries what the player wrote in the first cycle, frames 0 to 511. The
    // index frame * 2 + 1 picks channel 1 of each interleaved pair.
    const auto& second = capture.blocks[1];
    for (std::size_t frame = 0; frame < 512; ++frame) {
        ASSERT_EQ(capture.samples[second.offset + frame * 2 + 1], hal::testSignalSample(frame, 1));
    }

    // Narrow the input and widen the output while both run: the next cycles take the new widths.
    setWidth(scope::input, 1);
    setWidth(scope::output, 6);
    dispatch::VirtualTime::advance(100ms);
    auto& driver = probe();
    EXPECT_EQ(driver.lastWriteWidth, 6u);
    EXPECT_EQ(driver.lastReadWidth, 1u);
    EXPECT_EQ(driver.ioDuringPerform, 0u);
    // This replaces the capture that `second` refers into, so that reference must not be used from
    // here on.
    capture = recorder->capture();
    const auto& last = capture.blocks.back();
    EXPECT_EQ(last.channels, 1u);
    // Channel 0 of the 6-wide output came back; channels 2 to 5 were silent in every written frame.
    const auto& previous = capture.blocks[capture.blocks.size() - 2];
    EXPECT_EQ(previous.channels, 1u);
    for (std::size_t frame = 0; frame < 512; ++frame) {
        // The loopback is one cycle late: a last block at sample time 8704 holds the frames played
        // from 8192 to 8703.
        const auto played = static_cast<std::uint64_t>(last.sampleTime) - 512 + frame;
        ASSERT_EQ(capture.samples[last.offset + frame], hal::testSignalSample(played, 0));
    }
    // Steps back one six-channel block, 3072 samples, from the end of what was written, so the
    // loop checks the latest block. The two-channel player fills channels 0 and 1 only.
    const std::size_t firstWide = driver.writtenSamples - 512 * 6;
    for (std::size_t frame = 0; frame < 512; ++frame) {
        for (std::uint32_t channel = 2; channel < 6; ++channel) {
            ASSERT_EQ(driver.written[firstWide + frame * 6 + channel], 0.0f);
        }
    }
}

// Records one scenario from a fresh start of virtual time: play, record, change widths halfway.
hal::RecorderCapture recordScenario() {
    dispatch::VirtualTime::enable();
    EXPECT_FALSE(hal::server::loadPlugIn(testBundle()).has_value());
    const auto device = deviceForUID(testdriver::deviceUID);
    // Declared outside the inner block so that it outlives the clients. They are destroyed at the
    // end of that block, before reset() clears the platform they run on.
    hal::RecorderCapture capture;
    {
        auto player = Player::create(device, 2, hal::testSignal());
        auto recorder = Recorder::create(device, 1u << 18);
        player->start();
        recorder->start();
        dispatch::VirtualTime::advance(500ms);
        const auto input = readIDs(device, address(property::streams, scope::input)).front();
        auto format = read<hal::AudioStreamBasicDescription>(input, address(property::physicalFormat)).value;
        format.mChannelsPerFrame = 4;
        write(input, address(property::physicalFormat), format);
        // The format change must be complete before time moves on; otherwise the cycle that first
        // sees four channels could differ between runs.
        hal::server::waitUntilIdle();
        dispatch::VirtualTime::advance(500ms);
        capture = recorder->capture();
    }
    hal::test::reset();
    dispatch::VirtualTime::disable();
    return capture;
}

TEST(ClientApplicationRuns, TwoManualClockRunsGiveBitIdenticalCaptures) {
    const auto first = recordScenario();
    const auto second = recordScenario();
    // One second holds 93 cycles of 512 frames. This check and the width check show that both
    // halves were recorded, so the comparison below cannot pass on two empty captures.
    EXPECT_GT(first.blocksReceived, 80u);
    EXPECT_EQ(first.blocks.back().channels, 4u);
    EXPECT_EQ(first, second);
}

TEST_F(ClientApplications, AnHourOfPlaybackRunsOnTheManualClock) {
    // Set before the player exists, so the first cycle already takes 4096 frames, about 85.3 ms.
    ASSERT_TRUE(hal::test::setIOBufferFrameSize(device_, 4096));
    // Silence: the hour is about the clock, not the signal.
    auto player = Player::create(device_, 2, [](float*, std::uint32_t, std::uint32_t, double) {});
    ASSERT_EQ(player->start(), 0);
    dispatch::VirtualTime::advance(3600s);
    // 48000 x 3600 / 4096 = 42187.5: the cycle at 42188 x 4096 frames is still ahead.
    constexpr std::uint64_t frames = 42187ull * 4096;
    auto& driver = probe();
    EXPECT_EQ(driver.framesWritten, frames);
    EXPECT_EQ(player->framesPlayed(), frames);
    EXPECT_EQ(driver.ioWhileStopped, 0u);
}

TEST_F(ClientApplications, CyclesAllocateAndLockNothing) {
    // The wrapper holds these counters by reference. They are declared before the clients, so the
    // clients are destroyed first and stop their cycles while the counters still exist.
    std::atomic<std::size_t> cycles{0};
    std::atomic<std::size_t> allocations{0};
    std::atomic<std::size_t> locks{0};
    hal::test::setIOCycleWrapper([&](void (*cycle)(void*), void* context) {
        // Opened inside the wrapper, so only the work of the cycle is counted and not the test's
        // own setup.
        brume::test::RealtimeScope scope;
        cycle(context);
        allocations += scope.allocations();
        locks += scope.locks();
        ++cycles;
    });
    auto player = Player::create(device_, 2, hal::testSignal());
    auto recorder = Recorder::create(device_, 1u << 16);
    ASSERT_EQ(player->start(), 0);
    ASSERT_EQ(recorder->start(), 0);
    dispatch::VirtualTime::advance(1s);
    // One second gives 93 cycles; the check makes sure the zero counts below come from cycles that
    // really ran.
    EXPECT_GT(cycles.load(), 90u);
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(locks.load(), 0u);
}

}  // namespace
}  // namespace haltest
