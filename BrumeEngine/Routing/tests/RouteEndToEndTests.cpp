// The output coordinator end to end with the real driver bundle in the simulated audio server: the session
// starts on the physical speakers, an activated pass-through route carries an application's signal through
// the virtual device onto them sample for sample (every device cycle inside the real-time guard), bypass
// hands the system default to the speakers and back, and the session's end restores it; an input route
// carries a microphone through the virtual device to a recording application, and monitoring plays it on
// the speakers too.
#include "DriverHostedTransport.hpp"
#include "RoutingTestSupport.hpp"

#include <Routing/CoreAudioDriverTransportControl.hpp>
#include <Routing/DefaultPhysicalDeviceIOFactory.hpp>
#include <Routing/PassthroughRouteChain.hpp>
#include <Routing/RouteCoordinator.hpp>
#include <Routing/SharedAudioTransportOwner.hpp>

#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeTest/RealtimeGuard.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>

namespace routingtest {
namespace {

using brume::AudioDirection;
using brume::AudioStreamFormat;
using brume::RouteCoordinator;
using brume::RouteSessionState;
using hal::Recorder;
using namespace std::chrono_literals;

const AudioStreamFormat stereo48k(48000, 2, false, brume::AudioSampleRepresentation::float32);

// The first frame of an interleaved stereo stream that is not silence; the stream's size when there is none.
std::size_t firstSound(const std::vector<float>& samples) {
    std::size_t frame = 0;
    while (frame * 2 < samples.size() && samples[frame * 2] == 0.0F && samples[frame * 2 + 1] == 0.0F) {
        ++frame;
    }
    return frame;
}

// Checks that from `first` on, `count` frames are consecutive frames of the test signal on both channels;
// the signal's first channel rises by 1/4096 per frame, so its value names where the run starts.
testing::AssertionResult carriesTestSignal(const std::vector<float>& samples, std::size_t first, std::size_t count) {
    if ((first + count) * 2 > samples.size()) {
        return testing::AssertionFailure() << "only " << samples.size() / 2 << " frames, signal from " << first;
    }
    const auto start = static_cast<std::uint64_t>((samples[first * 2] + 0.5F) * 4096.0F);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::uint32_t c = 0; c < 2; ++c) {
            const auto expected = hal::testSignalSample(start + i, c);
            if (samples[(first + i) * 2 + c] != expected) {
                return testing::AssertionFailure() << "frame " << first + i << " channel " << c << ": "
                                                   << samples[(first + i) * 2 + c] << " where " << expected;
            }
        }
    }
    return testing::AssertionSuccess();
}

class PassThroughChains final : public brume::RouteChainFactory {
public:
    std::shared_ptr<brume::RouteChain> makeChain(const brume::DevicePipelineConfiguration&,
                                                 const AudioStreamFormat& format) override {
        return std::make_shared<brume::PassthroughRouteChain>(format.channels());
    }
};

class RouteEndToEnd : public RoutingTest, protected brume::test::DriverHostedTransport {
protected:
    void SetUp() override {
        dispatch::VirtualTime::enable();
        ASSERT_NO_FATAL_FAILURE(startDriverTransport());
    }
    void TearDown() override {
        stopDriverTransport();
        RoutingTest::TearDown();
    }

    std::optional<std::string> systemDefault() {
        const auto found = factory_->defaultDevice(AudioDirection::output);
        return found ? std::optional{found->uid()} : std::nullopt;
    }

    std::shared_ptr<brume::DefaultPhysicalDeviceIOFactory> factory_ = std::make_shared<brume::DefaultPhysicalDeviceIOFactory>();
};

