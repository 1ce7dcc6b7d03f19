// Serial queues: the item list, the three ways a queue is served (pool, own thread, main loop), sync
// with its hand-over, and queue-specific values.
#include <Dispatch/Queue.hpp>
#include <Dispatch/Timer.hpp>

#include "Runtime.hpp"

#include <algorithm>

#include <sys/syscall.h>
#include <unistd.h>

namespace platform::dispatch {
namespace detail {
namespace {

// Items sit in a linked list guarded by the queue's mutex, and the first item put on an inactive
// queue activates it. Activation sends a shared queue to the pool and wakes the thread that serves
// an own-thread or main queue. The server pops one item at a time and runs it with the mutex
// released, so work can enqueue more; the queue stays active until a server finds the list empty.
// A sync caller runs its work itself on a shared queue and waits for the serving thread otherwise.
struct AsyncItem final : Item {
    explicit AsyncItem(Work w) : Item(Kind::work), work(std::move(w)) {}
    void perform() noexcept override {
        work();
        delete this;
    }
    Work work;
};

// Counts threads inside runMainLoop. While it is above zero, isMainThread stops treating the
// process's initial thread as the main one.
std::atomic<int> mainLoops{0};

}  // namespace

// A thread waiting in sync. For an ordinary queue it waits for its turn and then runs the work itself
// (syncHandoff); for a bound queue the queue's thread runs the work (syncRun).
struct QueueImpl::SyncWait final : Item {
    SyncWait(Kind k, void (*c)(void*), void* ctx, std::uint32_t h) : Item(k), call(c), callContext(ctx), held(h) {}
    void (*call)(void*);
    void* callContext;
    // The waiter's held count at the time it blocked. The waker subtracts this same number from
    // the activity count, so block and unblock cancel out.
    const std::uint32_t held;
    // The initializer runs on the thread that constructs the wait, so this is the waiter's
    // context, not that of the thread which later pops the item.
    ThreadContext* thread = &context();
    std::condition_variable done;
    bool finished = false;
};

QueueImpl::QueueImpl(std::string l, QueueKind k) : label(std::move(l)), kind(k) {}

QueueImpl::~QueueImpl() = default;

// The caller holds mutex_. tail_ is null exactly when the list is empty, which pop keeps true.
void QueueImpl::push(Item* item) noexcept {
    item->next = nullptr;
    if (tail_ != nullptr) {
        tail_->next = item;
    } else {
        head_ = item;
    }
    tail_ = item;
    // Mirrors the list length in an atomic, so that mainServable and the own thread's spin can
    // look without taking mutex_.
    pending_.fetch_add(1);
}

// The caller holds mutex_ and has checked that head_ is not null.
Item* QueueImpl::pop() noexcept {
    Item* item = head_;
    head_ = item->next;
    if (head_ == nullptr) {
        tail_ = nullptr;
    }
    pending_.fetch_sub(1);
    return item;
}

// An active queue keeps itself alive and counts as activity until its last item has run.
void QueueImpl::activateLocked() {
    active_ = true;
    keepAlive_ = facade.lock();
    activity().activate();
}

void QueueImpl::enqueue(Item* item) {
    std::lock_guard lock(mutex_);
    push(item);
    // An active queue already has a server or a place in the pool. Pushing it again would let two
    // workers run its items at once.
    if (active_) {
        return;
    }
    activateLocked();
    if (kind == QueueKind::shared) {
        pool().push(this);
    } else {
        work_.notify_all();
    }
}

void QueueImpl::drainShared() {
    auto& me = context();
    me.held.push_back(this);
    noteHolder(this, &me);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (head_ == nullptr) {
            active_ = false;
            auto keep = std::move(keepAlive_);
            // Everything that needs the queue comes before the unlock and the end of `keep`, since
            // either may let another thread or this one destroy it.
            noteHolder(this, nullptr);
            activity().deactivate();
            lock.unlock();
            me.held.pop_back();
            return;  // `keep` may be the last reference: nothing of this queue is touched after it goes
        }
        Item* item = pop();
        if (item->kind == Item::Kind::syncHandoff) {
            // The queue passes, still active, to the waiting thread, which runs its work and releases it.
            auto* wait = static_cast<SyncWait*>(item);
            noteHolder(this, wait->thread);
            // The flag, the unblock and the notify all happen under mutex_. The wait lives on the
            // other thread's stack and may vanish once that thread can take the mutex.
            wait->finished = true;
            activity().unblock(wait->held);
            wait->done.notify_one();
            lock.unlock();
            me.held.pop_back();
            return;
        }
        // The item may delete itself in perform, so it is not touched afterwards.
        lock.unlock();
        item->perform();
        lock.lock();
    }
}

// If items arrived during an inline sync, the queue goes back to the pool still active, with
// keepAlive_ in place; otherwise it becomes inactive. `keep` is declared outside the locked block
// because dropping the last reference destroys the queue along with its mutex.
void QueueImpl::releaseHeld() {
    std::shared_ptr<Queue> keep;
    {
        std::lock_guard lock(mutex_);
        noteHolder(this, nullptr);
        if (head_ != nullptr) {
            pool().push(this);
            return;
        }
        active_ = false;
        keep = std::move(keepAlive_);
        activity().deactivate();
    }
}

// Entered and left with the lock held, though it is released around each item and while the last
// reference may go. Callers must therefore recheck the list afterwards.
void QueueImpl::drainBoundLocked(std::unique_lock<std::mutex>& lock, const bool* stop) {
    auto& me = context();
    const bool isMain = kind == QueueKind::main;
    me.held.push_back(this);
    me.mainDepth += isMain ? 1 : 0;
    noteHolder(this, &me);
    // A stop takes effect between items. If the first of three items asks the main loop to stop,
    // two stay queued and the queue remains active, so the next runMainLoop finds them at once.
    while (head_ != nullptr && !(stop != nullptr && *stop)) {
        Item* item = pop();
        lock.unlock();
        if (item->kind == Item::Kind::syncRun) {
            auto* wait = static_cast<SyncWait*>(item);
            wait->call(wait->callContext);
            lock.lock();
            wait->finished = true;
            activity().unblock(wait->held);
            wait->done.notify_one();
            continue;
        }
        item->perform();
        lock.lock();
    }
    noteHolder(this, nullptr);
    me.mainDepth -= isMain ? 1 : 0;
    me.held.pop_back();
    if (head_ == nullptr) {
        active_ = false;
        auto keep = std::move(keepAlive_);
        activity().deactivate();
        // Dropping the reference can run ~Queue on this thread, and stopOwnThread takes mutex_, so
        // the lock must be open here.
        lock.unlock();
        keep.reset();  // an own-thread queue may end here; its thread keeps this implementation alive
        lock.lock();
    }
}

void QueueImpl::sync(void (*call)(void*), void* callContext) {
    auto& me = context();
    // This checks the whole chain, not just the innermost queue: work on A that syncs onto B and
    // from there onto A has held = {A, B} and is stopped here.
    if (me.holds(this)) {
        fatal("sync onto queue \"%s\" from work running on it deadlocks", label.c_str());
    }
    if (kind == QueueKind::main && isMainThread()) {
        fatal("sync onto the main queue from the main thread deadlocks");
    }
    beginSyncWait(me, this);
    if (kind != QueueKind::shared) {
        SyncWait wait(Item::Kind::syncRun, call, callContext, me.heldCount());
        std::unique_lock lock(mutex_);
        push(&wait);
        if (!active_) {
            activateLocked();
            work_.notify_all();
        }
        // Blocking comes after activation. For a caller holding one queue, the reverse order would
        // briefly show 1 active against 1 blocked, which reads as idle although the target's work
        // has yet to run.
        activity().block(wait.held);
        wait.done.wait(lock, [&] { return wait.finished; });
        lock.unlock();
        endSyncWait(me);
        return;
    }
    {
        std::unique_lock lock(mutex_);
        // An inactive queue is claimed without a pool thread. Setting it active makes concurrent
        // submitters queue up behind this call until releaseHeld.
        if (!active_) {
            activateLocked();
            noteHolder(this, &me);
        } else {
            SyncWait wait(Item::Kind::syncHandoff, call, callContext, me.heldCount());
            push(&wait);
            activity().block(wait.held);
            wait.done.wait(lock, [&] { return wait.finished; });
        }
    }
    endSyncWait(me);
    // While the work runs, the queue counts as held by this thread, so Queue::current returns it
    // and a nested sync onto it is caught.
    me.held.push_back(this);
    call(callContext);
    me.held.pop_back();
    releaseHeld();
}

bool QueueImpl::serveMainIfPending() {
    std::unique_lock lock(mutex_);
    if (head_ == nullptr || draining_.load()) {
        return false;
    }
    // drainBoundLocked opens the mutex while items run, so this flag is what keeps a second thread
    // from serving the main queue meanwhile.
    draining_.store(true);
    drainBoundLocked(lock, nullptr);
    draining_.store(false);
    work_.notify_all();
    return true;
}

void QueueImpl::runMainLoop() {
    auto& me = context();
    me.inMainLoop = true;
    mainLoops.fetch_add(1);
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopMain_ || (head_ != nullptr && !draining_.load()); });
        if (stopMain_) {
            // The request is used up here, so the loop can be run again. A stop issued before the
            // loop starts ends the next run before it serves an item.
            stopMain_ = false;
            break;
        }
        draining_.store(true);
        drainBoundLocked(lock, &stopMain_);
        draining_.store(false);
        // Another thread in runMainLoop may have gone to sleep because draining_ was set; it has
        // to look again.
        work_.notify_all();
    }
    lock.unlock();
    mainLoops.fetch_sub(1);
    me.inMainLoop = false;
}

