// Manual time: timers, delays, scheduled work and semaphore deadlines fire at their virtual times, in order,
// on their usual queues and threads, and advance() returns only when everything due has run.
#include <Dispatch/Dispatch.hpp>

#include <BrumeTest/RealtimeGuard.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

// Puts each test on virtual time: enable() comes before the first read of the clock, so start is
// itself a virtual time, and disable() gives the clock back whatever the test's outcome.
class VirtualTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        VirtualTime::enable();
        start = Time::now();
    }
    void TearDown() override { VirtualTime::disable(); }

    // Milliseconds of virtual time since the test began.
    std::int64_t elapsedMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(Time::now() - start).count(); }

    // Handlers read this through elapsedMs() on their own threads, so a test moves it forward to
    // restart the count at zero only between runs, when no handler is at work.
    Time start;
};

// Equality lets whole sequences be compared in one expectation, and the stream operator makes a
// mismatch print as "tick@30".
struct Entry {
    std::string what;
    std::int64_t atMs;
    friend bool operator==(const Entry&, const Entry&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Entry& e) { return out << e.what << "@" << e.atMs; }
};

// Handlers on several queues add to one log, so the order of entries is the order in which they
// ran. Both methods take the mutex, and entries() returns a copy that can be compared without
// holding it.
class Log {
public:
    void add(std::string what, std::int64_t atMs) {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::move(what), atMs});
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

TEST_F(VirtualTimeTest, TimersDelaysAndScheduledWorkFireAtTheirTimesInOrder) {
    // The handlers capture log by reference, so it must outlive their runs. The repeating timer's
    // last reference goes when the scenario returns, which cancels it before its next tick at 70
    // ms could reach a dead log.
    const auto scenario = [&] {
        Log log;
        const auto one = Queue::create("test.one");
        const auto two = Queue::create("test.two");
        const auto base = Time::now();
        one->asyncAfter(base + 30ms, [&] { log.add("delay on one", elapsedMs()); });
        const auto timer = Timer::create(two);
        // First at 10 ms, then every 20 ms, giving ticks at 10, 30 and 50. The 5 ms argument is
        // expected not to shift any of them.
        timer->schedule(base + 10ms, 20ms, 5ms);
        timer->setEventHandler([&] { log.add("tick", elapsedMs()); });
        timer->resume();
        scheduleAt(base + 30ms, two, [&] { log.add("scheduled", elapsedMs()); });
        two->asyncAfter(base + 5ms, [&] { log.add("delay on two", elapsedMs()); });
        // A deadline already past still waits for advance(), then runs first and logs 0, because
        // the clock never steps back to it.
        one->asyncAfter(base - 1s, [&] { log.add("overdue", elapsedMs()); });
        EXPECT_TRUE(log.entries().empty()) << "nothing time-driven runs before virtual time moves";
        VirtualTime::advance(50ms);
        EXPECT_EQ(Time::now(), base + 50ms);
        return log.entries();
    };
    // Three entries share 30 ms and run in the order their deadlines were set: the delay on one,
    // the scheduled work, then the tick, whose 30 ms deadline was set only when the timer fired at
    // 10. The tick at 50 shows that advance() includes its end time.
    const std::vector<Entry> expected{{"overdue", 0},       {"delay on two", 5}, {"tick", 10}, {"delay on one", 30},
                                      {"scheduled", 30},    {"tick", 30},        {"tick", 50}};
    EXPECT_EQ(scenario(), expected);
    // Virtual time now stands 50 ms further on; without this the second run would log 50 to 100
    // instead of 0 to 50.
    start = Time::now();
    EXPECT_EQ(scenario(), expected) << "a second run gives the same sequence";
}

