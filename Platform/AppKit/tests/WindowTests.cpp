// The headless application, its screen and windows: settings recorded exactly as set, the placement rule
// (centre, cascade, centre again), content views and sizes, closing through the delegate, the open-window
// list, a refused activation policy, and calls made off the main thread.
#include <AppKit/Application.hpp>
#include <AppKit/RunningApplicationTestControls.hpp>
#include <AppKit/Screen.hpp>
#include <AppKit/ScrollView.hpp>
#include <AppKit/TestControls.hpp>
#include <AppKit/Window.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

namespace appkit = platform::appkit;
namespace foundation = platform::foundation;
using foundation::makeRect;
using foundation::Point;
using foundation::Size;

// Drives windows, views, controllers and the application without a display and checks the state
// they record. Windows are created at (0, 0) and the expected positions follow from the default
// 1440 x 900 screen and a title bar 28 high, with y pointing up. Open windows, the screen, the
// policy and the counters are shared by the process, so the fixture resets them after each test.
constexpr std::uint64_t closableStyle =
    appkit::windowStyle::titled | appkit::windowStyle::closable | appkit::windowStyle::miniaturizable;

class Interface : public ::testing::Test {
protected:
    void TearDown() override { appkit::test::reset(); }

    // Must create the window through a shared_ptr: a window without an owner is not added to the
    // open list and cannot be linked from its content view.
    static std::shared_ptr<appkit::Window> window(double width, double height, std::uint64_t style = closableStyle) {
        return std::make_shared<appkit::Window>(makeRect(0, 0, width, height), style, appkit::BackingStore::buffered,
                                                false);
    }
};

// Counts close notices and can run a test's own code inside one. A window holds its delegate
// weakly, so the test has to keep it alive.
struct Delegate final : appkit::WindowDelegate {
    std::function<void(appkit::Window&)> onClose;
    int calls = 0;
    void windowWillClose(appkit::Window& window) override {
        ++calls;
        if (onClose) {
            onClose(window);
        }
    }
};

TEST_F(Interface, AWindowRecordsWhatIsSetExactly) {
    const auto w = window(600, 400);
    EXPECT_EQ(w->contentRect(), makeRect(0, 0, 600, 400));
    // The three style flags are separate bits, 1, 2 and 4, which add up to 7.
    EXPECT_EQ(w->styleMask(), 7u);
    EXPECT_EQ(w->backingType(), appkit::BackingStore::buffered);
    EXPECT_FALSE(w->isDeferred());
    EXPECT_TRUE(w->isReleasedWhenClosed()) << "the platform's default";
    EXPECT_FALSE(w->isVisible());

    w->setTitle("Echo");
    w->setSubtitle("Desk Speakers \u00b7 Output");
    w->setContentMinSize({300, 200});
    w->setReleasedWhenClosed(false);
    EXPECT_EQ(w->title(), "Echo");
    EXPECT_EQ(w->subtitle(), "Desk Speakers \u00b7 Output");
    EXPECT_EQ(w->contentMinSize(), (Size{300, 200}));
    EXPECT_FALSE(w->isReleasedWhenClosed());
    // The bar adds to the height above the content; the origin stays that of the content
    // rectangle.
    EXPECT_EQ(w->frame(), makeRect(0, 0, 600, 400 + appkit::Window::titleBarHeight));
    EXPECT_EQ(w->contentLayoutRect(), makeRect(0, 0, 600, 400));
    EXPECT_EQ(window(600, 400, appkit::windowStyle::borderless)->frame(), makeRect(0, 0, 600, 400))
        << "no title bar without a title";
}

