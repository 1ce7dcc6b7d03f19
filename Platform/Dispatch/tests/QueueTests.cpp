// Queues in real time: serial order, sync, queue-specific values, own-thread queues, the main loop, the
// deadlock traps, semaphores on the real clock and read sources.
#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <unistd.h>

namespace platform::dispatch {
namespace {

using namespace std::chrono_literals;

class DispatchDeathTest : public ::testing::Test {
protected:
    DispatchDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(Queue, RunsItsWorkOneAtATimeInSubmissionOrder) {
    const auto queue = Queue::create("test.serial");
    std::vector<int> order;
    int running = 0;
    bool overlapped = false;
    for (int i = 0; i < 1000; ++i) {
        queue->async([&, i] {
            overlapped = overlapped || ++running != 1;
            order.push_back(i);
            --running;
        });
    }
    // sync waits behind everything submitted before it and hands back the work's result.
    const auto seen = queue->sync([&] { return order.size(); });
    EXPECT_EQ(seen, 1000u);
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
    }
}

TEST(Queue, WorkKnowsItsQueueAndTheInnermostSyncWins) {
    const auto outer = Queue::create("test.outer");
    const auto inner = Queue::create("test.inner");
    EXPECT_EQ(Queue::current(), nullptr);
    EXPECT_EQ(outer->label(), "test.outer");
    outer->sync([&] {
        EXPECT_EQ(Queue::current(), outer);
        EXPECT_TRUE(outer->isCurrent());
        inner->sync([&] {
            EXPECT_EQ(Queue::current(), inner);
            EXPECT_TRUE(inner->isCurrent());
            EXPECT_TRUE(outer->isCurrent());  // still held by this thread
        });
    });
    EXPECT_FALSE(outer->isCurrent());
}

TEST(Queue, SpecificValuesBelongToTheirQueueAndKey) {
    static const SpecificKey<std::monostate> controlKey;
    static const SpecificKey<std::string> nameKey;
    const auto control = Queue::create("test.control");
    const auto other = Queue::create("test.other");
    control->setSpecific(controlKey, std::monostate{});
    control->setSpecific(nameKey, std::string("control"));
    other->setSpecific(nameKey, std::string("other"));

    EXPECT_TRUE(control->getSpecific(controlKey).has_value());
    EXPECT_FALSE(other->getSpecific(controlKey).has_value());
    EXPECT_FALSE(Queue::currentSpecific(controlKey).has_value());  // off any queue

    // "Inline when already on the queue": the key tells work on the queue from everyone else.
    control->sync([&] {
        EXPECT_TRUE(Queue::currentSpecific(controlKey).has_value());
        EXPECT_EQ(Queue::currentSpecific(nameKey), "control");
        other->sync([&] {
            EXPECT_FALSE(Queue::currentSpecific(controlKey).has_value());
            EXPECT_EQ(Queue::currentSpecific(nameKey), "other");
        });
    });
    std::optional<bool> onWorker;
    other->async([&] { onWorker = Queue::currentSpecific(controlKey).has_value(); });
    other->sync([] {});
    EXPECT_EQ(onWorker, false);

    control->setSpecific(nameKey, std::string("renamed"));
    EXPECT_EQ(control->getSpecific(nameKey), "renamed");
    control->setSpecific(controlKey, std::nullopt);
    EXPECT_FALSE(control->getSpecific(controlKey).has_value());
}

TEST(Queue, OwnThreadQueueRunsEverythingOnOneThreadOfItsOwn) {
    const auto queue = Queue::create("test.io-thread", Queue::Thread::own);
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 10; ++i) {
        queue->async([&] { threads.push_back(std::this_thread::get_id()); });
    }
    const auto syncThread = queue->sync([] { return std::this_thread::get_id(); });
    ASSERT_EQ(threads.size(), 10u);
    for (const auto& id : threads) {
        EXPECT_EQ(id, syncThread);
    }
    EXPECT_NE(syncThread, std::this_thread::get_id());
}

TEST(Queue, ReleasedQueueStillRunsWhatWasSubmitted) {
    std::atomic<int> ran{0};
    Semaphore done;
    {
        const auto queue = Queue::create("test.released");
        for (int i = 0; i < 100; ++i) {
            queue->async([&] {
                if (++ran == 100) {
                    done.signal();
                }
            });
        }
    }
    done.wait();
    EXPECT_EQ(ran.load(), 100);
}

TEST(MainQueue, RunsOnTheThreadThatRunsTheMainLoopUntilStopped) {
    EXPECT_TRUE(isMainThread());  // the initial thread while no main loop runs
    std::thread::id mainLoopThread;
    std::thread::id ranOn;
    bool wasMain = false;
    Semaphore running;
    std::thread loop([&] {
        mainLoopThread = std::this_thread::get_id();
        runMainLoop();
    });
    Queue::main()->async([&] {
        ranOn = std::this_thread::get_id();
        wasMain = isMainThread() && Queue::main()->isCurrent();
        running.signal();
    });
    running.wait();
    EXPECT_FALSE(isMainThread());  // the loop's thread is the main thread now
    // A worker's sync onto the main queue is served by the loop too.
    const auto worker = Queue::create("test.worker");
    const bool syncOnMain = worker->sync([] { return Queue::main()->sync([] { return isMainThread(); }); });
    Queue::main()->async([] { stopMainLoop(); });
    loop.join();
    EXPECT_EQ(ranOn, mainLoopThread);
    EXPECT_TRUE(wasMain);
    EXPECT_TRUE(syncOnMain);
    EXPECT_TRUE(isMainThread());

    // A stop that comes first ends the next loop at once.
    stopMainLoop();
    runMainLoop();
}

TEST_F(DispatchDeathTest, SyncOntoTheQueueItRunsOnIsCaught) {
    const auto queue = Queue::create("test.self");
    EXPECT_DEATH(queue->sync([&] { queue->sync([] {}); }), "sync onto queue \"test.self\" from work running on it");
    // Also from a pool worker and through a sync into another queue.
    const auto other = Queue::create("test.other");
    EXPECT_DEATH(
        {
            queue->async([&] { other->sync([&] { queue->sync([] {}); }); });
            queue->sync([] {});
        },
        "test.self");
    const auto own = Queue::create("test.own", Queue::Thread::own);
    EXPECT_DEATH(own->sync([&] { own->sync([] {}); }), "test.own");
    EXPECT_DEATH(Queue::main()->sync([] {}), "main queue from the main thread");
}

#ifndef NDEBUG
TEST_F(DispatchDeathTest, SyncOntoAQueueThatWaitsOnTheCallerIsCaughtInDebugBuilds) {
    // "a" syncs onto "b" while b's work syncs onto "a": whichever waits second closes the cycle.
    const auto a = Queue::create("test.a");
    const auto b = Queue::create("test.b");
    EXPECT_DEATH(
        a->sync([&] {
            Semaphore started;
            b->async([&] {
                started.signal();
                a->sync([] {});
            });
            started.wait();
            b->sync([] {});
        }),
        "deadlocks: the queue waits");
}
#endif

TEST(Semaphore, CountsAndTimesOutOnTheRealClock) {
    Semaphore semaphore(1);
    EXPECT_TRUE(semaphore.wait(Time::now()));
    EXPECT_FALSE(semaphore.wait(Time::now()));  // a deadline of now never waits
    EXPECT_FALSE(semaphore.signal());
    EXPECT_TRUE(semaphore.wait(Time::now()));

    const auto start = Time::now();
    EXPECT_FALSE(semaphore.wait(start + 20ms));
    EXPECT_GE(Time::now() - start, 20ms);

    // A signal from a queue wakes a waiter that would wait for good.
    const auto queue = Queue::create("test.signaller");
    queue->async([&] { semaphore.signal(); });
    semaphore.wait();
    EXPECT_FALSE(semaphore.wait(Time::now()));
}

TEST(ReadSource, CallsItsHandlerOnItsQueueWhileThereIsDataAndAtTheEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const auto queue = Queue::create("test.reader");
    const auto source = ReadSource::create(fds[0], queue);
    std::string received;
    bool onQueue = true;
    Semaphore ended;
    source->setEventHandler([&] {
        onQueue = onQueue && queue->isCurrent();
        char buffer[256];
        const auto count = read(fds[0], buffer, sizeof buffer);
        if (count <= 0) {
            source->cancel();
            ended.signal();
            return;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    });
    ASSERT_EQ(write(fds[1], "hello ", 6), 6);
    source->resume();
    ASSERT_EQ(write(fds[1], "world", 5), 5);
    close(fds[1]);
    ended.wait();
    EXPECT_EQ(queue->sync([&] { return received; }), "hello world");
    EXPECT_TRUE(onQueue);
    EXPECT_TRUE(source->isCancelled());
    close(fds[0]);
}

}  // namespace
}  // namespace platform::dispatch
