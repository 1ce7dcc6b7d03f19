// The main screen, when there is one: its frame and the part of it that windows may use (without menu bar
// and Dock). By default there is one, 1440 x 900 points, all of it visible; tests may change or remove it
// (TestControls.hpp). Any thread.
#pragma once

#include <Foundation/Geometry.hpp>

#include <optional>

namespace platform::appkit {

class Screen {
public:
    // None without a screen.
    static std::optional<Screen> main();

    Screen(foundation::Rect frame, foundation::Rect visibleFrame) : frame_(frame), visibleFrame_(visibleFrame) {}

    const foundation::Rect& frame() const noexcept { return frame_; }
    const foundation::Rect& visibleFrame() const noexcept { return visibleFrame_; }

private:
    foundation::Rect frame_;
    foundation::Rect visibleFrame_;
};

}  // namespace platform::appkit
