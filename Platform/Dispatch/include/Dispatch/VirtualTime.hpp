// Manual time for tests and simulations. While enabled, the host clock stands still and nothing
// time-driven runs on its own: advance() moves the clock through every due timer, delay, scheduled work
// item and semaphore deadline in time order, each on its usual queue or thread, and between steps waits
// until every queue has drained (or is held only by threads waiting in a semaphore or a sync), so the
// outcome of a run does not depend on thread timing.
//
// Call these from a thread that is not running queue work (a test's own thread). With no main loop
// running, the calling thread serves the main queue while it waits, as the main thread would.
#pragma once

#include <Dispatch/Time.hpp>

namespace platform::dispatch {

class VirtualTime {
public:
    // Enters manual time with the host clock at `start` (uptime 1 s unless given).
    static void enable();
    static void enable(Time start);
    // Back to real time (and a unit time base). Whatever is still scheduled is dropped, timers included:
    // virtual deadlines mean nothing on the real clock, and one test's leftovers must not fire in the next.
    static void disable();
    static bool isEnabled() noexcept;

    // Runs everything due up to now + duration, then leaves the clock there.
    static void advance(Duration duration);
    // Same up to `target` (never moves the clock back).
    static void advanceTo(Time target);
    // Runs everything due now and waits until the queues are idle, without moving the clock.
    static void runUntilIdle();
};

}  // namespace platform::dispatch
