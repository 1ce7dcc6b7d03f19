// Host clock state lives here, once per process.
#include <Mach/HostClock.hpp>

#include <atomic>
#include <ctime>

namespace platform::mach {
namespace {

// Chooses what absoluteTime() reads: manualTicks when set, the system's monotonic clock when
// clear.
std::atomic<bool> manualMode{false};
std::atomic<std::uint64_t> manualTicks{0};
// Numerator in the high 32 bits, denominator in the low 32, so a single atomic load always yields
// a matching pair; 125/3 is stored as (125 << 32) | 3.
std::atomic<std::uint64_t> timebaseWord{(std::uint64_t{1} << 32) | 1u};

std::uint64_t monotonicNanoseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// 128-bit intermediate so large tick counts do not overflow; __extension__ keeps -Wpedantic quiet.
__extension__ using Wide = unsigned __int128;

}  // namespace

TimebaseInfo timebaseInfo() noexcept {
    const auto word = timebaseWord.load(std::memory_order_acquire);
    return TimebaseInfo{static_cast<std::uint32_t>(word >> 32), static_cast<std::uint32_t>(word)};
}

// A 1/1 time base (the default) skips the 128-bit division: the driver reads the clock on every input read.
std::uint64_t ticksToNanoseconds(std::uint64_t ticks) noexcept {
    const auto base = timebaseInfo();
    // Any equal pair takes this path, 5/5 as well as 1/1.
    if (base.numer == base.denom) {
        return ticks;
    }
    // Multiplying before dividing keeps the precision: 24 ticks at 125/3 give 3000 / 3 = 1000 ns.
    return static_cast<std::uint64_t>(static_cast<Wide>(ticks) * base.numer / base.denom);
}

std::uint64_t nanosecondsToTicks(std::uint64_t nanoseconds) noexcept {
    const auto base = timebaseInfo();
    if (base.numer == base.denom) {
        return nanoseconds;
    }
    return static_cast<std::uint64_t>(static_cast<Wide>(nanoseconds) * base.denom / base.numer);
}

std::uint64_t absoluteTime() noexcept {
    if (manualMode.load(std::memory_order_acquire)) {
        return manualTicks.load(std::memory_order_acquire);
    }
    // Converted to ticks so that ticksToNanoseconds() leads back to the monotonic time, less what
    // rounding down drops.
    return nanosecondsToTicks(monotonicNanoseconds());
}

ClockMode clockMode() noexcept {
    return manualMode.load(std::memory_order_acquire) ? ClockMode::manual : ClockMode::realTime;
}

void setManualTime(std::uint64_t ticks) noexcept {
    // The ticks go in before the mode: a reader that sees manual mode through its acquire load
    // then also sees these ticks, not an earlier value.
    manualTicks.store(ticks, std::memory_order_release);
    manualMode.store(true, std::memory_order_release);
}

void advanceManualTime(std::uint64_t ticks) noexcept {
    if (manualMode.load(std::memory_order_acquire)) {
        manualTicks.fetch_add(ticks, std::memory_order_acq_rel);
    }
}

void setTimebase(TimebaseInfo timebase) noexcept {
    // Each conversion divides by one of the two, so a zero in either leaves the old time base in
    // force.
    if (timebase.numer == 0 || timebase.denom == 0) {
        return;
    }
    timebaseWord.store((std::uint64_t{timebase.numer} << 32) | timebase.denom, std::memory_order_release);
}

void resetClock() noexcept {
    // The mode is cleared first, so a call that sees it cleared no longer depends on the ticks
    // zeroed next.
    manualMode.store(false, std::memory_order_release);
    manualTicks.store(0, std::memory_order_release);
    timebaseWord.store((std::uint64_t{1} << 32) | 1u, std::memory_order_release);
}

}  // namespace platform::mach
