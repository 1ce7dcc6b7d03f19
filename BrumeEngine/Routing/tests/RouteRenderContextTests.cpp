// The render context block by block: the guard, both sources, the adapters' choice of matrix or mixer,
// the counters, the peak words with their window, the chain's failure, the monitor and spectrum feeds, the
// input ring, and that no render allocates or locks.
#include "RenderPathFixtures.hpp"

#include <Routing/InputMonitorBuffer.hpp>
#include <Routing/PassthroughRouteChain.hpp>
#include <Routing/RouteMatrices.hpp>
#include <Routing/RouteRenderContext.hpp>
#include <Routing/RouteSpectrumFeed.hpp>

#include <BrumeCore/ChannelMixer.hpp>
#include <BrumeCore/SpeakerLayout.hpp>

#include <BrumeTest/RealtimeGuard.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace {

using brume::AudioDirection;
using brume::ChannelMixer::mixPlanes;
using brume::makeRouteMatrices;
using brume::OutputTransportReader;
using brume::RouteMatrices;
using brume::RouteRenderContext;
using brume::Speaker;
using brume::SpeakerList;
using renderpath::AttachedTransport;
using renderpath::DeviceBuffers;
using renderpath::ScriptedChain;

// An exactly representable sample, distinct for every channel and frame.
float sample(std::size_t channel, std::size_t frame) {
    // The + 1 keeps the very first sample off zero, so a frame that was really played can be told
    // from silence: sample(0, 0) is 1/65536 and sample(1, 0) is 5001/65536. The divisor is a power
    // of two, so the small integer above it survives the division without rounding and the tests
    // can compare with exact equality.
    return static_cast<float>(channel * 5000 + frame + 1) / 65536.0F;
}

// A planar block of `channels` x `frames` test samples, starting at frame `first`.
std::vector<float> block(std::size_t channels, std::size_t frames, std::size_t first = 0) {
    // The layout is planar: channel c starts at c * frames and its samples lie next to each other,
    // so block(2, 100)[100] is the first sample of channel 1.
    std::vector<float> data(channels * frames);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < frames; ++i) {
            // `first` shifts the frame number but not the position, so successive blocks continue
            // one stream: block(2, 100, 512)[0] is sample(0, 512).
            data[c * frames + i] = sample(c, first + i);
        }
    }
    return data;
}

// Plays the driver's part: fills the output ring with test samples as wide as the transport's own
// layout, so that the planes line up with the ring's channels. The write must take every frame, or
// the counts expected later would be off. A failed ASSERT leaves just this helper; the calling
// test carries on.
void playIntoRing(AttachedTransport& transport, std::size_t frames, std::size_t first = 0) {
    const auto channels = transport.transport->layout().channels();
    const auto data = block(channels, frames, first);
    ASSERT_EQ(transport.transport->outputRing()->write(data.data(), static_cast<std::uint32_t>(frames)), frames);
}

// The three counters are compared as one value, so a check that expects one of them to move also
// pins the other two.
struct Counts {
    std::uint64_t rendered;
    std::uint64_t underruns;
    std::uint64_t errors;
    friend bool operator==(const Counts&, const Counts&) = default;
};

// googletest finds this operator through the argument's namespace and prints the counters with it
// when a comparison fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << "rendered " << c.rendered << ", underruns " << c.underruns << ", errors " << c.errors;
}

// Takes three separate loads, which agree with one another because the tests in this file render
// on the same thread that reads.
Counts counts(const RouteRenderContext& context) {
    return {context.renderedCounter().load(), context.underrunCounter().load(), context.renderErrorCounter().load()};
}

// The planes of a list of vectors, as the mixer and matrices take them.
template <class Vectors>
std::vector<const float*> sourcesOf(const Vectors& planes) {
    // The pointers are borrowed from the planes and hold as long as those vectors are neither
    // destroyed nor resized.
    std::vector<const float*> pointers;
    for (const auto& plane : planes) {
        pointers.push_back(plane.data());
    }
    return pointers;
}

std::vector<std::vector<float>> planesOf(std::size_t channels) {
    // 4096 frames is the largest block a render accepts, so a plane has room for whatever block
    // size a test uses. The zeros beyond the frames in use play no part in the comparisons.
    return std::vector<std::vector<float>>(channels, std::vector<float>(4096, 0.0F));
}

// Takes the planes by non-const reference because the mixer and the matrices write through these
// pointers.
std::vector<float*> destsOf(std::vector<std::vector<float>>& planes) {
    std::vector<float*> pointers;
    for (auto& plane : planes) {
        pointers.push_back(plane.data());
    }
    return pointers;
}

// Equality is exact, without a tolerance, because the expected planes come from the same mixer or
// matrix operations on the same samples. The ASSERT stops at the first differing frame of a plane,
// which gives one message instead of hundreds, while the caller goes on to its next plane.
void expectPlanesEqual(const std::vector<float>& actual, const std::vector<float>& expected, std::size_t frames,
                       const std::string& what) {
    for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_EQ(actual[i], expected[i]) << what << " frame " << i;
    }
}

