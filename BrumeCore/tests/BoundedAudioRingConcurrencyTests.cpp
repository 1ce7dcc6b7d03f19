// The ring under real concurrency in one process (this file also runs under TSan): a producer and a
// consumer per ring in both layouts, while other threads store output controls and try resets, and
// consumers that skip between their reads.
#include <BrumeCore/BoundedAudioRing.hpp>

#include <gtest/gtest.h>

#include "RingExchange.hpp"

#include <array>
#include <atomic>
#include <thread>

namespace brume {
namespace {

using test::ExchangeStatus;

TEST(BoundedAudioRingConcurrency, ProducersAndConsumersWithControlsAndResets) {
    const auto layout = *SharedAudioLayout::make(test::exchangeChannels, 4096);
    BoundedAudioRing planarIn{layout};       // written planar, read interleaved
    BoundedAudioRing interleavedIn{layout};  // written interleaved, read planar

    std::array<ExchangeStatus, 4> status{};
    std::atomic<bool> done{false};
    std::atomic<int> resets{0};
    std::atomic<bool> tornState{false};

    // Two writers replace the control word whole; a reader must only ever see one of their states.
    const SharedOutputControlState states[2] = {{true, false, 0.25F, true}, {false, true, 0.75F, false}};
    std::thread controls[2];
    for (int w = 0; w < 2; ++w) {
        controls[w] = std::thread{[&, w] {
            while (!done.load()) {
                planarIn.storeOutputControls(states[w], true);
                std::this_thread::yield();
            }
        }};
    }
    std::thread watcher{[&] {
        while (!done.load()) {
            const auto seen = planarIn.outputControls();
            if (!(seen == states[0] || seen == states[1] || seen == SharedOutputControlState::unavailable)) {
                tornState.store(true);
            }
            std::this_thread::yield();
        }
    }};
    std::thread resetter{[&] {
        while (!done.load()) {
            resets += interleavedIn.reset() ? 1 : 0;
            std::this_thread::yield();
        }
    }};

    std::thread workers[4] = {
        std::thread{[&] { status[0] = test::produce(planarIn, false, 1); }},
        std::thread{[&] { status[1] = test::consume(planarIn, true, 1); }},
        std::thread{[&] { status[2] = test::produce(interleavedIn, true, 2); }},
        std::thread{[&] { status[3] = test::consume(interleavedIn, false, 2); }},
    };
    for (auto& worker : workers) {
        worker.join();
    }
    done.store(true);
    for (auto& thread : controls) {
        thread.join();
    }
    watcher.join();
    resetter.join();

    for (const auto s : status) {
        EXPECT_EQ(s, ExchangeStatus::ok);
    }
    EXPECT_FALSE(tornState.load());
    // Written = read + pending, whatever the resets rewound.
    EXPECT_EQ(test::exchangeFramesWritten, test::exchangeFramesRead + planarIn.availableFrames());
    EXPECT_EQ(test::exchangeFramesWritten, test::exchangeFramesRead + interleavedIn.availableFrames());
    EXPECT_GE(planarIn.outputControlGeneration(), 1u);
    // A final reset sees the leftover frames and refuses; once drained it succeeds.
    EXPECT_FALSE(interleavedIn.reset());
    std::vector<float> rest(static_cast<std::size_t>(5000) * test::exchangeChannels);
    EXPECT_EQ(interleavedIn.read(rest.data(), 5000), 5000u);
    EXPECT_TRUE(interleavedIn.reset());
    RecordProperty("successfulResets", resets.load());
}

// A consumer that skips between its reads, in both layouts, against a producer and a thread that keeps
// trying resets: every frame read is still the one at its position, and no skip passes the producer.
TEST(BoundedAudioRingConcurrency, ConsumersThatSkipAgainstProducersAndResets) {
    const auto layout = *SharedAudioLayout::make(test::exchangeChannels, 4096);
    BoundedAudioRing planarIn{layout};
    BoundedAudioRing interleavedIn{layout};
    std::array<ExchangeStatus, 4> status{};
    std::array<std::uint64_t, 2> skipped{};
    std::atomic<bool> done{false};
    std::thread resetter{[&] {
        while (!done.load()) {
            planarIn.reset();
            interleavedIn.reset();
            std::this_thread::yield();
        }
    }};
    std::thread workers[4] = {
        std::thread{[&] { status[0] = test::produce(planarIn, false, 3); }},
        std::thread{[&] { status[1] = test::consume(planarIn, true, 3, &skipped[0]); }},
        std::thread{[&] { status[2] = test::produce(interleavedIn, true, 4); }},
        std::thread{[&] { status[3] = test::consume(interleavedIn, false, 4, &skipped[1]); }},
    };
    for (auto& worker : workers) {
        worker.join();
    }
    done.store(true);
    resetter.join();

    for (const auto s : status) {
        EXPECT_EQ(s, ExchangeStatus::ok);
    }
    for (const auto* ring : {&planarIn, &interleavedIn}) {
        EXPECT_EQ(test::exchangeFramesWritten, test::exchangeFramesRead + ring->availableFrames());
    }
    EXPECT_GT(skipped[0], 0u);
    EXPECT_GT(skipped[1], 0u);
}

}  // namespace
}  // namespace brume