void QueueImpl::stopMainLoop() {
    std::lock_guard lock(mutex_);
    stopMain_ = true;
    work_.notify_all();
}

void QueueImpl::startOwnThread(std::shared_ptr<QueueImpl> self) {
    // The thread holds its own reference to the implementation, which therefore outlives the Queue
    // until the loop ends.
    ownThread_ = std::thread([this, self = std::move(self)]() mutable { ownThreadLoop(std::move(self)); });
}

void QueueImpl::ownThreadLoop(std::shared_ptr<QueueImpl> self) {
    nameThisThread(label);
    std::unique_lock lock(mutex_);
    for (;;) {
        // The spin runs unlocked, since enqueue needs mutex_ to add the item it waits for.
        if (head_ == nullptr && !stopping_) {
            lock.unlock();
            spinBriefly([this] { return pending_.load() != 0; });
            lock.lock();
        }
        work_.wait(lock, [this] { return head_ != nullptr || stopping_; });
        // An empty list here means stopping_ is set; items still queued at that point are run
        // first.
        if (head_ == nullptr) {
            break;
        }
        drainBoundLocked(lock, nullptr);
    }
    lock.unlock();
    self.reset();
}

void QueueImpl::stopOwnThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        work_.notify_all();
    }
    // The last reference can go on the queue's own thread, which cannot join itself. It is
    // detached and leaves its loop through stopping_.
    if (ownThread_.get_id() == std::this_thread::get_id()) {
        ownThread_.detach();
    } else if (ownThread_.joinable()) {
        ownThread_.join();
    }
}

