// Labelled serial queues, queue-specific keys and the main queue with its main loop.
//
// A queue runs its work one item at a time in submission order. Ordinary queues are served by a shared,
// growing pool of threads; a queue made with `Queue::Thread::own` keeps one thread of its own (device I/O
// threads), and the main queue is served by whichever thread runs the main loop. `sync` runs the work on
// the calling thread once the queue is free (on the queue's own thread for the main queue and own-thread
// queues), so a sync onto a queue the caller already holds is a deadlock: it is always caught for the
// caller's own queues, and in debug builds also across threads that wait on one another.
//
// Nothing here is real-time safe: submitting allocates and takes the queue's lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <Dispatch/Time.hpp>

namespace platform::dispatch {

using Work = std::function<void()>;

class Queue;

namespace detail {
class QueueImpl;
enum class QueueKind { shared, own, main };
QueueImpl& implOf(const Queue& queue) noexcept;
}  // namespace detail

// A queue-specific key; its identity is its address. The value type is fixed per key; a key without a
// value uses std::monostate.
template <class T>
class SpecificKey {
public:
    SpecificKey() = default;
    SpecificKey(const SpecificKey&) = delete;
    SpecificKey& operator=(const SpecificKey&) = delete;
};

class Queue : public std::enable_shared_from_this<Queue> {
public:
    enum class Thread { shared, own };

    // Any thread.
    static std::shared_ptr<Queue> create(std::string label, Thread thread = Thread::shared);
    // The main queue; its work runs on the thread that runs the main loop (runMainLoop, dispatchMain).
    static std::shared_ptr<Queue> main();
    // The queue whose work this thread is running now (the innermost one during a sync), or none.
    static std::shared_ptr<Queue> current();

    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    const std::string& label() const noexcept;
    // True while this thread runs work of this queue (inside a sync from it included).
    bool isCurrent() const noexcept;

    // Any thread; returns at once.
    void async(Work work);
    // Runs `work` on the host clock's `deadline` (a delay follows virtual time in manual mode).
    void asyncAfter(Time deadline, Work work);
    // Any thread but one that already holds this queue; returns what `work` returns.
    template <class F>
    std::invoke_result_t<F&> sync(F&& work);

    // Queue-specific values; any thread.
    template <class T>
    void setSpecific(const SpecificKey<T>& key, std::type_identity_t<std::optional<T>> value);
    template <class T>
    std::optional<T> getSpecific(const SpecificKey<T>& key) const;
    // The value on the current queue (see current()), none off any queue.
    template <class T>
    static std::optional<T> currentSpecific(const SpecificKey<T>& key);

private:
    struct Private {};

public:
    Queue(Private, std::string label, detail::QueueKind kind);

private:
    friend class detail::QueueImpl;
    friend detail::QueueImpl& detail::implOf(const Queue& queue) noexcept;

    void syncCall(void (*call)(void*), void* context);
    void setSpecificValue(const void* key, std::shared_ptr<const void> value);
    std::shared_ptr<const void> specificValue(const void* key) const;
    static std::shared_ptr<const void> currentSpecificValue(const void* key);

    std::shared_ptr<detail::QueueImpl> impl_;
};

// The main loop: serves the main queue on the calling thread until stopMainLoop() (which may come from any
// thread, the main queue's own work included; a stop that comes before the loop runs ends the next loop at
// once). While a loop runs, its thread is the main thread.
void runMainLoop();
void stopMainLoop();
// Parks the calling thread in the main loop for good.
[[noreturn]] void dispatchMain();
// The main thread is the one running the main loop or main-queue work; with no main loop running it is
// the process's initial thread.
bool isMainThread() noexcept;

template <class F>
std::invoke_result_t<F&> Queue::sync(F&& work) {
    using Result = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<Result>, "sync returns values, not references");
    if constexpr (std::is_void_v<Result>) {
        syncCall([](void* context) { (*static_cast<std::remove_reference_t<F>*>(context))(); },
                 const_cast<void*>(static_cast<const void*>(std::addressof(work))));
    } else {
        struct Frame {
            std::remove_reference_t<F>* work;
            std::optional<Result> result;
        } frame{std::addressof(work), std::nullopt};
        syncCall([](void* context) {
            auto& f = *static_cast<Frame*>(context);
            f.result.emplace((*f.work)());
        }, &frame);
        return std::move(*frame.result);
    }
}

template <class T>
void Queue::setSpecific(const SpecificKey<T>& key, std::type_identity_t<std::optional<T>> value) {
    setSpecificValue(&key, value ? std::make_shared<const T>(std::move(*value)) : nullptr);
}

template <class T>
std::optional<T> Queue::getSpecific(const SpecificKey<T>& key) const {
    const auto value = specificValue(&key);
    return value ? std::optional<T>{*static_cast<const T*>(value.get())} : std::nullopt;
}

template <class T>
std::optional<T> Queue::currentSpecific(const SpecificKey<T>& key) {
    const auto value = currentSpecificValue(&key);
    return value ? std::optional<T>{*static_cast<const T*>(value.get())} : std::nullopt;
}

}  // namespace platform::dispatch
