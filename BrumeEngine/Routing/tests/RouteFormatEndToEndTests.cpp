// The output route's format and control paths end to end in virtual time, over the real driver bundle in
// the simulated audio server: the virtual device switched between 44.1 and 48 kHz by a client (the route
// follows and moves the physical device along), the physical device switched by the user (the route plays on
// through the output unit's rate conversion and is bit-exact again once the rates agree), a device that
// cannot switch, six speakers widening the virtual stream through its physical format, and the 40 ms loop
// that hands a client's volume and mute on the virtual device to the physical one.
#include "StampedAudioFixtures.hpp"

#include <chrono>
#include <cstring>

namespace routingtest::stamped {
namespace {

using namespace std::chrono_literals;
using brume::RouteFidelity;

constexpr std::size_t settling = 20;

class RouteFormatEndToEnd : public StampedEndToEnd {
protected:
    std::shared_ptr<hal::Player> play(std::uint32_t channels = 2) {
        auto player = hal::Player::create(control_->device(), channels, stamps_.render());
        EXPECT_EQ(player->start(), 0);
        return player;
    }

    template <class T>
    OSStatus write(AudioObjectID object, const AudioObjectPropertyAddress& where, const T& value) {
        return hal::AudioObjectSetPropertyData(object, &where, 0, nullptr, sizeof value, &value);
    }
    template <class T>
    T read(AudioObjectID object, const AudioObjectPropertyAddress& where) {
        T value{};
        std::uint32_t size = sizeof value;
        EXPECT_EQ(hal::AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value), 0);
        return value;
    }
    std::vector<AudioObjectID> virtualIDs(std::uint32_t selector, std::uint32_t scope) {
        const auto where = address(selector, scope);
        std::uint32_t size = 0;
        if (hal::AudioObjectGetPropertyDataSize(control_->device(), &where, 0, nullptr, &size) != 0) {
            return {};
        }
        std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
        EXPECT_EQ(hal::AudioObjectGetPropertyData(control_->device(), &where, 0, nullptr, &size, ids.data()), 0);
        ids.resize(size / sizeof(AudioObjectID));
        return ids;
    }

    // Waits out the server's configuration changes and the coordinator's re-application, in virtual time.
    void settle(std::chrono::milliseconds time = 300ms) {
        hal::server::waitUntilIdle();
        dispatch::VirtualTime::advance(time);
        hal::server::waitUntilIdle();
    }

    void expectRoute(double rate, RouteFidelity fidelity, std::uint32_t channels = 2) {
        const auto state = coordinator_->state();
        ASSERT_NE(state.activePayload(), nullptr);
        EXPECT_EQ(state.activePayload()->sampleRate, rate);
        EXPECT_EQ(state.activePayload()->fidelity, fidelity);
        EXPECT_EQ(state.activePayload()->channels, channels);
    }

