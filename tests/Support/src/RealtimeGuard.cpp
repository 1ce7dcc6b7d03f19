// The real-time guard's hooks. Counting lives in initial-exec thread-local state, so the hooks never
// allocate, never lock and only see the calling thread. Without sanitizers this file interposes malloc &
// co. (forwarding to glibc's own allocator) and the blocking pthread/semaphore calls (forwarding through
// dlsym(RTLD_NEXT)); under ASan or TSan the sanitizer owns malloc, so its allocation hooks are used instead.
#include <BrumeTest/RealtimeGuard.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>

#if defined(BRUME_SANITIZER_ADDRESS) || defined(BRUME_SANITIZER_THREAD)
#include <sanitizer/allocator_interface.h>
// This switch covers allocation counting alone. Lock counting depends on the thread sanitizer by
// itself, so an address sanitizer build combines the sanitizer's allocation hooks with the lock
// interposers at the end.
#define BRUME_GUARD_SANITIZER_HOOKS 1
#endif

namespace {

// The two totals only grow. Scopes never reset them but remember where they stood, and depth says
// how many scopes are open on this thread.
struct ThreadCounts {
    unsigned depth;
    std::size_t allocations;
    std::size_t locks;
};

// Constant-initialised and trivially destructible: no TLS wrapper, no lazy allocation on first touch.
thread_local ThreadCounts counts __attribute__((tls_model("initial-exec"))) = {0, 0, 0};

inline void noteAllocation() noexcept {
    // Outside a scope the call costs one thread-local read and leaves the totals alone.
    if (counts.depth != 0) {
        ++counts.allocations;
    }
}

// Under the thread sanitizer the interposers that call this are not compiled, hence the attribute
// against the unused warning.
[[maybe_unused]] inline void noteLock() noexcept {
    if (counts.depth != 0) {
        ++counts.locks;
    }
}

}  // namespace

namespace brume::test {

// The totals are copied before the depth goes up. Example for nesting: the outer scope starts at
// 0, two allocations follow, the inner scope starts at 2, and one more allocation happens. The
// inner scope then reports 1 and the outer one 3.
RealtimeScope::RealtimeScope() noexcept : allocationsAtStart_(counts.allocations), locksAtStart_(counts.locks) {
    ++counts.depth;
}

// Lowering the depth stops the counting once the outermost scope ends. The scope must end on the
// thread that began it, because the depth belongs to the current thread.
RealtimeScope::~RealtimeScope() { --counts.depth; }

// The difference uses the calling thread's totals, so it is meaningful on the thread that opened
// the scope and nowhere else.
std::size_t RealtimeScope::allocations() const noexcept { return counts.allocations - allocationsAtStart_; }

std::size_t RealtimeScope::locks() const noexcept { return counts.locks - locksAtStart_; }

testing::AssertionResult realtimeVerdict(std::size_t allocations, std::size_t locks, const char* statement) {
    if (allocations == 0 && locks == 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "`" << statement << "` is not real-time safe: " << allocations
                                       << " allocation(s) or free(s), " << locks << " blocking lock(s) or wait(s)";
}

}  // namespace brume::test

#if defined(BRUME_GUARD_SANITIZER_HOOKS)

namespace {

void mallocHook(const volatile void*, std::size_t) { noteAllocation(); }
void freeHook(const volatile void*) { noteAllocation(); }

// Runs at load time, so the hooks are in place before main and any scope a test opens.
__attribute__((constructor)) void installHooks() { __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook); }

}  // namespace

#else

// glibc's allocator under its own names, so that the interposers below can forward to it.
extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* pointer);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
}

