// The ring over private and mapped regions: formatting, attachment, the edge cases of reading, writing and
// skipping, reset and the operation guard, damaged headers, real-time safety, and two processes
// exchanging audio through one mapped file.
#include <BrumeCore/BoundedAudioRing.hpp>

#include <BrumeTest/RealtimeGuard.hpp>

#include "RingExchange.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brume {
namespace {

// Drives BoundedAudioRing through its public calls and compares the outcome with the raw header
// and planes underneath, which RegionMemory and MappedRing expose. Blocks come from helpers that
// give each sample by frame index and channel, so a misplaced frame shows as a wrong value. Many
// tests first move both positions close to 16384 with advanceTo, so that the next block crosses
// the end of the planes. The last test formats two rings in one file and forks; each process then
// produces on one ring while consuming from the other.
constexpr unsigned char sentinel = 0xAB;
// One plane holds 16384 frames of 4-byte floats: 16384 * 4 = 65536.
constexpr std::size_t planeBytes = 65536;

// 8-aligned memory standing in for a mapped region, filled with a sentinel and with room to spare, so
// that stray writes past the region show.
class RegionMemory {
public:
    // Dividing by 8 drops up to 7 bytes and the 16 extra words add 128, so at least 121 sentinel
    // bytes follow the region. Storing 64-bit words is what gives the memory its alignment.
    explicit RegionMemory(std::size_t byteCount) : byteCount_(byteCount), words_(byteCount / 8 + 16) {
        std::memset(words_.data(), sentinel, words_.size() * 8);
    }

    unsigned char* bytes() { return static_cast<unsigned char*>(static_cast<void*>(words_.data())); }
    std::size_t byteCount() const { return byteCount_; }
    std::size_t allocatedBytes() const { return words_.size() * 8; }
    // Overlays the header on the start of the memory, so tests can read and damage fields behind
    // the ring's back. It always refers to offset 0, even when a test places its region elsewhere.
    SharedAudioHeaderStorage& header() { return *static_cast<SharedAudioHeaderStorage*>(static_cast<void*>(bytes())); }
    // Planes follow the 64-byte header back to back, so channel 1 starts at 64 + 65536 = 65600.
    float* plane(std::size_t c) { return static_cast<float*>(static_cast<void*>(bytes() + 64 + c * planeBytes)); }
    // Copies the spare words as well as the region, so comparing two snapshots also reveals writes
    // past the end.
    std::vector<unsigned char> snapshot() { return {bytes(), bytes() + allocatedBytes()}; }

private:
    std::size_t byteCount_;
    std::vector<std::uint64_t> words_;
};

// The result of make is dereferenced unchecked, so callers must pass a channel count and block
// size that make accepts.
SharedAudioLayout layoutOf(std::uint32_t channels, std::uint32_t framesPerBlock = 4096) {
    return *SharedAudioLayout::make(channels, framesPerBlock);
}

// A ring over memory the test can look into.
struct MappedRing {
    explicit MappedRing(std::uint32_t channels, AudioDirection direction = AudioDirection::output)
        : memory(static_cast<std::size_t>(layoutOf(channels).mappedRegionByteCount())),
          ring(BoundedAudioRing::initializeMappedRegion(memory.bytes(), static_cast<std::int64_t>(memory.byteCount()),
                                                        layoutOf(channels), direction)) {}

