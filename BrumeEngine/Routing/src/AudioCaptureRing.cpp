// The capture queue: planar staging into the ring, and the drain.
#include <Routing/AudioCaptureRing.hpp>

#include <algorithm>
#include <cstring>

namespace brume {

// Queues captured audio of 1 to maximumChannels channels in a ring. Both scratch blocks are sized
// at construction for a full block, and make checks the width before the constructor dereferences
// the layout. write packs the planes into one scratch block for the ring; drain reads waiting
// frames into the other and ignores them.
std::shared_ptr<AudioCaptureRing> AudioCaptureRing::make(std::uint32_t channels) {
    if (channels < 1 || channels > SharedAudioLayout::maximumChannels) {
        return nullptr;
    }
    return std::make_shared<AudioCaptureRing>(Private{}, channels);
}

AudioCaptureRing::AudioCaptureRing(Private, std::uint32_t channels)
    : ring_(*SharedAudioLayout::make(channels, framesPerBlock)),
      captureStorage_(std::size_t{channels} * framesPerBlock, 0.0F),
      discardStorage_(std::size_t{channels} * framesPerBlock, 0.0F), channels_(channels) {}

void AudioCaptureRing::write(const float* const* planes, std::uint32_t planeCount, std::uint32_t frames) noexcept {
    if (!isEnabled() || frames < 1 || frames > framesPerBlock || planes == nullptr || planeCount == 0) {
        return;
    }
    for (std::uint32_t c = 0; c < channels_; ++c) {
        // With fewer planes than channels the last plane repeats: one plane fills both channels of
        // a two-channel ring.
        const float* source = planes[std::min(c, planeCount - 1)];
        // Channels are packed by this call's frame count, not framesPerBlock: with 480 frames,
        // channel 1 starts at sample 480.
        float* staged = captureStorage_.data() + std::size_t{c} * frames;
        if (source != nullptr && source != staged) {
            std::memcpy(staged, source, std::size_t{frames} * sizeof(float));
        } else if (source == nullptr) {
            std::fill_n(staged, frames, 0.0F);
        }
    }
    ring_.write(captureStorage_.data(), frames);
}

void AudioCaptureRing::drain() noexcept {
    // The count is taken once, so frames arriving during the drain cannot prolong it.
    std::uint32_t pending = ring_.availableFrames();
    while (pending > 0) {
        const std::uint32_t read = ring_.read(discardStorage_.data(), std::min(pending, framesPerBlock));
        if (read == 0 || read == pending) {
            return;
        }
        pending -= read;
    }
}

}  // namespace brume