void QueueImpl::setSpecific(const void* key, std::shared_ptr<const void> value) {
    // Declared before the lock so that the old value is destroyed after the unlock; its destructor
    // may call back into the queue. A null value removes the key.
    std::shared_ptr<const void> previous;
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(specifics_.begin(), specifics_.end(), [&](auto& e) { return e.first == key; });
    if (found == specifics_.end()) {
        if (value) {
            specifics_.emplace_back(key, std::move(value));
        }
    } else if (value) {
        previous = std::exchange(found->second, std::move(value));
    } else {
        previous = std::move(found->second);
        specifics_.erase(found);
    }
}

std::shared_ptr<const void> QueueImpl::specific(const void* key) const {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(specifics_.begin(), specifics_.end(), [&](auto& e) { return e.first == key; });
    return found == specifics_.end() ? nullptr : found->second;
}

QueueImpl& mainQueueImpl() noexcept {
    static QueueImpl& impl = implOf(*Queue::main());
    return impl;
}

bool mainLoopRunning() noexcept { return mainLoops.load() > 0; }

QueueImpl& implOf(const Queue& queue) noexcept { return *queue.impl_; }

}  // namespace detail

// --- Queue

Queue::Queue(Private, std::string label, detail::QueueKind kind)
    : impl_(std::make_shared<detail::QueueImpl>(std::move(label), kind)) {}

