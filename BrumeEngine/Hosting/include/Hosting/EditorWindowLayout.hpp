// EditorWindowLayout: how big an editor window is and how it holds its view, from the view's own sizes and
// the room on the screen. Sizes in points.
#pragma once

#include <Foundation/Geometry.hpp>

#include <cstdint>
#include <optional>

namespace brume {

struct EditorWindowLayout {
    // Used when the view's sizes say nothing usable.
    static constexpr platform::foundation::Size fallbackSize{900, 600};
    // The smallest limit and the largest minimum content size.
    static constexpr platform::foundation::Size floorSize{420, 300};
    // What is kept free around a window on the visible screen; the room without a screen.
    static constexpr platform::foundation::Size screenMargin{80, 100};
    static constexpr platform::foundation::Size roomWithoutScreen{1120, 700};

    // The view's preferred size (at least one positive, finite size of the three).
    platform::foundation::Size preferred;
    // The window's content size.
    platform::foundation::Size content;
    // The view is larger than the window may be: it goes into a scroll view.
    bool needsScroll = false;
    std::uint64_t styleMask = 0;
    platform::foundation::Size minimumContentSize;

    // `visibleScreen`: the main screen's visible size, none without a screen. A size that is not a number
    // never wins the comparison, whatever its place.
    static EditorWindowLayout make(platform::foundation::Size fittingSize, platform::foundation::Size frameSize,
                                   platform::foundation::Size preferredContentSize,
                                   std::optional<platform::foundation::Size> visibleScreen, bool resizesWithWindow);

    friend bool operator==(const EditorWindowLayout&, const EditorWindowLayout&) = default;
};

}  // namespace brume