TEST_F(VirtualTimeTest, AdvanceReturnsOnlyWhenTheWorkDueHasRunOnEveryQueue) {
    const auto first = Queue::create("test.first");
    const auto second = Queue::create("test.second");
    const auto third = Queue::create("test.third", Queue::Thread::own);
    std::atomic<int> reachedThird{0};
    std::atomic<int> mainHops{0};
    std::atomic<int> mainSyncs{0};
    const auto testThread = std::this_thread::get_id();
    const auto timer = Timer::create(first);
    timer->schedule(start + 1s, 1s);
    // Each firing sets off a chain from first to second to third to main. No link but the first
    // has a time of its own, so the counts match only if advance() also waits for work that other
    // work queues.
    timer->setEventHandler([&] {
        // Work on the main queue is served by the thread that advances time, as the main thread.
        mainSyncs += Queue::main()->sync([&] { return isMainThread() && std::this_thread::get_id() == testThread; });
        second->async([&] {
            third->async([&] {
                ++reachedThird;
                Queue::main()->async([&] { mainHops += isMainThread() ? 1 : 0; });
            });
        });
    });
    timer->resume();
    VirtualTime::advance(3s);
    EXPECT_EQ(reachedThird.load(), 3);
    EXPECT_EQ(mainHops.load(), 3);
    EXPECT_EQ(mainSyncs.load(), 3);
    // Stops at 3.999 s, just short of the fourth firing at 4 s; the next millisecond lands exactly
    // on it.
    VirtualTime::advance(999ms);
    EXPECT_EQ(reachedThird.load(), 3);
    VirtualTime::advance(1ms);
    EXPECT_EQ(reachedThird.load(), 4);
}

TEST_F(VirtualTimeTest, CancelledTimersNeverFireAgain) {
    const auto queue = Queue::create("test.timers");
    // Plain integers are enough: the handlers that change them share one queue, and the test reads
    // them after advance() has returned.
    int selfCancelling = 0;
    int cancelledByPeer = 0;
    int dropped = 0;
    const auto self = Timer::create(queue);
    self->schedule(start + 100ms, 100ms);
    // Fires at 100, 200 and 300 ms, then cancels from inside its own handler, so the count stays
    // at 3 although time runs on to 1 s.
    self->setEventHandler([&] {
        if (++selfCancelling == 3) {
            self->cancel();
        }
    });
    // Due together: the first one's handler runs before the second fires, and cancels it.
    const auto victim = Timer::create(queue);
    const auto killer = Timer::create(queue);
    // Scheduled and resumed before the victim on purpose. Both are due at 500 ms and ties follow
    // that order; the other way round the victim would fire once before being cancelled.
    killer->schedule(start + 500ms);
    killer->setEventHandler([&] { victim->cancel(); });
    victim->schedule(start + 500ms, 100ms);
    victim->setEventHandler([&] { ++cancelledByPeer; });
    auto droppedTimer = Timer::create(queue);
    droppedTimer->schedule(start + 100ms, 100ms);
    droppedTimer->setEventHandler([&] { ++dropped; });
    // The braced list holds copies of the shared pointers, which are gone once the loop ends.
    // Otherwise the later reset() would not release the last reference to droppedTimer.
    for (const auto& t : {self, killer, victim, droppedTimer}) {
        t->resume();
    }
    // Covers the firings of droppedTimer at 100 and 200 ms and stops before the one at 300, hence
    // the expected count of 2.
    VirtualTime::advance(250ms);
    droppedTimer.reset();  // the last reference goes: the timer is cancelled
    VirtualTime::advance(750ms);
    EXPECT_EQ(selfCancelling, 3);
    EXPECT_EQ(cancelledByPeer, 0);
    EXPECT_EQ(dropped, 2);
    EXPECT_TRUE(victim->isCancelled());
    // Neither resuming nor a fresh deadline revives a cancelled timer: time goes from 1 s to 3 s,
    // past the new deadline at 2 s, and the count stays 0.
    victim->resume();
    victim->schedule(start + 2s);
    VirtualTime::advance(2s);
    EXPECT_EQ(cancelledByPeer, 0) << "cancelling is final";
}

TEST_F(VirtualTimeTest, SchedulingAgainReplacesTheDeadline) {
    const auto queue = Queue::create("test.reschedule");
    std::vector<std::int64_t> fired;
    const auto timer = Timer::create(queue);
    timer->setEventHandler([&] { fired.push_back(elapsedMs()); });
    timer->schedule(start + 1s);
    VirtualTime::advance(2s);
    EXPECT_TRUE(fired.empty()) << "a timer starts only when resumed";
    // The 1 s deadline passed while the timer was not running, so it fires on resuming.
    // runUntilIdle() runs it without moving the clock, which is why it logs 2000 and not 1000.
    timer->resume();
    VirtualTime::runUntilIdle();
    EXPECT_EQ(fired, std::vector<std::int64_t>{2000}) << "an overdue deadline fires at once";
    timer->schedule(start + 4s);
    // Replaces the 4 s deadline rather than adding to it. The advance reaches 5 s, so a surviving
    // first deadline would show up as a 4000 entry.
    timer->schedule(start + 3s);
    VirtualTime::advance(3s);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{2000, 3000}));
}

