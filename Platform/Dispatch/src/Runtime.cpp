// The process-wide dispatch state: thread contexts, the activity count, the timeline and its real-time
// firing thread, the worker pool and the debug deadlock check. The singletons are never destroyed, so
// that detached worker threads parked at exit never see them go.
#include "Runtime.hpp"

#include <Mach/HostClock.hpp>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <pthread.h>

namespace platform::dispatch::detail {

void fatal(const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::fputs("Dispatch: ", stderr);
    std::vfprintf(stderr, format, arguments);
    std::fputc('\n', stderr);
    va_end(arguments);
    std::abort();
}

bool ThreadContext::holds(const QueueImpl* queue) const noexcept {
    return std::find(held.begin(), held.end(), queue) != held.end();
}

ThreadContext& context() noexcept {
    thread_local ThreadContext threadContext;
    return threadContext;
}

void nameThisThread(const std::string& label) noexcept {
    // Linux keeps 15 characters; the end of a reverse-domain label is the telling part.
    const auto name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
}

bool manualTimeSpins() noexcept { return mach::clockMode() == mach::ClockMode::manual; }

// --- Activity

Activity& activity() noexcept {
    static auto* instance = new Activity;
    return *instance;
}

void Activity::change(std::uint64_t amount, bool up) noexcept {
    if (up) {
        word_.fetch_add(amount);
    } else {
        word_.fetch_sub(amount);
    }
    if (waiters_.load() > 0) {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
}

void Activity::waitIdle() {
    for (;;) {
        const bool servesMain = !mainLoopRunning();
        if (servesMain && mainQueueImpl().serveMainIfPending()) {
            continue;
        }
        spinBriefly([&] { return idle(word_.load()) || (servesMain && mainQueueImpl().mainServable()); });
        std::unique_lock lock(mutex_);
        waiters_.fetch_add(1);
        if (idle(word_.load())) {
            waiters_.fetch_sub(1);
            return;
        }
        if (!(servesMain && mainQueueImpl().mainServable())) {
            changed_.wait(lock);
        }
        waiters_.fetch_sub(1);
    }
}

// --- Timeline

Timeline& timeline() noexcept {
    static auto* instance = new Timeline;
    return *instance;
}

Timeline::Token Timeline::insert(Time when, std::shared_ptr<TimelineEvent> event) {
    std::lock_guard lock(mutex_);
    const Token token{when.ticks(), nextSequence_++};
    const bool earliest = entries_.empty() || token.ticks < entries_.begin()->first.first;
    entries_.emplace(std::pair{token.ticks, token.sequence}, std::move(event));
    if (!threadStarted_) {
        threadStarted_ = true;
        std::thread([this] { run(); }).detach();
    } else if (earliest) {
        wake_.notify_all();
    }
    return token;
}

void Timeline::erase(Token token) {
    std::shared_ptr<TimelineEvent> event;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find({token.ticks, token.sequence});
        if (found == entries_.end()) {
            return;
        }
        event = std::move(found->second);
        entries_.erase(found);
    }
    // The event may be the last reference to its owner; it goes outside the lock.
}

bool Timeline::popDue(Time limit, Time& when, std::shared_ptr<TimelineEvent>& event) {
    std::lock_guard lock(mutex_);
    if (entries_.empty() || entries_.begin()->first.first > limit.ticks()) {
        return false;
    }
    const auto first = entries_.begin();
    when = Time::fromTicks(first->first.first);
    event = std::move(first->second);
    entries_.erase(first);
    return true;
}

void Timeline::modeChanged() {
    std::lock_guard lock(mutex_);
    wake_.notify_all();
}

void Timeline::clear() {
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<TimelineEvent>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
}

void Timeline::run() {
    nameThisThread("dispatch.timeline");
    std::unique_lock lock(mutex_);
    for (;;) {
        // Manual time belongs to VirtualTime; this thread only fires on the real clock.
        if (entries_.empty() || mach::clockMode() == mach::ClockMode::manual) {
            wake_.wait(lock);
            continue;
        }
        const auto first = entries_.begin();
        const auto now = Time::now();
        if (first->first.first <= now.ticks()) {
            auto event = std::move(first->second);
            entries_.erase(first);
            lock.unlock();
            event->fire(now);
            event.reset();
            lock.lock();
            continue;
        }
        // Bounded, so that a far deadline never overflows the clock arithmetic of the wait.
        wake_.wait_for(lock, std::min<Duration>(Time::fromTicks(first->first.first) - now, std::chrono::hours(1)));
    }
}

// --- Pool

Pool& pool() noexcept {
    static auto* instance = new Pool;
    return *instance;
}

void Pool::push(QueueImpl* queue) {
    std::lock_guard lock(mutex_);
    queues_.push_back(queue);
    queued_.store(queues_.size());
    // Spinning workers look for themselves; sleeping ones are woken; with neither, the pool grows.
    if (queues_.size() > spinning_ + idle_) {
        std::thread([this] { work(); }).detach();
    } else if (queues_.size() > spinning_) {
        ready_.notify_one();
    }
}

void Pool::work() {
    nameThisThread("dispatch.worker");
    std::unique_lock lock(mutex_);
    for (;;) {
        bool spun = false;
        while (queues_.empty()) {
            if (!spun) {
                spun = true;
                ++spinning_;
                lock.unlock();
                spinBriefly([this] { return queued_.load() != 0; });
                lock.lock();
                --spinning_;
                continue;
            }
            ++idle_;
            ready_.wait(lock);
            --idle_;
        }
        auto* queue = queues_.front();
        queues_.pop_front();
        queued_.store(queues_.size());
        lock.unlock();
        queue->drainShared();
        lock.lock();
    }
}

// --- Debug deadlock check

#ifndef NDEBUG
namespace {
std::mutex& registryMutex() noexcept {
    static auto* instance = new std::mutex;
    return *instance;
}
}  // namespace

void noteHolder(QueueImpl* queue, ThreadContext* thread) noexcept {
    std::lock_guard lock(registryMutex());
    queue->holder = thread;
}

void beginSyncWait(ThreadContext& me, QueueImpl* target) {
    std::lock_guard lock(registryMutex());
    // Follow who holds the target, what that thread waits for, who holds that, ...: reaching this thread
    // means the wait can never end.
    const QueueImpl* queue = target;
    for (int hops = 0; queue != nullptr && hops < 64; ++hops) {
        const ThreadContext* holder = queue->holder;
        if (holder == nullptr) {
            break;
        }
        if (holder == &me) {
            fatal("sync onto queue \"%s\" deadlocks: the queue waits, through \"%s\", for this thread",
                  target->label.c_str(), queue->label.c_str());
        }
        queue = holder->waitingFor;
    }
    me.waitingFor = target;
}

void endSyncWait(ThreadContext& me) noexcept {
    std::lock_guard lock(registryMutex());
    me.waitingFor = nullptr;
}
#else
void noteHolder(QueueImpl*, ThreadContext*) noexcept {}
void beginSyncWait(ThreadContext&, QueueImpl*) {}
void endSyncWait(ThreadContext&) noexcept {}
#endif

}  // namespace platform::dispatch::detail
