// The contiguity rule of input reads.
#include "InputReadClock.hpp"

namespace brume {

InputReadClock::InputReadClock(platform::mach::TimebaseInfo timebase) noexcept
    : nanosecondsPerTick_{static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom)} {}

bool InputReadClock::readIsFresh(std::uint32_t frames, double sampleRate, std::uint64_t hostTime) noexcept {
    const std::uint64_t starts = starts_.load(std::memory_order_relaxed);
    bool fresh = !hasPrevious_ || starts != startsSeen_;
    if (!fresh && hostTime > previousHostTime_ && sampleRate > 0.0) {
        // gap > 2 x frames / rate, in nanoseconds, without a division on the real-time path.
        const double gap = static_cast<double>(hostTime - previousHostTime_) * nanosecondsPerTick_;
        fresh = gap * sampleRate > 2e9 * static_cast<double>(frames);
    }
    startsSeen_ = starts;
    hasPrevious_ = true;
    previousHostTime_ = hostTime;
    return fresh;
}

}  // namespace brume
