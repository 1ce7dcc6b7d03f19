// InputMonitorBuffer: the render side of input monitoring: the capture queue the input route writes its
// processed blocks into, and the render handler of the monitor's output I/O, which plays the newest of
// them on the output device's buffers (copied when the widths match, through the plain channel mixer when
// they do not) and silence for whatever is missing.
//
// render runs on the monitor's output I/O thread; the input route writes from its own. Everything is
// allocated at construction.
#pragma once

#include <Routing/AudioCaptureRing.hpp>

#include <HAL/Types.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace brume {

class InputMonitorBuffer {
public:
    // A backlog beyond this, for renders below 1024 frames, is dropped before a render.
    static constexpr std::uint32_t shortRenderBacklog = 2048;
    static constexpr std::uint32_t longRenderFrames = 1024;

    // Throws std::invalid_argument unless channels is 1 to 32.
    explicit InputMonitorBuffer(std::uint32_t channels);
    InputMonitorBuffer(const InputMonitorBuffer&) = delete;
    InputMonitorBuffer& operator=(const InputMonitorBuffer&) = delete;

    // Real-time safe. -50, touching nothing, without a buffer list, for a frame count outside 1 to 4096 or
    // a list that does not hold 1 to 32 buffers each with data and frames x 4 bytes; otherwise 0, with
    // every buffer filled for `frames` frames and its byte size set to frames x 4. A backlog larger than
    // the render can keep up with (above 2048 frames for renders below 1024 frames, above twice the
    // render otherwise) is dropped first, so that the monitor plays the newest audio instead of lagging.
    platform::hal::OSStatus render(platform::hal::AudioBufferList* buffers, std::uint32_t frames) noexcept;

    std::uint32_t channels() const noexcept { return channels_; }
    AudioCaptureRing& ring() noexcept { return *ring_; }

private:
    std::shared_ptr<AudioCaptureRing> ring_;
    std::vector<float> playbackStorage_;
    std::uint32_t channels_;
    std::vector<const float*> sources_;
    std::array<float*, SharedAudioLayout::maximumChannels> dests_{};
};

}  // namespace brume