TEST_F(VirtualTimeTest, SemaphoreDeadlinesFollowVirtualTime) {
    const auto waiter = Queue::create("test.waiter");
    const auto caller = Queue::create("test.caller");
    const auto signaller = Queue::create("test.signaller");
    Semaphore semaphore;
    Log log;
    EXPECT_FALSE(semaphore.wait(Time::now())) << "a deadline of now never waits";

    // A wait that times out, a sync that waits behind it, and a timer due at the same deadline.
    waiter->async([&] {
        const bool taken = semaphore.wait(Time::now() + 15s);
        log.add(taken ? "taken" : "timed out", elapsedMs());
    });
    // The wait was queued on waiter first and occupies it, so this sync cannot start until the
    // wait ends, and caller stays blocked as long.
    caller->async([&] { waiter->sync([&] { log.add("sync behind the wait", elapsedMs()); }); });
    VirtualTime::runUntilIdle();  // the wait has begun: its deadline is on the timeline before the timer's
    scheduleAt(start + 15s, signaller, [&] { log.add("timer at the deadline", elapsedMs()); });
    VirtualTime::advance(14s);
    EXPECT_TRUE(log.entries().empty());
    VirtualTime::advance(1s);
    // The timed-out wait lets the sync through, and that follow-on work finishes before the next
    // item due at the same instant is fired, so the timer comes last.
    EXPECT_EQ(log.entries(), (std::vector<Entry>{{"timed out", 15000},
                                                 {"sync behind the wait", 15000},
                                                 {"timer at the deadline", 15000}}));

    // A signal before the deadline hands the unit over at the signal's time.
    waiter->async([&] {
        const bool taken = semaphore.wait(Time::now() + 10s);
        log.add(taken ? "taken" : "timed out", elapsedMs());
    });
    // Virtual time is at 15 s here, so the signal comes at 18 s, ahead of the wait's deadline at
    // 25 s. A missed signal would log "timed out" at 25000.
    signaller->asyncAfter(Time::now() + 3s, [&] { EXPECT_TRUE(semaphore.signal()); });
    VirtualTime::advance(20s);
    EXPECT_EQ(log.entries().back(), (Entry{"taken", 18000}));
}

