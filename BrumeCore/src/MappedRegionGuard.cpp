// The table of registered regions and the SIGBUS handler that revokes them.
//
// Each slot's state word holds a phase in its low three bits and a generation above them. Claiming a free
// slot advances the generation, so a registration, the handler and a later owner of the same slot never
// mistake one another; the handler reads a slot's range between two reads of its state and trusts it only
// when both show the same generation. Everything the handler touches is a lock-free atomic in static
// storage, and its only calls (mmap, sigaction, raise) are system calls.
#include <BrumeCore/MappedRegionGuard.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace brume {
namespace {

constexpr std::uint64_t phaseMask = 7;
constexpr std::uint64_t generationStep = 8;
constexpr std::uint64_t freePhase = 0;
constexpr std::uint64_t claimingPhase = 1;
constexpr std::uint64_t activePhase = 2;
constexpr std::uint64_t revokingPhase = 3;
constexpr std::uint64_t revokedPhase = 4;

struct Slot {
    std::atomic<std::uint64_t> state{0};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::size_t> length{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uintptr_t>::is_always_lock_free &&
                  std::atomic<std::size_t>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

constinit Slot slots[MappedRegionGuard::capacity];
// Written once, before our handler is installed; read only by the handler.
struct sigaction previousAction {};

// Hands the signal on as if we had never been installed.
void chain(int signal, siginfo_t* info, void* context) {
    const bool sent = info == nullptr || info->si_code <= 0;
    if ((previousAction.sa_flags & SA_SIGINFO) != 0) {
        if (previousAction.sa_sigaction != nullptr) {
            previousAction.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previousAction.sa_handler == SIG_IGN) {
        // A fault cannot be ignored: the kernel would have killed the process.
        if (sent) {
            return;
        }
    } else if (previousAction.sa_handler != SIG_DFL) {
        previousAction.sa_handler(signal);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
    // A fault recurs when the access is retried; a sent signal must be raised again (it is blocked until we
    // return, and then ends the process).
    if (sent) {
        raise(signal);
    }
}

// True when the fault at `address` lies in a registered region and has been dealt with: the access can be
// retried.
bool revokeRegionHolding(std::uintptr_t address) noexcept {
    for (auto& slot : slots) {
        const auto generation = slot.state.load() & ~phaseMask;
        const auto begin = slot.begin.load();
        const auto length = slot.length.load();
        // The range is the one of this generation only if no new claim began in between; the phase may have
        // moved on (another thread revoking), which the steps below take into account.
        const auto state = slot.state.load();
        const auto phase = state & phaseMask;
        if ((state & ~phaseMask) != generation || phase == freePhase || phase == claimingPhase || address < begin ||
            address - begin >= length) {
            continue;
        }
        if (phase != activePhase) {
            // Another thread is replacing (or has replaced) the pages; retrying waits for it.
            return true;
        }
        auto expected = state;
        if (!slot.state.compare_exchange_strong(expected, generation | revokingPhase)) {
            return true;  // the slot changed under us: retry and look again
        }
        // The system call itself rather than its library wrapper, which a sanitizer may intercept (taking
        // locks, and taking the fresh pages for a write that races with the readers it just rescued).
        const long zero = syscall(SYS_mmap, begin, length, PROT_READ | PROT_WRITE,
                                  MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        expected = generation | revokingPhase;
        if (zero == -1) {
            slot.state.compare_exchange_strong(expected, state);
            return false;
        }
        slot.state.compare_exchange_strong(expected, generation | revokedPhase);
        return true;
    }
    return false;
}

void onBusError(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    // Only the kernel's own reports carry a faulting address; a SIGBUS sent by a process carries its pid.
    if (info != nullptr && info->si_code > 0 &&
        revokeRegionHolding(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
        errno = savedErrno;
        return;
    }
    chain(signal, info, context);
    errno = savedErrno;
}

bool installHandler() noexcept {
    if (sigaction(SIGBUS, nullptr, &previousAction) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_sigaction = &onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
}

bool handlerInstalled() noexcept {
    static const bool installed = installHandler();
    return installed;
}

}  // namespace

MappedRegionGuard::Registration::Registration(Registration&& other) noexcept
    : slot_{std::exchange(other.slot_, noSlot)}, generation_{other.generation_}, address_{other.address_},
      byteCount_{other.byteCount_} {}

MappedRegionGuard::Registration& MappedRegionGuard::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = std::exchange(other.slot_, noSlot);
        generation_ = other.generation_;
        address_ = other.address_;
        byteCount_ = other.byteCount_;
    }
    return *this;
}

bool MappedRegionGuard::Registration::revoked() const noexcept {
    return slot_ != noSlot && slots[slot_].state.load() == (generation_ | revokedPhase);
}

void MappedRegionGuard::Registration::release() noexcept {
    if (slot_ == noSlot) {
        return;
    }
    auto& state = slots[slot_].state;
    auto current = state.load();
    while ((current & ~phaseMask) == generation_ && (current & phaseMask) != freePhase &&
           !state.compare_exchange_weak(current, generation_ | freePhase)) {
    }
    slot_ = noSlot;
}

std::optional<MappedRegionGuard::Registration> MappedRegionGuard::protect(void* address,
                                                                         std::size_t byteCount) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (address == nullptr || byteCount == 0 || begin % pageSize != 0 || !handlerInstalled()) {
        return std::nullopt;
    }
    for (std::size_t index = 0; index < capacity; ++index) {
        auto& slot = slots[index];
        auto current = slot.state.load();
        if ((current & phaseMask) != freePhase) {
            continue;
        }
        const auto generation = (current & ~phaseMask) + generationStep;
        if (!slot.state.compare_exchange_strong(current, generation | claimingPhase)) {
            continue;
        }
        // The mapping covers whole pages, and so does the revocation.
        slot.begin.store(begin);
        slot.length.store((byteCount + pageSize - 1) / pageSize * pageSize);
        slot.state.store(generation | activePhase);
        return Registration{index, generation, address, byteCount};
    }
    return std::nullopt;
}

std::size_t MappedRegionGuard::registeredRegions() noexcept {
    std::size_t count = 0;
    for (const auto& slot : slots) {
        const auto phase = slot.state.load() & phaseMask;
        count += phase != freePhase && phase != claimingPhase ? 1 : 0;
    }
    return count;
}

}  // namespace brume
