// Frame-change notices of views: posted only for real changes and only while enabled, with the view as the
// object; an observer on the main queue gets them at once when the frame changes on the main thread and
// queued onto the main thread when it changes anywhere else, never inline off it.
#include <AppKit/View.hpp>

#include <Dispatch/Queue.hpp>
#include <Foundation/NotificationCenter.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace appkit = platform::appkit;
namespace dispatch = platform::dispatch;
namespace foundation = platform::foundation;
using foundation::makeRect;

auto& center() { return foundation::NotificationCenter::defaultCenter(); }

TEST(ViewFrameNotices, AreSentForChangesWhileEnabledWithTheViewAsObject) {
    const auto view = std::make_shared<appkit::View>(makeRect(0, 0, 100, 100));
    const auto other = std::make_shared<appkit::View>();
    int seen = 0;
    const auto observer = center().addObserver(appkit::frameDidChangeNotification,
                                               static_cast<const appkit::View*>(view.get()), nullptr,
                                               [&](const foundation::Notification&) { ++seen; });
    EXPECT_TRUE(view->postsFrameChangedNotifications()) << "on by default";
    view->setFrame(makeRect(0, 0, 200, 100));
    view->setFrameSize({200, 100});
    EXPECT_EQ(seen, 1) << "setting the same frame again is no change";
    other->setFrame(makeRect(0, 0, 5, 5));
    EXPECT_EQ(seen, 1) << "another view's change";
    view->setPostsFrameChangedNotifications(false);
    view->setFrameSize({300, 100});
    EXPECT_EQ(seen, 1) << "disabled";
    view->setPostsFrameChangedNotifications(true);
    view->setFrameSize({400, 100});
    EXPECT_EQ(seen, 2);
    center().removeObserver(observer);
}

TEST(ViewFrameNotices, ReachAMainQueueObserverOnlyOnTheMainThread) {
    ASSERT_TRUE(dispatch::isMainThread()) << "the test's thread is the main thread while no main loop runs";
    const auto view = std::make_shared<appkit::View>();
    std::atomic<int> calls{0};
    std::atomic<int> offMain{0};
    const auto observer = center().addObserver(appkit::frameDidChangeNotification,
                                               static_cast<const appkit::View*>(view.get()), dispatch::Queue::main(),
                                               [&](const foundation::Notification&) {
                                                   ++calls;
                                                   if (!dispatch::isMainThread()) {
                                                       ++offMain;
                                                   }
                                               });
    view->setFrameSize({10, 10});
    EXPECT_EQ(calls.load(), 1) << "changed on the main thread: delivered at once";

    // A plug-in's own thread resizes the view while the main thread is busy elsewhere.
    constexpr int changes = 50;
    std::thread plugIn([&] {
        for (int i = 1; i <= changes; ++i) {
            view->setFrameSize({10.0 + i, 10});
        }
        EXPECT_EQ(calls.load(), 1) << "nothing delivered on the changing thread";
    });
    plugIn.join();
    dispatch::Queue::main()->async([] { dispatch::stopMainLoop(); });
    dispatch::runMainLoop();
    center().removeObserver(observer);

    EXPECT_EQ(calls.load(), 1 + changes);
    EXPECT_EQ(offMain.load(), 0);
}

}  // namespace
