// A read source: calls its handler on a queue whenever a file descriptor has data to read (or has reached
// its end, or failed), as the standard-input reader of a streaming process needs. The handler does the
// reading itself; after it returns the descriptor is watched again.
#pragma once

#include <memory>

#include <Dispatch/Queue.hpp>

namespace platform::dispatch {

namespace detail {
class ReadSourceCore;
}

class ReadSource {
public:
    // Any thread; the source starts suspended. The descriptor stays the caller's to close.
    static std::shared_ptr<ReadSource> create(int fileDescriptor, std::shared_ptr<Queue> queue);
    // Cancels and waits for the watching thread.
    ~ReadSource();
    ReadSource(const ReadSource&) = delete;
    ReadSource& operator=(const ReadSource&) = delete;

    void setEventHandler(Work handler);
    // Starts watching; later calls do nothing.
    void resume();
    // Any thread; same guarantee as Timer::cancel.
    void cancel();
    bool isCancelled() const;

private:
    struct Private {};

public:
    ReadSource(Private, std::shared_ptr<detail::ReadSourceCore> core);

private:
    std::shared_ptr<detail::ReadSourceCore> core_;
};

}  // namespace platform::dispatch
