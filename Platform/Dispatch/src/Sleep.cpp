// Sleeps: nanosleep on the real clock, a semaphore deadline that nothing signals in manual time.
#include <Dispatch/Semaphore.hpp>
#include <Dispatch/Sleep.hpp>

#include <Mach/HostClock.hpp>

#include <algorithm>
#include <ctime>

namespace platform::dispatch {

void sleepUntil(Time deadline) {
    if (mach::clockMode() == mach::ClockMode::manual) {
        Semaphore never;
        never.wait(deadline);
        return;
    }
    for (;;) {
        const auto remaining = deadline - Time::now();
        if (remaining <= Duration::zero()) {
            return;
        }
        // Bounded per call, so a far deadline cannot overflow the seconds field; the loop re-reads the clock.
        const auto step = std::min<Duration>(remaining, std::chrono::hours(24));
        timespec request{};
        request.tv_sec = static_cast<time_t>(step.count() / 1'000'000'000);
        request.tv_nsec = static_cast<long>(step.count() % 1'000'000'000);
        nanosleep(&request, nullptr);  // an interruption just goes round again
    }
}

void sleepFor(Duration duration) {
    if (duration <= Duration::zero()) {
        return;
    }
    sleepUntil(Time::now() + duration);
}

}  // namespace platform::dispatch
