// WriteMix and ReadInput between interleaved client buffers and rings of the driver's own width or the
// engine's 16 channels, with one constant per channel so that every channel's destination shows.
#include "StreamFolder.hpp"

#include "DriverTestSupport.hpp"

#include <BrumeCore/BoundedAudioRing.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>

#include <BrumeTest/RealtimeGuard.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace brume {
namespace {

// Block length shared by most tests and all the buffer helpers, which read it directly instead of
// taking it as an argument. A buffer of another length, such as the 4096-frame ones below, cannot
// go through them.
constexpr std::uint32_t frames = 64;

// A transport whose ring is `ringChannels` wide: its own 2-channel ring, or a formatted region in memory.
struct Transport {
    // The transport is always made two channels wide. For any other width a second ring is
    // formatted in `region` and swapped in, so the folder meets a ring whose width differs from
    // the transport's own.
    Transport(AudioDirection direction, std::uint32_t ringChannels)
        : transport{DriverTransport::make(2, 4096, direction)} {
        if (ringChannels == 2) {
            return;
        }
        const auto layout = *SharedAudioLayout::make(ringChannels, 4096);
        const auto bytes = layout.mappedRegionByteCount();
        // Storing 64-bit words gives the region 8-byte alignment, hence the byte count divided by
        // 8. The size must be settled here, because the mapped ring works on this memory and a
        // later resize could move it from under the ring.
        region.resize(static_cast<std::size_t>(bytes) / 8);
        EXPECT_TRUE(BoundedAudioRing::initializeMappedRegion(region.data(), bytes, layout, direction));
        auto ring = transport->makeMappedRing(region.data(), bytes);
        EXPECT_TRUE(ring);
        // The ring may only be exchanged while the gate is held, and the gate must be given back,
        // or every later read and write would lose it and count its whole block as dropped or
        // silent.
        EXPECT_TRUE(transport->acquireRingGate());
        transport->replaceRing(std::move(ring));
        transport->releaseRingGate();
    }
    // Runs for the two-channel case too, where one ring of its own simply replaces another.
    ~Transport() {
        // Back to a ring of its own before the region goes.
        EXPECT_TRUE(transport->acquireRingGate());
        // Members are destroyed in reverse order, so `transport` is let go before `region`. The
        // pointer is shared, though, and another holder could keep the transport alive, so it must
        // not be left with a ring over freed memory.
        transport->replaceRing(std::make_shared<BoundedAudioRing>(transport->layout()));
        transport->releaseRingGate();
    }

    // Backing memory of the mapped ring; stays empty when the ring is two channels wide.
    std::vector<std::uint64_t> region;
    std::shared_ptr<DriverTransport> transport;
};

// Frame-major buffer with channel c holding values[c].
std::vector<float> interleaved(const std::vector<float>& values) {
    std::vector<float> buffer(values.size() * frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < values.size(); ++c) {
            // With values {1, 2} the buffer runs 1, 2, 1, 2 and so on for 128 samples.
            buffer[i * values.size() + c] = values[c];
        }
    }
    return buffer;
}

// Channel c gets c + 1. Starting at 1 keeps channel 0 distinct from silence, and integers this
// small are exact as floats, so results can be compared with plain equality.
std::vector<float> counting(std::uint32_t channels) {
    std::vector<float> values(channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        values[c] = static_cast<float>(c + 1);
    }
    return values;
}

// The constant of each plane, or NaN for a plane that is not constant.
std::vector<float> planeConstants(const std::vector<float>& planes, std::uint32_t channels) {
    std::vector<float> constants(channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        constants[c] = planes[c * frames];
        for (std::uint32_t i = 1; i < frames; ++i) {
            if (planes[c * frames + i] != constants[c]) {
                // NaN equals nothing, itself included, so a plane with a stray sample fails
                // against whatever was expected. The later comparisons in this plane are then
                // unequal too, and the mark stays.
                constants[c] = NAN;
            }
        }
    }
    return constants;
}

std::vector<float> interleavedConstants(const std::vector<float>& buffer, std::uint32_t channels) {
    std::vector<float> planes(buffer.size());
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            // Transposes so that the plane check can be reused: in a stereo buffer, frame 3 of
            // channel 1 moves from index 7 to index 67.
            planes[c * frames + i] = buffer[i * channels + c];
        }
    }
    return planeConstants(planes, channels);
}

