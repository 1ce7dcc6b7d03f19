// The gated reads and writes of a transport, the skip of a stale backlog, its fallbacks when the gate is held
// elsewhere, and the checks a mapped region must pass before it may become the transport's ring.
#include "DriverTransport.hpp"

#include "DriverTestSupport.hpp"

#include <BrumeTest/RealtimeGuard.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

namespace brume {
namespace {

// Drives a DriverTransport directly and checks return values, buffer contents and counters
// together. The transport starts on a 2-channel ring of its own; useRegion() swaps in a ring over
// a formatted MemoryRegion, which may have another width. Audio calls first cap the frame count at
// 4096, and a full or empty ring, a width that does not match or a gate held elsewhere makes them
// drop or zero-fill and add to the overruns or underruns. Control calls go through the same gate
// and ring.
constexpr std::uint32_t maxFrames = 4096;

// Each sample differs and none is 0, so a misplaced sample or a zero fill cannot pass for the
// right one. The largest count used, 24000, is far below 2^24, up to which float holds whole
// numbers exactly.
std::vector<float> ramp(std::size_t count, float start = 1.0F) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), start);
    return samples;
}

// A formatted region in ordinary memory, 8-aligned.
struct MemoryRegion {
    MemoryRegion(std::uint32_t channels, std::uint32_t framesPerBlock, AudioDirection direction)
        : byteCount{SharedAudioLayout::make(channels, framesPerBlock)->mappedRegionByteCount()},
          words(static_cast<std::size_t>(byteCount / 8 + 1), 0) {
        EXPECT_TRUE(BoundedAudioRing::initializeMappedRegion(address(), byteCount,
                                                             *SharedAudioLayout::make(channels, framesPerBlock),
                                                             direction));
    }
    void* address() { return words.data(); }
    // `offset` counts bytes. The word is written after formatting, so the rest of the header stays
    // valid and one field can be wrong alone.
    void setHeaderWord(std::size_t offset, std::uint32_t value) {
        std::memcpy(reinterpret_cast<std::uint8_t*>(words.data()) + offset, &value, sizeof value);
    }
    // Must be declared before `words`, whose initializer uses it: members are initialized in
    // declaration order.
    std::int64_t byteCount;
    // 64-bit elements give the 8-byte alignment a ring needs. The spare word lets a test pass an
    // address 4 bytes in: 16 channels take 1048640 bytes, stored in 131081 words or 1048648 bytes.
    std::vector<std::uint64_t> words;
};

class DriverTransportTest : public ::testing::Test {
protected:
    std::shared_ptr<DriverTransport> transport = DriverTransport::make(2, 4096, AudioDirection::output);

    // Points the transport at a mapped ring over `region`.
    void useRegion(MemoryRegion& region) {
        // Made before the gate is taken, so a refused region leaves the old ring in place. The
        // ring works in the region's own memory, which has to outlive its use.
        auto ring = transport->makeMappedRing(region.address(), region.byteCount);
        ASSERT_TRUE(ring);
        // replaceRing() belongs between acquire and release, as the audio calls reach the ring
        // through the same gate. One attempt is enough with no other thread about.
        ASSERT_TRUE(transport->acquireRingGate());
        transport->replaceRing(std::move(ring));
        transport->releaseRingGate();
    }
};

// Each refused layout breaks one limit by a single step: 0 or 33 channels, 0 or 4097 frames per
// block.
TEST_F(DriverTransportTest, MakeRefusesLayoutsOutsideTheRing) {
    EXPECT_FALSE(DriverTransport::make(0, 4096, AudioDirection::input));
    EXPECT_FALSE(DriverTransport::make(33, 4096, AudioDirection::input));
    EXPECT_FALSE(DriverTransport::make(2, 0, AudioDirection::input));
    EXPECT_FALSE(DriverTransport::make(2, 4097, AudioDirection::input));
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->ringWidth(), 2u);
    EXPECT_EQ(transport->direction(), AudioDirection::output);
}

