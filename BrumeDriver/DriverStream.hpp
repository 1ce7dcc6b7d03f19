// DriverStream: one of the device's two streams, with its current channel count and sample rate.
//
// The identity fields come from the contract and never change. The width is read by the real-time I/O path
// once per call, so it sits behind a spin lock (DriverSpinLock) that never sleeps; the rate is read only by
// property threads and sits behind an ordinary mutex. Neither lock is held while another is taken.
#pragma once

#include <AudioServerPlugIn/Types.hpp>
#include <BrumeCore/AudioDirection.hpp>

#include "DriverContract.hpp"
#include "DriverSpinLock.hpp"

#include <cstdint>
#include <mutex>
#include <string>

namespace brume {

class DriverStream {
public:
    // `channels` must be 1 to 32 (throws std::invalid_argument otherwise); the rate is stored unchecked.
    DriverStream(const DriverStreamContract& contract, std::uint32_t channels, double sampleRate);
    DriverStream(const DriverStream&) = delete;
    DriverStream& operator=(const DriverStream&) = delete;

    std::uint32_t objectID() const noexcept { return objectID_; }
    AudioDirection direction() const noexcept { return direction_; }
    const std::string& uid() const noexcept { return uid_; }
    const std::string& name() const noexcept { return name_; }

    // Any thread; real-time safe.
    std::uint32_t channels() const noexcept;
    double sampleRate() const;

    // Stores a count of 1 to 32 and returns true; any other count changes nothing. Restricting to the
    // advertised counts is the caller's business.
    bool updateChannels(std::uint32_t channels) noexcept;
    // Stores a finite rate above zero; anything else is ignored.
    void updateSampleRate(double sampleRate);

    // The current format, interleaved float; width and rate are read in separate critical sections.
    platform::audioserverplugin::AudioStreamBasicDescription format() const;

private:
    const std::uint32_t objectID_;
    const AudioDirection direction_;
    const std::string uid_;
    const std::string name_;
    mutable DriverSpinLock channelLock_;
    std::uint32_t currentChannels_;
    mutable std::mutex rateLock_;
    double currentSampleRate_;
};

}  // namespace brume