TEST(StreamFolder, SlotsPlaceEachSpeakerOnItsRingChannel) {
    const StreamFolder folder;
    // Collects slot(width, j) for each stream channel j, so the position in a row is the stream
    // channel and the value is the ring channel it lands on.
    const auto row = [&](std::uint32_t width) {
        std::vector<std::int64_t> slots;
        for (std::uint32_t j = 0; j < width; ++j) {
            slots.push_back(folder.slot(width, j));
        }
        return slots;
    };
    using Slots = std::vector<std::int64_t>;
    // The rear pair of a quad stream, channels 2 and 3, skips to ring channels 4 and 5.
    EXPECT_EQ(row(4), (Slots{0, 1, 4, 5}));
    EXPECT_EQ(row(16), (Slots{0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 8, 9, 14, 15, 10, 11}));
    EXPECT_EQ(row(1), (Slots{0}));
    // Only widths 4 and 16 need reordering; the others up to 32 count as already being in ring
    // order, widths beyond the 16-channel ring included.
    for (std::uint32_t width = 1; width <= 32; ++width) {
        EXPECT_EQ(folder.isRingOrdered(width), width != 4 && width != 16) << width;
    }
}

TEST(StreamFolder, WriteMixPutsEachChannelOnTheRingChannelOfItsSpeaker) {
    struct Case {
        const char* name;
        std::uint32_t streamChannels;
        std::uint32_t ringChannels;
        // Indexed by ring channel: the value is the source stream channel plus one, and 0 means
        // silence.
        std::vector<float> ring;
    };
    // In the 16-channel row ring channel 8 holds 11, which is stream channel 10, matching slot(16,
    // 10) = 8 above. A channel whose slot lies beyond the ring is dropped: quad into stereo loses
    // slots 4 and 5. Mono is the exception to one slot per channel, since it fills both 0 and 1.
    const Case cases[] = {
        {"stereo, own ring (direct)", 2, 2, {1, 2}},
        {"stereo into 16", 2, 16, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"mono into both sides", 1, 2, {1, 1}},
        {"mono into 16", 1, 16, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"16 by speaker (8 to 12, 10 to 8)", 16, 16, {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 15, 16, 9, 10, 13, 14}},
        {"5.1 into 16", 6, 16, {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"quad into 16", 4, 16, {1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"quad into stereo drops the rears", 4, 2, {1, 2}},
        {"16 into stereo", 16, 2, {1, 2}},
        {"3 channels, no named layout", 3, 16, {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        StreamFolder folder;
        Transport output{AudioDirection::output, c.ringChannels};
        const auto buffer = interleaved(counting(c.streamChannels));
        folder.writeMixFolded(*output.transport, buffer.data(), frames, c.streamChannels);

        // No case expects -1, so a sample the read leaves untouched shows up as a mismatch.
        std::vector<float> planes(c.ringChannels * frames, -1.0F);
        ASSERT_EQ(output.transport->readOutputPlanar(planes.data(), frames, c.ringChannels), frames) << c.name;
        EXPECT_EQ(planeConstants(planes, c.ringChannels), c.ring) << c.name;
        EXPECT_EQ(output.transport->overruns(), 0u) << c.name;
    }
}

// Reading is not the mirror of writing: 16 from 16 comes through unpermuted, while WriteMix
// reorders that width by speaker. Mono is the average of ring channels 0 and 1, (1 + 2) / 2 = 1.5,
// and the other 14 channels of a wide ring add nothing to it.
TEST(StreamFolder, ReadInputCopiesMatchingWidthsAndMixesOthers) {
    struct Case {
        const char* name;
        std::uint32_t streamChannels;
        std::uint32_t ringChannels;
        std::vector<float> stream;
    };
    const Case cases[] = {
        {"16 from 16, straight", 16, 16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"stereo from 16 through the mixer", 2, 16, {1, 2}},
        {"stereo from the own ring", 2, 2, {1, 2}},
        {"mono from stereo", 1, 2, {1.5F}},
        {"5.1 from stereo", 6, 2, {1, 2, 0, 0, 0, 0}},
        {"5.1 from 16", 6, 16, {1, 2, 3, 4, 5, 6}},
        {"16 from stereo", 16, 2, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"mono from 16 through the mixer's sum", 1, 16, {1.5F}},
    };
    for (const auto& c : cases) {
        StreamFolder folder;
        Transport input{AudioDirection::input, c.ringChannels};
        std::vector<float> planes(c.ringChannels * frames);
        const auto values = counting(c.ringChannels);
        for (std::uint32_t ch = 0; ch < c.ringChannels; ++ch) {
            std::fill_n(planes.begin() + ch * frames, frames, values[ch]);
        }
        ASSERT_EQ(input.transport->writeInputPlanar(planes.data(), frames, c.ringChannels), frames);

        // Channels without a source in the ring, such as the last four of 5.1 from stereo, have to
        // be overwritten with zeros; the -1 would reveal any that were skipped.
        std::vector<float> buffer(c.streamChannels * frames, -1.0F);
        folder.readInputUnfolded(*input.transport, buffer.data(), frames, c.streamChannels);
        EXPECT_EQ(interleavedConstants(buffer, c.streamChannels), c.stream) << c.name;
        EXPECT_EQ(input.transport->underruns(), 0u) << c.name;
    }
}

TEST(StreamFolder, AnEmptyRingReadsAsSilenceAtAnyWidth) {
    for (const std::uint32_t streamChannels : {2u, 6u}) {
        StreamFolder folder;
        Transport input{AudioDirection::input, 16};
        std::vector<float> buffer(streamChannels * frames, -1.0F);
        folder.readInputUnfolded(*input.transport, buffer.data(), frames, streamChannels);
        EXPECT_EQ(interleavedConstants(buffer, streamChannels), std::vector<float>(streamChannels, 0.0F));
        // Underruns count frames, not samples, so the figure is 64 for both the 2- and the
        // 6-channel stream.
        EXPECT_EQ(input.transport->underruns(), frames);
    }
}

// Each pairing of widths below takes another path: the direct interleaved read, a plane table, or the
// mixer's sum over the scratch planes.
struct Path {
    const char* name;
    std::uint32_t streamChannels;
    std::uint32_t ringChannels;
};
// Shared by the short-read, lost-gate and real-time tests, so a new path added here is covered by
// all three.
constexpr Path readPaths[] = {
    {"direct", 2, 2},
    {"table, 16 from stereo", 16, 2},
    {"table, stereo from 16", 2, 16},
    {"sum, mono from stereo", 1, 2},
    {"sum, mono from 16", 1, 16},
};

TEST(StreamFolder, AShortReadIsCompletedWithSilenceAndCountedOnEveryPath) {
    // Frames 0 to 19 carry the ones and 20 to 63 must be silence, which makes 64 - 20 = 44
    // underruns.
    constexpr std::uint32_t available = 20;
    for (const auto& path : readPaths) {
        SCOPED_TRACE(path.name);
        StreamFolder folder;
        Transport input{AudioDirection::input, path.ringChannels};
        // All ones, so that mono, the average of two channels, also reads 1.0 and a single
        // expected value serves every path.
        std::vector<float> planes(std::size_t{path.ringChannels} * available, 1.0F);
        ASSERT_EQ(input.transport->writeInputPlanar(planes.data(), available, path.ringChannels), available);

        std::vector<float> buffer(std::size_t{path.streamChannels} * frames, -1.0F);
        folder.readInputUnfolded(*input.transport, buffer.data(), frames, path.streamChannels);
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Every stream channel of these pairings carries ring channel 0 or 1, or silence.
            const float first = buffer[std::size_t{i} * path.streamChannels];
            ASSERT_EQ(first, i < available ? 1.0F : 0.0F) << "frame " << i;
            for (std::uint32_t c = 1; c < path.streamChannels; ++c) {
                // Channels from 2 up stay silent even in frames that did arrive; this matters for
                // 16 from stereo, the one pairing with more than two stream channels.
                const float expected = i < available && c < 2 ? 1.0F : 0.0F;
                ASSERT_EQ(buffer[std::size_t{i} * path.streamChannels + c], expected)
                    << "frame " << i << " channel " << c;
            }
        }
        EXPECT_EQ(input.transport->underruns(), frames - available);
        EXPECT_EQ(input.transport->availableFrames(), 0u);
    }
}

// When the gate is held elsewhere the folder does not wait: a read returns silence and a write
// drops its block, with all 64 frames counted even though the ring had the data or the room.
TEST(StreamFolder, ALostGateDropsOrSilencesTheWholeBlock) {
    for (const auto& path : readPaths) {
        SCOPED_TRACE(path.name);
        StreamFolder folder;
        Transport input{AudioDirection::input, path.ringChannels};
        std::vector<float> planes(std::size_t{path.ringChannels} * frames, 1.0F);
        ASSERT_EQ(input.transport->writeInputPlanar(planes.data(), frames, path.ringChannels), frames);
        std::vector<float> buffer(std::size_t{path.streamChannels} * frames, -1.0F);
        {
            // The inner scope ends the hold before `Transport` is destroyed, whose destructor
            // expects to acquire the gate itself.
            test::GateHolder holder{*input.transport};
            folder.readInputUnfolded(*input.transport, buffer.data(), frames, path.streamChannels);
        }
        EXPECT_EQ(buffer, std::vector<float>(buffer.size(), 0.0F));
        EXPECT_EQ(input.transport->underruns(), frames);
        EXPECT_EQ(input.transport->availableFrames(), frames) << "nothing was taken from the ring";
    }
    // Writes branch differently from reads, so this half names its own pairings, with mono into 16
    // in place of the mixer's sums.
    for (const Path path : {Path{"direct", 2, 2}, Path{"table", 16, 16}, Path{"mono", 1, 16}}) {
        SCOPED_TRACE(path.name);
        StreamFolder folder;
        Transport output{AudioDirection::output, path.ringChannels};
        const auto buffer = interleaved(counting(path.streamChannels));
        {
            test::GateHolder holder{*output.transport};
            folder.writeMixFolded(*output.transport, buffer.data(), frames, path.streamChannels);
        }
        EXPECT_EQ(output.transport->overruns(), frames);
        EXPECT_EQ(output.transport->availableFrames(), 0u);
    }
}

TEST(StreamFolder, AFullRingDropsAndCountsWhatDoesNotFit) {
    for (const Path path : {Path{"direct", 2, 2}, Path{"table", 16, 16}}) {
        SCOPED_TRACE(path.name);
        StreamFolder folder;
        Transport output{AudioDirection::output, path.ringChannels};
        std::vector<float> filler(std::size_t{path.ringChannels} * 4096);
        for (int block = 0; block < 3; ++block) {
            ASSERT_EQ(output.transport->writeOutputPlanar(filler.data(), 4096, path.ringChannels), 4096u);
        }
        // Three blocks of 4096 and one of 4086 make 16,374 frames, 10 short of the 16,384 the ring
        // holds. Of the next 64 frames 10 fit and 54 are counted as overruns.
        ASSERT_EQ(output.transport->writeOutputPlanar(filler.data(), 4096 - 10, path.ringChannels), 4096u - 10);
        const auto buffer = interleaved(counting(path.streamChannels));
        folder.writeMixFolded(*output.transport, buffer.data(), frames, path.streamChannels);
        EXPECT_EQ(output.transport->overruns(), frames - 10);
        EXPECT_EQ(output.transport->availableFrames(), 16384u);
    }
}

// The folder and both transports are built outside the guarded calls, so their allocations do not
// count. Nothing is written to the input ring, so the guarded read is the one that has to fill its
// block with silence.
TEST(StreamFolder, MovesAllocateNothingAndTakeNoLockOnEveryPath) {
    for (const auto& path : readPaths) {
        SCOPED_TRACE(path.name);
        StreamFolder folder;
        Transport input{AudioDirection::input, path.ringChannels};
        Transport output{AudioDirection::output, path.ringChannels};
        std::vector<float> buffer(std::size_t{path.streamChannels} * 4096, 0.5F);
        EXPECT_REALTIME_SAFE(folder.writeMixFolded(*output.transport, buffer.data(), 4096, path.streamChannels));
        EXPECT_REALTIME_SAFE(folder.readInputUnfolded(*input.transport, buffer.data(), 4096, path.streamChannels));
    }
}

}  // namespace
}  // namespace brume