const SpeakerList stereo{Speaker::left, Speaker::right};

// --- Construction -----------------------------------------------------------------------------------------

TEST(RouteRenderContext, DerivesItsWidthsAndRefusesWhatItCannotRender) {
    AttachedTransport ring(16);
    auto chain = std::make_shared<ScriptedChain>(2);
    struct Case {
        AudioDirection direction;
        bool transport;
        std::int64_t c, h, sourceChannels, transportChannels;
    };
    // The source width follows the direction. An input route takes the narrower of chain and
    // device, so 2 with 4 and 4 with 2 both give 2, while an output route gives the device width,
    // 6 beside a chain of 2. The transport width is the ring's 16 when the route has a transport.
    for (const Case& w : std::to_array<Case>({
             {AudioDirection::input, true, 2, 4, 2, 16},
             {AudioDirection::input, false, 4, 2, 2, 2},
             {AudioDirection::output, true, 2, 6, 6, 16},
             {AudioDirection::output, false, 6, 2, 2, 2},
         })) {
        RouteRenderContext context(chain, w.c, w.h, w.transport ? ring.transport : nullptr, w.direction, nullptr,
                                   nullptr, std::nullopt);
        EXPECT_EQ(context.hardwareSourceChannels(), w.sourceChannels);
        EXPECT_EQ(context.transportChannels(), w.transportChannels);
        EXPECT_EQ(context.transportReader() != nullptr, w.transport && w.direction == AudioDirection::output);
        EXPECT_EQ(counts(context), (Counts{0, 0, 0}));
        // The words are joined with OR, so the result is zero only when all three are zero.
        EXPECT_EQ(context.rawPeak().load() | context.postPeak().load() | context.peakWindow().load(), 0U);
    }

    // Each call tries one construction and lets the context go at once. `chain` is copied into the
    // parameter and so is still there for the next call. Transport and direction stay the same,
    // which leaves the argument under test as the one difference.
    const auto make = [&](std::shared_ptr<brume::RouteChain> c, std::int64_t channels, std::int64_t hardware,
                          std::optional<RouteMatrices> matrices) {
        RouteRenderContext context(std::move(c), channels, hardware, ring.transport, AudioDirection::output, nullptr,
                                   nullptr, std::move(matrices));
    };
    EXPECT_THROW(make(nullptr, 2, 2, std::nullopt), std::invalid_argument);
    // Both widths have to lie in 1 to 32: 0 and 33, the nearest values outside, are tried first
    // for the chain and then for the device.
    EXPECT_THROW(make(chain, 0, 2, std::nullopt), std::invalid_argument);
    EXPECT_THROW(make(chain, 33, 2, std::nullopt), std::invalid_argument);
    EXPECT_THROW(make(chain, 2, 0, std::nullopt), std::invalid_argument);
    EXPECT_THROW(make(chain, 2, 33, std::nullopt), std::invalid_argument);
    // Matrices built for another chain width or device.
    EXPECT_THROW(make(chain, 2, 2, makeRouteMatrices(2, 6, 16, stereo)), std::invalid_argument);
    // Here the matrices are built for one speaker against a device of two channels, and in the
    // next line for a ring of 8 channels against the transport's 16.
    EXPECT_THROW(make(chain, 2, 2, makeRouteMatrices(2, 2, 16, SpeakerList{Speaker::left})), std::invalid_argument);
    EXPECT_THROW(make(chain, 2, 2, makeRouteMatrices(2, 2, 8, stereo)), std::invalid_argument);
    // The matching set is accepted, which ties the refusals above to the mismatched widths and not
    // to the passing of matrices as such.
    EXPECT_NO_THROW(make(chain, 2, 2, makeRouteMatrices(2, 2, 16, stereo)));
}

// --- The guard --------------------------------------------------------------------------------------------