TEST_F(VirtualTimeTest, ScheduledWorkRunsDeviceCyclesOnItsOwnThreadAtExactTicks) {
    // A device-style cycle: 512 frames at 44.1 kHz, each cycle scheduled from the sample clock, so the
    // period (11.609977... ms) never drifts; interleaved with an ordinary timer.
    const auto io = Queue::create("test.io", Queue::Thread::own);
    const auto control = Queue::create("test.control");
    Log log;
    std::vector<std::thread::id> threads;
    // A std::function, so that the lambda can name itself when it schedules the next cycle.
    std::function<void(std::uint64_t)> cycle = [&](std::uint64_t n) {
        threads.push_back(std::this_thread::get_id());
        // The time is worked out from n, not by adding periods, so the division's rounding stays
        // under 1 ns instead of piling up: cycle 1 is at 11,609,977 ns. The product fits 64 bits
        // up to about 36 million cycles.
        EXPECT_EQ(Time::now(), start + Duration(n * 512 * 1'000'000'000 / 44100));
        log.add("cycle " + std::to_string(n), elapsedMs());
        // n is captured by value because this call's parameter is gone when the next cycle runs.
        scheduleAt(start + Duration((n + 1) * 512 * 1'000'000'000 / 44100), io, [&, n] { cycle(n + 1); });
    };
    scheduleAt(start, io, [&] { cycle(0); });
    scheduleAt(start + 500ms, control, [&] { log.add("timer", elapsedMs()); });
    VirtualTime::advance(1s);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 87u + 1u);  // cycles 0...86 start within the second
    // Cycle 43 starts at about 499.2 ms and cycle 44 at about 510.8, so the 44 cycles numbered 0
    // to 43 fill indexes 0 to 43 and the timer takes index 44.
    EXPECT_EQ(entries[44], (Entry{"timer", 500}));
    EXPECT_EQ(entries[43].what, "cycle 43");
    EXPECT_EQ(entries[45].what, "cycle 44");
    EXPECT_EQ(entries.back().what, "cycle 86");
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads.front());
    }
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST_F(VirtualTimeTest, TimerFiringsAllocateNothingOnAnOwnThreadQueue) {
    // What a device I/O thread sees between its cycles: the timer's firing item is preallocated and
    // re-arming happens on the thread that fires the timeline.
    const auto io = Queue::create("test.io", Queue::Thread::own);
    // A raw pointer because the scope opens in one firing and closes in another, on the same
    // thread; no block of code spans both.
    brume::test::RealtimeScope* scope = nullptr;  // spans many firings on the I/O thread
    int firings = 0;
    // Stays empty if the 50th firing never comes, and an empty optional does not equal 0, so the
    // test cannot pass without having measured.
    std::optional<std::size_t> allocations;
    const auto timer = Timer::create(io);
    timer->schedule(start, 10ms);
    timer->setEventHandler([&] {
        if (++firings == 1) {
            scope = new brume::test::RealtimeScope;  // allocated before the scope begins
        } else if (firings == 50) {
            allocations = scope->allocations();
            delete scope;
        }
    });
    timer->resume();
    VirtualTime::advance(1s);
    EXPECT_EQ(allocations, 0u);
}

TEST_F(VirtualTimeTest, SleepsEndAtTheirVirtualDeadlinesAmongTheTimers) {
    const auto sleeper = Queue::create("test.sleeper");
    const auto other = Queue::create("test.other");
    Log log;
    sleeper->async([&] {
        for (int i = 0; i < 3; ++i) {
            sleepFor(10ms);
            log.add("woke", elapsedMs());
        }
        // A zero duration and a deadline already past both return without moving time, so "no
        // wait" carries the same 30 ms as the third wake.
        sleepFor(Duration::zero());
        sleepUntil(start);
        log.add("no wait", elapsedMs());
    });
    scheduleAt(start + 15ms, other, [&] { log.add("timer", elapsedMs()); });
    VirtualTime::advance(29ms);
    EXPECT_EQ(log.entries(), (std::vector<Entry>{{"woke", 10}, {"timer", 15}, {"woke", 20}}));
    VirtualTime::advance(1ms);
    EXPECT_EQ(log.entries().back(), (Entry{"no wait", 30}));
}

TEST_F(VirtualTimeTest, RunBlockingDrivesTheClockUntilTheCallReturns) {
    const auto control = Queue::create("test.control");
    // A rate poll: up to 50 reads 10 ms apart, on the control queue, of a value another queue changes.
    std::atomic<int> rate{44100};
    // The loop holds the control queue throughout, sleeping on it between reads, so time can move
    // only if runBlocking() advances the clock while the call is blocked.
    const auto poll = [&] {
        return control->sync([&] {
            for (int i = 0; i < 50; ++i) {
                if (rate.load() == 48000) {
                    return true;
                }
                sleepFor(10ms);
            }
            return false;
        });
    };
    // The rate never changes here, so all 50 reads fail and the 50 sleeps of 10 ms add up to 500.
    EXPECT_FALSE(VirtualTime::runBlocking(poll));
    EXPECT_EQ(elapsedMs(), 500);

    start = Time::now();
    rate = 44100;
    // The change at 25 ms falls between reads: those at 0, 10 and 20 ms miss it and the one at 30
    // sees it.
    Queue::create("test.device")->asyncAfter(start + 25ms, [&] { rate = 48000; });
    EXPECT_TRUE(VirtualTime::runBlocking(poll));
    EXPECT_EQ(elapsedMs(), 30);

    // A 15 s wait for a completion that never comes, then one that comes on the main queue after 2 s.
    start = Time::now();
    Semaphore completion;
    EXPECT_FALSE(VirtualTime::runBlocking([&] { return completion.wait(Time::now() + 15s); }));
    EXPECT_EQ(elapsedMs(), 15000);
    start = Time::now();
    bool signalledOnMain = false;
    // The signal takes two hops, a delay on one queue and then the main queue, so runBlocking()
    // must serve main-queue work as well as timers while the call waits.
    Queue::create("test.instantiation")->asyncAfter(start + 2s, [&] {
        Queue::main()->async([&] {
            signalledOnMain = isMainThread();
            completion.signal();
        });
    });
    EXPECT_TRUE(VirtualTime::runBlocking([&] { return completion.wait(Time::now() + 15s); }));
    EXPECT_EQ(elapsedMs(), 2000);
    EXPECT_TRUE(signalledOnMain);

    // A sync onto the main queue from a control queue: served by this thread, as the main thread.
    const auto testThread = std::this_thread::get_id();
    EXPECT_TRUE(VirtualTime::runBlocking([&] {
        return control->sync([&] {
            return Queue::main()->sync([&] { return isMainThread() && std::this_thread::get_id() == testThread; });
        });
    }));

    // An exception thrown by the call comes out of runBlocking() on the calling thread with its
    // type kept; the run after it shows that later calls still work.
    EXPECT_THROW(VirtualTime::runBlocking([]() -> int { throw std::runtime_error("refused"); }), std::runtime_error);
    int ran = 0;
    VirtualTime::runBlocking([&] { ++ran; });
    EXPECT_EQ(ran, 1);
}

TEST_F(VirtualTimeTest, RunBlockingEndsTheProcessWhenTheCallOutlastsItsLimit) {
    // This style starts the test program afresh for the child process instead of continuing from a
    // bare fork, which would carry over only the forking thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sleep ends at 2 s, beyond the 1 s limit. The second case waits with no deadline at all,
    // so no advance of time could ever release it.
    EXPECT_DEATH(VirtualTime::runBlocking([] { sleepFor(2s); }, 1s), "nothing is due within its limit of 1000 ms");
    EXPECT_DEATH(VirtualTime::runBlocking([] { Semaphore().wait(); }), "still blocked");
}

TEST_F(VirtualTimeTest, AnHourOfTimersTakesAMoment) {
    const auto meter = Queue::create("test.meter");
    const auto watcher = Queue::create("test.watcher");
    const auto control = Queue::create("test.control");
    std::int64_t meterTicks = 0;
    std::int64_t watcherTicks = 0;
    std::int64_t syncs = 0;
    Time lastMeterTick;
    const auto meterTimer = Timer::create(meter);
    meterTimer->schedule(start + 50ms, 50ms, 5ms);
    meterTimer->setEventHandler([&] {
        ++meterTicks;
        lastMeterTick = Time::now();
    });
    const auto watcherTimer = Timer::create(watcher);
    watcherTimer->schedule(start + 1s, 1s, 100ms);
    watcherTimer->setEventHandler([&] { ++watcherTicks; });
    // A 40 ms loop that queues itself again with a delay.
    std::function<void()> sync = [&] {
        ++syncs;
        control->asyncAfter(Time::now() + 40ms, sync);
    };
    control->asyncAfter(start + 40ms, sync);
    meterTimer->resume();
    watcherTimer->resume();
    VirtualTime::advance(1h);
    // One hour is 3,600 s: divided by 50 ms, 1 s and 40 ms it gives these three counts. Each
    // series starts one period in, so its last firing falls exactly on the hour and is included.
    EXPECT_EQ(meterTicks, 72'000);
    EXPECT_EQ(watcherTicks, 3'600);
    EXPECT_EQ(syncs, 90'000);
    EXPECT_EQ(lastMeterTick, start + 1h);
    EXPECT_EQ(Time::now(), start + 1h);
}

// Uses no fixture, so virtual time is not enabled and the sleep takes real time. Only a lower
// bound is checked, since a thread may wake late.
TEST(RealTimeSleep, WaitsAtLeastTheDuration) {
    const auto before = std::chrono::steady_clock::now();
    sleepFor(2ms);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2ms);
}

}  // namespace
}  // namespace platform::dispatch