TEST_F(DriverTransportTest, WritesMoveAtMost4096FramesAndCountShortfallsAgainstTheCap) {
    const auto source = ramp(5000 * 2);
    EXPECT_EQ(transport->writeMixInterleaved(source.data(), 0, 2), 0u);
    EXPECT_EQ(transport->overruns(), 0u);

    // The 904 frames beyond the cap are not overruns; the caller learns of them from the return
    // value alone.
    EXPECT_EQ(transport->writeMixInterleaved(source.data(), 5000, 2), maxFrames);  // empty ring: all 4096 fit
    EXPECT_EQ(transport->overruns(), 0u);
    EXPECT_EQ(transport->writeMixInterleaved(source.data(), 4096, 2), maxFrames);
    EXPECT_EQ(transport->writeMixInterleaved(source.data(), 4096, 2), maxFrames);
    EXPECT_EQ(transport->writeOutputPlanar(source.data(), 3000, 2), 3000u);
    // 15288 pending, 1096 free: of a 5000-frame write, 4096 are offered and 3000 dropped.
    EXPECT_EQ(transport->writeOutputPlanar(source.data(), 5000, 2), 1096u);
    // 4096 offered less 1096 stored is 3000. Counted from the uncapped 5000 it would be 3904.
    EXPECT_EQ(transport->overruns(), 3000u);
    EXPECT_EQ(transport->availableFrames(), 16384u);
}

TEST_F(DriverTransportTest, AWidthMismatchDropsOrSilencesTheWholeCappedBlock) {
    const auto source = ramp(5000 * 3);
    EXPECT_EQ(transport->writeMixInterleaved(source.data(), 5000, 3), 0u);
    EXPECT_EQ(transport->writeOutputPlanar(source.data(), 100, 1), 0u);
    // The cap applies to mismatched blocks too, so 5000 frames count as 4096 and the sum is 4196.
    EXPECT_EQ(transport->overruns(), maxFrames + 100);
    EXPECT_EQ(transport->availableFrames(), 0u);

    // Ten frames of the right width, so the mismatched read below has something it could wrongly
    // take.
    ASSERT_EQ(transport->writeMixInterleaved(source.data(), 10, 2), 10u);
    std::vector<float> destination(3 * 64, 7.0F);
    EXPECT_EQ(transport->readInputInterleaved(destination.data(), 64, 3), 0u);
    EXPECT_EQ(destination, std::vector<float>(3 * 64, 0.0F));
    EXPECT_EQ(transport->underruns(), 64u);
    EXPECT_EQ(transport->availableFrames(), 10u);  // nothing was taken
}

TEST_F(DriverTransportTest, ShortAndEmptyReadsAreZeroFilledAndCounted) {
    struct Case {
        const char* name;
        bool interleaved;
        std::uint32_t available;
    };
    for (const auto& c : {Case{"planar, empty", false, 0}, Case{"interleaved, empty", true, 0},
                          Case{"planar, 100 of 512", false, 100}, Case{"interleaved, 100 of 512", true, 100}}) {
        SCOPED_TRACE(c.name);
        auto fresh = DriverTransport::make(2, 4096, AudioDirection::input);
        const auto source = ramp(c.available * 2 + 2);
        if (c.available > 0) {
            ASSERT_EQ(fresh->writeInputPlanar(source.data(), c.available, 2), c.available);
        }
        std::vector<float> destination(2 * 512, 7.0F);
        const auto read = c.interleaved ? fresh->readInputInterleaved(destination.data(), 512, 2)
                                        : fresh->readInputPlanar(destination.data(), 512, 2);
        EXPECT_EQ(read, c.available);
        EXPECT_EQ(fresh->underruns(), 512 - c.available);
        for (std::uint32_t channel = 0; channel < 2; ++channel) {
            for (std::uint32_t frame = 0; frame < 512; ++frame) {
                // Planes in the destination lie 512 apart, the count asked for, while those in
                // `source` lie `available` apart: with 100 frames, destination[512] must equal
                // source[100].
                const auto index = c.interleaved ? frame * 2 + channel : channel * 512 + frame;
                const float expected = frame < c.available ? source[channel * c.available + frame] : 0.0F;
                ASSERT_EQ(destination[index], expected) << "channel " << channel << " frame " << frame;
            }
        }
    }
}

