// What a test may do to the application, its screen and its windows: make activation-policy changes fail,
// see the policies taken, change or remove the main screen, list the open windows, and count the window
// and application calls made off the main thread. Any thread.
#pragma once

#include <AppKit/Application.hpp>
#include <AppKit/Window.hpp>

#include <Foundation/Geometry.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform::appkit::test {

inline constexpr foundation::Rect defaultVisibleFrame{{0, 0}, {1440, 900}};

// From now on setActivationPolicy refuses (answers false, changes nothing), or takes policies again.
void refuseActivationPolicy(bool refuse);
// Every policy the application took, in order.
std::vector<ActivationPolicy> activationPolicyChanges();

// The main screen from now on: its frame and visible frame are both `visibleFrame`; none: no screen.
void setMainScreen(std::optional<foundation::Rect> visibleFrame);

// The open windows, front to back.
std::vector<std::shared_ptr<Window>> openWindows();

// Window and application calls (the policy and activation included) made off the main thread.
std::uint64_t callsOffMainThread();

// The application interface as at start: regular policy, changes taken, the default screen, no open
// windows (they are forgotten, not closed), no calls counted. test::reset() (RunningApplicationTestControls.hpp)
// does this too, with the rest of AppKit's test state.
void resetInterface();

}  // namespace platform::appkit::test
