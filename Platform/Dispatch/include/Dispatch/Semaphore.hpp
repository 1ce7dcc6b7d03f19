// Counting semaphores with deadlines on the host clock. In manual mode a deadline is virtual: a wait ends
// by timing out only when VirtualTime reaches the deadline, in order with the timers due at that time.
#pragma once

#include <memory>

#include <Dispatch/Time.hpp>

namespace platform::dispatch {

namespace detail {
struct SemaphoreState;
}

class Semaphore {
public:
    explicit Semaphore(long value = 0);
    // Destroying a semaphore that a thread still waits on is a fault and ends the process.
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Any thread; wakes the longest waiter, if any (and then returns true), else adds one to the count.
    bool signal();
    // Takes one from the count, waiting until `deadline` at most: true when taken, false on timeout.
    // A deadline that has already come (Time::now()) never waits.
    bool wait(Time deadline);
    void wait() { wait(Time::distantFuture()); }

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace platform::dispatch
