// A stream's width and rate under their own locks.
#include "DriverStream.hpp"

#include <cmath>
#include <stdexcept>

namespace brume {

// Keeps one stream's width and rate, each guarded by its own lock, so a reader gets a whole value
// but not a matched pair. The constructor and updateChannels apply the same count test, one
// throwing and the other returning false.
DriverStream::DriverStream(const DriverStreamContract& contract, std::uint32_t channels, double sampleRate)
    : objectID_{contract.objectID()}, direction_{contract.direction()}, uid_{contract.uid()}, name_{contract.name()},
      currentChannels_{channels}, currentSampleRate_{sampleRate} {
    if (!DriverContract::acceptsChannelCount(channels)) {
        throw std::invalid_argument{"DriverStream: channel count outside 1 to 32"};
    }
}

std::uint32_t DriverStream::channels() const noexcept {
    const std::lock_guard guard{channelLock_};
    return currentChannels_;
}

double DriverStream::sampleRate() const {
    const std::lock_guard guard{rateLock_};
    return currentSampleRate_;
}

bool DriverStream::updateChannels(std::uint32_t channels) noexcept {
    // Tested before locking, so a refused count does not hold up the I/O path.
    if (!DriverContract::acceptsChannelCount(channels)) {
        return false;
    }
    const std::lock_guard guard{channelLock_};
    currentChannels_ = channels;
    return true;
}

void DriverStream::updateSampleRate(double sampleRate) {
    // Turns away NaN, infinities, zero and negatives; the previous rate stays and the caller gets
    // no sign.
    if (!std::isfinite(sampleRate) || !(sampleRate > 0.0)) {
        return;
    }
    const std::lock_guard guard{rateLock_};
    currentSampleRate_ = sampleRate;
}

platform::audioserverplugin::AudioStreamBasicDescription DriverStream::format() const {
    // The width's lock is released before the rate's is taken, so an update in between can pair an
    // old width with a new rate.
    const auto width = channels();
    return DriverContract::streamDescription(width, sampleRate());
}

}  // namespace brume