TEST_F(Interface, WindowsAreCentredThenCascadedThenCentredAgain) {
    // 600 x 400 content, 428 high with its title bar, on the 1440 x 900 visible frame.
    const auto first = window(600, 400);
    first->center();
    // (1440 - 600) / 2 = 420 and (900 - 428) / 2 = 236.
    EXPECT_EQ(first->frame().origin, (Point{420, 236}));
    const auto next = first->cascadeTopLeftFromPoint({0, 0});
    EXPECT_EQ(first->frame().origin, (Point{420, 236})) << "(0, 0) leaves the window where it is";
    // The top is 236 + 428 = 664; moving down subtracts, so the next point is (420 + 20, 664 -
    // 20).
    EXPECT_EQ(next, (Point{440, 644})) << "its top-left (420, 664) moved right 20, down 20";

    const auto second = window(300, 200);
    const auto after = second->cascadeTopLeftFromPoint(next);
    // 200 of content and the bar make 228, so a top at 644 puts the origin at y = 416.
    EXPECT_EQ(second->frame(), makeRect(440, 644 - 228, 300, 228)) << "its top-left on the point";
    // The offset is applied again to the new top-left: (440 + 20, 644 - 20).
    EXPECT_EQ(after, (Point{460, 624}));

    const auto third = window(600, 400);
    // Moved away from its starting place first, so that the equality below proves that centring
    // ignores the earlier position.
    third->setFrameTopLeftPoint({5, 5});
    third->center();
    EXPECT_EQ(third->frame().origin, first->frame().origin) << "centring does not depend on where it was";

    appkit::test::setMainScreen(makeRect(100, 50, 1000, 700));
    ASSERT_TRUE(appkit::Screen::main());
    EXPECT_EQ(appkit::Screen::main()->visibleFrame(), makeRect(100, 50, 1000, 700));
    third->center();
    // The screen's own origin counts too: 100 + (1000 - 600) / 2 = 300 and 50 + (700 - 428) / 2 =
    // 186.
    EXPECT_EQ(third->frame().origin, (Point{300, 186}));
    appkit::test::setMainScreen(std::nullopt);
    EXPECT_FALSE(appkit::Screen::main());
    third->center();
    EXPECT_EQ(third->frame().origin, (Point{300, 186})) << "no screen: the window stays";
}

TEST_F(Interface, TheContentFollowsTheControllerAndContentSizeChangesKeepTheTopLeft) {
    const auto w = window(600, 400);
    // Puts the top edge at 800, so the origin is at 800 - 428 = 372; the later checks rely on this
    // edge staying put.
    w->setFrameTopLeftPoint({100, 800});
    const auto controller = std::make_shared<appkit::ViewController>();
    // The odd origin (30, 40) shows that the window takes the view's size but not its position.
    controller->setView(std::make_shared<appkit::View>(makeRect(30, 40, 500, 300)));
    w->setContentViewController(controller);
    ASSERT_EQ(w->contentView(), controller->view());
    EXPECT_EQ(controller->view()->frame(), makeRect(0, 0, 500, 300)) << "the content view sits at (0, 0)";
    EXPECT_EQ(w->contentLayoutRect(), makeRect(0, 0, 500, 300)) << "the window takes the view's size";
    EXPECT_EQ(controller->view()->window(), w);
    // The frame is now 328 high, so the origin has moved up to 472 and the top is unchanged.
    EXPECT_EQ(w->frame().maxY(), 800);

    w->setContentSize({700, 450});
    // 450 of content and the bar give 478, and the origin drops to 800 - 478 = 322.
    EXPECT_EQ(w->frame(), makeRect(100, 800 - 450 - appkit::Window::titleBarHeight, 700, 478));
    EXPECT_EQ(controller->view()->frame(), makeRect(0, 0, 700, 450)) << "the content view fills the window";

    // A content view has no superview, so the call goes to its window, which lets go of the view
    // but keeps the controller.
    controller->view()->removeFromSuperview();
    EXPECT_EQ(w->contentView(), nullptr);
    EXPECT_EQ(controller->view()->window(), nullptr);
    EXPECT_EQ(w->contentViewController(), controller) << "the controller stays until it is replaced";
    w->setContentViewController(nullptr);
    EXPECT_EQ(w->contentViewController(), nullptr);
}