TEST(RouteRenderContext, ABadCallCountsOneErrorAndTouchesNothingElse) {
    struct Route {
        AudioDirection direction;
        bool transport;
    };
    struct Call {
        std::uint32_t frames;
        bool list;
        int bufferDelta;
    };
    // Each of the four routes meets each of the five bad calls, because the guard has to refuse
    // them before direction and transport decide where the samples come from.
    for (const Route& route : std::to_array<Route>({{AudioDirection::output, true},
                                                    {AudioDirection::output, false},
                                                    {AudioDirection::input, true},
                                                    {AudioDirection::input, false}})) {
        // The calls are an empty block, one frame more than the limit of 4096, no buffer list, one
        // device buffer too few and one too many. A block of zero frames therefore counts as an
        // error, not as a render of nothing.
        for (const Call& call : std::to_array<Call>({{0, true, 0}, {4097, true, 0}, {64, false, 0}, {64, true, -1},
                                                     {64, true, 1}})) {
            AttachedTransport ring(16);
            // Frames waiting in the ring make a late guard visible: a render that got past it
            // would take or skip frames, or move the reader on from waiting to playing.
            playIntoRing(ring, 1024);
            auto chain = std::make_shared<ScriptedChain>(2);
            RouteRenderContext context(chain, 2, 2, route.transport ? ring.transport : nullptr, route.direction, nullptr,
                                       nullptr, std::nullopt);
            // The sum is taken as a signed int before the cast, so a delta of -1 gives one buffer.
            // The fill of 9.0 is far above the test samples, so a sample that was overwritten
            // shows at once.
            DeviceBuffers device(static_cast<std::uint32_t>(2 + call.bufferDelta), 9.0F);
            const auto status = context.render(call.list ? device.list() : nullptr, call.frames);
            const std::string what = std::to_string(call.frames) + " frames, delta " + std::to_string(call.bufferDelta);
            EXPECT_EQ(status, -50) << what;
            EXPECT_EQ(counts(context), (Counts{0, 0, 1})) << what;
            EXPECT_EQ(chain->calls, 0) << what;
            EXPECT_EQ(context.rawPeak().load() | context.postPeak().load(), 0U) << what;
            EXPECT_EQ(device.plane(0)[0], 9.0F) << what;
            // An accepted render cuts the byte size down to the block, which would be 64 * 4 = 256
            // here. A refused one must leave the full 16384 bytes standing.
            EXPECT_EQ(device.buffer(0).mDataByteSize, 4096U * 4) << what;
            EXPECT_EQ(ring.transport->outputRing()->availableFrames(), 1024U) << what;
            if (context.transportReader() != nullptr) {
                EXPECT_EQ(context.transportReader()->state(), OutputTransportReader::State::waiting) << what;
            }
        }
    }
}

TEST(RouteRenderContext, ABufferWithoutDataOrShorterThanTheBlockIsRefused) {
    // Output route with a transport: the device buffers are met only at the end, so the chain has run and
    // the channels before the bad one are written.
    for (const bool missing : {true, false}) {
        AttachedTransport ring(16);
        auto chain = std::make_shared<ScriptedChain>(2);
        RouteRenderContext context(chain, 2, 2, ring.transport, AudioDirection::output, nullptr, nullptr,
                                   makeRouteMatrices(2, 2, 16, stereo));
        // With nothing in the ring the block is silence, so a channel that was written turns from
        // 9.0 to 0.0 and one that was not keeps its 9.0.
        DeviceBuffers device(2, 9.0F);
        if (missing) {
            device.buffer(1).mData = nullptr;
        } else {
            // 252 bytes hold 63 samples, one short of the 64 asked for and so the closest size
            // that must still be refused.
            device.buffer(1).mDataByteSize = 64 * 4 - 4;
        }
        EXPECT_EQ(context.render(device.rawList(), 64), -50);
        // The error is counted on top of the other counters, not instead of them. The chain has
        // already run when the bad buffer is met, so the 64 frames count as rendered, and also as
        // missing because the ring was empty.
        EXPECT_EQ(counts(context), (Counts{64, 64, 1}));
        EXPECT_EQ(device.plane(0)[0], 0.0F);
        EXPECT_EQ(device.buffer(0).mDataByteSize, 64U * 4);
        EXPECT_EQ(device.plane(1)[0], 9.0F);
    }
    // Routes whose source is the device: refused before the chain runs.
    for (const auto direction : {AudioDirection::input, AudioDirection::output}) {
        auto chain = std::make_shared<ScriptedChain>(2);
        RouteRenderContext context(chain, 2, 2, nullptr, direction, nullptr, nullptr, std::nullopt);
        DeviceBuffers device(2, 9.0F);
        device.buffer(1).mData = nullptr;
        EXPECT_EQ(context.render(device.list(), 64), -50);
        // The bad buffer is met before any frame counts as rendered, which leaves one error and
        // nothing else.
        EXPECT_EQ(counts(context), (Counts{0, 0, 1}));
        EXPECT_EQ(chain->calls, 0);
    }
}

// --- Output route with a transport ------------------------------------------------------------------------

TEST(RouteRenderContext, OutputWhileTheDriverWritesNothingIsSilenceAndUnderrunEveryCycle) {
    AttachedTransport ring(16);
    auto chain = std::make_shared<ScriptedChain>(2);
    RouteRenderContext context(chain, 2, 2, ring.transport, AudioDirection::output, nullptr, nullptr,
                               makeRouteMatrices(2, 2, 16, stereo));
    DeviceBuffers device(2, 9.0F);
    // Three cycles show that both counters grow by the block each time and stand at 1536 after the
    // last one. An empty ring is an underrun and not an error, so the status stays 0.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        EXPECT_EQ(context.render(device.list(), 512), 0);
        EXPECT_EQ(counts(context), (Counts{512U * cycle, 512U * cycle, 0}));
        EXPECT_EQ(chain->seen[0][511], 0.0F);
        EXPECT_EQ(device.plane(1)[511], 0.0F);
        // Sample 512 is the first one beyond the block and still holds the fill: a render writes
        // just the frames it was asked for.
        EXPECT_EQ(device.plane(1)[512], 9.0F);
        EXPECT_EQ(device.buffer(1).mDataByteSize, 512U * 4);
    }
    EXPECT_TRUE(chain->inPlace);
}

