// The render path end to end with the real driver bundle in the simulated audio server: an application's
// stereo signal goes through the driver's output ring and the pass-through route onto a physical device's
// output, sample for sample; a physical microphone goes through the input route and the input ring to a
// recording application.
#include "RoutingTestSupport.hpp"

#include <Routing/CoreAudioDriverTransportControl.hpp>
#include <Routing/DefaultPhysicalDeviceIOFactory.hpp>
#include <Routing/PassthroughRouteChain.hpp>
#include <Routing/RouteMatrices.hpp>
#include <Routing/RouteRenderContext.hpp>
#include <Routing/RouteSpectrumFeed.hpp>
#include <Routing/SharedAudioTransportOwner.hpp>

#include <BrumeCore/AudioStreamFormat.hpp>

#include <chrono>
#include <filesystem>

namespace routingtest {
namespace {

using brume::AudioDirection;
using brume::AudioStreamFormat;
using brume::RouteRenderContext;
using brume::SharedAudioLayout;
using hal::Player;
using hal::Recorder;
using namespace std::chrono_literals;

const std::filesystem::path driverBundle{BRUME_DRIVER_BUNDLE_DIR};
const SharedAudioLayout ringLayout = *SharedAudioLayout::make(16, 4096);

AudioStreamFormat planar(std::uint32_t channels) {
    return AudioStreamFormat(48000, channels, false, brume::AudioSampleRepresentation::float32);
}

brume::PhysicalDeviceIO::RenderHandler handlerOf(const std::shared_ptr<RouteRenderContext>& context) {
    return [context](hal::AudioBufferList* buffers, std::uint32_t frames) { return context->render(buffers, frames); };
}

// Where in the test signal an interleaved stream of `channels` channels stands: every frame either exact
// silence (the route waiting for the ring) or the next frame of the signal, channel c carrying signal
// channel sourceOf[c]. Returns the number of signal frames, or -1 at the first frame that is neither.
std::int64_t signalFrames(const std::vector<float>& samples, std::uint32_t channels,
                          const std::vector<std::uint32_t>& sourceOf, std::string& mismatch) {
    std::int64_t next = -1;
    std::int64_t count = 0;
    for (std::size_t frame = 0; frame * channels < samples.size(); ++frame) {
        const float* at = &samples[frame * channels];
        bool silent = true;
        for (std::uint32_t c = 0; c < channels; ++c) {
            silent = silent && at[c] == 0.0F;
        }
        bool signalSilent = next >= 0;
        for (std::uint32_t c = 0; c < channels && signalSilent; ++c) {
            signalSilent = hal::testSignalSample(static_cast<std::uint64_t>(next), sourceOf[c]) == 0.0F;
        }
        if (silent && !signalSilent) {
            continue;  // a gap while the route waited
        }
        if (next < 0) {
            // The signal's first channel rises by 1/4096 per frame: its value names the frame modulo 4096.
            next = static_cast<std::int64_t>((at[0] + 0.5F) * 4096.0F);
        }
        for (std::uint32_t c = 0; c < channels; ++c) {
            if (at[c] != hal::testSignalSample(static_cast<std::uint64_t>(next), sourceOf[c])) {
                mismatch = "frame " + std::to_string(frame) + " channel " + std::to_string(c) + ": " +
                           std::to_string(at[c]) + " where signal frame " + std::to_string(next) + " has " +
                           std::to_string(hal::testSignalSample(static_cast<std::uint64_t>(next), sourceOf[c]));
                return -1;
            }
        }
        ++next;
        ++count;
    }
    return count;
}

class RenderPathDriver : public RoutingTest {
protected:
    void SetUp() override {
        dispatch::VirtualTime::enable();
        const auto error = hal::server::loadPlugIn(driverBundle);
        ASSERT_FALSE(error.has_value()) << error->what();
        control_ = brume::CoreAudioDriverTransportControl::make(virtualUID);
        ASSERT_NE(control_, nullptr);
        owner_.emplace(ringLayout, control_);
    }
    void TearDown() override {
        owner_.reset();
        RoutingTest::TearDown();
    }

    std::shared_ptr<brume::CoreAudioDriverTransportControl> control_;
    std::optional<brume::SharedAudioTransportOwner> owner_;
    brume::DefaultPhysicalDeviceIOFactory factory_;
};

TEST_F(RenderPathDriver, AnApplicationsStereoReachesTheSpeakersSampleForSample) {
    auto speakers = device("speakers", 0, 2);
    speakers.setOutputCaptureCapacity(2 * 48000);
    add(speakers);
    const auto transport = owner_->transport();
    const auto context = std::make_shared<RouteRenderContext>(
        std::make_shared<brume::PassthroughRouteChain>(2), 2, 2, transport, AudioDirection::output, nullptr, nullptr,
        brume::makeRouteMatrices(2, 2, ringLayout.channels(), {brume::Speaker::left, brume::Speaker::right}));
    const auto io = factory_.makeRouteIO(AudioDirection::output, handlerOf(context), {}, {}, {});

    auto player = Player::create(control_->device(), 2, hal::testSignal());
    ASSERT_EQ(player->start(), 0);
    io->open("speakers", AudioDirection::output, planar(2));
    io->start();
    dispatch::VirtualTime::advance(400ms);
    io->stop();
    io->close();
    ASSERT_EQ(player->stop(), 0);

    const auto capture = hal::test::deviceOutputCapture("speakers");
    ASSERT_TRUE(capture.has_value());
    ASSERT_GT(capture->framesReceived, 10'000U);
    std::string mismatch;
    const auto frames = signalFrames(capture->samples, 2, {0, 1}, mismatch);
    EXPECT_GE(frames, 10'000) << mismatch;
    EXPECT_EQ(context->renderErrorCounter().load(), 0U);
    EXPECT_EQ(context->renderedCounter().load(), capture->framesReceived);
    EXPECT_EQ(context->renderedCounter().load() - context->underrunCounter().load(),
              static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0)));
}

TEST_F(RenderPathDriver, AMicrophoneReachesARecordingApplicationThroughTheInputRing) {
    auto microphone = device("microphone", 1, 0);
    microphone.setInputSignal(hal::test::signal::testSignal());
    add(microphone);
    const auto transport = owner_->transport();
    const auto feed = brume::RouteSpectrumFeed::make(2, 48000);
    const auto context = std::make_shared<RouteRenderContext>(std::make_shared<brume::PassthroughRouteChain>(2), 2, 1,
                                                              transport, AudioDirection::input, nullptr, feed,
                                                              std::nullopt);
    const auto io = factory_.makeRouteIO(AudioDirection::input, handlerOf(context), {}, {}, {});

    auto recorder = Recorder::create(control_->device(), 2 * 48000);
    ASSERT_EQ(recorder->start(), 0);
    io->open("microphone", AudioDirection::input, planar(1));
    io->start();
    dispatch::VirtualTime::advance(400ms);
    io->stop();
    io->close();
    ASSERT_EQ(recorder->stop(), 0);

    const auto capture = recorder->capture();
    ASSERT_FALSE(capture.blocks.empty());
    const auto channels = capture.blocks.front().channels;
    ASSERT_EQ(channels, 2U);
    // The one microphone channel, widened to the chain's two, arrives on both of the recording's.
    std::string mismatch;
    const auto frames = signalFrames(capture.samples, channels, {0, 0}, mismatch);
    EXPECT_GE(frames, 10'000) << mismatch;
    EXPECT_EQ(context->renderErrorCounter().load(), 0U);
    EXPECT_GT(context->renderedCounter().load(), 10'000U);
}

}  // namespace
}  // namespace routingtest
