// The default notification centre: the registered observers behind one lock, matched by a snapshot taken
// under it and delivered after it is released.
#include <Foundation/NotificationCenter.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace platform::foundation {

class NotificationObserver {
public:
    NotificationObserver(std::optional<std::string> n, const void* o, std::shared_ptr<dispatch::Queue> q,
                         NotificationCenter::Handler h)
        : name(std::move(n)), object(o), queue(std::move(q)), handler(std::move(h)) {}

    bool matches(const Notification& notification) const {
        return (!name || *name == notification.name) && (object == nullptr || object == notification.object);
    }

    const std::optional<std::string> name;
    const void* const object;
    const std::shared_ptr<dispatch::Queue> queue;
    const NotificationCenter::Handler handler;
    // Checked again when a queued delivery runs, so that removal on the observer's queue is final.
    std::atomic<bool> removed{false};
};

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<NotificationObserver>> observers;
};

Registry& registry() {
    // Never destroyed: a notice may be posted while other static objects shut down.
    static auto* instance = new Registry;
    return *instance;
}

}  // namespace

NotificationCenter& NotificationCenter::defaultCenter() {
    static auto* instance = new NotificationCenter;
    return *instance;
}

std::shared_ptr<NotificationObserver> NotificationCenter::addObserver(std::optional<std::string> name,
                                                                       const void* object,
                                                                       std::shared_ptr<dispatch::Queue> queue,
                                                                       Handler handler) {
    auto observer = std::make_shared<NotificationObserver>(std::move(name), object, std::move(queue), std::move(handler));
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    r.observers.push_back(observer);
    return observer;
}

void NotificationCenter::removeObserver(const std::shared_ptr<NotificationObserver>& observer) {
    if (!observer) {
        return;
    }
    observer->removed.store(true);
    auto& r = registry();
    const std::lock_guard lock(r.mutex);
    std::erase(r.observers, observer);
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<NotificationObserver>> matching;
    {
        auto& r = registry();
        const std::lock_guard lock(r.mutex);
        for (const auto& observer : r.observers) {
            if (observer->matches(notification)) {
                matching.push_back(observer);
            }
        }
    }
    for (const auto& observer : matching) {
        if (observer->removed.load()) {
            continue;  // removed by an observer called before it
        }
        if (!observer->queue) {
            if (observer->handler) {
                observer->handler(notification);
            }
            continue;
        }
        observer->queue->async([observer, notification] {
            if (!observer->removed.load() && observer->handler) {
                observer->handler(notification);
            }
        });
    }
}

}  // namespace platform::foundation