TEST_F(Interface, CloseCallsTheDelegateAtOnceThenLeavesTheScreen) {
    auto w = window(600, 400);
    const auto delegate = std::make_shared<Delegate>();
    // Starts false so that a true value can come only from the callback, which runs before the
    // window is marked as not visible.
    bool visibleDuringClose = false;
    delegate->onClose = [&](appkit::Window& closing) {
        visibleDuringClose = closing.isVisible();
        EXPECT_EQ(&closing, w.get());
        // Clears the window's delegate during its own notice; the pointer locked by close() and
        // the test's own both keep it alive.
        closing.setDelegate(nullptr);
        // Drops the test's reference while close() is still running. The open list holds the
        // window until orderOut, and close() keeps its own reference until it returns.
        w.reset();  // the owner lets go inside the call, as a host's session does
    };
    w->setDelegate(delegate);
    w->makeKeyAndOrderFront();
    ASSERT_EQ(appkit::test::openWindows().size(), 1u);
    // The address is kept only to be printed in a failure message; it is not dereferenced after
    // the close.
    const auto* closing = w.get();
    w->close();
    EXPECT_EQ(delegate->calls, 1);
    EXPECT_TRUE(visibleDuringClose);
    EXPECT_TRUE(appkit::test::openWindows().empty()) << closing;

    const auto again = window(300, 200);
    again->setDelegate(delegate);
    // The old callback compares against w, which is now null, so it must be removed before another
    // window uses this delegate.
    delegate->onClose = nullptr;
    // The first call raises the count from 1 to 2; the second finds the window already closed and
    // returns before the delegate.
    again->close();
    again->close();
    EXPECT_EQ(delegate->calls, 2) << "a window never shown closes once; a closed one does nothing";

    const auto orphan = window(300, 200);
    orphan->setDelegate(std::make_shared<Delegate>());  // gone at once: delegates are not held
    EXPECT_EQ(orphan->delegate(), nullptr);
    // The delegate has expired, so the notice is skipped and the close still completes.
    orphan->close();
}

TEST_F(Interface, OpenWindowsAreListedFrontToBackWithOneKeyWindow) {
    const auto a = window(100, 100);
    const auto b = window(200, 200);
    a->makeKeyAndOrderFront();
    b->makeKeyAndOrderFront();
    // Stored back to front as {a, b}, and returned reversed.
    EXPECT_EQ(appkit::test::openWindows(), (std::vector{b, a}));
    EXPECT_TRUE(b->isKeyWindow());
    EXPECT_FALSE(a->isKeyWindow());
    // a is already open: it moves to the front and is not listed twice.
    a->makeKeyAndOrderFront();
    EXPECT_EQ(appkit::test::openWindows(), (std::vector{a, b}));
    EXPECT_TRUE(a->isKeyWindow());
    a->close();
    // a was in front and key; b stays open, but the key window is now none.
    EXPECT_EQ(appkit::test::openWindows(), std::vector{b});
    EXPECT_FALSE(a->isKeyWindow());
    EXPECT_FALSE(b->isKeyWindow()) << "closing the key window makes no other one key";
}

