// Host-clock time points: conversions through the host clock's time base, saturating at both ends.
#include <Dispatch/Time.hpp>

#include <Mach/HostClock.hpp>

#include <algorithm>
#include <limits>

namespace platform::dispatch {
namespace {

// Adds durations to host-clock time points and subtracts one point from another without wrapping.
// Both operators convert between nanoseconds and ticks through a 128-bit product, cap the result
// at 64 bits, then clamp the sum or difference to what its type can hold. No state is kept here;
// the time base is read again for each conversion.
__extension__ using Wide = unsigned __int128;

std::uint64_t saturated(Wide value) noexcept {
    constexpr auto most = std::numeric_limits<std::uint64_t>::max();
    return value > most ? most : static_cast<std::uint64_t>(value);
}

// The host clock's conversions, saturating instead of wrapping for far-off times.
std::uint64_t toTicks(std::uint64_t nanoseconds) noexcept {
    const auto base = mach::timebaseInfo();
    // Multiplying before dividing keeps precision, and the division rounds down: with numer 125
    // and denom 3, 100 ns become 2 ticks, which convert back to 83 ns.
    return saturated(static_cast<Wide>(nanoseconds) * base.denom / base.numer);
}

std::uint64_t toNanoseconds(std::uint64_t ticks) noexcept {
    const auto base = mach::timebaseInfo();
    return saturated(static_cast<Wide>(ticks) * base.numer / base.denom);
}

}  // namespace

Time Time::now() noexcept { return Time{mach::absoluteTime()}; }

std::uint64_t Time::uptimeNanoseconds() const noexcept { return toNanoseconds(ticks_); }

Time operator+(Time time, Duration duration) noexcept {
    if (time.isDistantFuture()) {
        return time;
    }
    const auto count = duration.count();
    if (count >= 0) {
        const auto ticks = toTicks(static_cast<std::uint64_t>(count));
        // Compares with the room left below the distant future, because adding first could wrap
        // the unsigned ticks.
        return ticks >= Time::distantFuture().ticks_ - time.ticks_ ? Time::distantFuture()
                                                                   : Time{time.ticks_ + ticks};
    }
    // -(count + 1) + 1 avoids negating the most negative count.
    const auto ticks = toTicks(static_cast<std::uint64_t>(-(count + 1)) + 1);
    return ticks >= time.ticks_ ? Time{} : Time{time.ticks_ - ticks};
}

Duration operator-(Time later, Time earlier) noexcept {
    using Rep = Duration::rep;
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
    // Taking the smaller from the larger keeps the unsigned difference from wrapping; the sign
    // goes on afterwards, and the cap keeps that negation in range.
    if (later >= earlier) {
        return Duration{static_cast<Rep>(std::min(toNanoseconds(later.ticks_ - earlier.ticks_), most))};
    }
    return Duration{-static_cast<Rep>(std::min(toNanoseconds(earlier.ticks_ - later.ticks_), most))};
}

}  // namespace platform::dispatch
