// OutputTransportReader: the output route's read of the output ring, with its shortfall rule. After any
// short read it waits: it delivers nothing until a call finds frames in the ring, delivers nothing on that
// call either, and resumes on the next. So playback restarts on whole blocks of what applications play
// instead of trickling out each frame as it lands.
//
// One per output route; every call comes from that route's real-time render thread, which alone touches
// the state.
#pragma once

#include <Routing/SharedAudioTransport.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace brume {

class OutputTransportReader {
public:
    enum class State : std::uint8_t { waiting, playing };

    // Starts waiting.
    explicit OutputTransportReader(std::shared_ptr<SharedAudioTransport> transport) noexcept
        : transport_(std::move(transport)) {}

    // Real-time safe. Planar destination, channel c at destination + c x frames; returns the frames
    // delivered (at most the layout's block). The caller silences and counts the rest.
    std::uint32_t read(float* destination, std::uint32_t frames) noexcept;

    State state() const noexcept { return state_; }
    // Frames passed unread on the cycles that switched from waiting to playing: a backlog that built up while
    // nothing read the ring is dropped then, so it never becomes a lasting delay. Readable from any thread.
    std::uint64_t skippedFrames() const noexcept { return skippedFrames_.load(std::memory_order_relaxed); }
    const std::shared_ptr<SharedAudioTransport>& transport() const noexcept { return transport_; }

private:
    State state_ = State::waiting;
    std::atomic<std::uint64_t> skippedFrames_{0};
    std::shared_ptr<SharedAudioTransport> transport_;
};

}  // namespace brume
