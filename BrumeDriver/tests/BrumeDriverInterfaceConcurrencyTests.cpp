// Real-time I/O through the entry points while a property thread re-attaches the engine's pairs, changes the
// stream widths, writes the output controls and asks questions: every block is answered, nothing is torn.
#include "BrumeDriverEntryPoints.hpp"

#include "BrumeDriverState.hpp"
#include "DriverTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brume {
namespace {

namespace asp = platform::audioserverplugin;
using asp::fourCC;

constexpr std::uint32_t glob = fourCC("glob");

// Interleaved 32-bit samples, one frame to a packet, so bytes per packet and bytes per frame are
// both 4 * channels: 8 for 2 channels, 64 for 16.
asp::AudioStreamBasicDescription format(std::uint32_t channels) {
    return asp::AudioStreamBasicDescription{48000.0, fourCC("lpcm"), 9, 4 * channels, 1, 4 * channels, channels, 32, 0};
}

TEST(BrumeDriverInterfaceConcurrency, IOKeepsGoingWhileThePropertyThreadReconfigures) {
    const auto state = BrumeDriverState::make();
    ASSERT_TRUE(state);
    ASSERT_EQ(Brume_Initialize(state.get(), nullptr), 0);
    const test::RegionFile inputA{{.direction = AudioDirection::input, .prefillFrames = 4096}};
    const test::RegionFile outputA{{.direction = AudioDirection::output}};
    const test::RegionFile inputB{{.direction = AudioDirection::input}};
    const test::RegionFile outputB{{.direction = AudioDirection::output}};
    const auto pairA = test::pairOf(inputA, outputA);
    const auto pairB = test::pairOf(inputB, outputB);
    ASSERT_EQ(Brume_AttachMappedTransportPair(state.get(), &pairA), 0);
    // Stored after pair A is attached, because the controls go to whichever output transport the
    // device has at that moment.
    const SharedOutputControlState controls{true, true, 0.5F, false};
    ASSERT_TRUE(state->device().outputTransport()->storeOutputControls(controls));
    ASSERT_EQ(state->device().requestOutputControlTopology(controls), 0);

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread io{[&] {
        // Sized for the widest format the other thread sets, 16 channels of 512 frames. The stream
        // width can change between two calls, so a buffer cut to 2 channels could be overrun.
        std::vector<float> buffer(16 * 512, 0.25F);
        for (int cycle = 0; cycle < 2000; ++cycle) {
            // A failed write skips the read, so a cycle adds at most one failure. The thread only
            // counts; the assertion waits until after the join.
            if (Brume_DoIOOperation(state.get(), 4, asp::ioOperation::writeMix, 512, buffer.data()) != 0 ||
                Brume_DoIOOperation(state.get(), 3, asp::ioOperation::readInput, 512, buffer.data()) != 0) {
                failures.fetch_add(1);
            }
        }
        done.store(true);
    }};

    int round = 0;
    while (!done.load()) {
        const bool even = round++ % 2 == 0;
        // Even rounds attach pair B and ask for 16 channels, odd rounds pair A and 2 channels, so
        // rings and stream widths change together under the running I/O.
        Brume_AttachMappedTransportPair(state.get(), even ? &pairB : &pairA);
        for (const std::uint32_t stream : {3u, 4u}) {
            const auto wanted = format(even ? 16 : 2);
            EXPECT_EQ(Brume_SetPropertyData(state.get(), stream, glob, fourCC("sfmt"), sizeof wanted, &wanted), 0);
        }
        const float volume = even ? 0.25F : 0.75F;
        Brume_SetPropertyData(state.get(), 6, glob, fourCC("lcsv"), sizeof volume, &volume);
        std::uint32_t ids[2] = {};
        std::uint32_t size = 0;
        // There is room for two object ids, 8 bytes; a longer answer would have overrun the array.
        const auto status = Brume_GetPropertyData(state.get(), 2, glob, fourCC("ctrl"), sizeof ids, &size, ids);
        EXPECT_TRUE(status == 0 && size <= sizeof ids);
        double sampleTime = 0;
        std::uint64_t hostTime = 0;
        std::uint64_t seed = 0;
        EXPECT_EQ(Brume_GetZeroTimestamp(state.get(), &sampleTime, &hostTime, &seed), 0);
    }
    io.join();
    EXPECT_EQ(failures.load(), 0);
    // Holds whichever pair came last: both regions are 16 wide, and setting a stream to 2 channels
    // leaves the ring's width alone.
    EXPECT_EQ(state->device().outputTransport()->ringWidth(), 16u);
}

}  // namespace
}  // namespace brume
