// Counting semaphores. Waiters queue in arrival order; a signal hands its unit straight to the longest
// waiter. In manual time a deadline is an event on the timeline, so a wait times out exactly when virtual
// time reaches it; in real time the waiting thread watches the clock itself.
#include <Dispatch/Semaphore.hpp>

#include "Runtime.hpp"

#include <Mach/HostClock.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace platform::dispatch {
namespace detail {

struct SemaphoreWaiter {
    enum class State { waiting, granted, timedOut };
    explicit SemaphoreWaiter(std::uint32_t h) : held(h) {}
    const std::uint32_t held;
    State state = State::waiting;
    std::condition_variable wake;
};

struct SemaphoreState {
    std::mutex mutex;
    long value = 0;
    std::deque<SemaphoreWaiter*> waiters;

    // With the mutex held: the waiter leaves the list and its thread counts as running again.
    void release(SemaphoreWaiter& waiter, SemaphoreWaiter::State state) {
        waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
        waiter.state = state;
        activity().unblock(waiter.held);
        waiter.wake.notify_one();
    }
};

namespace {

class Deadline final : public TimelineEvent {
public:
    Deadline(std::shared_ptr<SemaphoreState> s, SemaphoreWaiter* w) : state_(std::move(s)), waiter_(w) {}

    void fire(Time) override {
        std::lock_guard lock(state_->mutex);
        if (waiter_ != nullptr && waiter_->state == SemaphoreWaiter::State::waiting) {
            state_->release(*waiter_, SemaphoreWaiter::State::timedOut);
        }
    }

    // With the semaphore's mutex held, once the waiter is done.
    void forget() noexcept { waiter_ = nullptr; }

private:
    std::shared_ptr<SemaphoreState> state_;
    SemaphoreWaiter* waiter_;
};

}  // namespace
}  // namespace detail

Semaphore::Semaphore(long value) : state_(std::make_shared<detail::SemaphoreState>()) { state_->value = value; }

Semaphore::~Semaphore() {
    std::lock_guard lock(state_->mutex);
    if (!state_->waiters.empty()) {
        detail::fatal("semaphore destroyed while a thread waits on it");
    }
}

bool Semaphore::signal() {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
        ++state_->value;
        return false;
    }
    state_->release(*state_->waiters.front(), detail::SemaphoreWaiter::State::granted);
    return true;
}

bool Semaphore::wait(Time deadline) {
    using State = detail::SemaphoreWaiter::State;
    auto& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.value > 0) {
        --state.value;
        return true;
    }
    const auto now = Time::now();
    if (deadline <= now) {
        return false;
    }
    detail::SemaphoreWaiter waiter(detail::context().heldCount());
    state.waiters.push_back(&waiter);
    if (mach::clockMode() == mach::ClockMode::manual || deadline.isDistantFuture()) {
        std::shared_ptr<detail::Deadline> event;
        detail::Timeline::Token token{};
        if (!deadline.isDistantFuture()) {
            event = std::make_shared<detail::Deadline>(state_, &waiter);
            token = detail::timeline().insert(deadline, event);
        }
        // Counted as waiting only once the deadline is on the timeline: virtual time moves as soon as every
        // queue waits, and must not step past a deadline that is not there yet.
        detail::activity().block(waiter.held);
        waiter.wake.wait(lock, [&] { return waiter.state != State::waiting; });
        if (event) {
            event->forget();
            lock.unlock();
            detail::timeline().erase(token);
        }
    } else {
        detail::activity().block(waiter.held);
        // Real time: wait out the remaining time on the monotonic clock the host clock follows.
        // Bounded so that a far deadline cannot overflow the steady clock.
        const auto until = std::chrono::steady_clock::now() + std::min<Duration>(deadline - now, std::chrono::years(100));
        while (waiter.state == State::waiting) {
            if (waiter.wake.wait_until(lock, until) == std::cv_status::timeout && waiter.state == State::waiting) {
                state.release(waiter, State::timedOut);
            }
        }
    }
    return waiter.state == State::granted;
}

}  // namespace platform::dispatch
