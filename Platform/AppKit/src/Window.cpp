// Windows: recorded settings, the geometry rule (Window.hpp), the content view, opening and closing.
#include <AppKit/Screen.hpp>
#include <AppKit/Window.hpp>

#include "InterfaceState.hpp"

namespace platform::appkit {

// Records window settings and keeps the content rectangle, from which the frame is worked out:
// same origin, with the title bar added on top when the style has one. The y axis points up, so
// keeping the top edge still during a resize means moving the origin. The content view, when
// present, is kept at (0, 0) with the content size. Most setters report to noteCall first, and
// showing and closing update the shared list of open windows.
Window::Window(const foundation::Rect& contentRect, std::uint64_t styleMask, BackingStore backing, bool defer)
    : contentRect_(contentRect), styleMask_(styleMask), backing_(backing), defer_(defer) {
    detail::noteCall();
}

Window::~Window() {
    if (contentView_) {
        contentView_->window_.reset();
    }
}

void Window::setTitle(std::string title) {
    detail::noteCall();
    title_ = std::move(title);
}

void Window::setSubtitle(std::string subtitle) {
    detail::noteCall();
    subtitle_ = std::move(subtitle);
}

void Window::setContentMinSize(const foundation::Size& size) {
    detail::noteCall();
    contentMinSize_ = size;
}

// Recorded only: close() does not consult it.
void Window::setReleasedWhenClosed(bool released) {
    detail::noteCall();
    releasedWhenClosed_ = released;
}

foundation::Rect Window::frame() const {
    const double bar = (styleMask_ & windowStyle::titled) != 0 ? titleBarHeight : 0;
    return {contentRect_.origin, {contentRect_.size.width, contentRect_.size.height + bar}};
}

foundation::Rect Window::contentLayoutRect() const { return {{0, 0}, contentRect_.size}; }

void Window::setContentSize(const foundation::Size& size) {
    detail::noteCall();
    // The top edge must be read before the size changes. With the top at 800 and a 28-high bar, a
    // new height of 450 makes the frame 478 high and puts the origin at 322.
    const double top = frame().maxY();
    contentRect_.size = size;
    contentRect_.origin.y = top - frame().size.height;
    fillContentView();
}

void Window::setFrameTopLeftPoint(const foundation::Point& point) {
    detail::noteCall();
    contentRect_.origin = {point.x, point.y - frame().size.height};
}

void Window::center() {
    detail::noteCall();
    const auto screen = Screen::main();
    if (!screen) {
        return;
    }
    const auto& visible = screen->visibleFrame();
    const auto size = frame().size;
    // A 600 x 428 frame on a 1440 x 900 screen at (0, 0) lands at (420, 236).
    contentRect_.origin = {visible.minX() + (visible.size.width - size.width) / 2,
                           visible.minY() + (visible.size.height - size.height) / 2};
}

foundation::Point Window::cascadeTopLeftFromPoint(const foundation::Point& point) {
    detail::noteCall();
    // (0, 0) stands for "do not move"; the next cascade point is still returned.
    if (point != foundation::Point{0, 0}) {
        setFrameTopLeftPoint(point);
    }
    const auto placed = frame();
    return {placed.minX() + cascadeOffset.x, placed.maxY() + cascadeOffset.y};
}

void Window::setContentViewController(std::shared_ptr<ViewController> controller) {
    detail::noteCall();
    detachContentView();
    contentViewController_ = std::move(controller);
    if (!contentViewController_) {
        return;
    }
    auto view = contentViewController_->view();
    if (!view) {
        return;
    }
    // Takes the view out of a superview, or out of another window that has it as content, before
    // this window claims it.
    view->removeFromSuperview();
    contentView_ = std::move(view);
    contentView_->window_ = std::static_pointer_cast<Window>(weak_from_this().lock());
    const double top = frame().maxY();
    // The window adopts the view's size here; after this, fillContentView makes the view follow
    // the window.
    contentRect_.size = contentView_->frame().size;
    contentRect_.origin.y = top - frame().size.height;
    fillContentView();
}

void Window::detachContentView() {
    if (contentView_) {
        contentView_->window_.reset();
        contentView_.reset();
    }
}

void Window::fillContentView() {
    if (contentView_) {
        contentView_->setFrame({{0, 0}, contentRect_.size});
    }
}

void Window::setDelegate(const std::shared_ptr<WindowDelegate>& delegate) {
    detail::noteCall();
    delegate_ = delegate;
}

void Window::makeKeyAndOrderFront() {
    detail::noteCall();
    visible_ = true;
    // Showing a closed window opens it again, so a later close() notifies the delegate once more.
    closed_ = false;
    if (const auto self = std::static_pointer_cast<Window>(weak_from_this().lock())) {
        detail::orderFront(self);
    }
}

void Window::close() {
    detail::noteCall();
    if (closed_) {
        return;
    }
    // Set before the delegate is called, so a close() from inside windowWillClose returns at once.
    closed_ = true;
    const auto self = weak_from_this().lock();  // the delegate may let go of the last other reference
    // The locked pointer keeps the delegate alive through the call even if the call clears it. The
    // window is still visible and listed at that point.
    if (const auto delegate = delegate_.lock()) {
        delegate->windowWillClose(*this);
    }
    visible_ = false;
    detail::orderOut(this);
}

bool Window::isKeyWindow() const { return detail::isKey(this); }

}  // namespace platform::appkit