TEST_F(Interface, TheActivationPolicyCanBeRefusedAndActivationsAreCounted) {
    auto& application = appkit::Application::shared();
    EXPECT_EQ(application.activationPolicy(), appkit::ActivationPolicy::regular);
    EXPECT_TRUE(application.setActivationPolicy(appkit::ActivationPolicy::accessory));
    EXPECT_EQ(application.activationPolicy(), appkit::ActivationPolicy::accessory);
    // From here until it is switched off, setting a policy returns false and leaves both the
    // policy and the record of changes alone.
    appkit::test::refuseActivationPolicy(true);
    EXPECT_FALSE(application.setActivationPolicy(appkit::ActivationPolicy::regular));
    EXPECT_EQ(application.activationPolicy(), appkit::ActivationPolicy::accessory) << "a refusal changes nothing";
    appkit::test::refuseActivationPolicy(false);
    EXPECT_TRUE(application.setActivationPolicy(appkit::ActivationPolicy::regular));
    // Two entries for three calls: the refused one in the middle was not recorded.
    EXPECT_EQ(appkit::test::activationPolicyChanges(),
              (std::vector{appkit::ActivationPolicy::accessory, appkit::ActivationPolicy::regular}));

    application.activateIgnoringOtherApps(true);
    // The first number counts activations, the second those made on the main thread.
    EXPECT_EQ(appkit::test::activations(), (appkit::test::Activations{1, 1}));
    EXPECT_EQ(appkit::test::callsOffMainThread(), 0u);
    // Joined at once, so the count below is complete. The constructor notes a call as well as
    // center(), which with the activation makes three.
    std::thread{[] {
        appkit::Application::shared().activateIgnoringOtherApps(true);
        std::make_shared<appkit::Window>(makeRect(0, 0, 1, 1), 0, appkit::BackingStore::buffered, false)->center();
    }}.join();
    EXPECT_EQ(appkit::test::callsOffMainThread(), 3u) << "the activation, the window's creation and its centring";

    // Clears the process table and the activations as well as the interface state checked here.
    appkit::test::reset();
    EXPECT_EQ(application.activationPolicy(), appkit::ActivationPolicy::regular);
    EXPECT_TRUE(appkit::test::activationPolicyChanges().empty());
    EXPECT_EQ(appkit::test::callsOffMainThread(), 0u);
}

TEST_F(Interface, ViewsControllersAndScrollViewsHoldTheirTrees) {
    const auto controller = std::make_shared<appkit::ViewController>();
    // Asked before view(), since that call would load the view.
    EXPECT_FALSE(controller->isViewLoaded());
    const auto loaded = controller->view();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->frame(), makeRect(0, 0, 0, 0)) << "a plain controller loads an empty view";
    // The second request returns the same object, so the view was loaded once and kept.
    EXPECT_EQ(controller->view(), loaded);
    controller->setPreferredContentSize({640, 480});
    EXPECT_EQ(controller->preferredContentSize(), (Size{640, 480}));

    const auto container = std::make_shared<appkit::ViewController>();
    container->addChildViewController(controller);
    EXPECT_EQ(controller->parentViewController(), container);
    const auto other = std::make_shared<appkit::ViewController>();
    // Adding to a second parent detaches from the first without a separate call.
    other->addChildViewController(controller);
    EXPECT_TRUE(container->childViewControllers().empty()) << "a child has one parent";
    EXPECT_EQ(other->childViewControllers(), std::vector{controller});
    controller->removeFromParentViewController();
    EXPECT_TRUE(other->childViewControllers().empty());

    const auto document = std::make_shared<appkit::View>(makeRect(0, 0, 2000, 1200));
    document->setAutoresizingMask(appkit::autoresizing::widthSizable | appkit::autoresizing::heightSizable);
    // The two flags are the bits 0x02 and 0x10, joined into one mask.
    EXPECT_EQ(document->autoresizingMask(), 0x12u);
    document->setFittingSize({10, 20});
    EXPECT_EQ(document->fittingSize(), (Size{10, 20}));
    const auto scroll = std::make_shared<appkit::ScrollView>(makeRect(0, 0, 1360, 800));
    scroll->setHasHorizontalScroller(true);
    scroll->setHasVerticalScroller(true);
    scroll->setAutohidesScrollers(true);
    scroll->setDocumentView(document);
    EXPECT_TRUE(scroll->hasHorizontalScroller() && scroll->hasVerticalScroller() && scroll->autohidesScrollers());
    EXPECT_EQ(scroll->documentView(), document);
    EXPECT_EQ(document->superview(), scroll);
    // The document is an ordinary subview of the scroll view, which is why its superview is the
    // scroll view itself.
    EXPECT_EQ(scroll->subviews(), std::vector<std::shared_ptr<appkit::View>>{document});
    const auto replacement = std::make_shared<appkit::View>();
    // Replacing must unlink the old document on both sides: its superview link is cleared and it
    // leaves the list of subviews.
    scroll->setDocumentView(replacement);
    EXPECT_EQ(document->superview(), nullptr);
    EXPECT_EQ(scroll->subviews(), std::vector<std::shared_ptr<appkit::View>>{replacement});
}

}  // namespace
