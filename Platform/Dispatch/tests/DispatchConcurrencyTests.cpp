// Races (also run under TSan): timer cancel against firing, many producers on one queue, syncs across
// queues from many threads, semaphore signals against timeouts, and manual time with work crossing queues,
// blocking calls included.
#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

// Drives queues, timers and semaphores from several threads and checks counts that a lost, doubled
// or late callback would change. An empty sync serves as a barrier: once it returns, work queued
// earlier has finished and the counters can be read. Plain variables are touched only by work on
// one serial queue, so that queue is their sole protection, while atomics carry what crosses
// threads. The last two tests switch to manual time and must switch back, since the clock mode is
// shared by the process.
TEST(DispatchConcurrency, NoTimerHandlerStartsAfterCancelReturnsOnItsQueue) {
    const auto queue = Queue::create("test.timer-queue");
    std::atomic<int> violations{0};
    std::atomic<int> fired{0};
    for (int round = 0; round < 200; ++round) {
        const auto timer = Timer::create(queue);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        timer->schedule(Time::now(), 20us);
        timer->setEventHandler([&, cancelled] {
            ++fired;
            if (cancelled->load()) {
                ++violations;
            }
        });
        timer->resume();
        std::this_thread::yield();
        if (round % 2 == 0) {
            // On the timer's queue: nothing runs afterwards.
            queue->sync([&] {
                timer->cancel();
                cancelled->store(true);
            });
        } else {
            // Elsewhere: a handler in flight may finish, but none starts behind a later queue barrier.
            std::thread other([&] { timer->cancel(); });
            other.join();
            // Cancelling from another thread does not wait for a running handler. Setting the flag
            // on the queue puts it behind such a handler, so only one that starts later counts as
            // a violation.
            queue->sync([&] { cancelled->store(true); });
        }
    }
    queue->sync([] {});
    EXPECT_EQ(violations.load(), 0);
    // Without this the test would also pass if no timer ever fired.
    EXPECT_GT(fired.load(), 0);
}

TEST(DispatchConcurrency, TimersDroppedWhileFiringFromAnotherThread) {
    const auto queue = Queue::create("test.drop");
    std::atomic<int> fired{0};
    for (int round = 0; round < 100; ++round) {
        auto timer = Timer::create(queue);
        timer->schedule(Time::now(), 10us);
        timer->setEventHandler([&] { ++fired; });
        timer->resume();
        // The move leaves the thread with the only reference, so reset runs the destructor, and
        // with it the cancel, away from the queue.
        std::thread dropper([t = std::move(timer)]() mutable { t.reset(); });
        dropper.join();
    }
    queue->sync([] {});
    // A handler in flight at the last drop has finished by now. Any increase after this point
    // comes from a firing that outlived its timer.
    const int settled = fired.load();
    queue->sync([] {});
    EXPECT_EQ(fired.load(), settled);
}

TEST(DispatchConcurrency, ManyProducersKeepTheirOrderAndNeverOverlap) {
    const auto queue = Queue::create("test.many-producers");
    constexpr int producers = 4;
    constexpr int items = 2000;
    // Starting at -1 lets item 0 find its predecessor, i - 1, like the others.
    std::vector<int> last(producers, -1);
    std::atomic<int> inside{0};
    std::atomic<int> disorder{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < items; ++i) {
                const auto work = [&, p, i] {
                    // A result other than 0 means that another item is still between its fetch_add
                    // and fetch_sub.
                    if (inside.fetch_add(1) != 0) {
                        ++disorder;
                    }
                    if (last[static_cast<std::size_t>(p)] != i - 1) {
                        ++disorder;
                    }
                    last[static_cast<std::size_t>(p)] = i;
                    inside.fetch_sub(1);
                };
                // Mixing in sync checks that it does not overtake the producer's own async work:
                // item 100 must find 99 in last.
                if (i % 100 == 0) {
                    queue->sync(work);
                } else {
                    queue->async(work);
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The producers end with async items, so joining them does not mean that their work has run.
    queue->sync([] {});
    EXPECT_EQ(disorder.load(), 0);
    for (int p = 0; p < producers; ++p) {
        EXPECT_EQ(last[static_cast<std::size_t>(p)], items - 1);
    }
}

TEST(DispatchConcurrency, SyncChainsAcrossQueuesFromManyThreads) {
    // Like the control queue entering route queues: always in one direction, never a cycle.
    const auto control = Queue::create("test.control");
    const auto route = Queue::create("test.route");
    const auto io = Queue::create("test.io", Queue::Thread::own);
    int routeValue = 0;
    int ioValue = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                if (t % 3 == 0) {
                    control->sync([&] { route->sync([&] { io->sync([&] { ++ioValue; }); ++routeValue; }); });
                } else if (t % 3 == 1) {
                    route->sync([&] { ++routeValue; });
                } else {
                    control->async([&] { io->sync([&] { ++ioValue; }); });
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Two of the threads leave async work on the control queue, and their ioValue increments
    // happen inside it. The counts are complete only after this barrier.
    control->sync([] {});
    // Thread kinds 0 and 1 raise routeValue, with two threads of each kind and 300 rounds: 1200.
    // Kinds 0 and 2 do the same for ioValue.
    EXPECT_EQ(route->sync([&] { return routeValue; }), 2 * 2 * 300);
    EXPECT_EQ(io->sync([&] { return ioValue; }), 2 * 2 * 300);
}

TEST(DispatchConcurrency, EverySignalIsTakenOnceAgainstRacingTimeouts) {
    Semaphore semaphore;
    constexpr int waiters = 6;
    constexpr int signals = 3000;
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < waiters; ++w) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                if (semaphore.wait(Time::now() + 50us)) {
                    ++taken;
                }
            }
        });
    }
    for (int s = 0; s < signals; ++s) {
        semaphore.signal();
    }
    // Units left in the count are still collected by the looping waiters. A lost unit would keep
    // this loop from ending, so stop is set only afterwards.
    while (taken.load() < signals) {
        std::this_thread::yield();
    }
    stop.store(true);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(taken.load(), signals);
    // A deadline of now takes a leftover unit if there is one and never blocks, so false shows
    // that the count is back at zero.
    EXPECT_FALSE(semaphore.wait(Time::now()));
}

