// Asynchronous instantiations asked for on several threads at once in real time, their units released on
// yet other threads, while a test reads the registry's log: every completion arrives once and every
// instance is disposed of. Runs under TSan too.
#include <AVFoundation/AVAudioUnit.hpp>
#include <AVFoundation/InstantiationTestControls.hpp>

#include <AudioToolbox/AudioToolbox.hpp>

#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

namespace at = platform::audiotoolbox;
namespace av = platform::avfoundation;
namespace dispatch = platform::dispatch;
namespace foundation = platform::foundation;
using namespace std::chrono_literals;

// Four threads each ask for 25 units, one at a time, and a semaphore hands each unit from its
// completion back to the thread that asked. A further thread keeps reading the registry's instance
// log and live count meanwhile, so that reads overlap with instances being made and disposed of.
// Totals are compared only after every thread has been joined.
TEST(AVAudioUnitConcurrency, ManyInstantiationsAtOnceEachEndOnce) {
    constexpr int threads = 4;
    constexpr int each = 25;
    std::atomic<int> completions{0};
    std::atomic<int> units{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < threads; ++t) {
        askers.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                auto done = std::make_shared<dispatch::Semaphore>(0);
                std::shared_ptr<av::AVAudioUnit> kept;
                av::AVAudioUnit::instantiate(at::effects::asynchronousGain, av::instantiationOptions::loadInProcess,
                                             [&, done](std::shared_ptr<av::AVAudioUnit> unit, foundation::ErrorRef) {
                                                 if (unit) {
                                                     ++units;
                                                 }
                                                 // Moving leaves the completion without a reference,
                                                 // so the asker holds the last one and its release
                                                 // disposes of the instance. This must come before
                                                 // the signal, which is what lets the asker touch the
                                                 // pointer.
                                                 kept = std::move(unit);
                                                 ++completions;
                                                 done->signal();
                                             });
                ASSERT_TRUE(done->wait(dispatch::Time::now() + 10s));
                // Released here, on the asking thread.
                kept.reset();
            }
        });
    }
    std::thread reader([&] {
        // Ends at the 100th completion (4 * 25), which can be just before the last unit is
        // released.
        while (completions.load() < threads * each) {
            (void)at::test::instanceEvents();
            (void)at::test::liveInstances();
            std::this_thread::yield();
        }
    });
    for (auto& asker : askers) {
        asker.join();
    }
    reader.join();
    EXPECT_EQ(completions.load(), threads * each);
    EXPECT_EQ(units.load(), threads * each);
    // Holds only because the askers were joined first: each releases its last unit before its
    // thread ends.
    EXPECT_EQ(at::test::liveInstances(), 0u);
    // An exact match needs a request log that was empty when the test began, hence the resets at
    // the end.
    EXPECT_EQ(av::test::instantiationRequests().size(), static_cast<std::size_t>(threads * each));
    av::test::reset();
    at::test::reset();
}

}  // namespace
