// The real-time guard: marks a scope on the current thread as real-time and counts every allocation, free
// and blocking lock taken inside it on that thread. Real-time paths must leave both counts at zero.
//
// Allocation detection covers operator new/delete (all forms, they end in malloc and free) and the C
// allocation functions. Lock detection covers pthread mutex, rwlock and spin locks, condition waits and
// semaphore waits (try-locks never wait and are not counted). Under TSan lock detection is off, because
// TSan intercepts the pthread functions itself.
#pragma once

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace brume::test {

class RealtimeScope {
public:
#if defined(BRUME_SANITIZER_THREAD)
    static constexpr bool detectsLocks = false;
#else
    static constexpr bool detectsLocks = true;
#endif

    RealtimeScope() noexcept;
    ~RealtimeScope();
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;

    // Allocations and frees made on this thread since the scope began (nested scopes included).
    std::size_t allocations() const noexcept;
    // Blocking lock or wait calls made on this thread since the scope began.
    std::size_t locks() const noexcept;
    bool clean() const noexcept { return allocations() == 0 && locks() == 0; }

private:
    std::size_t allocationsAtStart_;
    std::size_t locksAtStart_;
};

// The verdict for EXPECT_REALTIME_SAFE, built after the scope has ended so that reporting may allocate.
testing::AssertionResult realtimeVerdict(std::size_t allocations, std::size_t locks, const char* statement);

}  // namespace brume::test

#define EXPECT_REALTIME_SAFE(statement)                                                                         \
    do {                                                                                                        \
        std::size_t brumeRealtimeAllocations_ = 0;                                                              \
        std::size_t brumeRealtimeLocks_ = 0;                                                                    \
        {                                                                                                       \
            ::brume::test::RealtimeScope brumeRealtimeScope_;                                                   \
            statement;                                                                                          \
            brumeRealtimeAllocations_ = brumeRealtimeScope_.allocations();                                      \
            brumeRealtimeLocks_ = brumeRealtimeScope_.locks();                                                  \
        }                                                                                                       \
        EXPECT_TRUE(::brume::test::realtimeVerdict(brumeRealtimeAllocations_, brumeRealtimeLocks_, #statement)); \
    } while (false)