TEST(RouteRenderContext, OutputStartsTheCycleAfterFramesAppearAndPadsAShortReadWithSilence) {
    AttachedTransport ring(16);
    auto chain = std::make_shared<ScriptedChain>(2);
    RouteRenderContext context(chain, 2, 2, ring.transport, AudioDirection::output, nullptr, nullptr,
                               makeRouteMatrices(2, 2, 16, stereo));
    DeviceBuffers device(2);
    playIntoRing(ring, 512);

    // The cycle that finds frames still plays silence and counts them missing.
    EXPECT_EQ(context.render(device.list(), 512), 0);
    EXPECT_EQ(counts(context), (Counts{512, 512, 0}));
    EXPECT_EQ(device.plane(0)[0], 0.0F);
    EXPECT_EQ(context.transportReader()->state(), OutputTransportReader::State::playing);

    // The next reads the ring; stereo through identity matrices arrives sample for sample.
    EXPECT_EQ(context.render(device.list(), 512), 0);
    EXPECT_EQ(counts(context), (Counts{1024, 512, 0}));
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < 512; ++i) {
            ASSERT_EQ(device.plane(c)[i], sample(c, i)) << c << " " << i;
        }
    }

    // 100 of 512: the ring's frames, then silence; 412 missing, and the reader waits again.
    playIntoRing(ring, 100, 512);
    EXPECT_EQ(context.render(device.list(), 512), 0);
    // Underruns count frames, not cycles: 512 from the starting cycle and 412 from this one make
    // 924, while the rendered count takes the full block and reaches 1536.
    EXPECT_EQ(counts(context), (Counts{1536, 924, 0}));
    // Frame 99 of this block is frame 512 + 99 = 611 of the stream, the last one the ring had to
    // give.
    EXPECT_EQ(chain->seen[1][99], sample(1, 611));
    EXPECT_EQ(device.plane(1)[99], sample(1, 611));
    for (std::size_t i = 100; i < 512; ++i) {
        ASSERT_EQ(chain->seen[0][i], 0.0F) << i;
        ASSERT_EQ(device.plane(0)[i], 0.0F) << i;
    }
    // The short read sends the reader back to waiting, so the next frames to arrive will again
    // cost one cycle of silence before they are heard.
    EXPECT_EQ(context.transportReader()->state(), OutputTransportReader::State::waiting);
    // Nothing was skipped, since the cycle that started playback found exactly one block in the
    // ring.
    EXPECT_EQ(context.transportReader()->skippedFrames(), 0U);
}

// A backlog that built up while nothing read the ring (before the route, while bypassed) is passed on the
// cycle that starts playing, so playback begins at the newest block instead of seconds behind for good.
TEST(RouteRenderContext, OutputDropsTheBacklogButTheNewestBlockWhenItStartsPlaying) {
    AttachedTransport ring(16);
    RouteRenderContext context(std::make_shared<ScriptedChain>(2), 2, 2, ring.transport, AudioDirection::output,
                               nullptr, nullptr, makeRouteMatrices(2, 2, 16, stereo));
    DeviceBuffers device(2);
    // The three writes form one stream of 4096 + 4096 + 300 = 8492 frames, numbered on from write
    // to write so that the sample values tell where playback begins.
    playIntoRing(ring, 4096);
    playIntoRing(ring, 4096, 4096);
    playIntoRing(ring, 300, 8192);

    EXPECT_EQ(context.render(device.list(), 512), 0);
    // Of the 8492 frames 7980 are dropped and one block of 512 is kept for the next cycle. The
    // drop happens on the silent cycle that finds the frames, before any of them is played.
    EXPECT_EQ(context.transportReader()->skippedFrames(), 8492U - 512U);
    EXPECT_EQ(ring.transport->outputRing()->availableFrames(), 512U);
    EXPECT_EQ(context.render(device.list(), 512), 0);
    for (std::size_t i = 0; i < 512; ++i) {
        // Playback begins at frame 7980 and runs to 8491, the last frame written before it
        // started.
        ASSERT_EQ(device.plane(1)[i], sample(1, 8492 - 512 + i)) << i;
    }

    // Steady state skips nothing: a block written, a block read.
    playIntoRing(ring, 512, 8492);
    EXPECT_EQ(context.render(device.list(), 512), 0);
    EXPECT_EQ(device.plane(0)[0], sample(0, 8492));
    EXPECT_EQ(context.transportReader()->skippedFrames(), 8492U - 512U);
    // Dropped frames show in skippedFrames and not among the underruns. Three cycles render 1536
    // frames, and the 512 missing ones all belong to the silent first cycle.
    EXPECT_EQ(counts(context), (Counts{1536, 512, 0}));
}