// A skip asked for passes all but the newest frames of the next read's count, once, and is counted apart
// from underruns; when that read cannot get the gate the skip waits for the next one that can.
TEST_F(DriverTransportTest, AStaleSkipServesTheNewestFramesOfTheNextReadThatGetsTheGate) {
    auto input = DriverTransport::make(2, 4096, AudioDirection::input);
    const auto source = ramp(2 * 3000);  // channel c of frame i: source[c * 3000 + i]
    ASSERT_EQ(input->writeInputPlanar(source.data(), 3000, 2), 3000u);
    // Frames first ... first + count - 1 of a planar write of `written` frames from `source`.
    const auto expectFrames = [&](const std::vector<float>& interleaved, std::uint32_t written, std::uint32_t first,
                                  std::uint32_t count) {
        // Compares an interleaved read with a planar source: for 3000 written and first 2488, the
        // first pair is source[2488] and source[5488].
        for (std::uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(interleaved[i * 2], source[first + i]) << i;
            ASSERT_EQ(interleaved[i * 2 + 1], source[written + first + i]) << i;
        }
    };

    input->skipStaleBeforeNextRead();
    {
        test::GateHolder holder{*input};
        std::vector<float> silenced(2 * 512, 7.0F);
        EXPECT_EQ(input->readInputInterleaved(silenced.data(), 512, 2), 0u);
        EXPECT_EQ(input->skippedFrames(), 0u);
    }
    std::vector<float> destination(2 * 512, 7.0F);
    EXPECT_EQ(input->readInputInterleaved(destination.data(), 512, 2), 512u);
    expectFrames(destination, 3000, 3000 - 512, 512);
    // 3000 pending less the 512 wanted: the read passes 2488 frames, takes the last 512 and leaves
    // the ring empty.
    EXPECT_EQ(input->skippedFrames(), 3000u - 512u);
    EXPECT_EQ(input->underruns(), 512u) << "only the read that lost the gate";
    EXPECT_EQ(input->availableFrames(), 0u);

    // Once only: the next read takes what follows, whatever piled up.
    ASSERT_EQ(input->writeInputPlanar(source.data(), 1000, 2), 1000u);
    // Takes frames 0 to 511 and leaves 488 for the read below, which is why that one starts at
    // 512.
    EXPECT_EQ(input->readInputInterleaved(destination.data(), 512, 2), 512u);
    EXPECT_EQ(input->skippedFrames(), 3000u - 512u);

    // A backlog shorter than the read skips nothing; the read is short and zero-filled as ever.
    input->skipStaleBeforeNextRead();
    std::fill(destination.begin(), destination.end(), 7.0F);
    EXPECT_EQ(input->readInputInterleaved(destination.data(), 512, 2), 488u);
    expectFrames(destination, 1000, 512, 488);
    EXPECT_EQ(destination[488 * 2], 0.0F);
    EXPECT_EQ(input->skippedFrames(), 3000u - 512u);
    // 512 from the read that lost the gate and 512 - 488 = 24 from this short one; skipped frames
    // do not enter this count.
    EXPECT_EQ(input->underruns(), 512u + 24u);

    // The count kept is the capped one: a read of 5000 frames keeps 4096.
    const auto big = ramp(2 * 12000);
    ASSERT_EQ(input->writeInputPlanar(big.data(), 4096, 2), 4096u);
    ASSERT_EQ(input->writeInputPlanar(big.data(), 4096, 2), 4096u);
    ASSERT_EQ(input->writeInputPlanar(big.data(), 3808, 2), 3808u);
    input->skipStaleBeforeNextRead();
    std::vector<float> large(2 * 5000);
    EXPECT_EQ(input->readInputPlanar(large.data(), 5000, 2), 4096u);
    // 2488 from before plus 12000 - 4096 = 7904. Keeping the uncapped 5000 would have passed only
    // 7000.
    EXPECT_EQ(input->skippedFrames(), 3000u - 512u + 12000u - 4096u);
}

