// DriverSpinLock: the lock behind a stream's channel count. The real-time I/O path takes it once per call
// to read the width, so it must never put the thread to sleep: holders keep it for one 32-bit load or store,
// and a waiter spins on that, yielding the processor now and then rather than blocking in the kernel.
#pragma once

#include <atomic>
#include <sched.h>

namespace brume {

class DriverSpinLock {
public:
    void lock() noexcept {
        unsigned spins = 0;
        while (held_.exchange(true, std::memory_order_acquire)) {
            while (held_.load(std::memory_order_relaxed)) {
                if (++spins == yieldAfter) {
                    // Only when the holder was preempted inside its one store.
                    sched_yield();
                    spins = 0;
                }
            }
        }
    }
    bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    static constexpr unsigned yieldAfter = 64;
    std::atomic<bool> held_{false};
};

}  // namespace brume