TEST(RouteRenderContext, EachAdapterUsesTheMatricesWhenThereAreSomeAndTheMixerOtherwise) {
    // A 5.1 stream into a stereo chain and a mono device: the speaker matrices fold with the centre and
    // surrounds, the count mixer takes the first two ring channels and halves their sum.
    const SpeakerList mono{Speaker::mono};
    const RouteMatrices matrices = makeRouteMatrices(6, 2, 16, mono);
    const std::uint32_t frames = 256;
    // These are the same samples that playIntoRing writes, so the expected chain input can be
    // worked out without reading the ring.
    const auto ringBlock = block(16, frames);
    std::vector<const float*> ringPlanes;
    for (std::size_t c = 0; c < 16; ++c) {
        ringPlanes.push_back(ringBlock.data() + c * frames);
    }

    std::array<std::vector<std::vector<float>>, 2> chainIn;
    std::array<std::vector<std::vector<float>>, 2> deviceOut;
    for (const bool withMatrices : {true, false}) {
        AttachedTransport ring(16);
        auto chain = std::make_shared<ScriptedChain>(2);
        // A gain other than 1 makes the chain's output differ from its input, so the device
        // comparison also proves that the second adapter reads what the chain wrote.
        chain->gain = 0.5F;
        RouteRenderContext context(chain, 2, 1, ring.transport, AudioDirection::output, nullptr, nullptr,
                                   withMatrices ? std::optional<RouteMatrices>(matrices) : std::nullopt);
        playIntoRing(ring, frames);
        DeviceBuffers device(1);
        ASSERT_EQ(context.render(device.list(), frames), 0);  // finds the frames
        ASSERT_EQ(context.render(device.list(), frames), 0);  // plays them

        auto expectedIn = planesOf(2);
        auto inDests = destsOf(expectedIn);
        if (withMatrices) {
            // The expected planes are built with the very matrices or mixer the context should
            // have picked. What is tested is therefore the choice and the order of ring, chain and
            // device, not the arithmetic of either adapter.
            matrices.ring().apply(ringPlanes, inDests, frames);
        } else {
            mixPlanes(ringPlanes, 16, inDests, 2, frames);
        }
        auto afterChain = expectedIn;
        for (auto& plane : afterChain) {
            for (auto& s : plane) {
                s *= 0.5F;
            }
        }
        auto expectedOut = planesOf(1);
        auto outDests = destsOf(expectedOut);
        if (withMatrices) {
            matrices.hardware().apply(sourcesOf(afterChain), outDests, frames);
        } else {
            // Frame 0 without matrices, traced: the ring gives 1/65536 and 5001/65536, the chain
            // halves them to 0.5/65536 and 2500.5/65536, and the fold to one channel takes half
            // their sum, 1250.5/65536.
            mixPlanes(sourcesOf(afterChain), 2, outDests, 1, frames);
        }
        expectPlanesEqual(chain->seen[0], expectedIn[0], frames, "chain left");
        expectPlanesEqual(chain->seen[1], expectedIn[1], frames, "chain right");
        expectPlanesEqual(device.plane(0), expectedOut[0], frames, "device");
        // Index 1 holds the run with matrices and index 0 the one without, kept beyond the loop so
        // that the two can be compared.
        chainIn[withMatrices ? 1 : 0] = expectedIn;
        deviceOut[withMatrices ? 1 : 0] = expectedOut;
    }
    // The two ways differ, so the comparisons above tell them apart.
    EXPECT_NE(chainIn[0][0][0], chainIn[1][0][0]);
    EXPECT_NE(deviceOut[0][0][0], deviceOut[1][0][0]);
}

TEST(RouteRenderContext, AFailingChainSilencesItsBlockAndTheNextRendersNormally) {
    AttachedTransport ring(16);
    auto chain = std::make_shared<ScriptedChain>(2);
    RouteRenderContext context(chain, 2, 2, ring.transport, AudioDirection::output, nullptr, nullptr,
                               makeRouteMatrices(2, 2, 16, stereo));
    DeviceBuffers device(2, 9.0F);
    // The first render finds these frames and plays silence, so the failure set up below falls on
    // a block that carries sound.
    playIntoRing(ring, 64);
    ASSERT_EQ(context.render(device.list(), 64), 0);

    chain->status = 1234;
    // The chain's own status comes back from the render unchanged, which tells it apart from the
    // -50 of a refused call.
    EXPECT_EQ(context.render(device.list(), 64), 1234);
    // The failed block still counts as rendered. Its frames were all in the ring, so the 64
    // underruns are those of the starting cycle.
    EXPECT_EQ(counts(context), (Counts{128, 64, 1}));
    EXPECT_EQ(chain->seen[0][0], sample(0, 0));
    for (std::size_t i = 0; i < 64; ++i) {
        ASSERT_EQ(device.plane(0)[i], 0.0F) << i;
        ASSERT_EQ(device.plane(1)[i], 0.0F) << i;
    }
    const auto window = context.peakWindow().load();
    // The raw peak is taken ahead of the chain and keeps the level of the block, while the post
    // peak describes what is left after the failure, which is silence.
    EXPECT_GT(*RouteRenderContext::peakInWindow(context.rawPeak().load(), window), 0.0F);
    EXPECT_EQ(*RouteRenderContext::peakInWindow(context.postPeak().load(), window), 0.0F);

    chain->status = 0;
    playIntoRing(ring, 64, 64);
    EXPECT_EQ(context.render(device.list(), 64), 0);
    EXPECT_EQ(counts(context), (Counts{192, 64, 1}));
    // Frame 64 follows on directly: the failed block took its 64 frames out of the ring, so they
    // are not played a cycle late.
    EXPECT_EQ(device.plane(1)[0], sample(1, 64));
}

