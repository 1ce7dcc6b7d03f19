// Points in time on the host clock (Platform/Mach), the one clock every queue, timer and semaphore reads.
// In manual mode the host clock stands still between VirtualTime steps, so deadlines are virtual as well.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace platform::dispatch {

using Duration = std::chrono::nanoseconds;

// A point on the host clock, in host ticks. Arithmetic saturates: nothing wraps past the distant future
// or below tick 0.
class Time {
public:
    constexpr Time() noexcept = default;
    static constexpr Time fromTicks(std::uint64_t ticks) noexcept { return Time{ticks}; }
    // The host clock now; any thread, real-time safe.
    static Time now() noexcept;
    // Later than any deadline; a wait until then waits for good.
    static constexpr Time distantFuture() noexcept { return Time{~std::uint64_t{0}}; }

    constexpr std::uint64_t ticks() const noexcept { return ticks_; }
    constexpr bool isDistantFuture() const noexcept { return ticks_ == ~std::uint64_t{0}; }
    // Nanoseconds since host tick 0, through the current time base.
    std::uint64_t uptimeNanoseconds() const noexcept;

    friend Time operator+(Time time, Duration duration) noexcept;
    friend Time operator-(Time time, Duration duration) noexcept { return time + (-duration); }
    // The signed distance from `earlier` to `later`, in nanoseconds.
    friend Duration operator-(Time later, Time earlier) noexcept;
    friend constexpr auto operator<=>(Time, Time) noexcept = default;

private:
    constexpr explicit Time(std::uint64_t ticks) noexcept : ticks_(ticks) {}
    std::uint64_t ticks_ = 0;
};

}  // namespace platform::dispatch
