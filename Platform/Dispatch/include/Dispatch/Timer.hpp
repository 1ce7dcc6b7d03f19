// Timers and scheduled work: everything that runs at a point on the host clock goes through one ordered
// timeline. In real time a timeline thread fires what is due; in manual time VirtualTime fires it in time
// order (ties in scheduling order), so timers, delays, semaphore deadlines and the work that other
// stand-ins schedule here (device I/O cycles, for one) interleave deterministically.
#pragma once

#include <memory>

#include <Dispatch/Queue.hpp>
#include <Dispatch/Time.hpp>

namespace platform::dispatch {

namespace detail {
class TimerCore;
}

// A timer source on a queue: made suspended, armed by schedule(), started by resume(). A repeating timer
// fires at deadline, deadline + interval, ...; a firing that comes while the previous one has not yet run
// is merged into it, and missed intervals (real time only) are skipped. The leeway is how late the system
// may fire; this stand-in never uses it, so manual time fires exactly on the deadline.
class Timer {
public:
    // Any thread.
    static std::shared_ptr<Timer> create(std::shared_ptr<Queue> queue);
    // Cancels.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Any thread. An interval of zero makes a one-shot timer; scheduling again replaces the deadline.
    void schedule(Time deadline, Duration interval = Duration::zero(), Duration leeway = Duration::zero());
    // Any thread; the handler runs on the timer's queue.
    void setEventHandler(Work handler);
    // Starts a new timer; later calls do nothing.
    void resume();
    // Any thread. No handler starts after cancel returns; called on the timer's queue this means no handler
    // runs afterwards at all. A handler already running elsewhere is not waited for. Cancelling is final.
    void cancel();
    bool isCancelled() const;

    const std::shared_ptr<Queue>& queue() const noexcept;

private:
    struct Private {};

public:
    Timer(Private, std::shared_ptr<detail::TimerCore> core);

private:
    std::shared_ptr<detail::TimerCore> core_;
};

// One piece of scheduled work; dropping the handle does not cancel it.
class ScheduledWork {
public:
    ScheduledWork(const ScheduledWork&) = delete;
    ScheduledWork& operator=(const ScheduledWork&) = delete;
    // Any thread; same guarantee as Timer::cancel.
    void cancel();
    bool isCancelled() const;

private:
    struct Private {};

public:
    ScheduledWork(Private, std::shared_ptr<detail::TimerCore> core);

private:
    friend std::shared_ptr<ScheduledWork> scheduleAt(Time when, std::shared_ptr<Queue> queue, Work work);
    std::shared_ptr<detail::TimerCore> core_;
};

// The timeline's hook for other stand-ins: runs `work` on `queue` at `when` (a host time in ticks), ordered
// with every timer, delay and deadline. Use an own-thread queue to run the work on a thread of its own.
// A chain of work that must stop as one (device I/O cycles) is better one Timer that its handler schedules
// again for the next cycle: cancelling it ends the chain, which a handle to one link cannot.
std::shared_ptr<ScheduledWork> scheduleAt(Time when, std::shared_ptr<Queue> queue, Work work);

}  // namespace platform::dispatch
