// A real-time thread reads and writes both transports while another thread attaches pairs over and over.
// Every frame offered is either written or counted as overrun, every frame asked for is read or counted as
// underrun (frames skipped as a stale backlog were never asked for), and the real-time side never allocates
// or blocks.
#include "DriverDevice.hpp"

#include "DriverTestSupport.hpp"

#include <BrumeTest/RealtimeGuard.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace brume {
namespace {

TEST(DriverConcurrency, AttachmentsNeverDisturbRealTimeAccountingOrSafety) {
    const auto device = DriverDevice::make(2, 4096);
    ASSERT_TRUE(device);
    constexpr int attachments = 40;
    constexpr std::uint32_t blockFrames = 256;

    std::atomic<bool> done{false};
    std::uint64_t offered = 0, written = 0, requested = 0, read = 0;
    std::size_t allocations = 0, locks = 0;

    std::thread realtime{[&] {
        std::vector<float> block(32 * blockFrames, 0.25F);
        std::vector<float> destination(32 * blockFrames);
        auto& output = *device->outputTransport();
        auto& input = *device->inputTransport();
        std::uint32_t frames = 1;
        while (!done.load(std::memory_order_acquire)) {
            brume::test::RealtimeScope scope;
            // The width may change between the look and the write; the transport then drops and counts.
            const auto outputWidth = output.ringWidth();
            written += output.writeMixInterleaved(block.data(), frames, outputWidth);
            offered += frames;
            const auto inputWidth = input.ringWidth();
            // Every read as the I/O dispatch makes it, and now and then one that skips the backlog.
            device->prepareInputRead(frames);
            if (frames % 7 == 0) {
                input.skipStaleBeforeNextRead();
            }
            read += input.readInputPlanar(destination.data(), frames, inputWidth);
            requested += frames;
            allocations += scope.allocations();
            locks += scope.locks();
            frames = frames % blockFrames + 1;
        }
    }};

    std::vector<std::unique_ptr<test::RegionFile>> inputs;
    std::vector<std::unique_ptr<test::RegionFile>> outputs;
    int succeeded = 0;
    int lostGates = 0;
    for (int i = 0; i < attachments; ++i) {
        // Alternate between new inputs, new outputs and the pair already held.
        if (inputs.empty() || i % 3 == 0) {
            // The engine's side: a fresh input region that already holds audio for the driver to read.
            inputs.push_back(std::make_unique<test::RegionFile>(
                test::RegionFile::Options{.direction = AudioDirection::input, .prefillFrames = 4096}));
        }
        if (outputs.empty() || i % 3 == 1) {
            outputs.push_back(
                std::make_unique<test::RegionFile>(test::RegionFile::Options{.direction = AudioDirection::output}));
        }
        // The real-time side may hold a gate through all 1024 attempts; such an attachment fails and must
        // release what it mapped, and the engine sends the pair again.
        for (int attempt = 0; attempt < 10000; ++attempt) {
            if (device->attachMappedTransportPair(test::pairOf(*inputs.back(), *outputs.back()))) {
                ++succeeded;
                break;
            }
            ++lostGates;
        }
        // Files may go once replaced; the driver keeps what it maps.
        if (inputs.size() > 2) {
            inputs.erase(inputs.begin());
        }
        if (outputs.size() > 2) {
            outputs.erase(outputs.begin());
        }
    }
    done.store(true, std::memory_order_release);
    realtime.join();

    EXPECT_EQ(succeeded, attachments);
    EXPECT_EQ(written + device->outputTransport()->overruns(), offered);
    EXPECT_EQ(read + device->inputTransport()->underruns(), requested);
    EXPECT_GT(written, 0u);
    EXPECT_GT(read, 0u);
    EXPECT_GT(device->inputTransport()->skippedFrames(), 0u);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
    EXPECT_EQ(device->outputTransport()->ringWidth(), 16u);
    // Failed attempts left nothing behind: the current pair's two regions are all that is held.
    EXPECT_EQ(test::openRegionDescriptors(), 2);
    EXPECT_EQ(test::regionMappings(), 2);
    RecordProperty("lostGates", lostGates);
}

TEST(DriverConcurrency, SimultaneousAttachmentsOfANewPairLeakNoMappingOrDescriptor) {
    const auto device = DriverDevice::make(2, 4096);
    ASSERT_TRUE(device);
    constexpr int rounds = 12;
    constexpr int attachers = 4;
    for (int round = 0; round < rounds; ++round) {
        const test::RegionFile input{{.direction = AudioDirection::input}};
        const test::RegionFile output{{.direction = AudioDirection::output}};
        const auto pair = test::pairOf(input, output);
        std::atomic<int> ready{0};
        std::atomic<int> succeeded{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < attachers; ++i) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < attachers) {
                }
                succeeded += device->attachMappedTransportPair(pair) ? 1 : 0;
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(succeeded.load(), attachers);
        // Each file mapped once, however many attached it at the same moment.
        ASSERT_EQ(test::openRegionDescriptors(), 2) << "round " << round;
        ASSERT_EQ(test::regionMappings(), 2) << "round " << round;
    }
}

}  // namespace
}  // namespace brume
