// Views: frames with their change notices, and the view tree under a window.
#include <AppKit/View.hpp>
#include <AppKit/Window.hpp>

#include <Foundation/NotificationCenter.hpp>

#include <algorithm>

namespace platform::appkit {

namespace {

// Maintains view frames and the links between views, their superviews and their window. A
// superview owns its subviews, while the links upwards are weak, so a tree forms no ownership
// cycle. Linking needs the view to be held by a shared_ptr, because the owner is recovered from
// the weak self-reference.
std::shared_ptr<View> asView(const std::weak_ptr<foundation::Object>& object) {
    return std::static_pointer_cast<View>(object.lock());
}

}  // namespace

View::~View() = default;

void View::setFrame(const foundation::Rect& frame) {
    if (frame == frame_) {
        return;
    }
    // Stored before posting, so an observer that reads the frame sees the new one.
    frame_ = frame;
    if (postsFrameChanges_) {
        // The notice carries the address as a const View*; observers must register with the same
        // conversion, since a base or derived pointer may differ.
        foundation::NotificationCenter::defaultCenter().post(frameDidChangeNotification,
                                                             static_cast<const void*>(static_cast<const View*>(this)));
    }
}

void View::setFrameSize(const foundation::Size& size) { setFrame({frame_.origin, size}); }

void View::addSubview(const std::shared_ptr<View>& view) {
    const auto self = asView(weak_from_this());
    if (!view || !self || view == self) {
        return;
    }
    // Detaching first gives a view one parent at most; adding it again to the same parent moves it
    // to the end.
    view->removeFromSuperview();
    view->superview_ = self;
    subviews_.push_back(view);
}

void View::removeFromSuperview() {
    const auto self = asView(weak_from_this());  // the last owner may be the one letting go
    if (const auto superview = superview_.lock()) {
        superview_.reset();
        const auto found = std::find_if(superview->subviews_.begin(), superview->subviews_.end(),
                                        [this](const auto& v) { return v.get() == this; });
        if (found != superview->subviews_.end()) {
            superview->subviews_.erase(found);
        }
    } else if (const auto window = window_.lock()) {
        window->detachContentView();
    }
}

std::shared_ptr<Window> View::window() const {
    // The link is set on a window's content view; views below it find the window by climbing
    // through their superviews.
    if (auto window = window_.lock()) {
        return window;
    }
    const auto superview = superview_.lock();
    return superview ? superview->window() : nullptr;
}

}  // namespace platform::appkit