Queue::~Queue() {
    if (impl_->kind == detail::QueueKind::own) {
        impl_->stopOwnThread();
    }
}

std::shared_ptr<Queue> Queue::create(std::string label, Thread thread) {
    const auto kind = thread == Thread::own ? detail::QueueKind::own : detail::QueueKind::shared;
    auto queue = std::make_shared<Queue>(Private{}, std::move(label), kind);
    // activateLocked takes its keep-alive reference from here, so this must be set before the
    // queue can receive work.
    queue->impl_->facade = queue;
    if (kind == detail::QueueKind::own) {
        queue->impl_->startOwnThread(queue->impl_);
    }
    return queue;
}

std::shared_ptr<Queue> Queue::main() {
    // Never destroyed: work may reach it until the process ends.
    static auto* instance = [] {
        auto* queue = new std::shared_ptr<Queue>(
            std::make_shared<Queue>(Private{}, "main", detail::QueueKind::main));
        (*queue)->impl_->facade = *queue;
        return queue;
    }();
    return *instance;
}

std::shared_ptr<Queue> Queue::current() {
    const auto& held = detail::context().held;
    return held.empty() ? nullptr : held.back()->facade.lock();
}

const std::string& Queue::label() const noexcept { return impl_->label; }

// Also true for outer queues: inside a sync from A onto B both are current here, while
// Queue::current returns B.
bool Queue::isCurrent() const noexcept { return detail::context().holds(impl_.get()); }

void Queue::async(Work work) { impl_->enqueue(new detail::AsyncItem(std::move(work))); }

void Queue::asyncAfter(Time deadline, Work work) { scheduleAt(deadline, shared_from_this(), std::move(work)); }

void Queue::syncCall(void (*call)(void*), void* context) { impl_->sync(call, context); }

void Queue::setSpecificValue(const void* key, std::shared_ptr<const void> value) {
    impl_->setSpecific(key, std::move(value));
}

std::shared_ptr<const void> Queue::specificValue(const void* key) const { return impl_->specific(key); }

std::shared_ptr<const void> Queue::currentSpecificValue(const void* key) {
    const auto& held = detail::context().held;
    return held.empty() ? nullptr : held.back()->specific(key);
}

// --- Main loop

void runMainLoop() { detail::mainQueueImpl().runMainLoop(); }

void stopMainLoop() { detail::mainQueueImpl().stopMainLoop(); }

void dispatchMain() {
    for (;;) {
        runMainLoop();
    }
}

bool isMainThread() noexcept {
    const auto& me = detail::context();
    if (me.mainDepth > 0 || me.inMainLoop) {
        return true;
    }
    // With no main loop running, the main thread is the process's initial one, whose thread id on
    // Linux equals the process id.
    return !detail::mainLoopRunning() && syscall(SYS_gettid) == getpid();
}

}  // namespace platform::dispatch
