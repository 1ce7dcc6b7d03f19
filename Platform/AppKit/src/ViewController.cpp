// View controllers and scroll views: the view loaded on demand, the controller tree, the document view.
#include <AppKit/ScrollView.hpp>
#include <AppKit/ViewController.hpp>

#include <algorithm>

namespace platform::appkit {

// Creates a controller's view on first request and keeps the controller tree and a scroll view's
// document view consistent. Parents own their children and children point back weakly, so moving a
// child means detaching it from the old parent before linking it to the new one.
std::shared_ptr<View> ViewController::view() {
    if (!view_) {
        loadView();
    }
    return view_;
}

void ViewController::loadView() { view_ = std::make_shared<View>(); }

void ViewController::addChildViewController(const std::shared_ptr<ViewController>& child) {
    // Empty when no shared_ptr owns this controller; the call then changes nothing.
    const auto self = std::static_pointer_cast<ViewController>(weak_from_this().lock());
    if (!child || !self || child == self) {
        return;
    }
    child->removeFromParentViewController();
    child->parent_ = self;
    children_.push_back(child);
}

void ViewController::removeFromParentViewController() {
    const auto self = weak_from_this().lock();  // the parent may hold the last reference
    const auto parent = parent_.lock();
    // Cleared even if the parent is already gone, so no expired link remains.
    parent_.reset();
    if (!parent) {
        return;
    }
    const auto found = std::find_if(parent->children_.begin(), parent->children_.end(),
                                    [this](const auto& c) { return c.get() == this; });
    if (found != parent->children_.end()) {
        parent->children_.erase(found);
    }
}

void ScrollView::setDocumentView(std::shared_ptr<View> view) {
    if (documentView_) {
        // The old document leaves the subviews first; otherwise it would stay in the tree beside
        // the new one.
        documentView_->removeFromSuperview();
    }
    documentView_ = std::move(view);
    if (documentView_) {
        addSubview(documentView_);
    }
}

}  // namespace platform::appkit
