// The dispatch runtime behind the public types: per-thread context, the activity count that manual time
// waits on, the timeline, the worker pool and the queue implementation. Internal to libPlatformDispatch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Dispatch/Queue.hpp>
#include <Dispatch/Time.hpp>

namespace platform::dispatch::detail {

[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What the current thread is doing for dispatch.
struct ThreadContext {
    // Queues whose work this thread is running, outermost first (a sync pushes the queue it enters).
    std::vector<QueueImpl*> held;
    // The queue this thread waits to sync onto (debug deadlock check).
    QueueImpl* waitingFor = nullptr;
    // Main-queue items running on this thread, and whether it runs the main loop.
    int mainDepth = 0;
    bool inMainLoop = false;

    bool holds(const QueueImpl* queue) const noexcept;
    std::uint32_t heldCount() const noexcept { return static_cast<std::uint32_t>(held.size()); }
};
ThreadContext& context() noexcept;

// Manual time steps only when nothing can run: every active queue (one with work pending or running) is
// held by a thread that waits in a dispatch wait (a semaphore or a sync). Both counts live in one word so
// that a reader sees them together. The waker of a blocked thread unblocks it, so that the count never
// shows idle while a woken thread has yet to run.
class Activity {
public:
    void activate() noexcept { change(std::uint64_t{1} << 32, true); }
    void deactivate() noexcept { change(std::uint64_t{1} << 32, false); }
    void block(std::uint32_t held) noexcept {
        if (held != 0) change(held, true);
    }
    void unblock(std::uint32_t held) noexcept {
        if (held != 0) change(held, false);
    }
    // Waits for idle; meanwhile serves the main queue when no main loop runs.
    void waitIdle();

private:
    void change(std::uint64_t amount, bool up) noexcept;
    static bool idle(std::uint64_t word) noexcept { return (word >> 32) == (word & 0xFFFF'FFFFu); }

    std::atomic<std::uint64_t> word_{0};
    std::atomic<int> waiters_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
};
Activity& activity() noexcept;

// Something that happens at a point on the timeline.
class TimelineEvent {
public:
    virtual ~TimelineEvent() = default;
    // Called without any timeline lock held, on the timeline thread (real time) or the thread advancing
    // virtual time, with the clock at the event's time (or later, in real time).
    virtual void fire(Time now) = 0;
};

class Timeline {
public:
    struct Token {
        std::uint64_t ticks;
        std::uint64_t sequence;
    };
    Token insert(Time when, std::shared_ptr<TimelineEvent> event);
    void erase(Token token);
    // The earliest event due at or before `limit`, removed from the timeline.
    bool popDue(Time limit, Time& when, std::shared_ptr<TimelineEvent>& event);
    // Wakes the real-time firing thread after a change of clock mode.
    void modeChanged();
    // Drops every event (leaving manual time: virtual deadlines mean nothing on the real clock).
    void clear();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<TimelineEvent>> entries_;
    std::uint64_t nextSequence_ = 0;
    bool threadStarted_ = false;
};
Timeline& timeline() noexcept;

// One entry of a queue's list. Work items run and dispose of themselves; sync waits live on the waiting
// thread's stack.
struct Item {
    enum class Kind : std::uint8_t { work, syncHandoff, syncRun };
    explicit Item(Kind k) noexcept : kind(k) {}
    virtual ~Item() = default;
    virtual void perform() noexcept {}
    Item* next = nullptr;
    const Kind kind;
};

class QueueImpl {
public:
    QueueImpl(std::string label, QueueKind kind);
    ~QueueImpl();

    // Any thread. The item stays owned by its submitter until performed.
    void enqueue(Item* item);
    void sync(void (*call)(void*), void* context);

    // Pool workers: run the queue's items until it is empty or handed to a sync caller.
    void drainShared();
    // The main loop and manual time: serve the main queue once, if it has work nobody is serving.
    bool serveMainIfPending();
    bool mainServable() const noexcept { return pending_.load() != 0 && !draining_.load(); }
    void runMainLoop();
    void stopMainLoop();
    // Own-thread queues.
    void startOwnThread(std::shared_ptr<QueueImpl> self);
    void stopOwnThread();

    void setSpecific(const void* key, std::shared_ptr<const void> value);
    std::shared_ptr<const void> specific(const void* key) const;

    const std::string label;
    const QueueKind kind;
    std::weak_ptr<Queue> facade;
    // Debug deadlock check: the thread running this queue's work (under the check's own lock).
    ThreadContext* holder = nullptr;

private:
    struct SyncWait;

    void push(Item* item) noexcept;
    Item* pop() noexcept;
    void activateLocked();
    // Ends a stretch of work on this queue held by the calling thread (inline sync).
    void releaseHeld();
    // Serves a bound queue (main or own thread) on this thread until empty or asked to stop.
    void drainBoundLocked(std::unique_lock<std::mutex>& lock, const bool* stop);
    void ownThreadLoop(std::shared_ptr<QueueImpl> self);

    mutable std::mutex mutex_;
    std::condition_variable work_;
    Item* head_ = nullptr;
    Item* tail_ = nullptr;
    bool active_ = false;
    std::shared_ptr<Queue> keepAlive_;
    std::atomic<int> pending_{0};
    std::atomic<bool> draining_{false};
    bool stopping_ = false;
    bool stopMain_ = false;
    std::thread ownThread_;
    std::vector<std::pair<const void*, std::shared_ptr<const void>>> specifics_;
};

QueueImpl& mainQueueImpl() noexcept;
bool mainLoopRunning() noexcept;

// The shared threads that serve ordinary queues; grows whenever every thread is busy or blocked.
class Pool {
public:
    void push(QueueImpl* queue);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<QueueImpl*> queues_;
    std::atomic<std::size_t> queued_{0};
    std::size_t idle_ = 0;
    std::size_t spinning_ = 0;
};
Pool& pool() noexcept;

// Debug builds: the cross-thread deadlock check of sync.
void noteHolder(QueueImpl* queue, ThreadContext* thread) noexcept;
void beginSyncWait(ThreadContext& me, QueueImpl* target);
void endSyncWait(ThreadContext& me) noexcept;

void nameThisThread(const std::string& label) noexcept;

bool manualTimeSpins() noexcept;

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Manual time hands work from thread to thread once per step; a short spin before sleeping saves the
// wake-up latency of each hand-over. Real time never spins. True when `ready` came true.
template <class Ready>
bool spinBriefly(Ready ready) {
    if (!manualTimeSpins()) {
        return false;
    }
    // Busy first (a yield may hand the processor away for a whole time slice on a loaded machine), then
    // yielding, for about 100 microseconds in all.
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    for (unsigned round = 0;; ++round) {
        if (ready()) {
            return true;
        }
        if (round < 256) {
            for (int i = 0; i < 16; ++i) {
                cpuRelax();
            }
        } else {
            std::this_thread::yield();
        }
        if ((round & 15) == 0 && std::chrono::steady_clock::now() >= end) {
            return ready();
        }
    }
}

}  // namespace platform::dispatch::detail
