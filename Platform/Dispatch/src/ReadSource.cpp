// Read sources: one watching thread per source polls the descriptor (and an event descriptor that wakes
// it for cancellation), puts the source's firing item on the queue when the descriptor is readable and
// waits for the handler to finish before it polls again.
#include <Dispatch/ReadSource.hpp>

#include "Runtime.hpp"

#include <cerrno>
#include <cstdint>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::dispatch {
namespace detail {

// A watcher thread polls the descriptor, enqueues one reusable item and sleeps until that item's
// perform has run the handler on the queue. The mutex guards the handler and the state flags
// shared by the watcher, the queue's thread and callers. Cancellation is final: it drops the
// handler and wakes the watcher whether it sits in poll or waits for the handler. The watcher and
// a queued item each hold a reference to the core, so it outlives both.
class ReadSourceCore final : public std::enable_shared_from_this<ReadSourceCore> {
public:
    ReadSourceCore(int fd, std::shared_ptr<Queue> q)
        : fd_(fd), queue_(std::move(q)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wakeFd_ < 0) {
            fatal("read source: no event descriptor (errno %d)", errno);
        }
    }
    ~ReadSourceCore() { close(wakeFd_); }

    void setHandler(Work handler) {
        auto replacement = std::make_shared<Work>(std::move(handler));
        std::unique_lock lock(mutex_);
        if (!cancelled_) {
            // The old handler ends up in `replacement` and is destroyed after the unlock. After
            // cancellation the new one is dropped instead.
            std::swap(handler_, replacement);
        }
        lock.unlock();
    }

    void resume() {
        std::lock_guard lock(mutex_);
        if (resumed_ || cancelled_) {
            return;
        }
        resumed_ = true;
        watcher_ = std::thread([self = shared_from_this()] { self->watch(); });
    }

    void cancel() {
        std::shared_ptr<Work> handler;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) {
                return;
            }
            cancelled_ = true;
            handler = std::move(handler_);
            // Frees a watcher that waits for a handler to finish; the write below frees one that
            // sits in poll.
            handled_.notify_all();
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(wakeFd_, &one, sizeof one);
    }

    bool isCancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    void join() {
        std::thread watcher;
        {
            std::lock_guard lock(mutex_);
            // The thread is moved out and joined without the lock, because the watcher needs
            // mutex_ to see cancelled_ and return.
            watcher = std::move(watcher_);
        }
        if (watcher.joinable()) {
            watcher.join();
        }
    }

private:
    struct Firing final : Item {
        explicit Firing(ReadSourceCore& c) : Item(Kind::work), core(c) {}
        // The item is a member of the core and is reused, so unlike AsyncItem it does not delete
        // itself.
        void perform() noexcept override { core.perform(); }
        ReadSourceCore& core;
        std::shared_ptr<ReadSourceCore> pin;
    };

    void watch() {
        nameThisThread("dispatch.read");
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        for (;;) {
            fds[0].revents = fds[1].revents = 0;
            const int ready = poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            std::unique_lock lock(mutex_);
            if (cancelled_ || ready < 0) {
                return;
            }
            // Any event on the descriptor passes this test, including a hang-up or error, which
            // poll reports without being asked.
            if (fds[0].revents == 0) {
                continue;
            }
            pending_ = true;
            firing_.pin = shared_from_this();
            implOf(*queue_).enqueue(&firing_);
            // poll keeps reporting unread data, so without this wait the same item would be
            // enqueued again while still linked in the queue.
            handled_.wait(lock, [this] { return !pending_ || cancelled_; });
        }
    }

    void perform() noexcept {
        std::shared_ptr<ReadSourceCore> pin;
        std::shared_ptr<Work> handler;
        {
            std::lock_guard lock(mutex_);
            pin = std::move(firing_.pin);
            if (!cancelled_) {
                // The copy keeps the handler alive while it runs unlocked, so it may itself cancel
                // the source or set another handler.
                handler = handler_;
            }
        }
        if (handler && *handler) {
            (*handler)();
        }
        std::lock_guard lock(mutex_);
        // This also happens when there was no handler to run; otherwise the watcher would wait
        // until cancellation.
        pending_ = false;
        handled_.notify_all();
    }

    const int fd_;
    const std::shared_ptr<Queue> queue_;
    const int wakeFd_;
    mutable std::mutex mutex_;
    std::condition_variable handled_;
    std::shared_ptr<Work> handler_;
    bool resumed_ = false;
    bool cancelled_ = false;
    bool pending_ = false;
    std::thread watcher_;
    Firing firing_{*this};
};

}  // namespace detail

ReadSource::ReadSource(Private, std::shared_ptr<detail::ReadSourceCore> core) : core_(std::move(core)) {}

std::shared_ptr<ReadSource> ReadSource::create(int fileDescriptor, std::shared_ptr<Queue> queue) {
    return std::make_shared<ReadSource>(Private{},
                                        std::make_shared<detail::ReadSourceCore>(fileDescriptor, std::move(queue)));
}

ReadSource::~ReadSource() {
    // Cancelling first lets join return. A running handler is not waited for, so the source can be
    // destroyed from its own handler.
    core_->cancel();
    core_->join();
}

void ReadSource::setEventHandler(Work handler) { core_->setHandler(std::move(handler)); }

void ReadSource::resume() { core_->resume(); }

void ReadSource::cancel() { core_->cancel(); }

bool ReadSource::isCancelled() const { return core_->isCancelled(); }

}  // namespace platform::dispatch
