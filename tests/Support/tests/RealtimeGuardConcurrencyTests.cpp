// The guard itself: it must see allocations and locks inside a scope on its own thread, and nothing else.
#include <BrumeTest/RealtimeGuard.hpp>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using brume::test::RealtimeScope;

// Keeps the compiler from eliding allocation pairs.
void* volatile sink = nullptr;

TEST(RealtimeGuard, CountsEveryAllocationForm) {
    struct Case {
        const char* name;
        void (*allocate)();
    };
    // The entries run in order and share sink: the free entry releases the pointer that the malloc
    // entry left there, so those two must stay adjacent and in this order.
    const Case cases[] = {
        {"new/delete", [] { sink = new int(1); delete static_cast<int*>(sink); }},
        {"new[]/delete[]", [] { sink = new int[8]; delete[] static_cast<int*>(sink); }},
        {"aligned new", [] {
             sink = ::operator new(64, std::align_val_t{64});
             ::operator delete(sink, std::align_val_t{64});
         }},
        {"nothrow new", [] { sink = new (std::nothrow) int(2); delete static_cast<int*>(sink); }},
        {"malloc", [] { sink = std::malloc(16); }},
        {"free (of the malloc above)", [] { std::free(sink); }},
        {"calloc", [] { sink = std::calloc(4, 4); std::free(sink); }},
        {"realloc", [] { sink = std::realloc(nullptr, 32); std::free(sink); }},
        {"aligned_alloc", [] { sink = std::aligned_alloc(64, 64); std::free(sink); }},
        {"posix_memalign", [] {
             // posix_memalign writes through a void**, which the volatile sink cannot supply, so a
             // plain local receives the pointer first.
             void* p = nullptr;
             if (posix_memalign(&p, 64, 64) == 0) {
                 sink = p;
                 std::free(p);
             }
         }},
        {"vector growth", [] {
             // The first push_back has to allocate, and the destructor frees the buffer on return.
             // The pointer left in sink then dangles, but no later entry reads it before
             // overwriting it.
             std::vector<int> values;
             values.push_back(1);
             sink = values.data();
         }},
    };
    for (const Case& c : cases) {
        // A fresh scope per entry keeps counts from carrying over. The check is only for more than
        // zero because entries differ: malloc makes one call, calloc with its free makes two.
        RealtimeScope scope;
        c.allocate();
        EXPECT_GT(scope.allocations(), 0u) << c.name;
        EXPECT_EQ(scope.locks(), 0u) << c.name;
        EXPECT_FALSE(scope.clean()) << c.name;
    }
}

TEST(RealtimeGuard, CountsBlockingLocks) {
    if (!RealtimeScope::detectsLocks) {
        GTEST_SKIP() << "lock detection is off under TSan";
    }
    std::mutex mutex;
    std::shared_mutex shared;
    {
        RealtimeScope scope;
        mutex.lock();
        mutex.unlock();
        EXPECT_EQ(scope.locks(), 1u);
        shared.lock_shared();
        shared.unlock_shared();
        shared.lock();
        shared.unlock();
        // The count is cumulative: 1 from the mutex, plus lock_shared and lock, gives 3. Unlocks
        // add nothing.
        EXPECT_EQ(scope.locks(), 3u);
        EXPECT_EQ(scope.allocations(), 0u);
    }
    {
        // A try-lock never waits.
        RealtimeScope scope;
        EXPECT_TRUE(mutex.try_lock());
        mutex.unlock();
        EXPECT_TRUE(scope.clean());
    }
}

TEST(RealtimeGuard, QuietOnOtherThreads) {
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::mutex mutex;
    // The thread is created before the scope opens, since starting it can allocate on this thread.
    // It spins on go so that its vector and lock happen while the scope is active.
    std::thread worker([&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        std::vector<int> values(100, 1);
        sink = values.data();
        { std::lock_guard<std::mutex> guard(mutex); }
        done.store(true);
    });
    {
        RealtimeScope scope;
        go.store(true);
        // Spinning on an atomic keeps this thread from taking a lock of its own while it waits;
        // join is left until the scope has ended.
        while (!done.load()) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(scope.clean()) << scope.allocations() << " allocations, " << scope.locks() << " locks";
    }
    worker.join();
}

TEST(RealtimeGuard, QuietOutsideTheScope) {
    std::mutex mutex;
    sink = new int(3);
    delete static_cast<int*>(sink);
    { std::lock_guard<std::mutex> guard(mutex); }
    RealtimeScope scope;
    EXPECT_TRUE(scope.clean());
}

TEST(RealtimeGuard, NestedScopesAddUp) {
    RealtimeScope outer;
    {
        RealtimeScope inner;
        sink = std::malloc(8);
        std::free(sink);
        // One malloc plus one free makes 2.
        EXPECT_EQ(inner.allocations(), 2u);
    }
    // The inner scope's 2 calls still count here after it has ended.
    EXPECT_EQ(outer.allocations(), 2u);
}

TEST(RealtimeGuard, MacroFailsOnAllocationAndPassesOtherwise) {
    // The expected failure is intercepted, but the statement still runs, so the int must be
    // deleted afterwards.
    EXPECT_NONFATAL_FAILURE(EXPECT_REALTIME_SAFE(sink = new int(4)), "is not real-time safe");
    delete static_cast<int*>(sink);
    int value = 0;
    EXPECT_REALTIME_SAFE(value += 1);
    // A value of 1 shows that the macro ran its statement exactly once.
    EXPECT_EQ(value, 1);
}

}  // namespace
