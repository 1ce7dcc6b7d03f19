// The contiguity rule of input reads.
#include "InputReadClock.hpp"

namespace brume {

InputReadClock::InputReadClock(platform::mach::TimebaseInfo timebase) noexcept
    : nanosecondsPerTick_{static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom)} {}

bool InputReadClock::readIsFresh(std::uint32_t frames, double sampleRate, std::uint64_t hostTime) noexcept {
    const std::uint64_t starts = starts_.load(std::memory_order_relaxed);
    bool fresh = !hasPrevious_ || starts != startsSeen_;
    if (!fresh && hostTime > previousHostTime_ && sampleRate > 0.0) {
        const double gap = static_cast<double>(hostTime - previousHostTime_) * nanosecondsPerTick_;
        const double duration = static_cast<double>(frames) * 1e9 / sampleRate;
        fresh = gap > 2.0 * duration;
    }
    startsSeen_ = starts;
    hasPrevious_ = true;
    previousHostTime_ = hostTime;
    return fresh;
}

}  // namespace brume
