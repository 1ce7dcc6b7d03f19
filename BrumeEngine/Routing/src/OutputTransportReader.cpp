// The waiting/playing rule of the output ring's reader.
#include <Routing/OutputTransportReader.hpp>

#include <algorithm>

namespace brume {

std::uint32_t OutputTransportReader::read(float* destination, std::uint32_t frames) noexcept {
    if (frames == 0 || !transport_) {
        return 0;
    }
    if (state_ == State::waiting) {
        BoundedAudioRing* const ring = transport_->outputRing().get();
        if (ring != nullptr && ring->availableFrames() > 0) {
            state_ = State::playing;
            // Still 0 frames this cycle; from the next one on the reader is the newest block behind the writer.
            const std::uint32_t keep = std::min(frames, transport_->layout().framesPerBlock());
            const std::uint32_t skipped = ring->skipAllButNewest(keep);
            skippedFrames_.store(skippedFrames_.load(std::memory_order_relaxed) + skipped,
                                 std::memory_order_relaxed);
        }
        return 0;
    }
    const std::uint32_t delivered = transport_->read(destination, frames);
    if (delivered < frames) {
        state_ = State::waiting;
    }
    return delivered;
}

}  // namespace brume
