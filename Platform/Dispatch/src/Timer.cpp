// Timers and scheduled work share one core: a timeline event that, when due, puts its preallocated
// firing item on the target queue (merging with a firing still waiting there) and re-arms itself.
#include <Dispatch/Timer.hpp>

#include "Runtime.hpp"

namespace platform::dispatch {
namespace detail {

// Runs a handler on a queue when a deadline comes, once or at an interval. A deadline takes effect
// once it is both set and resumed; then the timeline calls fire, which queues the embedded item,
// and the queue calls perform, which runs the handler outside the lock. One mutex guards the state
// shared by callers, timeline and queue. Cancelling is final: later calls to schedule, resume or
// set a handler change nothing. Timer cancels its core on destruction, while work from scheduleAt
// still runs after its handle is dropped.
class TimerCore final : public TimelineEvent, public std::enable_shared_from_this<TimerCore> {
public:
    explicit TimerCore(std::shared_ptr<Queue> q) : queue(std::move(q)) {}

    void schedule(Time deadline, Duration interval) {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            return;
        }
        deadline_ = deadline;
        // Zero or a negative interval means a single firing; fire re-arms only for a positive one.
        interval_ = interval > Duration::zero() ? interval : Duration::zero();
        hasDeadline_ = true;
        // Before resume the deadline is only stored, and resume arms it. Afterwards the old
        // timeline entry has to go first, since token_ can name just one.
        if (resumed_) {
            disarmLocked();
            armLocked();
        }
    }

    void setHandler(Work handler) {
        auto replacement = std::make_shared<Work>(std::move(handler));
        std::unique_lock lock(mutex_);
        if (!cancelled_) {
            std::swap(handler_, replacement);
        }
        lock.unlock();  // the old handler goes outside the lock: its captures may cancel this timer
    }

    void resume() {
        std::lock_guard lock(mutex_);
        if (resumed_ || cancelled_) {
            return;
        }
        resumed_ = true;
        if (hasDeadline_) {
            armLocked();
        }
    }

    void cancel() {
        // Declared before the lock, so the handler is destroyed after the mutex is free. Its
        // captures may call back into this timer.
        std::shared_ptr<Work> handler;
        std::unique_lock lock(mutex_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
        disarmLocked();
        handler = std::move(handler_);
        lock.unlock();
    }

    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    void fire(Time now) override {
        std::lock_guard lock(mutex_);
        armed_ = false;
        if (cancelled_) {
            return;
        }
        if (interval_ > Duration::zero()) {
            // Missed intervals are skipped rather than fired in a burst.
            deadline_ = deadline_ + interval_;
            if (deadline_ <= now) {
                // Jumps to the first deadline on the original grid that lies strictly after now.
                // With a deadline of 100 ms, an interval of 50 ms and now at 230 ms, the line
                // above gives 150 ms, and 80 / 50 + 1 = 2 more intervals give 250 ms.
                deadline_ = deadline_ + interval_ * ((now - deadline_) / interval_ + 1);
            }
            armLocked();
        }
        // The item exists once per core, so it must not be enqueued again while it still waits in
        // the queue.
        if (!firingQueued_) {
            firingQueued_ = true;
            // Keeps the core alive while the queue holds a pointer into it. The core then owns
            // itself until perform moves the pin out.
            firing_.pin = shared_from_this();
            implOf(*queue).enqueue(&firing_);
        }
    }

    const std::shared_ptr<Queue> queue;

private:
    struct Firing final : Item {
        explicit Firing(TimerCore& c) : Item(Kind::work), core(c) {}
        void perform() noexcept override { core.perform(); }
        TimerCore& core;
        std::shared_ptr<TimerCore> pin;
    };

    void perform() noexcept {
        // Both outlive the locked block: the pin may be the last reference to the core, and
        // releasing it inside would destroy a locked mutex.
        std::shared_ptr<TimerCore> pin;
        std::shared_ptr<Work> handler;
        {
            std::lock_guard lock(mutex_);
            // Cleared before the handler runs, so a deadline that comes during the handler queues
            // another firing instead of being lost.
            firingQueued_ = false;
            pin = std::move(firing_.pin);
            if (cancelled_) {
                return;
            }
            // The copy keeps the handler alive if another thread cancels or replaces it while it
            // runs.
            handler = handler_;
        }
        if (handler && *handler) {
            (*handler)();
        }
    }

    void armLocked() {
        if (deadline_.isDistantFuture()) {
            return;
        }
        token_ = timeline().insert(deadline_, shared_from_this());
        armed_ = true;
    }

    void disarmLocked() {
        if (armed_) {
            timeline().erase(token_);
            armed_ = false;
        }
    }

    mutable std::mutex mutex_;
    std::shared_ptr<Work> handler_;
    Time deadline_;
    Duration interval_{};
    bool hasDeadline_ = false;
    bool resumed_ = false;
    bool cancelled_ = false;
    bool armed_ = false;
    // Names a timeline entry only while armed_ is true.
    Timeline::Token token_{};
    bool firingQueued_ = false;
    Firing firing_{*this};
};

}  // namespace detail

Timer::Timer(Private, std::shared_ptr<detail::TimerCore> core) : core_(std::move(core)) {}

std::shared_ptr<Timer> Timer::create(std::shared_ptr<Queue> queue) {
    return std::make_shared<Timer>(Private{}, std::make_shared<detail::TimerCore>(std::move(queue)));
}

Timer::~Timer() { core_->cancel(); }

void Timer::schedule(Time deadline, Duration interval, Duration) { core_->schedule(deadline, interval); }

void Timer::setEventHandler(Work handler) { core_->setHandler(std::move(handler)); }

void Timer::resume() { core_->resume(); }

void Timer::cancel() { core_->cancel(); }

bool Timer::isCancelled() const { return core_->isCancelled(); }

const std::shared_ptr<Queue>& Timer::queue() const noexcept { return core_->queue; }

ScheduledWork::ScheduledWork(Private, std::shared_ptr<detail::TimerCore> core) : core_(std::move(core)) {}

void ScheduledWork::cancel() { core_->cancel(); }

bool ScheduledWork::isCancelled() const { return core_->isCancelled(); }

std::shared_ptr<ScheduledWork> scheduleAt(Time when, std::shared_ptr<Queue> queue, Work work) {
    auto core = std::make_shared<detail::TimerCore>(std::move(queue));
    // The handler goes in before resume: a deadline already due could otherwise fire with no
    // handler, and a single firing does not come back.
    core->setHandler(std::move(work));
    core->schedule(when, Duration::zero());
    core->resume();
    return std::make_shared<ScheduledWork>(ScheduledWork::Private{}, std::move(core));
}

}  // namespace platform::dispatch
