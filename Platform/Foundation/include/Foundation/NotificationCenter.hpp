// The process's default notification centre: named notices posted by any thread, delivered to the observers
// whose name and object match.
//
// An observer with a queue gets each notice as work on that queue, in posting order, and post() does not wait
// for it; an observer without a queue is called on the posting thread before post() returns. No lock is held
// while an observer runs, so a handler may post, add or remove observers itself. After removeObserver()
// returns, no queued delivery to that observer starts; a call already running on another thread is not
// waited for. Any thread; not real-time safe.
#pragma once

#include <Dispatch/Queue.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::foundation {

struct Notification {
    std::string name;
    // Identifies the poster (a view, a device, ...); compared by address only, never dereferenced.
    const void* object = nullptr;
};

// The handle addObserver() gives out; the centre keeps the observer registered until removeObserver(), whether
// or not the caller keeps the handle.
class NotificationObserver;

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();

    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // `name` none: every name; `object` null: any object; `queue` null: the posting thread.
    std::shared_ptr<NotificationObserver> addObserver(std::optional<std::string> name, const void* object,
                                                      std::shared_ptr<dispatch::Queue> queue, Handler handler);
    // Nothing happens for a null handle or one already removed.
    void removeObserver(const std::shared_ptr<NotificationObserver>& observer);

    void post(const Notification& notification);
    void post(std::string name, const void* object = nullptr) { post(Notification{std::move(name), object}); }

private:
    NotificationCenter() = default;
};

}  // namespace platform::foundation