TEST_F(DriverTransportTest, AGateHeldElsewhereDropsSilencesAndFallsBack) {
    MemoryRegion region{16, 4096, AudioDirection::output};
    useRegion(region);
    const SharedOutputControlState published{true, true, 0.25F, true};
    ASSERT_TRUE(transport->storeOutputControls(published));
    const auto source = ramp(16 * 256);
    ASSERT_EQ(transport->writeOutputPlanar(source.data(), 256, 16), 256u);

    // The constructor returns once the gate is held, so each call up to release() meets it taken
    // and must return without waiting for it.
    test::GateHolder holder{*transport};
    EXPECT_EQ(transport->writeOutputPlanar(source.data(), 256, 16), 0u);
    EXPECT_EQ(transport->overruns(), 256u);
    std::vector<float> destination(16 * 128, 7.0F);
    EXPECT_EQ(transport->readOutputPlanar(destination.data(), 128, 16), 0u);
    EXPECT_EQ(destination, std::vector<float>(16 * 128, 0.0F));
    EXPECT_EQ(transport->underruns(), 128u);
    EXPECT_EQ(transport->ringWidth(), 2u);  // its own width, not the ring's 16
    EXPECT_EQ(transport->outputControls(), SharedOutputControlState::unavailable);
    EXPECT_EQ(transport->outputControlGeneration(), 0u);
    EXPECT_EQ(transport->availableFrames(), 0u);
    EXPECT_FALSE(transport->storeOutputControls(SharedOutputControlState::unavailable));
    // Given back before the end of the scope, because the checks below need the gate. The
    // destructor's own release() then finds the thread already joined.
    holder.release();

    EXPECT_EQ(transport->ringWidth(), 16u);
    EXPECT_EQ(transport->outputControls(), published);
    EXPECT_EQ(transport->availableFrames(), 256u);
}

// No region is mapped here: the transport's own ring carries controls and a generation as well.
TEST_F(DriverTransportTest, EachStoreAdvancesTheGenerationByOne) {
    const auto before = transport->outputControlGeneration();
    ASSERT_TRUE(transport->storeOutputControls({false, true, 1.0F, true}));
    EXPECT_EQ(transport->outputControlGeneration(), before + 1);
    ASSERT_TRUE(transport->storeOutputControls({false, true, 1.0F, true}));  // same state still counts
    EXPECT_EQ(transport->outputControlGeneration(), before + 2);
    EXPECT_EQ(transport->outputControls(), (SharedOutputControlState{false, true, 1.0F, true}));
}

TEST_F(DriverTransportTest, UncheckedWidthOperationsNeverOverrunABufferOfTheTransportsWidth) {
    MemoryRegion region{16, 4096, AudioDirection::output};
    useRegion(region);
    const auto source = ramp(2 * 64);  // two planes only
    // writeMix() and readInput() take no width, so the buffer is taken to have the transport's own
    // 2 channels. Moving 64 frames at the ring's 16 would touch 1024 samples of a 128-sample
    // buffer; the block is refused and counted instead.
    EXPECT_EQ(transport->writeMix(source.data(), 64), 0u);
    std::vector<float> destination(2 * 64, 7.0F);
    EXPECT_EQ(transport->readInput(destination.data(), 64), 0u);
    EXPECT_EQ(destination, std::vector<float>(2 * 64, 0.0F));
    EXPECT_EQ(transport->overruns(), 64u);
    EXPECT_EQ(transport->underruns(), 64u);
}

