// Manual time for tests and simulations. While enabled, the host clock stands still and nothing
// time-driven runs on its own: advance() moves the clock through every due timer, delay, scheduled work
// item, semaphore deadline and sleep in time order, each on its usual queue or thread, and between steps
// waits until every queue has drained (or is held only by threads waiting in a semaphore, a sleep or a
// sync), so the outcome of a run does not depend on thread timing.
//
// Call these from a thread that is not running queue work (a test's own thread). With no main loop
// running, the calling thread serves the main queue while it waits, as the main thread would.
#pragma once

#include <Dispatch/Time.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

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

    // Runs `work`, a call that blocks until virtual time moves (a poll with sleeps, a semaphore wait with a
    // deadline, a sync onto a queue that waits for either, a sync onto the main queue), on a helper thread,
    // as work of a queue of its own. Meanwhile the calling thread serves the main queue and, whenever
    // everything is idle, moves the clock to the next event, until `work` returns; the clock stays where
    // that happened. Returns what `work` returns and rethrows what it throws. When `work` is still blocked
    // with nothing left to happen within `limit` of virtual time, the process ends with a message naming
    // the limit: the call can never return, and a test cannot go on while it holds the test's state.
    template <class F>
    static std::invoke_result_t<F&> runBlocking(F&& work, Duration limit = std::chrono::seconds(60));

private:
    static void runBlockingCall(void (*call)(void*), void* context, Duration limit);
};

template <class F>
std::invoke_result_t<F&> VirtualTime::runBlocking(F&& work, Duration limit) {
    using Result = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<Result>, "runBlocking returns values, not references");
    struct Frame {
        std::remove_reference_t<F>* work;
        std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
        std::exception_ptr failure{};
    } frame{std::addressof(work), {}, {}};
    runBlockingCall([](void* context) {
        auto& f = *static_cast<Frame*>(context);
        try {
            if constexpr (std::is_void_v<Result>) {
                (*f.work)();
            } else {
                f.result.emplace((*f.work)());
            }
        } catch (...) {
            f.failure = std::current_exception();
        }
    }, &frame, limit);
    if (frame.failure) {
        std::rethrow_exception(frame.failure);
    }
    if constexpr (!std::is_void_v<Result>) {
        return std::move(*frame.result);
    }
}

}  // namespace platform::dispatch