// --- Routes whose source is the device --------------------------------------------------------------------

TEST(RouteRenderContext, AnOutputRouteWithoutATransportPlaysSilenceNotWhatTheBuffersHeld) {
    auto chain = std::make_shared<ScriptedChain>(2);
    RouteRenderContext context(chain, 2, 2, nullptr, AudioDirection::output, nullptr, nullptr, std::nullopt);
    // The 0.25 marks whatever the buffers held before the call. The checks on the chain's input
    // below show that it is cleared before the chain runs, not just on the way out.
    DeviceBuffers device(2, 0.25F);
    EXPECT_EQ(context.render(device.list(), 128), 0);
    // There is no ring that could run short, so the silence is a normal result and adds no
    // underruns.
    EXPECT_EQ(counts(context), (Counts{128, 0, 0}));
    for (std::size_t i = 0; i < 128; ++i) {
        ASSERT_EQ(chain->seen[0][i], 0.0F) << i;
        ASSERT_EQ(device.plane(0)[i], 0.0F) << i;
        ASSERT_EQ(device.plane(1)[i], 0.0F) << i;
    }
}

TEST(RouteRenderContext, InputFeedsTheChainFromTheDeviceAndWritesTheRingAndTheDeviceBack) {
    struct Case {
        std::uint32_t h, c;
        bool transport;
    };
    const std::uint32_t frames = 300;
    // The rows run from device to chain: narrowing from 4 to 2, one channel into two, equal widths
    // without a transport, and widening from 2 to 6.
    for (const Case& w : std::to_array<Case>({{4, 2, true}, {1, 2, true}, {2, 2, false}, {2, 6, true}})) {
        const std::string what = std::to_string(w.h) + " -> " + std::to_string(w.c);
        AttachedTransport ring(16);
        auto chain = std::make_shared<ScriptedChain>(w.c);
        chain->gain = 2.0F;
        RouteRenderContext context(chain, w.c, w.h, w.transport ? ring.transport : nullptr, AudioDirection::input,
                                   nullptr, nullptr, std::nullopt);
        DeviceBuffers device(w.h);
        for (std::size_t k = 0; k < w.h; ++k) {
            for (std::size_t i = 0; i < frames; ++i) {
                device.plane(k)[i] = sample(k, i);
            }
        }
        auto captured = planesOf(w.h);
        for (std::size_t k = 0; k < w.h; ++k) {
            // The copy has to be taken before the render, which writes its result back into the
            // same device buffers.
            captured[k] = device.plane(k);
        }
        ASSERT_EQ(context.render(device.list(), frames), 0) << what;
        EXPECT_EQ(counts(context), (Counts{frames, 0, 0})) << what;

        // Only the first min(C, H) device channels feed the chain.
        auto expectedIn = planesOf(w.c);
        auto inDests = destsOf(expectedIn);
        // For 4 -> 2 the mixer is told of two sources although four are listed, so device channels
        // 2 and 3 do not reach the chain. For 1 -> 2 the device is the narrower side and its one
        // channel is the source.
        mixPlanes(sourcesOf(captured), std::min(w.c, w.h), inDests, w.c, frames);
        for (std::size_t c = 0; c < w.c; ++c) {
            expectPlanesEqual(chain->seen[c], expectedIn[c], frames, what + " chain " + std::to_string(c));
        }
        auto afterChain = expectedIn;
        for (auto& plane : afterChain) {
            for (auto& s : plane) {
                s *= 2.0F;
            }
        }
        auto expectedDevice = planesOf(w.h);
        auto deviceDests = destsOf(expectedDevice);
        // The device and, further down, the ring are each mixed straight from the chain's output.
        // A ring fed from the device's result would differ for 2 -> 6, where the device keeps
        // fewer channels than the chain has.
        mixPlanes(sourcesOf(afterChain), w.c, deviceDests, w.h, frames);
        for (std::size_t k = 0; k < w.h; ++k) {
            expectPlanesEqual(device.plane(k), expectedDevice[k], frames, what + " device " + std::to_string(k));
        }

        const auto inputRing = ring.transport->inputRing();
        if (!w.transport) {
            // The fixture has an input ring in any case. When the route was not given the
            // transport, nothing may have arrived in it.
            EXPECT_EQ(inputRing->availableFrames(), 0U) << what;
            continue;
        }
        auto expectedRing = planesOf(16);
        auto ringDests = destsOf(expectedRing);
        mixPlanes(sourcesOf(afterChain), w.c, ringDests, 16, frames);
        std::vector<float> recorded(16 * frames);
        ASSERT_EQ(inputRing->read(recorded.data(), frames), frames) << what;
        for (std::size_t r = 0; r < 16; ++r) {
            // The ring is read as planes of 300 frames, so channel 1 is samples 300 to 599 of the
            // buffer.
            const std::vector<float> plane(recorded.begin() + static_cast<std::ptrdiff_t>(r * frames),
                                           recorded.begin() + static_cast<std::ptrdiff_t>((r + 1) * frames));
            expectPlanesEqual(plane, expectedRing[r], frames, what + " ring " + std::to_string(r));
        }
    }
}

