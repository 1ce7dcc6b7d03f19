// AudioCaptureRing: a queue of planar blocks between two real-time threads of the engine (the input route
// writes, the input monitor or the spectrum feed reads): a private ring of 16384 frames per channel with
// an on/off switch that the writer checks on every block, so that nothing piles up while nobody listens.
//
// One writer thread and one reader thread; the switch may be flipped from any thread. Everything the
// real-time calls use is allocated at construction.
#pragma once

#include <BrumeCore/BoundedAudioRing.hpp>
#include <BrumeCore/SharedAudioCounter.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace brume {

class AudioCaptureRing {
public:
    static constexpr std::uint32_t framesPerBlock = 4096;

    // Nothing unless channels is 1 to 32. Starts disabled.
    static std::shared_ptr<AudioCaptureRing> make(std::uint32_t channels);

    // Real-time safe, the writer's thread. Copies `frames` samples of the first `channels` of the
    // `planeCount` planes into the ring; a ring wider than the planes given repeats the last of them, and
    // no plane beyond planeCount is read. Does nothing while disabled, for a frame count outside 1 to 4096
    // or without planes. What does not fit is dropped; unread frames are never overwritten.
    void write(const float* const* planes, std::uint32_t planeCount, std::uint32_t frames) noexcept;

    // Real-time safe, the reader's thread: reads out and discards everything pending.
    void drain() noexcept;

    bool isEnabled() const noexcept { return enabled_.load() != 0; }
    // Any thread.
    void setEnabled(bool enabled) noexcept { enabled_.store(enabled ? 1 : 0); }

    std::uint32_t channels() const noexcept { return channels_; }
    // The reader's side of the queue.
    BoundedAudioRing& ring() noexcept { return ring_; }
    const BoundedAudioRing& ring() const noexcept { return ring_; }

private:
    struct Private {};

public:
    AudioCaptureRing(Private, std::uint32_t channels);

private:
    BoundedAudioRing ring_;
    SharedAudioCounter enabled_{std::uint64_t{0}};
    std::vector<float> captureStorage_;
    std::vector<float> discardStorage_;
    std::uint32_t channels_;
};

}  // namespace brume
