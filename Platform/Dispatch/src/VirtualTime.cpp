// Manual time: the host clock in manual mode, moved only here, one due event at a time.
#include <Dispatch/VirtualTime.hpp>

#include "Runtime.hpp"

#include <Dispatch/Queue.hpp>

#include <Mach/HostClock.hpp>

#include <atomic>
#include <mutex>

namespace platform::dispatch {
namespace {

// Steps the manual clock from one due event to the next, letting queue work settle in between.
// advanceTo and runBlockingCall share the pattern: wait until activity is idle, pop an event, move
// the clock to it, fire it, and wait again. advance and runUntilIdle go through advanceTo. The
// mutex lets one caller at a time drive the clock; it is never destroyed, so it stays usable
// during static destruction.
std::mutex& advancing() noexcept {
    static auto* instance = new std::mutex;
    return *instance;
}

void requireManualTimeOffQueue(const char* operation) {
    if (!VirtualTime::isEnabled()) {
        detail::fatal("VirtualTime::%s needs manual time (VirtualTime::enable)", operation);
    }
    if (!detail::context().held.empty()) {
        detail::fatal("VirtualTime::%s called from work on queue \"%s\" would wait for itself", operation,
                      detail::context().held.back()->label.c_str());
    }
}

}  // namespace

void VirtualTime::enable() { enable(Time{} + std::chrono::seconds(1)); }

void VirtualTime::enable(Time start) {
    mach::setManualTime(start.ticks());
    detail::timeline().modeChanged();
}

void VirtualTime::disable() {
    // Dropped while the clock is still manual, so no virtual deadline is carried over into real
    // time.
    detail::timeline().clear();
    mach::resetClock();
    detail::timeline().modeChanged();
}

bool VirtualTime::isEnabled() noexcept { return mach::clockMode() == mach::ClockMode::manual; }

void VirtualTime::advance(Duration duration) {
    requireManualTimeOffQueue("advance");
    advanceTo(Time::now() + duration);
}

void VirtualTime::advanceTo(Time target) {
    requireManualTimeOffQueue("advanceTo");
    std::lock_guard lock(advancing());
    auto& activity = detail::activity();
    // Work already submitted may still add timers or deadlines, which must be on the timeline
    // before the first pop.
    activity.waitIdle();
    Time when;
    std::shared_ptr<detail::TimelineEvent> event;
    while (detail::timeline().popDue(target, when, event)) {
        // An event may be overdue, for example one scheduled for a past time. It fires at the
        // current time, as the clock must not go back.
        if (when > Time::now()) {
            mach::setManualTime(when.ticks());
        }
        event->fire(Time::now());
        event.reset();
        activity.waitIdle();
    }
    // Covers the stretch after the last event: from 1 s to 11 s with events at 3 s and 5 s, the
    // clock reads 3, 5, then 11 s.
    if (target > Time::now()) {
        mach::setManualTime(target.ticks());
    }
}

void VirtualTime::runUntilIdle() {
    requireManualTimeOffQueue("runUntilIdle");
    // With now as the target, due events and the work they cause run, and later ones stay on the
    // timeline.
    advanceTo(Time::now());
}

void VirtualTime::runBlockingCall(void (*call)(void*), void* context, Duration limit) {
    requireManualTimeOffQueue("runBlocking");
    std::lock_guard lock(advancing());
    const auto deadline = Time::now() + limit;
    // As queue work, the call counts as activity until it returns, and as waiting while it blocks in a
    // semaphore, a sleep or a sync: exactly what tells this loop when to move the clock.
    std::atomic<bool> done{false};
    // The captures by reference hold because this frame is left only once done is set; the other
    // way out is fatal.
    Queue::create("dispatch.run-blocking")->async([&] {
        call(context);
        done.store(true);
    });
    auto& activity = detail::activity();
    Time when;
    std::shared_ptr<detail::TimelineEvent> event;
    for (;;) {
        activity.waitIdle();
        // Checked before popping, so the clock stays at the moment the call returned instead of
        // running on to the limit.
        if (done.load()) {
            return;
        }
        if (!detail::timeline().popDue(deadline, when, event)) {
            detail::fatal("VirtualTime::runBlocking: the call is still blocked and nothing is due within its limit of "
                          "%lld ms of virtual time",
                          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
        }
        if (when > Time::now()) {
            mach::setManualTime(when.ticks());
        }
        event->fire(Time::now());
        event.reset();
    }
}

}  // namespace platform::dispatch
