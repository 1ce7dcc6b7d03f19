// Views: rectangles in a tree under a window, with the sizes and flags a host sets and reads. Nothing is
// drawn.
//
// A view's frame is in its superview's coordinates. When it posts frame-change notices (the default, as on
// the platform), every frame change that alters the frame posts frameDidChangeNotification, with the view as
// the object (the address of its View part: observe `static_cast<const View*>`), through the default
// notification centre on the thread that changed it. Its fitting size (what
// layout would make it) is zero unless set.
//
// Main thread, as on the platform; nothing here locks, so one thread at a time. A view must be held by a
// shared_ptr (make_shared) to take subviews.
#pragma once

#include <Foundation/Geometry.hpp>
#include <Foundation/Object.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace platform::appkit {

class Window;

inline constexpr const char* frameDidChangeNotification = "NSViewFrameDidChangeNotification";

// How a view follows its superview's size.
namespace autoresizing {
inline constexpr std::uint64_t none = 0;
inline constexpr std::uint64_t minXMargin = 0x1;
inline constexpr std::uint64_t widthSizable = 0x2;
inline constexpr std::uint64_t maxXMargin = 0x4;
inline constexpr std::uint64_t minYMargin = 0x8;
inline constexpr std::uint64_t heightSizable = 0x10;
inline constexpr std::uint64_t maxYMargin = 0x20;
}  // namespace autoresizing

class View : public foundation::Object {
public:
    View() = default;
    explicit View(foundation::Rect frame) : frame_(frame) {}
    ~View() override;

    const foundation::Rect& frame() const noexcept { return frame_; }
    void setFrame(const foundation::Rect& frame);
    void setFrameSize(const foundation::Size& size);

    const foundation::Size& fittingSize() const noexcept { return fittingSize_; }
    void setFittingSize(const foundation::Size& size) { fittingSize_ = size; }

    std::uint64_t autoresizingMask() const noexcept { return autoresizingMask_; }
    void setAutoresizingMask(std::uint64_t mask) { autoresizingMask_ = mask; }

    bool postsFrameChangedNotifications() const noexcept { return postsFrameChanges_; }
    void setPostsFrameChangedNotifications(bool posts) { postsFrameChanges_ = posts; }

    // The tree. Adding a view takes it from its former superview (or window) first.
    std::shared_ptr<View> superview() const { return superview_.lock(); }
    const std::vector<std::shared_ptr<View>>& subviews() const noexcept { return subviews_; }
    void addSubview(const std::shared_ptr<View>& view);
    // Takes the view out of its superview, or out of its window when it is the window's content view.
    void removeFromSuperview();
    // The window the view is in, through its superviews; none when it is in none.
    std::shared_ptr<Window> window() const;

private:
    friend class Window;

    foundation::Rect frame_;
    foundation::Size fittingSize_;
    std::uint64_t autoresizingMask_ = autoresizing::none;
    bool postsFrameChanges_ = true;
    std::weak_ptr<View> superview_;
    std::vector<std::shared_ptr<View>> subviews_;
    // Set while the view is a window's content view.
    std::weak_ptr<Window> window_;
};

}  // namespace platform::appkit
