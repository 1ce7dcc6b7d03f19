// How late an application is heard on the speakers, end to end in virtual time: the output coordinator with
// a pass-through route over the real driver bundle in the simulated audio server. Whenever nothing reads the
// output ring (before the route starts, while it is bypassed, while its device is gone) the application's
// writes fill it to its 16,384 frames; the route's first read must begin at the newest block, or that
// backlog (341 ms at 48 kHz) stays for good. Every delay is measured frame by frame with stamped audio, from
// the application's cycle that played a frame to the device cycle that played it, and must stay within
// two of the reader's blocks and one of the writer's. Last, an hour of clock drift between the virtual
// device and the physical one, which nothing compensates, measured both ways.
#include "StampedAudioFixtures.hpp"

#include <chrono>
#include <iostream>
#include <string>

namespace routingtest::stamped {
namespace {

using namespace std::chrono_literals;

constexpr double rate = 48000.0;
constexpr std::uint32_t appFrames = 512;     // the virtual device's I/O cycle
constexpr std::uint32_t deviceFrames = 512;  // the physical device's
constexpr std::int64_t bound = 2 * deviceFrames + appFrames;
// Cycles a starting route may spend finding the ring (it delivers nothing on the cycle it starts playing).
constexpr std::size_t settling = 10;

void report(const std::string& scenario, const Delays& delay, std::uint32_t backlogBefore) {
    const auto ms = [](std::int64_t frames) { return std::to_string(static_cast<double>(frames) * 1000.0 / rate); };
    testing::Test::RecordProperty(scenario + "ShortestFrames", std::to_string(delay.shortest));
    testing::Test::RecordProperty(scenario + "LongestFrames", std::to_string(delay.longest));
    testing::Test::RecordProperty(scenario + "BacklogBeforeFrames", std::to_string(backlogBefore));
    std::cout << scenario << ": application to device " << delay.shortest << " to " << delay.longest << " frames ("
              << ms(delay.shortest) << " to " << ms(delay.longest) << " ms) over " << delay.measured
              << " cycles; the ring held " << backlogBefore << " frames (" << ms(backlogBefore)
              << " ms) when the route began reading\n";
}

class RouteLatency : public StampedEndToEnd {
protected:
    AudioObjectID addSpeakers(const std::string& uid, double driftPPM = 0.0, std::uint32_t frames = deviceFrames) {
        auto description = device(uid, 0, 2);
        description.setClockDriftPPM(driftPPM);
        description.setIOBufferFrames(frames);
        return add(description);
    }

    std::shared_ptr<hal::Player> play() {
        auto player = hal::Player::create(control_->device(), 2, stamps_.render());
        EXPECT_EQ(player->start(), 0);
        return player;
    }

    // Every settled cycle since `from` plays whole stamped blocks, in order, within the bound.
    void expectTight(const SpeakerTap& speakers, std::size_t from, const std::string& scenario,
                     std::uint32_t backlogBefore) {
        const auto cycles = speakers.cycles(from + settling);
        const auto sum = totals(cycles);
        const auto delay = delays(cycles, stamps_, appFrames, rate);
        report(scenario, delay, backlogBefore);
        EXPECT_GT(delay.measured, 40U);
        EXPECT_GE(delay.shortest, 0);
        EXPECT_LE(delay.longest, bound);
        EXPECT_EQ(sum.silentFrames, 0U) << "settled: every read finds a whole block";
        EXPECT_EQ(sum.missingFrames, 0U);
        EXPECT_EQ(sum.backwardSteps, 0U);
        EXPECT_EQ(sum.corruptFrames, 0U);
        EXPECT_LE(sum.highestBacklog, bound);
    }

    void expectRealtimeClean() {
        EXPECT_GT(cycles_.load(), 100U);
        EXPECT_EQ(dirtyCycles_.load(), 0U) << "a device cycle allocated, locked or waited";
    }

