// The shared application's policy and run loop, the main screen, the list of open windows and the test
// controls over them.
#include <AppKit/Application.hpp>
#include <AppKit/ApplicationActivation.hpp>
#include <AppKit/Screen.hpp>
#include <AppKit/TestControls.hpp>

#include "InterfaceState.hpp"

#include <Dispatch/Queue.hpp>

#include <algorithm>
#include <mutex>

namespace platform::appkit {

namespace {

// Keeps the application-wide interface state in one process-long object and answers from it under
// a single mutex. Windows report here through the detail functions: showing one moves it to the
// end of the open list and makes it key, closing takes it out, and noteCall counts calls made off
// the main thread. The key pointer is either null or the address of a window in the open list; it
// is compared, not dereferenced. The mutex is not recursive, so code holding it must not call a
// function that takes it, which is why noteCall runs before the callers lock.
struct State {
    std::mutex lock;
    ActivationPolicy policy = ActivationPolicy::regular;
    bool refusePolicy = false;
    std::vector<ActivationPolicy> policyChanges;
    std::optional<foundation::Rect> screen = test::defaultVisibleFrame;
    // Back to front; the application holds its open windows.
    std::vector<std::shared_ptr<Window>> open;
    const Window* key = nullptr;
    std::uint64_t offMain = 0;
};

State& state() {
    // Never destroyed: windows may close while other static objects shut down.
    static auto* shared = new State;
    return *shared;
}

}  // namespace

namespace detail {

void noteCall() {
    if (dispatch::isMainThread()) {
        return;
    }
    auto& s = state();
    const std::lock_guard guard{s.lock};
    ++s.offMain;
}

void orderFront(const std::shared_ptr<Window>& window) {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    // Erasing first keeps a window in the list once and moves one that is already open: with {a,
    // b} stored, showing a again gives {b, a}.
    std::erase(s.open, window);
    s.open.push_back(window);
    s.key = window.get();
}

void orderOut(const Window* window) {
    std::shared_ptr<Window> leaving;  // released after the lock
    auto& s = state();
    const std::lock_guard guard{s.lock};
    const auto found = std::find_if(s.open.begin(), s.open.end(), [&](const auto& w) { return w.get() == window; });
    if (found != s.open.end()) {
        // Moving the pointer out first means that erase drops no reference under the lock; a
        // window destructor that came back into this state would otherwise deadlock.
        leaving = std::move(*found);
        s.open.erase(found);
    }
    // Checked even when the window was not listed. No other open window takes over as key.
    if (s.key == window) {
        s.key = nullptr;
    }
}

bool isKey(const Window* window) {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    return s.key == window;
}

}  // namespace detail

Application& Application::shared() {
    static auto* application = new Application;
    return *application;
}

ActivationPolicy Application::activationPolicy() const {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    return s.policy;
}

bool Application::setActivationPolicy(ActivationPolicy policy) {
    detail::noteCall();
    auto& s = state();
    const std::lock_guard guard{s.lock};
    if (s.refusePolicy) {
        return false;
    }
    s.policy = policy;
    // An accepted call is recorded even when it sets the policy already in force.
    s.policyChanges.push_back(policy);
    return true;
}

// The flag has no effect: the call is counted as an activation whatever its value.
void Application::activateIgnoringOtherApps(bool) {
    detail::noteCall();
    activateApplication();
}

void Application::run() { dispatch::runMainLoop(); }

void Application::stop() { dispatch::stopMainLoop(); }

std::optional<Screen> Screen::main() {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    if (!s.screen) {
        return std::nullopt;
    }
    return Screen{*s.screen, *s.screen};
}

namespace test {

void refuseActivationPolicy(bool refuse) {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    s.refusePolicy = refuse;
}

std::vector<ActivationPolicy> activationPolicyChanges() {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    return s.policyChanges;
}

void setMainScreen(std::optional<foundation::Rect> visibleFrame) {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    s.screen = visibleFrame;
}

std::vector<std::shared_ptr<Window>> openWindows() {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    // Reversed into front-to-back order. The copies share ownership, so listed windows stay alive
    // while the caller keeps the result.
    return {s.open.rbegin(), s.open.rend()};
}

std::uint64_t callsOffMainThread() {
    auto& s = state();
    const std::lock_guard guard{s.lock};
    return s.offMain;
}

void resetInterface() {
    std::vector<std::shared_ptr<Window>> forgotten;  // released after the lock
    auto& s = state();
    const std::lock_guard guard{s.lock};
    s.policy = ActivationPolicy::regular;
    s.refusePolicy = false;
    s.policyChanges.clear();
    s.screen = defaultVisibleFrame;
    forgotten.swap(s.open);
    s.key = nullptr;
    s.offMain = 0;
}

}  // namespace test

}  // namespace platform::appkit