    // From `from` on, past the first cycles, the device played the application's frames bit for bit, in
    // order and without a gap.
    void expectExact(const SpeakerTap& speakers, std::size_t from, const char* when) {
        const auto sum = totals(speakers.cycles(from + settling));
        EXPECT_GT(sum.frames, 10'000U) << when;
        EXPECT_EQ(sum.silentFrames, 0U) << when;
        EXPECT_EQ(sum.missingFrames, 0U) << when;
        EXPECT_EQ(sum.backwardSteps, 0U) << when;
        EXPECT_EQ(sum.corruptFrames, 0U) << when;
    }

    void expectRealtimeClean() {
        EXPECT_GT(cycles_.load(), 100U);
        EXPECT_EQ(dirtyCycles_.load(), 0U) << "a device cycle allocated, locked or waited";
    }

    StampedPlayer stamps_;
};

TEST_F(RouteFormatEndToEnd, AClientSwitchingTheVirtualRateTakesTheRouteAndTheDeviceAlongBitForBit) {
    const auto speakersID = add(device("speakers", 0, 2));
    auto& speakers = tap(speakersID);
    startSession();
    coordinator_->apply(outputTransaction("speakers"));
    const auto player = play();
    settle(1s);
    expectRoute(48000, RouteFidelity::bitPerfect);
    expectExact(speakers, 0, "at 48 kHz");

    for (const double rate : {44100.0, 48000.0}) {
        const auto from = speakers.size();
        ASSERT_EQ(write(control_->device(), address(hal::property::nominalSampleRate), rate), 0) << rate;
        settle(1s);
        EXPECT_EQ(read<double>(control_->device(), address(hal::property::nominalSampleRate)), rate);
        EXPECT_EQ(read<double>(speakersID, address(hal::property::nominalSampleRate)), rate) << "the device followed";
        expectRoute(rate, RouteFidelity::bitPerfect);
        expectExact(speakers, from, rate == 44100.0 ? "after the switch to 44.1 kHz" : "after the switch back");
    }
    EXPECT_EQ(coordinator_->counters().errors, 0U);
    expectRealtimeClean();
}

TEST_F(RouteFormatEndToEnd, AUserSwitchingThePhysicalRatePlaysOnConvertedAndExactOnceTheRatesAgree) {
    const auto speakersID = add(device("speakers", 0, 2));
    auto& speakers = tap(speakersID);
    startSession();
    coordinator_->apply(outputTransaction("speakers"));
    const auto player = play();
    settle(1s);

    auto from = speakers.size();
    ASSERT_TRUE(hal::test::setDeviceNominalRate("speakers", 44100));
    settle(1s);
    EXPECT_EQ(read<double>(speakersID, address(hal::property::nominalSampleRate)), 44100.0)
        << "a physical format change leaves the device's rate alone";
    expectRoute(48000, RouteFidelity::processed);
    const auto converted = totals(speakers.cycles(from + settling));
    EXPECT_GT(converted.frames, 10'000U);
    EXPECT_GT(converted.audibleFrames, converted.frames * 9 / 10) << "converted, but heard";

    from = speakers.size();
    ASSERT_TRUE(hal::test::setDeviceNominalRate("speakers", 48000));
    settle(1s);
    expectRoute(48000, RouteFidelity::bitPerfect);
    expectExact(speakers, from, "after the user's switch back");
    expectRealtimeClean();
}

TEST_F(RouteFormatEndToEnd, ADeviceThatCannotSwitchPlaysThroughTheOutputUnitsConversion) {
    auto description = device("speakers", 0, 2);
    description.setNominalRate(44100);
    description.setRateSwitch(hal::test::RateSwitch::never());
    auto& speakers = tap(add(description));
    startSession();
    // The rate request polls for a switch that never comes, with sleeps that only virtual time ends.
    dispatch::VirtualTime::runBlocking([&] { coordinator_->apply(outputTransaction("speakers")); });
    const auto started = speakers.size();
    const auto player = play();
    settle(1s);
    const auto controls = hal::test::deviceControls("speakers");
    ASSERT_TRUE(controls.has_value());
    EXPECT_EQ(controls->nominalRateWrites, 1U) << "asked for the virtual device's rate once";
    expectRoute(48000, RouteFidelity::processed);
    const auto sum = totals(speakers.cycles(started + settling));
    EXPECT_GT(sum.frames, 10'000U);
    EXPECT_GT(sum.audibleFrames, sum.frames * 9 / 10);
    expectRealtimeClean();
}

// Six speakers: the route widens the virtual output stream by writing its physical format, the driver applies
// it through a configuration change, and six channels arrive bit for bit.
TEST_F(RouteFormatEndToEnd, SixSpeakersWidenTheVirtualStreamThroughItsPhysicalFormat) {
    auto description = device("surround", 0, 6);
    description.setPreferredLayout(outp, hal::test::ChannelLayoutValue{at::layoutTag::surround51, 0, {}});
    auto& surround = tap(add(description));
    startSession();
    const auto streams = virtualIDs(hal::property::streams, outp);
    ASSERT_EQ(streams.size(), 1U);
    const auto physical = address(hal::property::physicalFormat);
    EXPECT_EQ(read<hal::AudioStreamBasicDescription>(streams[0], physical).mChannelsPerFrame, 2U);

    coordinator_->apply(outputTransaction("surround"));
    settle();
    const auto widened = read<hal::AudioStreamBasicDescription>(streams[0], physical);
    EXPECT_EQ(widened.mChannelsPerFrame, 6U);
    EXPECT_EQ(widened.mBytesPerFrame, 24U);
    EXPECT_EQ(widened.mSampleRate, 48000.0);
    EXPECT_EQ(read<hal::AudioStreamBasicDescription>(streams[0], address(hal::property::virtualFormat)).mChannelsPerFrame,
              6U);
    expectRoute(48000, RouteFidelity::bitPerfect, 6);

    const auto from = surround.size();
    const auto player = play(6);
    settle(1s);
    expectExact(surround, from, "six channels");
    expectRealtimeClean();
}

// A client's volume and mute on the virtual device reach the physical device on the loop's next tick and
// are written once; the device's own controls were what the virtual device showed to begin with. A client
// may set them on the control objects or as the device's main volume and mute of its output scope, which the
// audio server serves over those controls.
TEST_F(RouteFormatEndToEnd, AClientsVolumeAndMuteReachThePhysicalDeviceOnTheNextTick) {
    auto description = device("speakers", 0, 2);
    description.setVolume(hal::test::DeviceControl<float>{true, 0.6F});
    description.setMute(hal::test::DeviceControl<std::uint32_t>{true, 0});
    add(description);
    startSession();
    const auto mainVolume = address(hal::property::volumeScalar, outp);
    const auto mainMute = address(hal::property::mute, outp);
    hal::server::waitUntilIdle();
    EXPECT_FALSE(hal::AudioObjectHasProperty(control_->device(), &mainVolume)) << "no controls while bypassed";
    EXPECT_NE(write(control_->device(), mainVolume, 0.1F), 0);
    coordinator_->apply(outputTransaction("speakers"));
    hal::server::waitUntilIdle();

    const auto shown = virtualIDs(hal::property::controlList, outp);
    ASSERT_EQ(shown.size(), 2U) << "the physical device's volume and mute, published";
    const auto scalar = address(fourCC("lcsv"));
    const auto muteValue = address(fourCC("bcvl"));
    EXPECT_EQ(read<float>(shown[0], scalar), 0.6F);
    EXPECT_EQ(read<std::uint32_t>(shown[1], muteValue), 0U);
    EXPECT_EQ(read<float>(control_->device(), mainVolume), 0.6F);
    for (const auto& where : {mainVolume, mainMute}) {
        bool settable = false;
        EXPECT_TRUE(hal::AudioObjectHasProperty(control_->device(), &where));
        EXPECT_EQ(hal::AudioObjectIsPropertySettable(control_->device(), &where, &settable), 0);
        EXPECT_TRUE(settable);
    }
    const auto before = hal::test::deviceControls("speakers");
    ASSERT_TRUE(before.has_value());
    dispatch::VirtualTime::advance(200ms);
    EXPECT_EQ(hal::test::deviceControls("speakers"), before) << "the engine's own publication is never written back";

    struct Path {
        const char* name;
        AudioObjectID volumeObject;
        AudioObjectPropertyAddress volume;
        AudioObjectID muteObject;
        AudioObjectPropertyAddress mute;
        float newVolume;
        std::uint32_t newMute;
    };
    const Path paths[] = {
        {"the control objects", shown[0], scalar, shown[1], muteValue, 0.25F, 1},
        {"the device's main volume and mute", control_->device(), mainVolume, control_->device(), mainMute, 0.5F, 0},
    };
    for (const auto& path : paths) {
        // The loop's ticks fall every 40 ms from the route's start; a change made between two lands on the next.
        ASSERT_EQ(write(path.volumeObject, path.volume, path.newVolume), 0) << path.name;
        dispatch::VirtualTime::advance(40ms);
        auto now = hal::test::deviceControls("speakers");
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->volume, path.newVolume) << path.name;

        ASSERT_EQ(write(path.muteObject, path.mute, path.newMute), 0) << path.name;
        dispatch::VirtualTime::advance(40ms);
        now = hal::test::deviceControls("speakers");
        EXPECT_EQ(now->mute, path.newMute) << path.name;
        EXPECT_EQ(now->volume, path.newVolume) << path.name;
        const auto settled = *now;
        dispatch::VirtualTime::advance(400ms);
        EXPECT_EQ(hal::test::deviceControls("speakers"), settled) << path.name << ": written once, never bounced";
        EXPECT_EQ(read<float>(shown[0], scalar), path.newVolume) << path.name;
        EXPECT_EQ(read<std::uint32_t>(control_->device(), mainMute), path.newMute) << path.name;
    }
}

// A device whose volume is fixed: the virtual device shows only the mute, has no main volume, and the loop
// carries the mute alone.
TEST_F(RouteFormatEndToEnd, AFixedVolumeDeviceLeavesTheVirtualDeviceOnlyItsMute) {
    auto description = device("speakers", 0, 2);
    description.setVolume(hal::test::DeviceControl<float>{false, 0.6F});
    description.setMute(hal::test::DeviceControl<std::uint32_t>{true, 0});
    add(description);
    startSession();
    coordinator_->apply(outputTransaction("speakers"));
    hal::server::waitUntilIdle();

    const auto shown = virtualIDs(hal::property::controlList, outp);
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(read<std::uint32_t>(shown[0], address(hal::property::objectClass)), fourCC("mute"));
    const auto mainVolume = address(hal::property::volumeScalar, outp);
    EXPECT_FALSE(hal::AudioObjectHasProperty(control_->device(), &mainVolume));
    EXPECT_NE(write(control_->device(), mainVolume, 0.1F), 0);

    ASSERT_EQ(write(control_->device(), address(hal::property::mute, outp), std::uint32_t{1}), 0);
    dispatch::VirtualTime::advance(40ms);
    const auto now = hal::test::deviceControls("speakers");
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->mute, 1U);
    EXPECT_EQ(now->volume, 0.6F);
    EXPECT_EQ(now->volumeWrites, 0U);
}

}  // namespace
}  // namespace routingtest::stamped