    StampedPlayer stamps_;
};

TEST_F(RouteLatency, AnApplicationThatStartsOnARunningRouteIsHeardWithinTheBound) {
    auto& speakers = tap(addSpeakers("speakers"));
    startSession();
    coordinator_->apply(outputTransaction("speakers"));
    dispatch::VirtualTime::advance(100ms);
    const auto from = speakers.size();
    const auto player = play();
    dispatch::VirtualTime::advance(2s);
    expectTight(speakers, from, "steadyState", 0);
    EXPECT_EQ(coordinator_->counters().errors, 0U);
    expectRealtimeClean();
}

TEST_F(RouteLatency, ARouteThatStartsOnAFullRingBeginsAtItsNewestBlock) {
    auto& speakers = tap(addSpeakers("speakers"));
    startSession();
    const auto player = play();
    dispatch::VirtualTime::advance(1s);
    const auto backlog = ring()->availableFrames();
    ASSERT_EQ(backlog, brume::BoundedAudioRing::capacity) << "what a plain first read would begin with";
    coordinator_->apply(outputTransaction("speakers"));
    dispatch::VirtualTime::advance(2s);
    expectTight(speakers, 0, "routeStart", backlog);
    expectRealtimeClean();
}

TEST_F(RouteLatency, BypassAndReactivationLeaveNoLastingDelay) {
    auto& speakers = tap(addSpeakers("speakers"));
    startSession();
    coordinator_->apply(outputTransaction("speakers"));
    const auto player = play();
    dispatch::VirtualTime::advance(1s);
    expectTight(speakers, 0, "beforeBypass", 0);

    coordinator_->setBypassed(true, "speakers");
    dispatch::VirtualTime::advance(1s);
    const auto backlog = ring()->availableFrames();
    ASSERT_EQ(backlog, brume::BoundedAudioRing::capacity) << "the application played on into the virtual device";
    const auto resumed = speakers.size();
    coordinator_->setBypassed(false, "speakers");
    ASSERT_NE(coordinator_->state().activePayload(), nullptr);
    dispatch::VirtualTime::advance(2s);
    expectTight(speakers, resumed, "afterReactivation", backlog);
    expectRealtimeClean();
}

TEST_F(RouteLatency, ADeviceSwitchLeavesNoLastingDelay) {
    auto& speakers = tap(addSpeakers("speakers"));
    auto& headphones = tap(addSpeakers("headphones"));
    startSession();
    coordinator_->apply(outputTransaction("speakers"));
    const auto player = play();
    dispatch::VirtualTime::advance(1s);

    // Straight over: the new route meets what the old one left.
    coordinator_->apply(outputTransaction("headphones"));
    EXPECT_EQ(coordinator_->activeDeviceUID(), "headphones");
    dispatch::VirtualTime::advance(2s);
    expectTight(headphones, 0, "directSwitch", 0);

    // Back to the speakers after a second with no route: the ring ran full meanwhile.
    coordinator_->setBypassed(true, "headphones");
    dispatch::VirtualTime::advance(1s);
    const auto backlog = ring()->availableFrames();
    ASSERT_EQ(backlog, brume::BoundedAudioRing::capacity);
    const auto resumed = speakers.size();
    coordinator_->apply(outputTransaction("speakers"));
    EXPECT_EQ(coordinator_->activeDeviceUID(), "speakers");
    dispatch::VirtualTime::advance(2s);
    expectTight(speakers, resumed, "switchAfterPause", backlog);
    expectRealtimeClean();
}

// Nothing compensates drift between the virtual device's clock and the physical device's: over an hour the
// backlog creeps by 4.8 frames a second at 100 ppm. A faster device drains the ring, and now and then a
// read comes up short (the reader then waits a cycle and starts again at the newest block); a slower one
// fills it until the driver's writes drop, and the delay grows to the ring's 341 ms. Cycles of 4096 frames
// on both sides keep the hour short; the sanitizer builds, ten times slower, run the same creep (17,280
// frames) in a tenth of the time at ten times the drift.
class RouteDrift : public RouteLatency, public testing::WithParamInterface<int> {};

#if defined(BRUME_SANITIZER_ADDRESS) || defined(BRUME_SANITIZER_THREAD)
constexpr int driftScale = 10;
#else
constexpr int driftScale = 1;
#endif

TEST_P(RouteDrift, AnHourMovesTheBacklogAsFarAsTheRingAllows) {
    const int ppm = GetParam();
    constexpr std::uint32_t frames = 4096;
    ASSERT_TRUE(hal::test::setIOBufferFrameSize(control_->device(), frames));
    auto& speakers = tap(addSpeakers("speakers", ppm * driftScale, frames));
    startSession();
    coordinator_->apply(outputTransaction("speakers"));
    dispatch::VirtualTime::advance(200ms);
    const auto player = play();
    dispatch::VirtualTime::advance(2s);
    const auto settled = speakers.size();
    const auto before = coordinator_->counters();
    const auto playedBefore = stamps_.framesPlayed();
    dispatch::VirtualTime::advance(3600s / driftScale);

    const auto sum = totals(speakers.cycles(settled));
    const auto after = coordinator_->counters();
    const auto name = std::string{ppm > 0 ? "plus" : "minus"} + std::to_string(std::abs(ppm) * driftScale) + "ppm";
    const auto underruns = after.underruns - before.underruns;
    RecordProperty(name + "Underruns", std::to_string(underruns));
    RecordProperty(name + "FramesNeverPlayed", std::to_string(sum.missingFrames));
    RecordProperty(name + "LowestBacklog", std::to_string(sum.lowestBacklog));
    RecordProperty(name + "HighestBacklog", std::to_string(sum.highestBacklog));
    std::cout << name << ": " << stamps_.framesPlayed() - playedBefore << " frames played, " << sum.frames
              << " on the device, " << underruns << " silenced (underruns), " << sum.missingFrames
              << " never played (dropped or skipped), backlog " << sum.lowestBacklog << " to " << sum.highestBacklog
              << " frames after the device's reads\n";
    EXPECT_EQ(sum.corruptFrames, 0U);
    EXPECT_EQ(sum.backwardSteps, 0U);
    EXPECT_EQ(sum.silentFrames, underruns) << "the tap hears as silence exactly what the route counts as missing";
    if (ppm > 0) {
        EXPECT_GT(underruns, 0U) << "the ring runs dry now and then";
        EXPECT_LE(sum.highestBacklog, 2 * frames);
    } else {
        EXPECT_EQ(underruns, 0U);
        EXPECT_GT(sum.missingFrames, 0U) << "the driver's writes drop once the ring is full";
        EXPECT_GE(sum.highestBacklog, brume::BoundedAudioRing::capacity - frames);
    }
    expectRealtimeClean();
}

INSTANTIATE_TEST_SUITE_P(RouteLatency, RouteDrift, testing::Values(100, -100),
                         [](const testing::TestParamInfo<int>& run) {
                             return run.param > 0 ? std::string{"Plus100ppm"} : std::string{"Minus100ppm"};
                         });

}  // namespace
}  // namespace routingtest::stamped
