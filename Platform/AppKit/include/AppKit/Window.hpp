// Windows, headless: everything a host sets is recorded exactly as set, and placement follows one rule. A
// window must be held by a shared_ptr (make_shared) to be listed as open and to be its views' window.
//
// Geometry, in screen points (origin at the bottom left, y up):
//   - frame: the content rectangle plus a title bar of titleBarHeight points above it when the style is
//     titled; content size changes keep the frame's top-left corner where it is;
//   - contentLayoutRect: (0, 0, content width, content height);
//   - center(): the frame's middle goes to the middle of the main screen's visible frame (with no main screen
//     the window stays);
//   - cascadeTopLeftFromPoint(p): for p = (0, 0) the window stays; otherwise its top-left corner goes to p.
//     Either way it answers the window's (new) top-left corner moved by cascadeOffset (right 20, down 20),
//     where the next window's top-left goes. Windows are not kept on the screen.
//
// A window is open from makeKeyAndOrderFront until close; the application holds its open windows (the
// test controls list them front to back). close() calls the delegate's windowWillClose synchronously, on
// the calling thread, before the window leaves the screen; closing a window that is already closed does
// nothing. The delegate is not held.
//
// Main thread, as on the platform; calls made elsewhere still work and are counted (TestControls.hpp).
#pragma once

#include <AppKit/View.hpp>
#include <AppKit/ViewController.hpp>

#include <Foundation/Geometry.hpp>
#include <Foundation/Object.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace platform::appkit {

namespace windowStyle {
inline constexpr std::uint64_t borderless = 0;
inline constexpr std::uint64_t titled = 0x1;
inline constexpr std::uint64_t closable = 0x2;
inline constexpr std::uint64_t miniaturizable = 0x4;
inline constexpr std::uint64_t resizable = 0x8;
}  // namespace windowStyle

enum class BackingStore : std::uint64_t { retained = 0, nonretained = 1, buffered = 2 };

class Window;

class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual void windowWillClose(Window& window) = 0;
};

class Window : public foundation::Object {
public:
    static constexpr double titleBarHeight = 28;
    static constexpr foundation::Point cascadeOffset{20, -20};

    // The content rectangle in screen points; the window starts off the screen, without a content view.
    Window(const foundation::Rect& contentRect, std::uint64_t styleMask, BackingStore backing, bool defer);
    ~Window() override;

    std::uint64_t styleMask() const noexcept { return styleMask_; }
    BackingStore backingType() const noexcept { return backing_; }
    bool isDeferred() const noexcept { return defer_; }

    const std::string& title() const noexcept { return title_; }
    void setTitle(std::string title);
    const std::string& subtitle() const noexcept { return subtitle_; }
    void setSubtitle(std::string subtitle);

    // Zero unless set; recorded only (user resizing is not modelled).
    const foundation::Size& contentMinSize() const noexcept { return contentMinSize_; }
    void setContentMinSize(const foundation::Size& size);
    // True unless set.
    bool isReleasedWhenClosed() const noexcept { return releasedWhenClosed_; }
    void setReleasedWhenClosed(bool released);

    // Geometry (see the top of this file).
    foundation::Rect frame() const;
    const foundation::Rect& contentRect() const noexcept { return contentRect_; }
    foundation::Rect contentLayoutRect() const;
    // Also sizes the content view to fill the content area.
    void setContentSize(const foundation::Size& size);
    void setFrameTopLeftPoint(const foundation::Point& point);
    void center();
    foundation::Point cascadeTopLeftFromPoint(const foundation::Point& point);

    // The controller's view becomes the content view, at (0, 0), and the content area takes the view's
    // size. None: the window has no content view.
    const std::shared_ptr<ViewController>& contentViewController() const noexcept { return contentViewController_; }
    void setContentViewController(std::shared_ptr<ViewController> controller);
    const std::shared_ptr<View>& contentView() const noexcept { return contentView_; }

    std::shared_ptr<WindowDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<WindowDelegate>& delegate);

    // Shows the window in front of the others and makes it the key window.
    void makeKeyAndOrderFront();
    void close();
    bool isVisible() const noexcept { return visible_; }
    bool isKeyWindow() const;

private:
    friend class View;

    void detachContentView();
    void fillContentView();

    foundation::Rect contentRect_;
    const std::uint64_t styleMask_;
    const BackingStore backing_;
    const bool defer_;
    std::string title_;
    std::string subtitle_;
    foundation::Size contentMinSize_;
    bool releasedWhenClosed_ = true;
    std::shared_ptr<ViewController> contentViewController_;
    std::shared_ptr<View> contentView_;
    std::weak_ptr<WindowDelegate> delegate_;
    bool visible_ = false;
    bool closed_ = false;
};

}  // namespace platform::appkit
