// The input spectrum: the capture queue drained block by block through the analyser.
#include <Routing/RouteSpectrumFeed.hpp>

#include <Routing/PhysicalDeviceIOError.hpp>

#include <Dispatch/Time.hpp>

#include <algorithm>

namespace brume {

namespace hal = platform::hal;

// Drains captured audio into a spectrum analyser on demand. levels() pulls what the capture ring
// holds, a block at a time, into scratch storage with one plane per channel, and hands each block
// to the analyser through a buffer list pointing into that storage. Scratch and list are sized
// once, at construction, and reused without a lock, so two calls of levels() must not overlap.
// make() gives null for zero channels or when the analyser throws a PhysicalDeviceIOError.
std::shared_ptr<RouteSpectrumFeed> RouteSpectrumFeed::make(std::uint32_t channels, double sampleRate) {
    if (channels == 0) {
        return nullptr;
    }
    const std::uint32_t width = std::min(channels, OutputSpectrum::maximumChannels);
    std::unique_ptr<OutputSpectrum> spectrum;
    try {
        spectrum = std::make_unique<OutputSpectrum>(width, sampleRate);
    } catch (const PhysicalDeviceIOError&) {
        return nullptr;
    }
    return std::make_shared<RouteSpectrumFeed>(Private{}, AudioCaptureRing::make(width), std::move(spectrum), width);
}

// The list's byte count is rounded up to units of eight: 40 bytes give 5, 41 give 6.
RouteSpectrumFeed::RouteSpectrumFeed(Private, std::shared_ptr<AudioCaptureRing> ring,
                                     std::unique_ptr<OutputSpectrum> spectrum, std::uint32_t channels)
    : ring_(std::move(ring)), spectrum_(std::move(spectrum)), channels_(channels),
      drainStorage_(std::size_t{channels} * AudioCaptureRing::framesPerBlock, 0.0F),
      list_((hal::audioBufferListByteCount(channels) + 7) / 8, 0) {
    auto* list = reinterpret_cast<hal::AudioBufferList*>(list_.data());
    list->mNumberBuffers = channels;
    for (std::uint32_t c = 0; c < channels; ++c) {
        list->mBuffers[c].mNumberChannels = 1;
    }
}

void RouteSpectrumFeed::setEnabled(bool enabled) {
    if (ring_->isEnabled() == enabled) {
        return;
    }
    if (enabled) {
        // Old frames and old analyser state go before capture is switched on, so nothing from an
        // earlier session shows in the new levels.
        ring_->drain();
        spectrum_->reset();
    }
    ring_->setEnabled(enabled);
}

OutputSpectrum::Levels RouteSpectrumFeed::levels() noexcept {
    auto* list = reinterpret_cast<hal::AudioBufferList*>(list_.data());
    // Taken once, so frames arriving during the loop wait for the next call and cannot prolong
    // this one.
    std::uint32_t pending = ring_->ring().availableFrames();
    while (pending > 0) {
        const std::uint32_t block = std::min(pending, AudioCaptureRing::framesPerBlock);
        const std::uint32_t read = ring_->ring().read(drainStorage_.data(), block);
        // Without this exit an empty read would leave `pending` unchanged and the loop would not
        // end.
        if (read == 0) {
            break;
        }
        for (std::uint32_t c = 0; c < channels_; ++c) {
            // Planes lie `block` frames apart, not `read`: after a short read channel 1 still
            // starts at sample `block`.
            list->mBuffers[c].mData = drainStorage_.data() + std::size_t{c} * block;
            list->mBuffers[c].mDataByteSize = read * 4;
        }
        spectrum_->process(list);
        pending -= std::min(read, pending);
    }
    return spectrum_->currentLevels(platform::dispatch::Time::now().uptimeNanoseconds());
}

}  // namespace brume
