// The default notification centre: matching by name and object, delivery on the posting thread or on an
// observer's queue, removal (also of deliveries already queued), and posting from many threads while
// observers come and go (also run under TSan).
#include <Foundation/NotificationCenter.hpp>

#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::foundation {
namespace {

// Runs the process-wide notification centre through matching, queued delivery, removal, re-entry
// and parallel posting. Since all tests share that one centre, each removes its observers before
// its local variables go away; a handler left behind would refer to dead ones. Queue tests hold
// the queue with a semaphore to fix the order of events, then run an empty synchronous block to
// wait for everything queued earlier.
auto& center() { return NotificationCenter::defaultCenter(); }

// What one observer saw, from whichever thread called it.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;

    // The handler keeps a pointer to this object, so the Seen must outlive the observer's
    // registration.
    NotificationCenter::Handler handler() {
        return [this](const Notification& n) {
            const std::lock_guard lock(mutex);
            names.push_back(n.name);
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::vector<std::string> snapshot() {
        const std::lock_guard lock(mutex);
        return names;
    }
};

TEST(NotificationCenter, ObserversGetTheNoticesOfTheirNameAndObjectOnThePostingThread) {
    // Only the addresses matter: the values are equal, yet the centre tells the two objects apart
    // by pointer.
    const int viewA = 0;
    const int viewB = 0;
    Seen named, namedForA, everything, other;
    const std::vector observers{
        center().addObserver("test.frame", nullptr, nullptr, named.handler()),
        center().addObserver("test.frame", &viewA, nullptr, namedForA.handler()),
        center().addObserver(std::nullopt, nullptr, nullptr, everything.handler()),
        center().addObserver("test.other", nullptr, nullptr, other.handler()),
    };
    // Of these four notices, the observer by name alone gets three, the one tied to viewA gets the
    // first only, and the one without a name gets all four.
    center().post("test.frame", &viewA);
    center().post("test.frame", &viewB);
    center().post("test.frame");
    center().post("test.unobserved", &viewA);
    for (const auto& observer : observers) {
        center().removeObserver(observer);
    }

    using Names = std::vector<std::string>;
    EXPECT_EQ(named.snapshot(), (Names{"test.frame", "test.frame", "test.frame"}));
    EXPECT_EQ(namedForA.snapshot(), Names{"test.frame"});
    EXPECT_EQ(everything.snapshot(), (Names{"test.frame", "test.frame", "test.frame", "test.unobserved"}));
    EXPECT_EQ(other.snapshot(), Names{});
    // Read without the mutex, which is fine as the observers are gone and every delivery is
    // expected on this thread.
    for (const auto& id : everything.threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
}

TEST(NotificationCenter, AQueuedObserverGetsNoticesInOrderOnItsQueueWithoutHoldingUpThePoster) {
    const auto queue = dispatch::Queue::create("test.notices");
    // Needs no mutex: the handler writes it on the queue, and the test reads it only after the
    // synchronous block below.
    std::vector<std::string> names;
    std::atomic<int> offQueue{0};
    const auto observer = center().addObserver(std::nullopt, nullptr, queue, [&](const Notification& n) {
        if (!queue->isCurrent()) {
            ++offQueue;
        }
        names.push_back(n.name);
    });
    // Held up on its queue, the observer cannot have run when post() returns.
    dispatch::Semaphore gate;
    // Blocks the queue until the signal. If post() waited for its queued observers, the first post
    // would never return and the test would hang.
    queue->async([&] { gate.wait(); });
    center().post("test.first");
    center().post("test.second");
    gate.signal();
    // Returns once the deliveries queued before it have run, so names is complete when it is
    // checked.
    queue->sync([] {});
    center().removeObserver(observer);

    EXPECT_EQ(names, (std::vector<std::string>{"test.first", "test.second"}));
    EXPECT_EQ(offQueue.load(), 0);
}

TEST(NotificationCenter, RemovalStopsDeliveryIncludingNoticesAlreadyQueued) {
    const auto queue = dispatch::Queue::create("test.notices");
    Seen queued, direct;
    const auto onQueue = center().addObserver("test.removal", nullptr, queue, queued.handler());
    const auto onPoster = center().addObserver("test.removal", nullptr, nullptr, direct.handler());
    dispatch::Semaphore gate;
    queue->async([&] { gate.wait(); });
    // The direct observer is called during this post, while the queued delivery waits behind the
    // gate. Both are then removed, so the queued one finds its removed flag set when it finally
    // runs.
    center().post("test.removal");
    center().removeObserver(onQueue);
    center().removeObserver(onPoster);
    gate.signal();
    queue->sync([] {});
    // Reaches nobody, so the direct observer's count stays at one.
    center().post("test.removal");
    // Removing twice or removing nothing is harmless.
    center().removeObserver(onQueue);
    center().removeObserver(nullptr);

    EXPECT_EQ(queued.snapshot(), std::vector<std::string>{});
    EXPECT_EQ(direct.snapshot(), std::vector<std::string>{"test.removal"});
}

TEST(NotificationCenter, AHandlerMayPostAndRemoveObserversItself) {
    Seen later;
    std::shared_ptr<NotificationObserver> second;
    std::shared_ptr<NotificationObserver> self;
    int selfCalls = 0;
    // Registered first, it removes the second observer before the same notice reaches it.
    self = center().addObserver("test.reentry", nullptr, nullptr, [&](const Notification&) {
        ++selfCalls;
        // Works only because post() calls handlers after releasing the registry lock; with the
        // lock held, removing or posting here would deadlock. The snapshot inside post() keeps
        // this observer alive while its handler runs.
        center().removeObserver(self);
        center().removeObserver(second);
        center().post("test.after");
    });
    second = center().addObserver("test.reentry", nullptr, nullptr, later.handler());
    const auto after = center().addObserver("test.after", nullptr, nullptr, later.handler());
    center().post("test.reentry");
    // Both observers of this name are gone by now, so selfCalls stays at 1. The first post already
    // held the second observer in its snapshot, and the removed flag alone kept the notice from
    // it.
    center().post("test.reentry");
    center().removeObserver(after);

    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(later.snapshot(), std::vector<std::string>{"test.after"});
}

TEST(NotificationCenter, PostersOnManyThreadsReachAStandingObserverWhileOthersComeAndGo) {
    constexpr int posters = 4;
    constexpr int perPoster = 500;
    const auto queue = dispatch::Queue::create("test.notices");
    std::atomic<int> direct{0};
    std::atomic<int> queued{0};
    // The handler runs on whichever thread posts, up to four at once, hence the atomic counter.
    const auto standing = center().addObserver("test.busy", nullptr, nullptr, [&](const Notification&) { ++direct; });
    const auto standingQueued = center().addObserver("test.busy", nullptr, queue, [&](const Notification&) { ++queued; });
    std::atomic<bool> stop{false};
    // Changes the observer list throughout the posting, so that snapshots are taken while entries
    // are being added and erased.
    std::thread churn([&] {
        while (!stop.load()) {
            const auto transient = center().addObserver("test.busy", nullptr, queue, [](const Notification&) {});
            center().removeObserver(transient);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < perPoster; ++i) {
                center().post("test.busy");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Stopped only after the posters have been joined, so the list keeps changing until the last
    // notice is out.
    stop.store(true);
    churn.join();
    // The posters have finished, so every delivery is already queued; this waits for them before
    // the observers are removed, as removal would cancel those still pending.
    queue->sync([] {});
    center().removeObserver(standing);
    center().removeObserver(standingQueued);

    // 4 posters with 500 notices each make 2000 per standing observer: none lost and none
    // delivered twice.
    EXPECT_EQ(direct.load(), posters * perPoster);
    EXPECT_EQ(queued.load(), posters * perPoster);
}

}  // namespace
}  // namespace platform::foundation
