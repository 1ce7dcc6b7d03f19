// The application's interface state (internal): the policy, the main screen, the open windows in front-to-back
// order, and the count of calls made off the main thread. Behind one lock; nothing is called under it.
#pragma once

#include <AppKit/Window.hpp>

#include <memory>

namespace platform::appkit::detail {

// Counts the call when the calling thread is not the main thread.
void noteCall();

// The window goes to the front of the open windows (added when it was not open) and becomes the key window.
void orderFront(const std::shared_ptr<Window>& window);
// The window leaves the open windows (and is no longer the key window).
void orderOut(const Window* window);
bool isKey(const Window* window);

}  // namespace platform::appkit::detail
