// Authorisation state per media type; request handlers run on the stand-in's own serial queue.
#include <AVFoundation/CaptureDeviceAuthorization.hpp>
#include <AVFoundation/CaptureDeviceTestControls.hpp>

#include "Resets.hpp"

#include <Dispatch/Queue.hpp>

#include <array>
#include <memory>
#include <mutex>

namespace platform::avfoundation {

namespace {

// Keeps a status, a preset answer and request counts for each media type, all under one lock. A
// request settles its result while holding the lock, then passes it to a serial queue, so handlers
// run in request order and without the lock.
struct Entry {
    AuthorizationStatus status = AuthorizationStatus::notDetermined;
    bool answer = false;
    test::Requests requests;
};

struct State {
    std::mutex lock;
    std::array<Entry, 2> entries;
    const std::shared_ptr<dispatch::Queue> handlers = dispatch::Queue::create("platform.avfoundation.authorization");
};

State& state() {
    // Never destroyed: handlers may still run while the process exits.
    static auto* shared = new State;
    return *shared;
}

// The enum value is the index (audio 0, video 1), so a further media type needs a longer array.
// The caller must hold the lock for as long as it uses the reference.
Entry& entry(State& s, MediaType mediaType) { return s.entries[static_cast<std::size_t>(mediaType)]; }

}  // namespace

AuthorizationStatus authorizationStatus(MediaType mediaType) {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    return entry(s, mediaType).status;
}

void requestAccess(MediaType mediaType, std::function<void(bool granted)> handler) {
    auto& s = state();
    bool granted = false;
    {
        const std::lock_guard guard{s.lock};
        auto& e = entry(s, mediaType);
        ++e.requests.made;
        // Prompting replaces the undetermined status, so two requests in a row count 2 made but 1
        // prompted.
        if (e.status == AuthorizationStatus::notDetermined) {
            ++e.requests.prompted;
            e.status = e.answer ? AuthorizationStatus::authorized : AuthorizationStatus::denied;
        }
        // Restricted, or a raw value with no enumerator, counts as not granted.
        granted = e.status == AuthorizationStatus::authorized;
    }
    // The result is captured by value, so a later status change or reset does not alter what the
    // handler gets.
    s.handlers->async([handler = std::move(handler), granted] {
        if (handler) {
            handler(granted);
        }
    });
}

namespace test {

void setAuthorizationStatus(MediaType mediaType, AuthorizationStatus status) {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    entry(s, mediaType).status = status;
}

void setRequestAnswer(MediaType mediaType, bool granted) {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    entry(s, mediaType).answer = granted;
}

Requests requests(MediaType mediaType) {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    return entry(s, mediaType).requests;
}

// The queue is serial, so this empty block runs after the handlers queued before it. Calling it
// from a handler would make that handler wait for itself.
void waitForHandlers() { state().handlers->sync([] {}); }

}  // namespace test

void detail::resetCaptureDevices() {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    s.entries = {};
}

}  // namespace platform::avfoundation
