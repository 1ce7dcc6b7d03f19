// A route built by the default chain factory, end to end with the real driver bundle in the simulated audio
// server: an application's tone goes through the virtual device, a Gain and an Equaliser of the built-in
// effects and onto the physical speakers, where it matches the same processing worked out here offline;
// the test prints the delay from the application to the device.
#include "../../Routing/tests/DriverHostedTransport.hpp"
#include "HostingTestSupport.hpp"

#include <Hosting/DefaultRouteChainFactory.hpp>

#include <Routing/CoreAudioDriverTransportControl.hpp>
#include <Routing/DefaultPhysicalDeviceIOFactory.hpp>
#include <Routing/RouteCoordinator.hpp>
#include <Routing/SharedAudioTransportOwner.hpp>

#include <BrumeCore/AUNodeConfiguration.hpp>
#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeTest/RealtimeGuard.hpp>

#include <AudioToolbox/EffectComponents.hpp>
#include <HAL/HAL.hpp>

#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <numbers>

namespace hostingtest {
namespace {

namespace fx = at::effects;
namespace hal = platform::hal;
using brume::AudioDirection;
using brume::RouteSessionState;

const std::string virtualUID{brume::BrumeVirtualEndpointUIDs::device};
constexpr double rate = 48000;

// A 1 kHz tone whose level rises through the run, so that a stretch of it names where it starts; the
// second channel at half the first's level, so that a swap shows.
float tone(std::uint64_t frame, std::uint32_t channel) {
    const auto t = static_cast<double>(frame);
    const double value = (0.1 + 0.3 * t / rate) * std::sin(2.0 * std::numbers::pi * 1000.0 * t / rate);
    return static_cast<float>(channel == 0 ? value : 0.5 * value);
}

constexpr float gainDecibels = -6.0F;
// Frequency, gain and Q of the three bands.
constexpr std::array<std::array<float, 3>, 3> bands{{{100.0F, 3.0F, 0.5F}, {1000.0F, 6.0F, 1.0F}, {10000.0F, -4.0F, 2.0F}}};

// The gain and the three peaking sections (cookbook coefficients, transposed direct form II in double
// precision) applied to one channel of the tone from `start` on, from rest.
class Reference {
public:
    Reference(std::uint64_t start, std::uint32_t channel) : next_(start), channel_(channel) {
        for (std::size_t b = 0; b < bands.size(); ++b) {
            const double a = std::pow(10.0, static_cast<double>(bands[b][1]) / 40.0);
            const double w0 = 2.0 * std::numbers::pi * static_cast<double>(bands[b][0]) / rate;
            const double alpha = std::sin(w0) / (2.0 * static_cast<double>(bands[b][2]));
            const double a0 = 1.0 + alpha / a;
            sections_[b] = {(1.0 + alpha * a) / a0, -2.0 * std::cos(w0) / a0, (1.0 - alpha * a) / a0,
                            -2.0 * std::cos(w0) / a0, (1.0 - alpha / a) / a0};
        }
    }
    float next() {
        const auto gain = static_cast<float>(std::pow(10.0, static_cast<double>(gainDecibels) / 20.0));
        auto x = static_cast<double>(tone(next_++, channel_) * gain);
        for (std::size_t b = 0; b < sections_.size(); ++b) {
            const auto& s = sections_[b];
            auto& z = state_[b];
            const double y = s[0] * x + z[0];
            z[0] = s[1] * x - s[3] * y + z[1];
            z[1] = s[2] * x - s[4] * y;
            x = y;
        }
        return static_cast<float>(x);
    }

private:
    std::uint64_t next_;
    std::uint32_t channel_;
    std::array<std::array<double, 5>, 3> sections_{};
    std::array<std::array<double, 2>, 3> state_{};
};

constexpr float tolerance = 1e-6F;

// Whether `count` stereo frames from `first` on match the processed tone from tone frame `start` on.
testing::AssertionResult matches(const std::vector<float>& samples, std::size_t first, std::uint64_t start,
                                 std::size_t count) {
    if ((first + count) * 2 > samples.size()) {
        return testing::AssertionFailure() << "only " << samples.size() / 2 << " frames";
    }
    std::array<Reference, 2> references{Reference(start, 0), Reference(start, 1)};
    for (std::size_t i = 0; i < count; ++i) {
        for (std::uint32_t c = 0; c < 2; ++c) {
            const float expected = references[c].next();
            const float heard = samples[(first + i) * 2 + c];
            if (std::abs(heard - expected) > tolerance) {
                return testing::AssertionFailure() << "frame " << first + i << " channel " << c << ": " << heard
                                                   << " where " << expected;
            }
        }
    }
    return testing::AssertionSuccess();
}

brume::AUComponentDescriptor builtIn(std::uint32_t subtype, std::string name) {
    return {at::componentType::effect, subtype, at::componentManufacturer::standIn, fx::version, std::move(name)};
}

class ChainEndToEnd : public HostingTest, protected brume::test::DriverHostedTransport {
protected:
    void SetUp() override {
        dispatch::VirtualTime::enable();
        ASSERT_NO_FATAL_FAILURE(startDriverTransport());
    }
    void TearDown() override {
        stopDriverTransport();
        HostingTest::TearDown();
        hal::test::reset();
    }

};

TEST_F(ChainEndToEnd, AnApplicationsToneIsHeardOnTheSpeakersThroughGainAndEqualiserAsComputedOffline) {
    auto speakers = hal::test::PhysicalDeviceDescription{"speakers", "Speakers", "Maker"};
    speakers.setOutputChannels(2);
    speakers.setOutputCaptureCapacity(2 * 48000);
    ASSERT_NE(hal::test::addPhysicalDevice(speakers), hal::unknownObject);
    ASSERT_TRUE(hal::test::setDefaultDevice(hal::fourCC("dOut"), virtualUID));

    const auto format = routeFormat();
    const auto coordinator = brume::RouteCoordinator::create(
        AudioDirection::output, format,
        {.chainFactory = std::make_shared<brume::DefaultRouteChainFactory>(),
         .deviceFactory = std::make_shared<brume::DefaultPhysicalDeviceIOFactory>(),
         .transportOwner = owner_});
    coordinator->setSessionState(RouteSessionState::active);
    dispatch::VirtualTime::runUntilIdle();

    brume::AUNodeConfiguration::Parameters equaliserSettings;
    for (std::uint32_t b = 0; b < fx::equaliserParameter::bands; ++b) {
        equaliserSettings[fx::equaliserParameter::frequency(b)] = bands[b][0];
        equaliserSettings[fx::equaliserParameter::gain(b)] = bands[b][1];
        equaliserSettings[fx::equaliserParameter::q(b)] = bands[b][2];
    }
    const std::vector<brume::AUNodeConfiguration> nodes{
        brume::AUNodeConfiguration(brume::UUID(), builtIn(at::componentSubType::gain, "Gain"), false,
                                   {{fx::gainParameter::gain, gainDecibels}}),
        brume::AUNodeConfiguration(brume::UUID(), builtIn(at::componentSubType::equaliser, "Equaliser"), false,
                                   equaliserSettings)};
    const brume::RouteTransaction transaction(
        brume::DevicePipelineConfiguration(AudioDirection::output,
                                           brume::AudioDeviceIdentity("speakers", "Speakers", "Maker"), false, nodes),
        brume::RouteCapabilities(format, 2, "speakers", AudioDirection::output,
                                 {nodes[0].component(), nodes[1].component()}));
    // The chain factory makes its instances on the main queue, which this thread serves meanwhile.
    dispatch::VirtualTime::runBlocking([&] { coordinator->apply(transaction); });
    ASSERT_NE(coordinator->state().activePayload(), nullptr) << brume::caseName(coordinator->state().kind());

    // The route already plays; the application starts after the device frames counted here.
    const auto before = hal::test::deviceOutputCapture("speakers");
    ASSERT_TRUE(before.has_value());
    const auto deviceFramesBefore = before->framesReceived;
    std::uint64_t played = 0;
    auto player = hal::Player::create(
        control_->device(), 2, [&played](float* interleaved, std::uint32_t frames, std::uint32_t channels, double) {
            for (std::uint32_t i = 0; i < frames; ++i, ++played) {
                for (std::uint32_t c = 0; c < channels; ++c) {
                    interleaved[i * channels + c] = tone(played, c);
                }
            }
        });
    ASSERT_NE(player, nullptr);
    ASSERT_EQ(player->start(), 0);
    dispatch::VirtualTime::advance(std::chrono::milliseconds(400));
    ASSERT_EQ(player->stop(), 0);

    const auto capture = hal::test::deviceOutputCapture("speakers");
    ASSERT_TRUE(capture.has_value());
    ASSERT_LE(capture->framesReceived * 2, capture->samples.size()) << "the whole run kept";
    std::size_t first = 0;
    while (first * 2 < capture->samples.size() && capture->samples[first * 2] == 0.0F &&
           capture->samples[first * 2 + 1] == 0.0F) {
        ++first;
    }
    ASSERT_LT(first * 2, capture->samples.size()) << "nothing heard";
    // Which tone frame the sound starts with: the first whose processed start matches a short stretch.
    std::optional<std::uint64_t> start;
    for (std::uint64_t k = 0; k < played && !start; ++k) {
        if (matches(capture->samples, first, k, 32)) {
            start = k;
        }
    }
    ASSERT_TRUE(start.has_value()) << "no stretch of the processed tone starts the sound";
    EXPECT_TRUE(matches(capture->samples, first, *start, 9600)) << "from tone frame " << *start;

    const auto delay = static_cast<std::int64_t>(first) - static_cast<std::int64_t>(deviceFramesBefore + *start);
    std::cout << "application to device through the chain: " << delay << " frames ("
              << static_cast<double>(delay) / 48.0 << " ms)\n";
    EXPECT_GE(delay, 0);
    EXPECT_LT(delay, 48000 / 10);
    EXPECT_GT(cycles_.load(), 50U);
    EXPECT_EQ(dirtyCycles_.load(), 0U) << "a device cycle allocated, locked or waited";
    coordinator->setSessionState(RouteSessionState::inactive);
}

}  // namespace
}  // namespace hostingtest
