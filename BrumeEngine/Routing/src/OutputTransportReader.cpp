// The waiting/playing rule of the output ring's reader.
#include <Routing/OutputTransportReader.hpp>

namespace brume {

std::uint32_t OutputTransportReader::read(float* destination, std::uint32_t frames) noexcept {
    if (frames == 0 || !transport_) {
        return 0;
    }
    if (state_ == State::waiting) {
        const BoundedAudioRing* const ring = transport_->outputRing().get();
        if (ring != nullptr && ring->availableFrames() > 0) {
            state_ = State::playing;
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