TEST(DispatchConcurrency, ManualTimeWithWorkCrossingQueues) {
    VirtualTime::enable();
    const auto start = Time::now();
    {
        const auto meter = Queue::create("test.meter");
        const auto control = Queue::create("test.control");
        const auto route = Queue::create("test.route");
        const auto io = Queue::create("test.io", Queue::Thread::own);
        Semaphore slots(2);
        std::atomic<int> ticks{0};
        std::atomic<int> cycles{0};
        std::atomic<int> timeouts{0};
        int routeState = 0;
        const auto timer = Timer::create(meter);
        timer->schedule(start, 50ms, 5ms);
        timer->setEventHandler([&] {
            ++ticks;
            // The meter enters the route queue synchronously, the control queue asynchronously.
            route->sync([&] { ++routeState; });
            control->async([&] {
                // The control queue runs one item at a time and gives its slot back before the
                // next, so one of the two slots is always free and timeouts stays 0.
                if (!slots.wait(Time::now())) {
                    ++timeouts;
                    return;
                }
                route->sync([&] { ++routeState; });
                slots.signal();
            });
        });
        timer->resume();
        std::function<void(int)> cycle = [&](int n) {
            ++cycles;
            // Deadlines are computed from start, not from the current time, so delays cannot add
            // up. n is copied because this call has returned by the time the work runs.
            scheduleAt(start + Duration(static_cast<std::int64_t>(n + 1) * 10'666'666), io, [&, n] { cycle(n + 1); });
        };
        scheduleAt(start, io, [&] { cycle(0); });
        VirtualTime::advance(10s);
        // Both ends count: 10 s / 50 ms = 200 intervals, plus the firing at start.
        EXPECT_EQ(ticks.load(), 201);
        EXPECT_EQ(cycles.load(), 938);  // every 10.666666 ms up to 10 s
        EXPECT_EQ(timeouts.load(), 0);
        EXPECT_EQ(route->sync([&] { return routeState; }), 2 * 201);
        timer->cancel();
        VirtualTime::runUntilIdle();
    }
    // The cycle due just after 10 s is still on the timeline and refers to variables of the block
    // that has ended. disable discards it without firing it.
    VirtualTime::disable();
}

TEST(DispatchConcurrency, BlockingCallsDrivenThroughBusyManualTime) {
    VirtualTime::enable();
    {
        const auto control = Queue::create("test.control");
        const auto device = Queue::create("test.device");
        const auto io = Queue::create("test.io", Queue::Thread::own);
        std::atomic<int> cycles{0};
        std::function<void(Time)> cycle = [&](Time at) {
            ++cycles;
            scheduleAt(at + 10'666'666ns, io, [&, at] { cycle(at + 10'666'666ns); });
        };
        scheduleAt(Time::now(), io, [&] { cycle(Time::now()); });
        for (int round = 0; round < 20; ++round) {
            const auto start = Time::now();
            std::atomic<bool> switched{false};
            // Due at the same instant as the end of the 25th sleep below, but placed on the
            // timeline first.
            device->asyncAfter(start + 250ms, [&] { switched = true; });
            // A rate poll on the control queue that reports to the main queue when it ends.
            const auto polls = VirtualTime::runBlocking([&] {
                return control->sync([&] {
                    int n = 1;
                    // n is k + 1 after k sleeps, so the switch seen at 250 ms ends the loop at 26.
                    // If the sleep woke before the switch, the result would be 27 at 260 ms. The
                    // bound of 50 ends the poll if the switch never comes.
                    for (; n < 50 && !switched.load(); ++n) {
                        sleepFor(10ms);
                    }
                    // The -1 makes the check on polls fail if this work runs off the main thread.
                    return Queue::main()->sync([&] { return isMainThread() ? n : -1; });
                });
            });
            EXPECT_EQ(polls, 26);
            // The clock must stop where the call returned, not at the limit of runBlocking.
            EXPECT_EQ(Time::now() - start, 250ms);
        }
        EXPECT_EQ(cycles.load(), 469);  // cycles 0...468, every 10.666666 ms, start within the 5 s
        VirtualTime::runUntilIdle();
    }
    VirtualTime::disable();
}

}  // namespace
}  // namespace platform::dispatch