// --- Peaks ------------------------------------------------------------------------------------------------

TEST(RouteRenderContext, PeaksIgnoreANotANumberPlaneAndAnInfiniteSampleZeroesTheCycle) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float left, right;  // one sample of each device channel; the rest are 0.1
        float raw;
    };
    // Peaks are magnitudes, so -0.75 counts as 0.75. A NaN in one channel leaves the other
    // channel's 0.5 as the result, whichever side it is on. An infinity of either sign turns the
    // peak of the whole cycle into 0, although the other channel holds a valid 0.5.
    for (const Case& c : std::to_array<Case>({{0.5F, 0.25F, 0.5F},
                                              {0.25F, -0.75F, 0.75F},
                                              {0.5F, nan, 0.5F},
                                              {nan, 0.5F, 0.5F},
                                              {inf, 0.5F, 0.0F},
                                              {0.5F, -inf, 0.0F}})) {
        auto chain = std::make_shared<ScriptedChain>(2);
        // Halving in the chain separates the two words: for a raw peak of 0.75 the post peak must
        // be 0.375, so a mix-up between them would show.
        chain->gain = 0.5F;
        RouteRenderContext context(chain, 2, 2, nullptr, AudioDirection::input, nullptr, nullptr, std::nullopt);
        DeviceBuffers device(2, 0.1F);
        device.plane(0)[7] = c.left;
        device.plane(1)[9] = c.right;
        // Index 64 is the first sample past a block of 64, and a scan that ran one too far would
        // report 20.
        device.plane(0)[64] = 20.0F;  // beyond the block
        ASSERT_EQ(context.render(device.list(), 64), 0);
        const auto window = context.peakWindow().load();
        // An optional is compared with a float here, so a word that does not belong to the window
        // fails the check just as a wrong value does.
        EXPECT_EQ(RouteRenderContext::peakInWindow(context.rawPeak().load(), window), c.raw) << c.left << " " << c.right;
        EXPECT_EQ(RouteRenderContext::peakInWindow(context.postPeak().load(), window), c.raw * 0.5F)
            << c.left << " " << c.right;
    }
}

TEST(RouteRenderContext, APeakWordKeepsTheLargestPeakOfItsWindowAndANewWindowStartsAfresh) {
    auto chain = std::make_shared<ScriptedChain>(1);
    RouteRenderContext context(chain, 1, 1, nullptr, AudioDirection::input, nullptr, nullptr, std::nullopt);
    DeviceBuffers device(1);
    // The other samples stay zero, so the block's peak is exactly the value put into frame 0,
    // which the next call overwrites.
    const auto renderPeak = [&](float peak) {
        device.plane(0)[0] = peak;
        ASSERT_EQ(context.render(device.list(), 32), 0);
    };
    const auto peakNow = [&] {
        return RouteRenderContext::peakInWindow(context.rawPeak().load(), context.peakWindow().load());
    };
    renderPeak(0.5F);
    renderPeak(0.25F);
    EXPECT_EQ(peakNow(), 0.5F);
    renderPeak(0.75F);
    EXPECT_EQ(peakNow(), 0.75F);

    // A reading advances the window: the old word no longer counts, and a smaller peak replaces it.
    context.peakWindow().advance(1);
    EXPECT_EQ(peakNow(), std::nullopt);
    // 0.125 is smaller than the 0.75 of the window before. It is stored all the same, because a
    // word from another window does not take part in the maximum.
    renderPeak(0.125F);
    EXPECT_EQ(peakNow(), 0.125F);
    // The upper 32 bits of the word carry the window its peak belongs to, so one load yields both
    // and a reader can tell an old peak from a current one.
    EXPECT_EQ(context.rawPeak().load() >> 32, 1U);

    // Only the window's low 32 bits go into the word.
    context.peakWindow().advance((std::uint64_t{1} << 32) - 1);
    renderPeak(0.0625F);
    EXPECT_EQ(context.rawPeak().load() >> 32, 0U);
    EXPECT_EQ(peakNow(), 0.0625F);
}

