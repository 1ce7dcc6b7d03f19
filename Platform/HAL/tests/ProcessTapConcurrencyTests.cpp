// I/O procedures started, stopped and destroyed on several threads against a tapped device's real-time
// cycles: no block runs once Stop, Destroy or the aggregate's destruction has returned. Runs under TSan too.
#include "HALTestSupport.hpp"

#include <CoreFoundation/CoreFoundation.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace haltest {
namespace {

using hal::test::PhysicalDeviceDescription;

class ProcessTapConcurrency : public HALTest {};

// Counts the runs of one procedure's block and how many of them came while `stopped` was set. The
// flag starts true, so a run before the first start would count as late too.
struct Watched {
    std::atomic<bool> stopped{true};
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> late{0};
    // The block keeps a plain pointer to this object, so the object has to outlive the last
    // possible run.
    hal::AudioDeviceIOBlock block() {
        return [this](const hal::AudioTimeStamp*, const hal::AudioBufferList*, const hal::AudioTimeStamp*,
                      hal::AudioBufferList*, const hal::AudioTimeStamp*) {
            if (stopped.load()) {
                ++late;
            }
            ++calls;
        };
    }
};

cf::Retained<cf::DictionaryRef> aggregateFor(const std::string& uid, const std::string& tapUID) {
    const auto name = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("Aggregate"));
    const auto identifier = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(uid));
    const auto tap = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(tapUID));
    const auto entry = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{"uid", tap.get()}}));
    const auto taps = cf::Retained<cf::ArrayRef>::adopt(cf::arrayCreate({entry.get()}));
    return cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate(
        {{"name", name.get()}, {"uid", identifier.get()}, {"tapautostart", cf::booleanTrue()}, {"taps", taps.get()}}));
}

TEST_F(ProcessTapConcurrency, NoBlockRunsOnceItsProcedureIsStoppedOrGone) {
    // 32-frame cycles: one every 0.67 ms, so stops keep landing near cycles.
    PhysicalDeviceDescription speakers{"test.speakers", "Speakers", "Maker"};
    speakers.setIOBufferFrames(32);
    ASSERT_NE(hal::test::addPhysicalDevice(speakers), hal::unknownObject);

    // All threads share this deadline but test it only between rounds, so a round once begun runs
    // through to its destruction.
    const auto stopAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::atomic<std::uint64_t> rounds{0};
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> late{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
        // `t` is copied because the loop changes it. The rest is captured by reference and stays
        // valid until the joins below. A failed ASSERT in here ends this client alone.
        clients.emplace_back([&, t] {
            const hal::TapDescription description{{}, "test.speakers", 0};
            AudioObjectID tap = 0;
            ASSERT_EQ(hal::AudioHardwareCreateProcessTap(&description, &tap), 0);
            while (std::chrono::steady_clock::now() < stopAt) {
                AudioObjectID aggregate = 0;
                // The UID is the same in each round of a thread, so creation also relies on the
                // last round's destruction having freed it.
                const auto uid = "test.aggregate." + std::to_string(t);
                ASSERT_EQ(hal::AudioHardwareCreateAggregateDevice(aggregateFor(uid, description.uuidString()).get(),
                                                                  &aggregate),
                          0);
                auto watched = std::make_unique<Watched>();
                hal::AudioDeviceIOProcID proc = nullptr;
                ASSERT_EQ(hal::AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, nullptr, watched->block()), 0);
                for (int i = 0; i < 3; ++i) {
                    // Cleared before the start, because a cycle may run the block before Start
                    // returns, and set only after Stop has returned. Any other order would count
                    // proper runs as late.
                    watched->stopped = false;
                    ASSERT_EQ(hal::AudioDeviceStart(aggregate, proc), 0);
                    // Slightly longer than one cycle (32 / 48000 s is about 667 µs), so the stop
                    // falls close to the next one.
                    std::this_thread::sleep_for(std::chrono::microseconds(700));
                    ASSERT_EQ(hal::AudioDeviceStop(aggregate, proc), 0);
                    watched->stopped = true;
                }
                // Gone with the aggregate while running.
                watched->stopped = false;
                ASSERT_EQ(hal::AudioDeviceStart(aggregate, proc), 0);
                ASSERT_EQ(hal::AudioHardwareDestroyAggregateDevice(aggregate), 0);
                watched->stopped = true;
                // Leaves a stray run time to count itself while `watched` still exists and before
                // its counters are read.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                calls += watched->calls.load();
                late += watched->late.load();
                ++rounds;
            }
            EXPECT_EQ(hal::AudioHardwareDestroyProcessTap(tap), 0);
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    // A round sleeps at least 3 × 700 + 300 µs = 2.4 ms, so a thread manages about 125 at best.
    // Eleven over all threads is a low bar that slow runs can still meet.
    EXPECT_GT(rounds.load(), 10u);
    // Without a single run, the zero below would prove nothing.
    EXPECT_GT(calls.load(), 0u);
    EXPECT_EQ(late.load(), 0u);
}

}  // namespace
}  // namespace haltest