TEST_F(DriverTransportTest, MappedRegionsMustSuitTheTransport) {
    struct Case {
        const char* name;
        std::uint32_t channels;
        std::uint32_t framesPerBlock;
        AudioDirection direction;
        std::int64_t byteAdjustment;
        std::size_t addressOffset;
        std::uint32_t headerChannels;  // 0: as formatted
        bool accepted;
    };
    // A 16-channel region takes 64 header bytes and 16384 frames of 16 four-byte samples, 1048640
    // in all, so 64 - 1048640 leaves a claim of exactly the header and 63 - 1048640 one byte less.
    const Case cases[] = {
        {"16 channels", 16, 4096, AudioDirection::output, 0, 0, 0, true},
        {"2 channels", 2, 4096, AudioDirection::output, 0, 0, 0, true},
        {"32 channels", 32, 4096, AudioDirection::output, 0, 0, 0, true},
        {"1 channel", 1, 4096, AudioDirection::output, 0, 0, 0, false},
        {"4095 frames per block", 16, 4095, AudioDirection::output, 0, 0, 0, false},
        {"input region", 16, 4096, AudioDirection::input, 0, 0, 0, false},
        {"one byte short", 16, 4096, AudioDirection::output, -1, 0, 0, false},
        {"header only", 16, 4096, AudioDirection::output, 64 - 1048640, 0, 0, false},
        {"below the header", 16, 4096, AudioDirection::output, 63 - 1048640, 0, 0, false},
        {"4 modulo 8", 16, 4096, AudioDirection::output, 0, 4, 0, false},
        {"33 channels claimed", 16, 4096, AudioDirection::output, 0, 0, 33, false},
        {"more channels claimed than formatted", 2, 4096, AudioDirection::output, 0, 0, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryRegion region{c.channels, c.framesPerBlock, c.direction};
        if (c.headerChannels != 0) {
            // Byte 12 holds the channel count. Claiming 16 in a region formatted for 2 asks for
            // 1048640 bytes where there are 131136.
            region.setHeaderWord(12, c.headerChannels);
        }
        auto* address = static_cast<std::uint8_t*>(region.address()) + c.addressOffset;
        // The ring is never installed, so one transport serves all cases and the region may go at
        // the end of each.
        const auto ring = transport->makeMappedRing(address, region.byteCount + c.byteAdjustment);
        EXPECT_EQ(ring != nullptr, c.accepted);
        if (ring) {
            EXPECT_EQ(ring->layout().channels(), c.channels);
        }
    }
    EXPECT_FALSE(transport->makeMappedRing(nullptr, 1048640));
}

TEST_F(DriverTransportTest, RealTimePathsNeitherAllocateNorLock) {
    MemoryRegion region{16, 4096, AudioDirection::output};
    useRegion(region);
    std::vector<float> buffer(16 * maxFrames, 0.5F);
    EXPECT_REALTIME_SAFE(transport->writeMixInterleaved(buffer.data(), maxFrames, 16));
    EXPECT_REALTIME_SAFE(transport->writeOutputPlanar(buffer.data(), maxFrames, 16));
    EXPECT_REALTIME_SAFE(transport->writeOutputPlanar(buffer.data(), maxFrames, 2));  // dropped
    EXPECT_REALTIME_SAFE(transport->readOutputPlanar(buffer.data(), maxFrames, 16));
    EXPECT_REALTIME_SAFE(transport->readInputInterleaved(buffer.data(), maxFrames, 16));
    EXPECT_REALTIME_SAFE(transport->readInputInterleaved(buffer.data(), maxFrames, 16));  // short: zero-filled
    // The reads above emptied the ring, so these two writes leave 8192 frames pending; the skip
    // then passes 7680 and the read takes the last 512.
    ASSERT_EQ(transport->writeOutputPlanar(buffer.data(), maxFrames, 16), maxFrames);
    ASSERT_EQ(transport->writeOutputPlanar(buffer.data(), maxFrames, 16), maxFrames);
    EXPECT_REALTIME_SAFE(transport->skipStaleBeforeNextRead());
    EXPECT_REALTIME_SAFE(transport->readInputPlanar(buffer.data(), 512, 16));  // skips, then reads
    EXPECT_EQ(transport->skippedFrames(), 2 * maxFrames - 512);
    EXPECT_REALTIME_SAFE(transport->ringWidth());
    EXPECT_REALTIME_SAFE(transport->outputControls());
    EXPECT_REALTIME_SAFE(transport->storeOutputControls(SharedOutputControlState::unavailable));
    // From here on the calls lose the gate, so the paths that drop and zero-fill are guarded too.
    test::GateHolder holder{*transport};
    EXPECT_REALTIME_SAFE(transport->writeMixInterleaved(buffer.data(), maxFrames, 16));
    EXPECT_REALTIME_SAFE(transport->readInputPlanar(buffer.data(), maxFrames, 16));
}

TEST(DriverTransportAttachment, ValidateChecksSizeAndAddress) {
    // `byteCount` must reach `required`, and more is accepted, but a `required` of 0 is refused.
    // 0x1004 is 4 past a multiple of 8, and an address with the top bit set is negative as a
    // signed value.
    const struct {
        std::int64_t byteCount, required, address;
        bool valid;
    } cases[] = {
        {100, 100, 0x1000, true}, {101, 100, 0x1000, true}, {99, 100, 0x1000, false}, {100, 0, 0x1000, false},
        {100, 100, 0x1004, false}, {100, 100, static_cast<std::int64_t>(0x8000000000001000ULL), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DriverTransportAttachment::validate(c.byteCount, c.required, c.address), c.valid) << c.address;
    }
}

}  // namespace
}  // namespace brume