TEST_F(RouteEndToEnd, AnApplicationIsHeardOnTheSpeakersThroughTheVirtualDeviceAndBypassHandsTheDefaultBack) {
    auto speakers = device("speakers", 0, 2);
    speakers.setOutputCaptureCapacity(2 * 48000);
    add(speakers);
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), virtualUID));

    const auto coordinator = RouteCoordinator::create(
        AudioDirection::output, stereo48k,
        {.chainFactory = std::make_shared<PassThroughChains>(), .deviceFactory = factory_, .transportOwner = owner_});
    std::vector<std::string> states;
    coordinator->setEventHandler([&](const brume::EngineEventEnvelope& envelope) {
        if (const auto* state = envelope.event().statePayload()) {
            states.emplace_back(brume::caseName(state->state.kind()));
        }
    });
    coordinator->setSessionState(RouteSessionState::active);
    // The notice of the default the engine itself set arrives on the notification queue; let it land first.
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(coordinator->activeDeviceUID(), "speakers") << "the only device, while the virtual one is the default";
    EXPECT_EQ(systemDefault(), "speakers") << "its stored pipeline is the default one: bypassed";

    auto player = hal::Player::create(control_->device(), 2, hal::testSignal());
    ASSERT_EQ(player->start(), 0);
    const brume::RouteTransaction transaction(
        brume::DevicePipelineConfiguration(AudioDirection::output, brume::AudioDeviceIdentity("speakers", "Speakers", "M"),
                                           false, {}),
        brume::RouteCapabilities(stereo48k, 2, "speakers", AudioDirection::output, {}));
    coordinator->apply(transaction);
    EXPECT_EQ(systemDefault(), virtualUID);
    ASSERT_NE(coordinator->state().activePayload(), nullptr);
    EXPECT_EQ(coordinator->state().activePayload()->fidelity, brume::RouteFidelity::bitPerfect);
    dispatch::VirtualTime::advance(400ms);
    ASSERT_EQ(player->stop(), 0);

    const auto capture = hal::test::deviceOutputCapture("speakers");
    ASSERT_TRUE(capture.has_value());
    ASSERT_GT(capture->framesReceived, 10'000U);
    // The first signal frame to arrive names itself (its first channel rises by 1/4096 per frame); player and
    // route started at the same virtual instant, so the distance is the delay from application to device.
    std::size_t first = 0;
    while (first * 2 < capture->samples.size() && capture->samples[first * 2] == 0.0F &&
           capture->samples[first * 2 + 1] == 0.0F) {
        ++first;
    }
    ASSERT_LT(first * 2, capture->samples.size());
    const auto frame = static_cast<std::int64_t>((capture->samples[first * 2] + 0.5F) * 4096.0F);
    const auto delay = static_cast<std::int64_t>(first) - frame;
    std::cout << "application to device: " << delay << " frames (" << static_cast<double>(delay) / 48.0 << " ms)\n";
    EXPECT_GE(delay, 0);
    EXPECT_LT(delay, 48000 / 10);
    for (std::size_t i = first; i < first + 1000; ++i) {
        ASSERT_EQ(capture->samples[i * 2], hal::testSignalSample(static_cast<std::uint64_t>(frame) + (i - first), 0)) << i;
    }
    EXPECT_GT(cycles_.load(), 50U);
    EXPECT_EQ(dirtyCycles_.load(), 0U) << "a device cycle allocated, locked or waited";

    coordinator->setBypassed(true, "speakers");
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(systemDefault(), "speakers");
    coordinator->setBypassed(false, "speakers");
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(systemDefault(), virtualUID);
    coordinator->setSessionState(RouteSessionState::inactive);
    EXPECT_EQ(systemDefault(), "speakers") << "restored at the session's end";
    EXPECT_EQ(states, (std::vector<std::string>{"bypassed", "active", "bypassed", "active", "bypassed"}));
}

TEST_F(RouteEndToEnd, AMicrophoneReachesARecordingApplicationAndMonitoringPlaysItOnTheSpeakers) {
    auto microphone = device("mic", 2, 0);
    microphone.setInputSignal(hal::test::signal::testSignal());
    add(microphone);
    auto speakers = device("speakers", 0, 2);
    speakers.setOutputCaptureCapacity(2 * 48000);
    add(speakers);

    const auto coordinator = RouteCoordinator::create(
        AudioDirection::input, stereo48k,
        {.chainFactory = std::make_shared<PassThroughChains>(), .deviceFactory = factory_, .transportOwner = owner_});
    coordinator->setSessionState(RouteSessionState::active);
    dispatch::VirtualTime::runUntilIdle();

    auto recorder = Recorder::create(control_->device(), 4 * 48000);
    ASSERT_EQ(recorder->start(), 0);
    const brume::RouteTransaction transaction(
        brume::DevicePipelineConfiguration(AudioDirection::input, brume::AudioDeviceIdentity("mic", "Mic", "M"), false,
                                           {}),
        brume::RouteCapabilities(stereo48k, 2, "mic", AudioDirection::input, {}));
    coordinator->apply(transaction);
    ASSERT_NE(coordinator->state().activePayload(), nullptr);
    EXPECT_EQ(coordinator->activeDeviceUID(), "mic");
    dispatch::VirtualTime::advance(400ms);

    const auto recorded = recorder->capture();
    ASSERT_FALSE(recorded.blocks.empty());
    ASSERT_EQ(recorded.blocks.front().channels, 2U);
    const auto first = firstSound(recorded.samples);
    EXPECT_TRUE(carriesTestSignal(recorded.samples, first, 10'000));
    const auto heardBefore = hal::test::deviceOutputCapture("speakers");
    EXPECT_TRUE(!heardBefore || firstSound(heardBefore->samples) * 2 >= heardBefore->samples.size())
        << "nothing on the speakers before monitoring";

    coordinator->setMonitoring(brume::InputMonitoring::on, "speakers");
    EXPECT_EQ(coordinator->monitoring(), brume::InputMonitoring::on);
    dispatch::VirtualTime::advance(400ms);
    const auto heard = hal::test::deviceOutputCapture("speakers");
    ASSERT_TRUE(heard.has_value());
    ASSERT_GT(heard->framesReceived, 10'000U);
    EXPECT_TRUE(carriesTestSignal(heard->samples, firstSound(heard->samples), 10'000));
    const auto stillRecorded = recorder->capture();
    EXPECT_GT(stillRecorded.framesReceived, recorded.framesReceived + 10'000) << "the recording goes on beside it";

    coordinator->setMonitoring(brume::InputMonitoring::off, std::nullopt);
    EXPECT_EQ(coordinator->monitoring(), brume::InputMonitoring::off);
    ASSERT_EQ(recorder->stop(), 0);
    coordinator->setSessionState(RouteSessionState::inactive);
    EXPECT_GT(cycles_.load(), 50U);
    EXPECT_EQ(dirtyCycles_.load(), 0U) << "a device cycle allocated, locked or waited";
}

}  // namespace
}  // namespace routingtest
