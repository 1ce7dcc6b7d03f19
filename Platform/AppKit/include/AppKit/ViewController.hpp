// View controllers: the owner of a view, its preferred content size, and child controllers. A controller
// without a view makes one when it is first asked for it (loadView, which subclasses override; the plain
// controller's is an empty view with a zero frame). Main thread, as on the platform.
#pragma once

#include <AppKit/View.hpp>

#include <Foundation/Geometry.hpp>
#include <Foundation/Object.hpp>

#include <memory>
#include <vector>

namespace platform::appkit {

class ViewController : public foundation::Object {
public:
    ViewController() = default;

    // The view, loaded first if need be.
    std::shared_ptr<View> view();
    void setView(std::shared_ptr<View> view) { view_ = std::move(view); }
    bool isViewLoaded() const noexcept { return view_ != nullptr; }

    // Zero unless set.
    const foundation::Size& preferredContentSize() const noexcept { return preferredContentSize_; }
    void setPreferredContentSize(const foundation::Size& size) { preferredContentSize_ = size; }

    // Adding a child takes it from its former parent first. Children are held; the parent is not.
    void addChildViewController(const std::shared_ptr<ViewController>& child);
    void removeFromParentViewController();
    const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const noexcept { return children_; }
    std::shared_ptr<ViewController> parentViewController() const { return parent_.lock(); }

protected:
    // Makes the view when none was set; must set one (setView).
    virtual void loadView();

private:
    std::shared_ptr<View> view_;
    foundation::Size preferredContentSize_;
    std::vector<std::shared_ptr<ViewController>> children_;
    std::weak_ptr<ViewController> parent_;
};

}  // namespace platform::appkit
