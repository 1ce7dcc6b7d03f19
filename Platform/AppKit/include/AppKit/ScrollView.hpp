// Scroll views: a view that shows part of a larger document view, with the scroller flags a host sets. The
// document view is its subview; scrolling itself is not modelled. Main thread, as on the platform.
#pragma once

#include <AppKit/View.hpp>

#include <memory>

namespace platform::appkit {

class ScrollView : public View {
public:
    using View::View;

    std::shared_ptr<View> documentView() const { return documentView_; }
    // Replaces (and takes out) the former document view.
    void setDocumentView(std::shared_ptr<View> view);

    bool hasHorizontalScroller() const noexcept { return horizontalScroller_; }
    void setHasHorizontalScroller(bool has) { horizontalScroller_ = has; }
    bool hasVerticalScroller() const noexcept { return verticalScroller_; }
    void setHasVerticalScroller(bool has) { verticalScroller_ = has; }
    bool autohidesScrollers() const noexcept { return autohides_; }
    void setAutohidesScrollers(bool autohides) { autohides_ = autohides; }

private:
    std::shared_ptr<View> documentView_;
    bool horizontalScroller_ = false;
    bool verticalScroller_ = false;
    bool autohides_ = false;
};

}  // namespace platform::appkit