namespace {

// A power of two has a single bit set, so clearing the lowest set bit leaves zero: 8 & 7 is 0, but
// 12 & 11 is 8. Zero would pass that test and is excluded separately.
constexpr bool isPowerOfTwo(std::size_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
    // Counted before forwarding, so an attempt that fails counts too.
    noteAllocation();
    return __libc_malloc(size);
}

void free(void* pointer) noexcept {
    // Freeing a null pointer does nothing, so it is not counted.
    if (pointer != nullptr) {
        noteAllocation();
    }
    __libc_free(pointer);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    noteAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept {
    // One call counts once, even if the block has to move and the allocator gets new memory and
    // releases the old.
    noteAllocation();
    return __libc_realloc(pointer, size);
}

void* reallocarray(void* pointer, std::size_t count, std::size_t size) noexcept {
    noteAllocation();
    std::size_t bytes = 0;
    // A product that doesn't fit in size_t would wrap to a small size and yield a block that is
    // too short. The call fails instead, and the caller's old block stays valid.
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(pointer, bytes);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    noteAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    noteAllocation();
    // An alignment such as 24 is refused here with errno set, before it reaches memalign.
    if (!isPowerOfTwo(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
    noteAllocation();
    // The error is the return value here, not errno. The alignment must also be a multiple of the
    // pointer size: with 8-byte pointers, 4 is a power of two and is still refused. On either
    // failure *result keeps its old value.
    if (!isPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) {
        return EINVAL;
    }
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *result = pointer;
    return 0;
}

void* valloc(std::size_t size) noexcept {
    noteAllocation();
    return __libc_valloc(size);
}

void* pvalloc(std::size_t size) noexcept {
    noteAllocation();
    return __libc_pvalloc(size);
}

}  // extern "C"

#endif  // BRUME_GUARD_SANITIZER_HOOKS

#if !defined(BRUME_SANITIZER_THREAD)

namespace {

// Resolves the next definition once; also done eagerly at load so that dlsym never runs inside a scope.
void* next(std::atomic<void*>& slot, const char* name) noexcept {
    // Two threads may both find the slot empty and look the name up. Both get the same address, so
    // the second store changes nothing and no lock is needed, which matters in code that lock
    // functions themselves run through.
    void* function = slot.load(std::memory_order_acquire);
    if (function == nullptr) {
        function = dlsym(RTLD_NEXT, name);
        if (function == nullptr) {
            // Without the real function there is nothing to forward to, and returning any result
            // would tell the caller something untrue about the lock.
            std::abort();
        }
        slot.store(function, std::memory_order_release);
    }
    return function;
}

}  // namespace

// Each interposer repeats its declaration's exception specification (cancellation points have none).
#define BRUME_GUARD_INTERPOSE(name, parameters, arguments)                                    \
    namespace {                                                                               \
    std::atomic<void*> next_##name{nullptr};                                                  \
    __attribute__((constructor)) void resolve_##name() { next(next_##name, #name); }          \
    }                                                                                         \
    extern "C" int name parameters noexcept(noexcept(::name arguments)) {                     \
        noteLock();                                                                           \
        using Function = int(*) parameters;                                                   \
        return reinterpret_cast<Function>(next(next_##name, #name)) arguments;               \
    }

// Each use produces a slot for the real function, a load-time resolver that fills it, and the
// replacement itself. The replacement counts before it forwards, so a lock that is free at once
// counts like one that has to wait. The timed and clock variants have symbols of their own and
// would pass uncounted if they were not listed here.
BRUME_GUARD_INTERPOSE(pthread_mutex_lock, (pthread_mutex_t * mutex), (mutex))
BRUME_GUARD_INTERPOSE(pthread_mutex_timedlock, (pthread_mutex_t * mutex, const timespec* deadline), (mutex, deadline))
BRUME_GUARD_INTERPOSE(pthread_mutex_clocklock, (pthread_mutex_t * mutex, clockid_t clock, const timespec* deadline),
                      (mutex, clock, deadline))
BRUME_GUARD_INTERPOSE(pthread_rwlock_rdlock, (pthread_rwlock_t * lock), (lock))
BRUME_GUARD_INTERPOSE(pthread_rwlock_wrlock, (pthread_rwlock_t * lock), (lock))
BRUME_GUARD_INTERPOSE(pthread_rwlock_timedrdlock, (pthread_rwlock_t * lock, const timespec* deadline),
                      (lock, deadline))
BRUME_GUARD_INTERPOSE(pthread_rwlock_timedwrlock, (pthread_rwlock_t * lock, const timespec* deadline),
                      (lock, deadline))
BRUME_GUARD_INTERPOSE(pthread_rwlock_clockrdlock, (pthread_rwlock_t * lock, clockid_t clock, const timespec* deadline),
                      (lock, clock, deadline))
BRUME_GUARD_INTERPOSE(pthread_rwlock_clockwrlock, (pthread_rwlock_t * lock, clockid_t clock, const timespec* deadline),
                      (lock, clock, deadline))
BRUME_GUARD_INTERPOSE(pthread_spin_lock, (pthread_spinlock_t * lock), (lock))
BRUME_GUARD_INTERPOSE(pthread_cond_wait, (pthread_cond_t * condition, pthread_mutex_t* mutex), (condition, mutex))
BRUME_GUARD_INTERPOSE(pthread_cond_timedwait,
                      (pthread_cond_t * condition, pthread_mutex_t* mutex, const timespec* deadline),
                      (condition, mutex, deadline))
BRUME_GUARD_INTERPOSE(pthread_cond_clockwait,
                      (pthread_cond_t * condition, pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline),
                      (condition, mutex, clock, deadline))
BRUME_GUARD_INTERPOSE(sem_wait, (sem_t * semaphore), (semaphore))
BRUME_GUARD_INTERPOSE(sem_timedwait, (sem_t * semaphore, const timespec* deadline), (semaphore, deadline))
BRUME_GUARD_INTERPOSE(sem_clockwait, (sem_t * semaphore, clockid_t clock, const timespec* deadline),
                      (semaphore, clock, deadline))

#undef BRUME_GUARD_INTERPOSE

#endif  // !BRUME_SANITIZER_THREAD