// --- Monitor and spectrum feeds ---------------------------------------------------------------------------

TEST(RouteRenderContext, AOneChannelChainFeedsBothMonitorChannelsAndTheSpectrum) {
    auto monitor = std::make_shared<brume::InputMonitorBuffer>(2);
    monitor->ring().setEnabled(true);
    auto feed = brume::RouteSpectrumFeed::make(1, 48000.0);
    ASSERT_TRUE(feed);
    feed->setEnabled(true);
    auto chain = std::make_shared<ScriptedChain>(1);
    RouteRenderContext context(chain, 1, 1, nullptr, AudioDirection::input, monitor, feed, std::nullopt);
    DeviceBuffers device(1);
    for (std::size_t i = 0; i < 96; ++i) {
        device.plane(0)[i] = sample(0, i);
    }
    ASSERT_EQ(context.render(device.list(), 96), 0);

    std::vector<float> monitored(2 * 96);
    ASSERT_EQ(monitor->ring().ring().read(monitored.data(), 96), 96U);
    for (std::size_t i = 0; i < 96; ++i) {
        ASSERT_EQ(monitored[i], sample(0, i)) << i;
        // The buffer is planar, so the second monitor channel starts at sample 96. It must hold
        // the chain's single channel again and not silence.
        ASSERT_EQ(monitored[96 + i], sample(0, i)) << i;
    }
    EXPECT_EQ(feed->ring().ring().availableFrames(), 96U);
}

// --- Real time --------------------------------------------------------------------------------------------

TEST(RouteRenderContext, RendersWithoutAllocatingOrLockingAtEveryBlockSizeAndWidth) {
    struct Widths {
        std::int64_t c, h;
        std::uint32_t r;
    };
    // Chain and device are equal, widening or narrowing between 1 and 16 channels, so the adapters
    // run at both ends of their work per block.
    for (const Widths& w : std::to_array<Widths>({{1, 1, 16}, {2, 2, 16}, {2, 16, 16}, {16, 2, 16}, {16, 16, 16}})) {
        AttachedTransport ring(w.r);
        auto monitor = std::make_shared<brume::InputMonitorBuffer>(2);
        monitor->ring().setEnabled(true);
        auto feed = brume::RouteSpectrumFeed::make(static_cast<std::uint32_t>(w.c), 192000.0);
        feed->setEnabled(true);
        const SpeakerList speakers = brume::SpeakerLayout::discrete(static_cast<std::uint32_t>(w.h));
        // Contexts, chains and matrices are built here, outside the guarded expressions, because
        // the guard is meant for the renders alone and construction allocates.
        auto output = std::make_shared<RouteRenderContext>(
            std::make_shared<brume::PassthroughRouteChain>(w.c), w.c, w.h, ring.transport, AudioDirection::output,
            nullptr, nullptr,
            makeRouteMatrices(static_cast<std::uint32_t>(w.c), static_cast<std::uint32_t>(w.c), w.r, speakers));
        auto input = std::make_shared<RouteRenderContext>(std::make_shared<brume::PassthroughRouteChain>(w.c), w.c, w.h,
                                                          ring.transport, AudioDirection::input, monitor, feed,
                                                          std::nullopt);
        DeviceBuffers device(static_cast<std::uint32_t>(w.h), 0.5F);
        const auto ringBlock = block(w.r, 4096);
        for (const std::uint32_t frames : {1U, 64U, 512U, 4096U}) {
            const std::string what = std::to_string(w.c) + "/" + std::to_string(w.h) + " at " + std::to_string(frames);
            ring.transport->outputRing()->write(ringBlock.data(), frames);
            int status = -1;
            // No good render returns -1, so the check on the status also fails if the guarded
            // expression was not evaluated.
            for (int cycle = 0; cycle < 2; ++cycle) {  // waiting, then playing
                EXPECT_REALTIME_SAFE(status = output->render(device.list(), frames));
                EXPECT_EQ(status, 0) << what;
            }
            EXPECT_REALTIME_SAFE(status = input->render(device.list(), frames));
            EXPECT_EQ(status, 0) << what;
            // The feeds and the input ring are emptied after each size, which leaves room for the
            // next one, up to 4096 frames. This runs outside the guard, so the discard buffer may
            // allocate.
            monitor->ring().drain();
            feed->ring().drain();
            std::vector<float> discard(w.r * 4096);
            ring.transport->inputRing()->read(discard.data(), frames);
        }
        EXPECT_EQ(output->renderErrorCounter().load() + input->renderErrorCounter().load(), 0U);
    }
}

}  // namespace