    // Must stay declared before ring: members are initialised in this order, and the ring is
    // formatted inside this memory. Destruction runs the other way, so the ring's pointer is
    // released while the memory still exists.
    RegionMemory memory;
    std::shared_ptr<BoundedAudioRing> ring;
};

// Moves both positions to `position` by writing and reading that many frames.
void advanceTo(BoundedAudioRing& ring, std::uint64_t position) {
    std::vector<float> scratch(static_cast<std::size_t>(4096) * ring.layout().channels());
    // Expects a ring whose positions are still 0 and moves it in steps of at most 4096 frames, the
    // size of the scratch block. For 16000 that is three steps of 4096 and one of 3712. Reading
    // back each step at once leaves the ring empty at the target. A failed ASSERT leaves only this
    // helper, not the calling test.
    for (std::uint64_t done = 0; done < position;) {
        const auto step = static_cast<std::uint32_t>(std::min<std::uint64_t>(4096, position - done));
        ASSERT_EQ(ring.write(scratch.data(), step), step);
        ASSERT_EQ(ring.read(scratch.data(), step), step);
        done += step;
    }
}

TEST(BoundedAudioRing, FormattedSixteenChannelOutputRegionIsGolden) {
    MappedRing mapped{16};
    ASSERT_TRUE(mapped.ring);
    // The 64-byte header and 16 planes: 64 + 16 * 65536 = 1048640.
    ASSERT_EQ(mapped.memory.byteCount(), 1048640u);
    const unsigned char start[24] = {0x55, 0x41, 0x4D, 0x51, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                     0x10, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00};
    const unsigned char control[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F};
    const unsigned char* bytes = mapped.memory.bytes();
    EXPECT_EQ(std::memcmp(bytes, start, sizeof start), 0);
    EXPECT_EQ(std::memcmp(bytes + 48, control, sizeof control), 0);
    // Counts stray bytes outside the two ranges compared above, so a failure reports one number
    // instead of up to a million separate expectations. Samples and the remaining header fields
    // must all have been cleared, although the memory was filled with the sentinel.
    std::size_t nonZero = 0;
    for (std::size_t i = 24; i < 1048640; ++i) {
        nonZero += (i < 48 || i >= 56) && bytes[i] != 0;
    }
    EXPECT_EQ(nonZero, 0u);
    EXPECT_EQ(bytes[1048640], sentinel) << "wrote past the region";
    EXPECT_EQ(mapped.ring->layout(), layoutOf(16));
    EXPECT_EQ(mapped.ring->outputControls(), SharedOutputControlState::unavailable);
}

TEST(BoundedAudioRing, FormattingRefusesShortOrMisalignedRegionsUntouched) {
    const auto layout = layoutOf(2);
    const auto needed = layout.mappedRegionByteCount();
    // The 8 extra bytes let the last call place a whole region at offset 8.
    RegionMemory memory{static_cast<std::size_t>(needed) + 8};
    const auto before = memory.snapshot();
    EXPECT_FALSE(BoundedAudioRing::initializeMappedRegion(memory.bytes(), needed - 1, layout, AudioDirection::output));
    // The memory is 8-aligned, so an offset of 4 breaks the alignment while the byte count stays
    // sufficient. Only the address can be the cause of this refusal.
    EXPECT_FALSE(BoundedAudioRing::initializeMappedRegion(memory.bytes() + 4, needed, layout, AudioDirection::output));
    EXPECT_FALSE(BoundedAudioRing::initializeMappedRegion(nullptr, needed, layout, AudioDirection::output));
    EXPECT_EQ(memory.snapshot(), before);
    // Offset 8 keeps the alignment, and the same byte count is accepted here, which shows that the
    // refusals above came from the one argument changed in each.
    EXPECT_TRUE(BoundedAudioRing::initializeMappedRegion(memory.bytes() + 8, needed, layout, AudioDirection::output));
}

TEST(BoundedAudioRing, AttachingValidatesWithoutWriting) {
    MappedRing formatted{2, AudioDirection::output};
    formatted.ring->storeOutputControls({true, false, 0.5F, false}, true);  // a region in use, not fresh
    const auto needed = layoutOf(2).mappedRegionByteCount();
    const struct {
        const char* name;
        // Added to the byte count passed to make; the memory behind it keeps its size.
        std::int64_t byteCountDelta;
        std::size_t addressOffset;
        SharedAudioLayout layout;
        AudioDirection direction;
        std::function<void(SharedAudioHeaderStorage&)> damage;
        bool attaches;
    } cases[] = {
        {"as formatted", 0, 0, layoutOf(2), AudioDirection::output, nullptr, true},
        {"larger region", 4096, 0, layoutOf(2), AudioDirection::output, nullptr, true},
        {"one byte short", -1, 0, layoutOf(2), AudioDirection::output, nullptr, false},
        {"address 4 mod 8", 0, 4, layoutOf(2), AudioDirection::output, nullptr, false},
        {"input to an output region", 0, 0, layoutOf(2), AudioDirection::input, nullptr, false},
        {"other frames per block", 0, 0, layoutOf(2, 512), AudioDirection::output, nullptr, false},
        {"fewer channels than the header", 0, 0, layoutOf(1), AudioDirection::output, nullptr, false},
        {"bad magic", 0, 0, layoutOf(2), AudioDirection::output, [](auto& h) { h.magic = 0; }, false},
        {"schema 1", 0, 0, layoutOf(2), AudioDirection::output, [](auto& h) { h.schema = 1; }, false},
        {"capacity 8192", 0, 0, layoutOf(2), AudioDirection::output, [](auto& h) { h.capacity = 8192; }, false},
        {"read 5, write 3", 0, 0, layoutOf(2), AudioDirection::output,
         [](auto& h) {
             h.readPosition = 5;
             h.writePosition = 3;
         },
         false},
    };
    for (const auto& c : cases) {
        // A new copy for each case, so the damage done for one cannot reach the next. The 16 extra
        // bytes leave room for the shifted copy at offset 4.
        RegionMemory memory{static_cast<std::size_t>(needed) + 16};
        std::memcpy(memory.bytes() + c.addressOffset, formatted.memory.bytes(), static_cast<std::size_t>(needed));
        if (c.damage) {
            // Acts on the header at offset 0, so a case that damages fields has to keep
            // addressOffset at 0.
            c.damage(memory.header());
        }
        // Taken after the damage, so any difference found below was made by attaching. This holds
        // for accepted regions too: attaching to a ring in use must not disturb its positions or
        // controls.
        const auto before = memory.snapshot();
        const auto ring =
            BoundedAudioRing::make(memory.bytes() + c.addressOffset, needed + c.byteCountDelta, c.layout, c.direction);
        EXPECT_EQ(ring != nullptr, c.attaches) << c.name;
        EXPECT_EQ(memory.snapshot(), before) << c.name;
    }
}

TEST(BoundedAudioRing, WriteStoresWhatFitsAndNeverOverwrites) {
    // The stored count is the smaller of the frames offered and the room left. With 10 pending the
    // room is 16384 - 10 = 16374, so a block of 16384 is cut to 16374. A full ring stores nothing
    // rather than dropping older frames.
    const struct {
        std::uint32_t pendingBefore;
        std::uint32_t frames;
        std::uint32_t stored;
    } cases[] = {{0, 0, 0}, {0, 20000, 16384}, {16384, 1, 0}, {10, 16384, 16374}, {100, 64, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pendingBefore << " pending, " << c.frames << " written");
        BoundedAudioRing ring{layoutOf(2)};
        const auto before = test::planarBlock(0, c.pendingBefore, 2);
        ASSERT_EQ(ring.write(before.data(), c.pendingBefore), c.pendingBefore);
        // Continues the numbering where the first block stopped, so frame i read back must equal
        // sample(i, ch) on both sides of the seam.
        const auto block = test::planarBlock(c.pendingBefore, c.frames, 2);
        EXPECT_EQ(ring.write(block.data(), c.frames), c.stored);
        EXPECT_EQ(ring.availableFrames(), c.pendingBefore + c.stored);
        EXPECT_EQ(ring.freeFrames(), 16384 - c.pendingBefore - c.stored);
        // What was already there is intact and comes out first, followed by what fitted of the block.
        std::vector<float> out(static_cast<std::size_t>(16384) * 2);
        const std::uint32_t total = c.pendingBefore + c.stored;
        ASSERT_EQ(ring.read(out.data(), 16384), total);
        // Mismatches are summed and checked once, since a full ring would otherwise give 32768
        // separate expectations.
        std::uint32_t wrong = 0;
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
            for (std::uint32_t i = 0; i < total; ++i) {
                wrong += out[ch * 16384 + i] != test::sample(i, ch);
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

TEST(BoundedAudioRing, ZeroFrameWriteLeavesPositionsAlone) {
    MappedRing mapped{2};
    // With no frames to move, the calls must return before they touch the block, so a null pointer
    // is allowed. The operation state must be back at 0 afterwards, or a later reset would find
    // the ring busy.
    EXPECT_EQ(mapped.ring->write(nullptr, 0), 0u);
    EXPECT_EQ(mapped.ring->read(nullptr, 0), 0u);
    EXPECT_EQ(mapped.memory.header().writePosition, 0);
    EXPECT_EQ(mapped.memory.header().readPosition, 0);
    EXPECT_EQ(mapped.memory.header().operationState, 0);
}

TEST(BoundedAudioRing, ShortReadLeavesTheRestOfTheDestination) {
    BoundedAudioRing ring{layoutOf(3)};
    const auto block = test::planarBlock(0, 10, 3);
    ASSERT_EQ(ring.write(block.data(), 10), 10u);
    std::vector<float> first(4 * 3);
    ASSERT_EQ(ring.read(first.data(), 4), 4u);
    EXPECT_EQ(ring.availableFrames(), 6u);
    EXPECT_EQ(ring.freeFrames(), 16384u - 6u);

    // The -1 fill marks the samples a short read must not touch. Channels lie 100 samples apart,
    // as requested, although only 6 frames arrive: channel 1 starts at out[100] with frame 4 and
    // ends at out[105] with frame 9.
    std::vector<float> out(100 * 3, -1.0F);
    ASSERT_EQ(ring.read(out.data(), 100), 6u);
    for (std::uint32_t c = 0; c < 3; ++c) {
        for (std::uint32_t i = 0; i < 100; ++i) {
            EXPECT_EQ(out[c * 100 + i], i < 6 ? test::sample(4 + i, c) : -1.0F) << "channel " << c << " index " << i;
        }
    }
    EXPECT_EQ(ring.availableFrames(), 0u);
    EXPECT_EQ(ring.read(out.data(), 100), 0u);
}

// A skip passes the oldest frames without copying them: the read after it starts at the first frame kept,
// the write position is never touched, and the room it frees is the producer's again.
TEST(BoundedAudioRing, SkipsPassTheOldestPendingFramesAndNeverTheWritePosition) {
    enum class Call { skip, allButNewest };
    // A skip is limited to the frames pending: 11 asked of 10 gives 10. Keeping subtracts instead,
    // so 512 kept of 16384 skips 15872, and asking to keep more than is pending skips nothing
    // instead of wrapping below zero.
    const struct {
        std::uint32_t pending;
        Call call;
        std::uint32_t frames;  // skipped (skip) or kept (allButNewest)
        std::uint32_t skipped;
    } cases[] = {
        {10, Call::skip, 4, 4},          {10, Call::skip, 10, 10},       {10, Call::skip, 11, 10},
        {0, Call::skip, 5, 0},           {10, Call::skip, 0, 0},         {16384, Call::skip, 20000, 16384},
        {10, Call::allButNewest, 4, 6},  {10, Call::allButNewest, 10, 0}, {10, Call::allButNewest, 64, 0},
        {10, Call::allButNewest, 0, 10}, {0, Call::allButNewest, 0, 0},  {16384, Call::allButNewest, 512, 15872},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pending << " pending, " << (c.call == Call::skip ? "skip " : "keep ")
                                        << c.frames);
        MappedRing mapped{2};
        auto& ring = *mapped.ring;
        auto& header = mapped.memory.header();
        advanceTo(ring, 16000);  // so that the frames kept wrap past the end of the planes
        const auto block = test::planarBlock(16000, c.pending, 2);
        ASSERT_EQ(ring.write(block.data(), c.pending), c.pending);

        const auto skipped = c.call == Call::skip ? ring.skip(c.frames) : ring.skipAllButNewest(c.frames);
        EXPECT_EQ(skipped, c.skipped);
        // Positions count frames and do not return to 0 at the capacity: with 16384 pending the
        // write position is 32384. Only the index into a plane wraps.
        EXPECT_EQ(header.writePosition, 16000 + c.pending);
        EXPECT_EQ(header.readPosition, 16000 + c.skipped);
        EXPECT_EQ(header.operationState, 0);
        EXPECT_EQ(ring.availableFrames(), c.pending - c.skipped);
        EXPECT_EQ(ring.freeFrames(), 16384 - (c.pending - c.skipped));

        const std::uint32_t rest = c.pending - c.skipped;
        // Asks for one frame more than should be left, so a skip that passed too few frames would
        // show in the count returned.
        std::vector<float> out(static_cast<std::size_t>(rest + 1) * 2, -1.0F);
        ASSERT_EQ(ring.readInterleaved(out.data(), rest + 1), rest);
        for (std::uint32_t i = 0; i < rest; ++i) {
            ASSERT_EQ(out[i * 2], test::sample(16000 + c.skipped + i, 0)) << i;
            ASSERT_EQ(out[i * 2 + 1], test::sample(16000 + c.skipped + i, 1)) << i;
        }
    }
}

TEST(BoundedAudioRing, WritesWrapAcrossTheEndOfThePlanes) {
    MappedRing mapped{2};
    advanceTo(*mapped.ring, 16380);
    // Frames 16380 to 16383 fill the last four places of each plane, and frames 16384 to 16387 go
    // to indexes 0 to 3.
    const auto block = test::planarBlock(16380, 8, 2);
    ASSERT_EQ(mapped.ring->write(block.data(), 8), 8u);
    for (std::uint32_t c = 0; c < 2; ++c) {
        const float* plane = mapped.memory.plane(c);
        for (std::uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(plane[16380 + i], test::sample(16380 + i, c));
            EXPECT_EQ(plane[i], test::sample(16384 + i, c));
        }
    }
    std::vector<float> out(8 * 2);
    ASSERT_EQ(mapped.ring->readInterleaved(out.data(), 8), 8u);
    EXPECT_EQ(out, test::interleavedBlock(16380, 8, 2));
    EXPECT_EQ(mapped.memory.header().readPosition, 16388);
}

TEST(BoundedAudioRing, PlanarStrideIsTheRequestedFrameCountEvenWhenFewerFit) {
    BoundedAudioRing ring{layoutOf(2)};
    const auto filler = test::planarBlock(0, 16380, 2);
    ASSERT_EQ(ring.write(filler.data(), 16380), 16380u);
    const auto block = test::planarBlock(16380, 10, 2);  // channel 1 starts at block + 10
    // Only 16384 - 16380 = 4 frames fit, but channel 1 still begins 10 samples into the block.
    // Taking the stored count as the distance would read channel 0's later samples as channel 1.
    ASSERT_EQ(ring.write(block.data(), 10), 4u);
    std::vector<float> out(static_cast<std::size_t>(16384) * 2);
    ASSERT_EQ(ring.read(out.data(), 16384), 16384u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out[16380 + i], test::sample(16380 + i, 0));
        EXPECT_EQ(out[16384 + 16380 + i], test::sample(16380 + i, 1));
    }
}

TEST(BoundedAudioRing, StridedPlanesCarryEveryChannelFromItsOwnOffset) {
    // Three channels in planes 10 samples apart, 6 frames moved per call, across the end of the planes.
    constexpr std::uint32_t frames = 6;
    constexpr std::size_t stride = 10;
    BoundedAudioRing ring{layoutOf(3)};
    // Three of the six frames fit before the end of the planes and three go to their start, so
    // each channel is copied in two pieces.
    advanceTo(ring, 16381);
    // The -2 fill marks the gap between planes. Were the distance taken as 6 instead of 10,
    // channel 1 would begin at source[6] and carry this value into the ring.
    std::vector<float> source(3 * stride, -2.0F);
    for (std::uint32_t c = 0; c < 3; ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            source[c * stride + i] = test::sample(i, c);
        }
    }
    std::uint32_t written = 0;
    EXPECT_REALTIME_SAFE(written = ring.write(source.data(), frames, stride));
    ASSERT_EQ(written, frames);
    std::vector<float> destination(3 * stride, -1.0F);
    std::uint32_t read = 0;
    EXPECT_REALTIME_SAFE(read = ring.read(destination.data(), frames, stride));
    ASSERT_EQ(read, frames);
    for (std::uint32_t c = 0; c < 3; ++c) {
        for (std::size_t i = 0; i < stride; ++i) {
            // Samples 6 to 9 of each destination plane belong to the caller and must keep their
            // fill.
            const float expected = i < frames ? test::sample(i, c) : -1.0F;
            EXPECT_EQ(destination[c * stride + i], expected) << "channel " << c << " sample " << i;
        }
    }

    // A stride shorter than the block would overlap the planes: nothing moves.
    EXPECT_EQ(ring.write(source.data(), frames, frames - 1), 0u);
    EXPECT_EQ(ring.availableFrames(), 0u);
    // The refused write left the ring empty, so frames are put in before the refused read. The
    // count afterwards shows that the refusal did not consume them.
    ASSERT_EQ(ring.write(source.data(), frames, stride), frames);
    EXPECT_EQ(ring.read(destination.data(), frames, frames - 1), 0u);
    EXPECT_EQ(ring.availableFrames(), frames);
}

TEST(BoundedAudioRing, SeparatePlanesTakeTheirChannelsAcrossTheEnd) {
    BoundedAudioRing ring{layoutOf(3)};
    advanceTo(ring, 16380);
    // The temporary block lives until the end of the full expression, so its pointer is valid
    // throughout the write.
    ASSERT_EQ(ring.write(test::planarBlock(16380, 9, 3).data(), 9), 9u);
    std::vector<std::vector<float>> planes(3, std::vector<float>(12, -1.0F));
    // Entry c of the table receives channel c, so channel 0 lands in planes[2]. The shuffled order
    // would expose code that assumes rising or adjacent addresses.
    std::array<float*, 3> table{planes[2].data(), planes[0].data(), planes[1].data()};  // any addresses
    std::uint32_t read = 0;
    // Asks for 12 frames with 9 pending: four lie before the end of the planes and five after it,
    // and the last three places of each plane stay as they were.
    EXPECT_REALTIME_SAFE(read = ring.readPlanes(table.data(), 12));
    ASSERT_EQ(read, 9u);
    for (std::uint32_t c = 0; c < 3; ++c) {
        for (std::uint32_t i = 0; i < 12; ++i) {
            EXPECT_EQ(table[c][i], i < 9 ? test::sample(16380 + i, c) : -1.0F) << "channel " << c << " frame " << i;
        }
    }
}

TEST(BoundedAudioRing, InterleavedAndPlanarMeetInTheMiddle) {
    for (const std::uint32_t channels : {1u, 2u, 3u, 5u, 6u, 7u, 32u}) {
        SCOPED_TRACE(testing::Message() << channels << " channels");
        BoundedAudioRing ring{layoutOf(channels)};
        advanceTo(ring, 16000);  // so that both directions wrap
        // 384 frames reach the end of the planes and the other 316 go to their start.
        const auto interleaved = test::interleavedBlock(16000, 700, channels);
        ASSERT_EQ(ring.writeInterleaved(interleaved.data(), 700), 700u);
        std::vector<float> planar(700 * channels);
        ASSERT_EQ(ring.read(planar.data(), 700), 700u);
        EXPECT_EQ(planar, test::planarBlock(16000, 700, channels));

        // The ring now stands at 16700 while the block still carries the samples numbered from
        // 16000. Only the content has to survive the way back, so the result is compared with the
        // first block.
        ASSERT_EQ(ring.write(planar.data(), 700), 700u);
        std::vector<float> back(700 * channels);
        ASSERT_EQ(ring.readInterleaved(back.data(), 700), 700u);
        EXPECT_EQ(back, interleaved);
    }
}

TEST(BoundedAudioRing, PlaneTablesPermuteDuplicateSilenceAndDrop) {
    constexpr std::uint8_t none = BoundedAudioRing::silence;
    const struct {
        const char* name;
        std::uint32_t ringChannels;
        std::uint32_t sourceChannels;
        std::vector<std::uint8_t> planeSources;  // write: the source channel of each ring plane
        std::vector<std::uint8_t> channelPlanes;  // read: the ring plane of each destination channel
    } cases[] = {
        {"a permutation", 6, 6, {0, 1, 4, 5, 2, 3}, {0, 1, 4, 5, 2, 3}},
        {"one channel into two planes, the rest silent", 5, 1, {0, 0, none, none, none}, {0}},
        {"a wider source with channels dropped", 2, 7, {3, 6}, {1, 0, none, none, 0, 1, none}},
        {"a short table and entries past the width", 4, 3, {2, 9}, {2, 3, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedAudioRing ring{layoutOf(c.ringChannels)};
        advanceTo(ring, 16380);  // both calls wrap
        constexpr std::uint32_t frames = 37;
        auto source = test::interleavedBlock(16380, frames, c.sourceChannels);
        // The table is indexed by ring plane and gives the source channel. In the last case {2, 9}
        // fills plane 0 from channel 2; 9 is past the three source channels, so plane 1 is silent,
        // as are planes 2 and 3, which have no entry.
        ASSERT_EQ(ring.writeInterleaved(source.data(), frames, c.sourceChannels, c.planeSources), frames);
        std::vector<float> planes(std::size_t{frames} * c.ringChannels);
        ASSERT_EQ(ring.read(planes.data(), frames), frames);
        for (std::uint32_t p = 0; p < c.ringChannels; ++p) {
            const std::uint8_t from = p < c.planeSources.size() ? c.planeSources[p] : none;
            for (std::uint32_t i = 0; i < frames; ++i) {
                // One comparison covers both the silence entry and a channel past the source
                // width; either way the plane must be written with zeros, not left with older
                // samples.
                const float expected = from < c.sourceChannels ? test::sample(16380 + i, from) : 0.0F;
                ASSERT_EQ(planes[p * frames + i], expected) << "plane " << p << " frame " << i;
            }
        }

        // Back through the other table, from a planar block; one frame more is asked than there is.
        ASSERT_EQ(ring.write(test::planarBlock(0, frames, c.ringChannels).data(), frames), frames);
        const auto destinationChannels = static_cast<std::uint32_t>(c.channelPlanes.size());
        std::vector<float> out(std::size_t{frames + 1} * destinationChannels, -1.0F);
        // Here the table is indexed by destination channel and gives the ring plane. With {2, 3,
        // 40} on a four-channel ring, the third channel is filled with zeros because there is no
        // plane 40.
        ASSERT_EQ(ring.readInterleaved(out.data(), frames + 1, destinationChannels, c.channelPlanes), frames);
        for (std::uint32_t i = 0; i <= frames; ++i) {
            for (std::uint32_t d = 0; d < destinationChannels; ++d) {
                const std::uint8_t plane = c.channelPlanes[d];
                // The frame asked for beyond those pending keeps its fill even in silent channels:
                // silence is written only for frames that were actually read.
                const float expected = i == frames ? -1.0F : plane < c.ringChannels ? test::sample(i, plane) : 0.0F;
                ASSERT_EQ(out[i * destinationChannels + d], expected) << "frame " << i << " channel " << d;
            }
        }
    }
}

TEST(BoundedAudioRing, PlaneTableCallsRefuseChannelCountsOutsideTheRingLimit) {
    MappedRing mapped{2};
    // Sized for 33 channels of 8 frames, and the table for 33 entries, so a call wrongly accepted
    // would stay within both and fail by its result.
    std::vector<float> block(33 * 8, 1.0F);
    const std::vector<std::uint8_t> table(33, 0);
    // One below and one above the accepted range of 1 to 32 channels.
    for (const std::uint32_t channels : {0u, 33u}) {
        EXPECT_EQ(mapped.ring->writeInterleaved(block.data(), 8, channels, table), 0u);
        EXPECT_EQ(mapped.ring->readInterleaved(block.data(), 8, channels, table), 0u);
    }
    EXPECT_EQ(mapped.memory.header().writePosition, 0);
    EXPECT_EQ(mapped.memory.header().operationState, 0);
    EXPECT_EQ(block, std::vector<float>(33 * 8, 1.0F));
}

TEST(BoundedAudioRing, UsesItsOwnChannelCountNeverTheHeaders) {
    MappedRing mapped{2};
    mapped.memory.header().channels = 32;  // a hostile peer
    // Large enough for 32 channels, so a ring that followed the header would stay inside this
    // block and be caught by the checks instead.
    std::vector<float> block(4096 * 32, 1.0F);
    EXPECT_EQ(mapped.ring->write(block.data(), 4096), 4096u);
    EXPECT_EQ(mapped.ring->writeInterleaved(block.data(), 4096), 4096u);
    // Two planes end at byte 64 + 2 * 65536 = 131136, which is also where a third plane would
    // start. The sentinel there shows that none was written.
    EXPECT_EQ(mapped.memory.bytes()[mapped.memory.byteCount()], sentinel);
    std::vector<float> out(4096 * 32, -1.0F);
    EXPECT_EQ(mapped.ring->readInterleaved(out.data(), 4096), 4096u);
    // Two interleaved channels of 4096 frames end at index 8191; index 8192 must keep its fill.
    EXPECT_EQ(out[2 * 4096 - 1], 1.0F);
    EXPECT_EQ(out[2 * 4096], -1.0F) << "read more than two channels";
}

TEST(BoundedAudioRing, ResetRefusalsAndSuccess) {
    MappedRing mapped{2};
    auto& ring = *mapped.ring;
    auto& header = mapped.memory.header();
    const auto block = test::planarBlock(0, 10, 2);
    ASSERT_EQ(ring.write(block.data(), 10), 10u);
    std::vector<float> out(2 * 4);
    ASSERT_EQ(ring.read(out.data(), 4), 4u);

    // Ten frames were written and four read, so a reset now would lose six. It must leave both
    // positions alone and also take back its own mark in the operation state.
    EXPECT_FALSE(ring.reset()) << "unread frames";
    EXPECT_EQ(header.readPosition, 4);
    EXPECT_EQ(header.writePosition, 10);
    EXPECT_EQ(header.operationState, 0) << "the refused reset ended itself";
    EXPECT_EQ(ring.availableFrames(), 6u);

    std::vector<float> rest(2 * 6);
    ASSERT_EQ(ring.read(rest.data(), 6), 6u);
    // Every frame has been read, so nothing is lost and both positions return to 0.
    EXPECT_TRUE(ring.resetIfQuiescent());
    EXPECT_EQ(header.readPosition, 0);
    EXPECT_EQ(header.writePosition, 0);
    EXPECT_EQ(header.operationState, 0);

    // Bit 63 marks a running reset. The field is signed, hence the casts here and in the
    // comparison below.
    header.operationState = static_cast<std::int64_t>(1ULL << 63);  // a reset running elsewhere
    EXPECT_FALSE(ring.reset());
    // Clearing the flag would reopen the ring while the other reset is still working, so a refused
    // reset may undo only what it set itself.
    EXPECT_EQ(static_cast<std::uint64_t>(header.operationState), 1ULL << 63) << "left the other reset's flag";
}

TEST(BoundedAudioRing, OperationsRefusedWhileTheGuardIsClosed) {
    // The reset flag alone, the flag with lower bits set, and every bit below the flag set. Adding
    // one to the last value would carry into bit 63 and look like a reset.
    for (const std::uint64_t state : {1ULL << 63, (1ULL << 63) | 3, 0x7FFFFFFFFFFFFFFFULL}) {
        SCOPED_TRACE(testing::Message() << std::hex << state);
        MappedRing mapped{2};
        auto& ring = *mapped.ring;
        auto& header = mapped.memory.header();
        const auto block = test::planarBlock(0, 64, 2);
        ASSERT_EQ(ring.write(block.data(), 64), 64u);
        header.operationState = static_cast<std::int64_t>(state);
        std::vector<float> out(64 * 2, -1.0F);
        EXPECT_EQ(ring.write(block.data(), 64), 0u);
        EXPECT_EQ(ring.writeInterleaved(block.data(), 64), 0u);
        EXPECT_EQ(ring.read(out.data(), 64), 0u);
        EXPECT_EQ(ring.readInterleaved(out.data(), 64), 0u);
        const std::uint8_t table[] = {1, 0};
        EXPECT_EQ(ring.writeInterleaved(block.data(), 64, 2, table), 0u);
        EXPECT_EQ(ring.readInterleaved(out.data(), 64, 2, table), 0u);
        EXPECT_EQ(ring.skip(64), 0u);
        // Keeping no frames would pass all 64 if the ring were open, so a result of 0 shows the
        // refusal.
        EXPECT_EQ(ring.skipAllButNewest(0), 0u);
        EXPECT_EQ(out, std::vector<float>(64 * 2, -1.0F));
        EXPECT_EQ(header.writePosition, 64);
        EXPECT_EQ(header.readPosition, 0);
        // A refused call must leave the state exactly as found. A leftover change would keep the
        // ring closed or unbalance the count after the other side finishes.
        EXPECT_EQ(static_cast<std::uint64_t>(header.operationState), state);
        EXPECT_EQ(ring.availableFrames(), 64u) << "read without the guard";
    }
}

TEST(BoundedAudioRing, DamagedPositionsAfterAttachment) {
    MappedRing mapped{2};
    auto& ring = *mapped.ring;
    auto& header = mapped.memory.header();
    const auto block = test::planarBlock(0, 64, 2);
    std::vector<float> out(64 * 2, -1.0F);

    // Read ahead of write: nothing moves either way, nothing is replayed.
    header.readPosition = 5;
    header.writePosition = 3;
    EXPECT_EQ(ring.write(block.data(), 64), 0u);
    EXPECT_EQ(ring.read(out.data(), 64), 0u);
    EXPECT_EQ(ring.readInterleaved(out.data(), 64), 0u);
    EXPECT_EQ(ring.skip(64), 0u);
    EXPECT_EQ(ring.skipAllButNewest(0), 0u);
    EXPECT_EQ(out, std::vector<float>(64 * 2, -1.0F));
    EXPECT_EQ(ring.availableFrames(), 0u);
    // Neither pending nor free frames are reported. Subtracting 5 from 3 without a check would
    // wrap to a huge unsigned count.
    EXPECT_EQ(ring.freeFrames(), 0u);
    EXPECT_EQ(header.readPosition, 5);
    EXPECT_EQ(header.writePosition, 3);

    // Write more than a capacity ahead: writes refuse, reads move up to a capacity and advance.
    header.readPosition = 0;
    header.writePosition = 20000;
    EXPECT_EQ(ring.write(block.data(), 64), 0u);
    // The header claims 20000 pending frames, but the planes hold 16384, so the count is cut to
    // the capacity and no room is reported.
    EXPECT_EQ(ring.availableFrames(), 16384u);
    EXPECT_EQ(ring.freeFrames(), 0u);
    std::vector<float> big(static_cast<std::size_t>(20000) * 2);
    EXPECT_EQ(ring.read(big.data(), 20000), 16384u);
    EXPECT_EQ(header.readPosition, 16384);
    EXPECT_EQ(ring.availableFrames(), 20000u - 16384u);
    // After the read 20000 - 16384 = 3616 frames are pending, which is within the capacity again,
    // so the block fits.
    EXPECT_EQ(ring.write(block.data(), 64), 64u) << "back in step";

    // Skips pass such a claim a capacity at a time too, and land on the write position at most.
    header.readPosition = 0;
    header.writePosition = 20000;
    // The claim is first cut to 16384 and then the 100 to keep are subtracted, so the read
    // position moves to 16284. The skip below finds 20000 - 16284 = 3716 frames left and stops
    // there, although it asked for 20000.
    EXPECT_EQ(ring.skipAllButNewest(100), 16384u - 100u);
    EXPECT_EQ(header.readPosition, 16284);
    EXPECT_EQ(ring.skip(20000), 20000u - 16284u);
    EXPECT_EQ(header.readPosition, 20000);
    EXPECT_EQ(header.writePosition, 20000);
}

TEST(BoundedAudioRing, OutputControlsThroughTheRegion) {
    MappedRing mapped{2};
    auto& ring = *mapped.ring;
    EXPECT_EQ(ring.outputControlGeneration(), 0u);
    // The generation moves only when the second argument is true: the first store returns 0 and
    // the same state stored again returns 1.
    EXPECT_EQ(ring.storeOutputControls({true, true, 0.25F, true}, false), 0u);
    EXPECT_EQ(ring.storeOutputControls({true, true, 0.25F, true}, true), 1u);
    EXPECT_EQ(ring.outputControlGeneration(), 1u);
    EXPECT_EQ(mapped.memory.header().outputControlGeneration, 1);
    mapped.memory.header().outputControlState = static_cast<std::int64_t>(0x7FC0000000000001ULL);  // NaN volume
    // A volume that is not a number is replaced by 1.0, while the other controls in the word are
    // still decoded.
    EXPECT_EQ(ring.outputControls(), (SharedOutputControlState{true, false, 1.0F, false}));
}

TEST(BoundedAudioRing, ReadsAndWritesAreRealtimeSafe) {
    BoundedAudioRing ring{layoutOf(16)};
    // The ring stands 384 frames before the end of the planes, so the first 4096-frame block is
    // moved in two pieces.
    advanceTo(ring, 16000);
    std::vector<float> block(4096 * 16, 0.5F);
    std::uint32_t moved = 0;
    EXPECT_REALTIME_SAFE(moved += ring.write(block.data(), 4096));
    EXPECT_REALTIME_SAFE(moved += ring.read(block.data(), 4096));
    EXPECT_REALTIME_SAFE(moved += ring.writeInterleaved(block.data(), 4096));
    EXPECT_REALTIME_SAFE(moved += ring.readInterleaved(block.data(), 4096));
    const std::array<std::uint8_t, 16> table{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    EXPECT_REALTIME_SAFE(moved += ring.writeInterleaved(block.data(), 4096, 16, table));
    EXPECT_REALTIME_SAFE(moved += ring.readInterleaved(block.data(), 4096, 16, table));
    EXPECT_EQ(moved, 6 * 4096u);
    ASSERT_EQ(ring.write(block.data(), 4096), 4096u);
    std::uint32_t skipped = 0;
    EXPECT_REALTIME_SAFE(skipped += ring.skip(1000));
    EXPECT_REALTIME_SAFE(skipped += ring.skipAllButNewest(96));
    // The first skip passes 1000 of 4096 frames; keeping 96 of the remaining 3096 passes 3000
    // more.
    EXPECT_EQ(skipped, 4000u);
    std::uint64_t generation = 0;
    EXPECT_REALTIME_SAFE(generation = ring.storeOutputControls({true, true, 0.5F, false}, true));
    // The sum has no meaning and is not checked; it only brings the three getters under one
    // guarded statement.
    EXPECT_REALTIME_SAFE(moved = ring.availableFrames() + ring.freeFrames() + ring.outputControls().isMuted());
    EXPECT_EQ(generation, 1u);
}

// --- Two processes through one mapped file -------------------------------------------------------------

using test::consume;
using test::exchangeChannels;
using test::exchangeFramesRead;
using test::exchangeFramesWritten;
using test::ExchangeStatus;
using test::produce;

// These share the child's exit status with the ExchangeStatus values, so no number may stand for
// an entry in both.
enum ChildStatus : int { attachFailed = 10, mapFailed = 11, neverSkipped = 12 };

std::string temporaryFolder() {
    const char* folder = std::getenv("BRUME_TEST_TMPDIR");
    return folder != nullptr ? folder : "/tmp";
}

// The child maps the file on its own, as the driver does, and attaches with the validating constructor.
[[noreturn]] void runChild(const std::string& path, std::int64_t regionBytes, bool skips) {
    const int fd = ::open(path.c_str(), O_RDWR);
    // A failed open is turned into MAP_FAILED, so one check covers both calls. The mapping spans
    // two regions, output first and input second, and the parent must use the same order.
    void* mapping = fd < 0 ? MAP_FAILED
                           : ::mmap(nullptr, static_cast<std::size_t>(2 * regionBytes), PROT_READ | PROT_WRITE,
                                    MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        ::_exit(mapFailed);
    }
    // From here on the child leaves through _exit, as it does above: it is a fork of the test
    // process and must not run the remaining tests, exit handlers or flushes of buffers copied
    // from the parent.
    auto* bytes = static_cast<unsigned char*>(mapping);
    const auto layout = layoutOf(exchangeChannels);
    const auto output = BoundedAudioRing::make(bytes, regionBytes, layout, AudioDirection::output);
    const auto input = BoundedAudioRing::make(bytes + regionBytes, regionBytes, layout, AudioDirection::input);
    if (!output || !input) {
        ::_exit(attachFailed);
    }
    // Produce planar on the output ring while consuming planar from the input ring.
    ExchangeStatus consumed = ExchangeStatus::ok;
    std::uint64_t skipped = 0;
    // Consuming on a second thread keeps both directions moving at once; one after the other, each
    // process could wait for the other on a full or empty ring. The thread writes consumed and
    // skipped, so they are read only after the join.
    std::thread consumer{[&] { consumed = consume(*input, false, 2, skips ? &skipped : nullptr); }};
    const ExchangeStatus produced = produce(*output, false, 1);
    consumer.join();
    // If both directions fail, the producer's status is the one reported.
    if (produced != ExchangeStatus::ok || consumed != ExchangeStatus::ok) {
        ::_exit(static_cast<int>(produced != ExchangeStatus::ok ? produced : consumed));
    }
    ::_exit(skips && skipped == 0 ? neverSkipped : static_cast<int>(ExchangeStatus::ok));
}

// Without skips, and with both consumers skipping now and then between their reads.
class TwoProcesses : public testing::TestWithParam<bool> {};

TEST_P(TwoProcesses, ExchangeAMillionFramesThroughOneMappedFile) {
    const bool skips = GetParam();
    const auto layout = layoutOf(exchangeChannels);
    const std::int64_t regionBytes = layout.mappedRegionByteCount();
    std::string path = temporaryFolder() + "/brume-ring-exchange-XXXXXX";
    // mkstemp replaces the six X characters in place, which is why path must be writable.
    // Afterwards it holds the real name, which the child opens.
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0) << path;
    // Growing the file to both regions has to come before the mapping is used, because touching
    // mapped pages past the end of a file raises a signal.
    ASSERT_EQ(::ftruncate(fd, 2 * regionBytes), 0);
    void* mapping =
        ::mmap(nullptr, static_cast<std::size_t>(2 * regionBytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* bytes = static_cast<unsigned char*>(mapping);
    // Both regions are formatted before the fork, because the child only attaches and would give
    // up on an unformatted header.
    const auto output = BoundedAudioRing::initializeMappedRegion(bytes, regionBytes, layout, AudioDirection::output);
    const auto input =
        BoundedAudioRing::initializeMappedRegion(bytes + regionBytes, regionBytes, layout, AudioDirection::input);
    ASSERT_TRUE(output && input);

    // The consumer thread starts only after this call, since fork copies just the calling thread
    // into the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        runChild(path, regionBytes, skips);
    }
    // Interleaved on this side: read what the child produces, produce what it reads.
    ExchangeStatus consumed = ExchangeStatus::ok;
    std::uint64_t skipped = 0;
    std::thread consumer{[&] { consumed = consume(*output, true, 1, skips ? &skipped : nullptr); }};
    const ExchangeStatus produced = produce(*input, true, 2);
    consumer.join();
    int status = 0;
    // Waits until both directions are finished on this side. The file is unlinked only after this,
    // because the child opens it by name.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::unlink(path.c_str());

    EXPECT_EQ(produced, ExchangeStatus::ok);
    EXPECT_EQ(consumed, ExchangeStatus::ok);
    // An exit status is defined only for a child that ended normally, so one killed by a signal
    // stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(ExchangeStatus::ok)) << "see ExchangeStatus and ChildStatus";
    for (const auto* ring : {output.get(), input.get()}) {
        // Reads the header straight from this process's mapping, so the totals include what the
        // child wrote to the shared pages.
        const auto& header = *static_cast<const SharedAudioHeaderStorage*>(
            static_cast<const void*>(ring == output.get() ? bytes : bytes + regionBytes));
        EXPECT_EQ(static_cast<std::uint64_t>(header.writePosition), exchangeFramesWritten);
        EXPECT_EQ(static_cast<std::uint64_t>(header.readPosition), exchangeFramesRead);
        // Frames written equal frames read plus those still pending, so none were lost or counted
        // twice across the two processes.
        EXPECT_EQ(static_cast<std::uint64_t>(header.writePosition),
                  static_cast<std::uint64_t>(header.readPosition) + ring->availableFrames());
        EXPECT_EQ(header.operationState, 0);
    }
    // Skips must have happened exactly when the parameter asks for them; otherwise the skipping
    // run would pass without testing any. The child makes the same check for its own consumer and
    // reports neverSkipped.
    EXPECT_EQ(skipped != 0, skips);
    ::munmap(mapping, static_cast<std::size_t>(2 * regionBytes));
}

// Runs the exchange once with false and once with true, and names the two runs after the
// parameter.
INSTANTIATE_TEST_SUITE_P(BoundedAudioRing, TwoProcesses, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& run) { return run.param ? "WithSkips" : "ReadsOnly"; });

}  // namespace
}  // namespace brume
