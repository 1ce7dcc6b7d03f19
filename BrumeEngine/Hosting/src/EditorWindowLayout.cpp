// EditorWindowLayout: sizing an editor window.
#include <Hosting/EditorWindowLayout.hpp>

#include <AppKit/Window.hpp>

#include <algorithm>
#include <cmath>

namespace brume {

namespace {

using platform::foundation::Size;

// A NaN loses to any number, so the result does not depend on the order of the arguments.
double largerOf(double a, double b) {
    // std::max with a NaN would return whichever argument came first.
    if (std::isnan(a)) {
        return b;
    }
    if (std::isnan(b)) {
        return a;
    }
    return std::max(a, b);
}

Size largerOf(Size a, Size b) { return {largerOf(a.width, b.width), largerOf(a.height, b.height)}; }

// Rejects NaN, infinities, zero and negative sizes.
bool usable(double value) { return std::isfinite(value) && value > 0; }

}  // namespace

EditorWindowLayout EditorWindowLayout::make(Size fittingSize, Size frameSize, Size preferredContentSize,
                                            std::optional<Size> visibleScreen, bool resizesWithWindow) {
    namespace style = platform::appkit::windowStyle;
    EditorWindowLayout layout;
    const Size room = visibleScreen ? Size{visibleScreen->width - screenMargin.width,
                                           visibleScreen->height - screenMargin.height}
                                    : roomWithoutScreen;
    // Width and height are chosen independently: 300 by 200 and 250 by 400 give 300 by 400.
    layout.preferred = largerOf(largerOf(fittingSize, frameSize), preferredContentSize);
    // One unusable dimension discards both, so the fallback is used as a pair.
    if (!usable(layout.preferred.width) || !usable(layout.preferred.height)) {
        layout.preferred = fallbackSize;
    }
    // On a very small screen the room left after the margin can fall below the floor, even below
    // zero; the floor then wins.
    const Size limit = largerOf(room, floorSize);
    layout.content = {std::min(limit.width, layout.preferred.width), std::min(limit.height, layout.preferred.height)};
    // One overflowing dimension is enough. A preferred 1000 by 500 within 800 by 600 gives content
    // of 800 by 500 that scrolls.
    layout.needsScroll = layout.preferred.width > limit.width || layout.preferred.height > limit.height;
    layout.styleMask = style::titled | style::closable | style::miniaturizable;
    // Clipped content makes the window resizable even if the view itself does not resize.
    if (resizesWithWindow || layout.needsScroll) {
        layout.styleMask |= style::resizable;
    }
    // Capped by the content size, so the minimum never exceeds the opening size of a small editor.
    layout.minimumContentSize = {std::min(floorSize.width, layout.content.width),
                                 std::min(floorSize.height, layout.content.height)};
    return layout;
}

}  // namespace brume
