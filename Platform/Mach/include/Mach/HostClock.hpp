// The host clock: monotonic absolute-time ticks and the time base that converts them to nanoseconds
// (nanoseconds = ticks * numer / denom).
//
// Two modes. Real time follows CLOCK_MONOTONIC. Manual time stands still until a test (or the simulated
// platform's scheduler) moves it, so that everything reading the host clock sees the same virtual time.
// Any thread may read the clock; it is real-time safe (one atomic load in manual mode, one clock_gettime
// otherwise).
#pragma once

#include <cstdint>

namespace platform::mach {

struct TimebaseInfo {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
    friend bool operator==(const TimebaseInfo&, const TimebaseInfo&) = default;
};

// mach_absolute_time.
std::uint64_t absoluteTime() noexcept;
// mach_timebase_info.
TimebaseInfo timebaseInfo() noexcept;

// Conversions through the current time base (rounding down).
std::uint64_t ticksToNanoseconds(std::uint64_t ticks) noexcept;
std::uint64_t nanosecondsToTicks(std::uint64_t nanoseconds) noexcept;

// Test and simulation controls.
enum class ClockMode { realTime, manual };
ClockMode clockMode() noexcept;
// Enters manual mode with the clock at `ticks`.
void setManualTime(std::uint64_t ticks) noexcept;
// Moves manual time forward; ignored in real-time mode.
void advanceManualTime(std::uint64_t ticks) noexcept;
// Replaces the time base (for tests of non-unit time bases); numer and denom must be non-zero.
void setTimebase(TimebaseInfo timebase) noexcept;
// Back to real time with a unit time base.
void resetClock() noexcept;

}  // namespace platform::mach
