// Attaching, the two ring calls and the output-control exchange.
#include <Routing/SharedAudioTransport.hpp>

#include <Routing/SharedAudioTransportError.hpp>

#include <algorithm>
#include <utility>

namespace brume {

void SharedAudioTransport::attach(const MappedAudioRegion& input, const MappedAudioRegion& output,
                                  std::shared_ptr<DriverMappedTransportControl> control) {
    auto inputRing = BoundedAudioRing::make(input.address(), input.byteCount(), layout_, AudioDirection::input);
    if (!inputRing) {
        throw SharedAudioTransportError::invalidRegion(AudioDirection::input);
    }
    auto outputRing = BoundedAudioRing::make(output.address(), output.byteCount(), layout_, AudioDirection::output);
    if (!outputRing) {
        throw SharedAudioTransportError::invalidRegion(AudioDirection::output);
    }
    if (!control || !control->attachPair(input, output)) {
        throw SharedAudioTransportError::driverRejectedPair();
    }
    inputRing_ = std::move(inputRing);
    outputRing_ = std::move(outputRing);
    inputRegion_ = input;
    outputRegion_ = output;
    driverControl_ = std::move(control);
    attached_.store(true, std::memory_order_release);
}

// The ring moves at most a block while the caller's planes stay `frames` apart: the stride goes to the ring
// separately from the count.
std::uint32_t SharedAudioTransport::write(const float* source, std::uint32_t frames) noexcept {
    BoundedAudioRing* const ring = inputRing_.get();
    if (!attached() || ring == nullptr) {
        return 0;
    }
    return ring->write(source, std::min(frames, layout_.framesPerBlock()), frames);
}

std::uint32_t SharedAudioTransport::read(float* destination, std::uint32_t frames) noexcept {
    BoundedAudioRing* const ring = outputRing_.get();
    if (!attached() || ring == nullptr) {
        return 0;
    }
    return ring->read(destination, std::min(frames, layout_.framesPerBlock()), frames);
}

std::optional<SharedAudioTransport::OutputControlReading> SharedAudioTransport::outputControls() const {
    const BoundedAudioRing* const ring = outputRing_.get();
    if (!attached() || ring == nullptr) {
        return std::nullopt;
    }
    // The driver writes the word under its own gate; a generation that moved during the read means the
    // state may be torn from two writes.
    return consistentReading([ring] { return ring->outputControlGeneration(); },
                             [ring] { return ring->outputControls(); });
}

bool SharedAudioTransport::publishOutputControls(const SharedOutputControlState& state) {
    if (!attached() || !outputRing_ || !inputRegion_ || !outputRegion_ || !driverControl_) {
        return false;
    }
    if (outputRing_->outputControls() == state) {
        return true;
    }
    outputRing_->storeOutputControls(state, true);
    return driverControl_->attachPair(*inputRegion_, *outputRegion_);
}

}  // namespace brume
