// The render context's construction and its twelve-step render.
#include <Routing/RouteRenderContext.hpp>

#include <BrumeCore/ChannelMixer.hpp>

#include <Accelerate/Vector.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>

namespace brume {

namespace {

// Renders one block of audio for a route. Samples come from the output ring or the device's
// buffers, are mapped to the chain's width, processed in place, and mapped back to the device and,
// on input with a transport, to the transport. The constructor checks the widths and sizes the
// buffers and pointer tables, which the render steps then reuse. Chain and scratch planes lie
// maximumFrames apart, while transport storage packs its planes by the current frame count.
constexpr platform::hal::OSStatus parameterError = -50;
constexpr std::int64_t maximumChannels = 32;
constexpr std::size_t blockFloats = RouteRenderContext::maximumFrames;

std::uint32_t byteCount(std::uint32_t frames) noexcept {
    return frames * static_cast<std::uint32_t>(sizeof(float));
}

}  // namespace

// Throws std::invalid_argument for a null chain, a width outside 1 to 32, or matrices of the wrong
// shape, before the sample buffers are allocated.
RouteRenderContext::RouteRenderContext(std::shared_ptr<RouteChain> chain, std::int64_t channels,
                                       std::int64_t hardwareChannels, std::shared_ptr<SharedAudioTransport> transport,
                                       AudioDirection direction, std::shared_ptr<InputMonitorBuffer> monitorBuffer,
                                       std::shared_ptr<RouteSpectrumFeed> spectrumFeed,
                                       std::optional<RouteMatrices> matrices)
    : chain_(std::move(chain)), matrices_(std::move(matrices)), direction_(direction), channels_(channels),
      hardwareChannels_(hardwareChannels), transport_(std::move(transport)), monitorBuffer_(std::move(monitorBuffer)),
      spectrumFeed_(std::move(spectrumFeed)) {
    if (!chain_) {
        throw std::invalid_argument("a render context needs a chain");
    }
    if (channels_ < 1 || channels_ > maximumChannels || hardwareChannels_ < 1 || hardwareChannels_ > maximumChannels) {
        throw std::invalid_argument("a render context needs 1 to 32 chain and hardware channels");
    }
    // Without a transport the hardware width stands in for the ring's, so the matrix check below
    // still has a source width to compare.
    transportChannels_ = transport_ ? static_cast<std::int64_t>(transport_->layout().channels()) : hardwareChannels_;
    // The widths must join up: a 2-channel ring, a 6-channel chain and 2 hardware channels need a
    // ring matrix from 2 to 6 and a hardware matrix from 6 to 2.
    if (matrices_ && (matrices_->ring().sourceChannels() != transportChannels_ ||
                      matrices_->ring().destChannels() != channels_ ||
                      matrices_->hardware().sourceChannels() != channels_ ||
                      matrices_->hardware().destChannels() != hardwareChannels_)) {
        throw std::invalid_argument("the route matrices do not match the route's widths");
    }
    // On input, device channels beyond the chain's width are left out of the mix: 8 hardware
    // channels and a 2-channel chain use the first 2.
    hardwareSourceChannels_ =
        direction_ == AudioDirection::input ? std::min(channels_, hardwareChannels_) : hardwareChannels_;
    // The scratch planes and adapter tables serve several mappings, so they are sized for the
    // widest: widths 2, 8 and 6 give 8.
    scratchChannels_ = std::max({channels_, hardwareChannels_, transportChannels_});

    const auto c = static_cast<std::size_t>(channels_);
    const auto n = static_cast<std::size_t>(scratchChannels_);
    outputBuffers_.assign(c * blockFloats, 0.0F);
    adapterScratch_.assign(n * blockFloats, 0.0F);
    inputPointers_.resize(c);
    outputPointers_.resize(c);
    adapterInputPointers_.assign(n, nullptr);
    adapterOutputPointers_.assign(n, nullptr);
    for (std::size_t plane = 0; plane < c; ++plane) {
        // Input and output pointers name the same planes, which is what makes the chain run in
        // place. They are set once, so outputBuffers_ must not be resized afterwards.
        inputPointers_[plane] = outputBuffers_.data() + plane * blockFloats;
        outputPointers_[plane] = outputBuffers_.data() + plane * blockFloats;
    }
    if (monitorBuffer_) {
        monitorPointers_.resize(monitorBuffer_->channels());
        for (std::size_t plane = 0; plane < monitorPointers_.size(); ++plane) {
            // A monitor wider than the chain repeats the last chain plane: with a mono chain, both
            // channels of a stereo monitor point at plane 0.
            monitorPointers_[plane] = outputPointers_[std::min(plane, c - 1)];
        }
    }

    if (transport_) {
        transportStorage_.assign(static_cast<std::size_t>(transportChannels_) * blockFloats, 0.0F);
        // The transport's role follows the direction: an output route reads from it, an input
        // route writes to it.
        if (direction_ == AudioDirection::output) {
            reader_ = std::make_unique<OutputTransportReader>(transport_);
        } else {
            writesTransport_ = true;
        }
    }
}

float* RouteRenderContext::scratch(std::int64_t plane) noexcept {
    return adapterScratch_.data() + static_cast<std::size_t>(plane) * blockFloats;
}

// Writes into the chain's own planes, so the mapped ring samples are already the chain's input
// when it runs.
void RouteRenderContext::ringToChain(std::uint32_t frames) noexcept {
    for (std::int64_t i = 0; i < transportChannels_; ++i) {
        // Planes are packed by the block length: at 512 frames, plane 1 starts at float 512. The
        // underrun fill in render() relies on the same layout.
        adapterInputPointers_[static_cast<std::size_t>(i)] =
            transportStorage_.data() + static_cast<std::size_t>(i) * frames;
    }
    std::copy(outputPointers_.begin(), outputPointers_.end(), adapterOutputPointers_.begin());
    const std::span<const float* const> source(adapterInputPointers_.data(), static_cast<std::size_t>(transportChannels_));
    const std::span<float* const> dest(adapterOutputPointers_.data(), static_cast<std::size_t>(channels_));
    if (matrices_) {
        matrices_->ring().apply(source, dest, frames);
    } else {
        ChannelMixer::mixPlanes(source, transportChannels_, dest, channels_, frames);
    }
}

// Expects step 3 of render() to have filled the scratch planes for this block.
void RouteRenderContext::hardwareToChain(std::uint32_t frames) noexcept {
    for (std::int64_t k = 0; k < hardwareSourceChannels_; ++k) {
        adapterInputPointers_[static_cast<std::size_t>(k)] = scratch(k);
    }
    std::copy(outputPointers_.begin(), outputPointers_.end(), adapterOutputPointers_.begin());
    ChannelMixer::mixPlanes(
        std::span<const float* const>(adapterInputPointers_.data(), static_cast<std::size_t>(hardwareSourceChannels_)),
        hardwareSourceChannels_,
        std::span<float* const>(adapterOutputPointers_.data(), static_cast<std::size_t>(channels_)), channels_, frames);
}

void RouteRenderContext::chainToTransport(std::uint32_t frames) noexcept {
    // The adapter tables are shared by all four mappings, and here the chain planes are the
    // source, so the tables must be refilled before each use.
    std::copy(outputPointers_.begin(), outputPointers_.end(), adapterInputPointers_.begin());
    // Straight into the storage's planes: the same samples as mixing into scratch and copying them over.
    for (std::int64_t i = 0; i < transportChannels_; ++i) {
        adapterOutputPointers_[static_cast<std::size_t>(i)] =
            transportStorage_.data() + static_cast<std::size_t>(i) * frames;
    }
    ChannelMixer::mixPlanes(std::span<const float* const>(adapterInputPointers_.data(), static_cast<std::size_t>(channels_)),
                            channels_,
                            std::span<float* const>(adapterOutputPointers_.data(), static_cast<std::size_t>(transportChannels_)),
                            transportChannels_, frames);
}

// Leaves the result in the scratch planes, from which step 11 copies it to the device. This
// overwrites the source samples that step 3 put there.
void RouteRenderContext::chainToHardware(std::uint32_t frames) noexcept {
    std::copy(outputPointers_.begin(), outputPointers_.end(), adapterInputPointers_.begin());
    for (std::int64_t k = 0; k < hardwareChannels_; ++k) {
        adapterOutputPointers_[static_cast<std::size_t>(k)] = scratch(k);
    }
    const std::span<const float* const> source(adapterInputPointers_.data(), static_cast<std::size_t>(channels_));
    const std::span<float* const> dest(adapterOutputPointers_.data(), static_cast<std::size_t>(hardwareChannels_));
    if (matrices_) {
        matrices_->hardware().apply(source, dest, frames);
    } else {
        ChannelMixer::mixPlanes(source, channels_, dest, hardwareChannels_, frames);
    }
}

// Takes the largest magnitude over all chain planes. An infinite result is reported as 0, so it
// cannot hold the window's peak at infinity.
float RouteRenderContext::chainPeak(std::uint32_t frames) const noexcept {
    float peak = 0.0F;
    for (const float* plane : outputPointers_) {
        float magnitude = 0.0F;
        platform::accelerate::vDSP_maxmgv(plane, 1, &magnitude, frames);
        // A NaN maximum compares false and leaves the peak alone.
        if (magnitude > peak) {
            peak = magnitude;
        }
    }
    return std::isfinite(peak) ? peak : 0.0F;
}

// Packs the window's low 32 bits above the peak's float bits, so one store publishes both
// together. Window 3 with peak 0.5 becomes 0x000000033F000000. The load and the store are separate
// steps, so each word relies on a single writer.
void RouteRenderContext::storePeak(SharedAudioCounter& word, float peak, std::uint64_t window) noexcept {
    const auto window32 = static_cast<std::uint32_t>(window);
    const std::uint64_t current = word.load();
    // Within one window only a greater peak replaces the stored one, but a new window replaces it
    // whatever its value. After 0.5 in window 3, a 0.4 is dropped in window 3 and stored in window
    // 4.
    if (static_cast<std::uint32_t>(current >> 32) == window32 &&
        !(peak > std::bit_cast<float>(static_cast<std::uint32_t>(current)))) {
        return;
    }
    word.store((std::uint64_t{window32} << 32) | std::bit_cast<std::uint32_t>(peak));
}

// Gives nullopt when the word was stored under a different window, so an old peak is not taken for
// a current one. Only the low 32 bits are compared, matching what storePeak() keeps.
std::optional<float> RouteRenderContext::peakInWindow(std::uint64_t word, std::uint64_t window) noexcept {
    if (static_cast<std::uint32_t>(word >> 32) != static_cast<std::uint32_t>(window)) {
        return std::nullopt;
    }
    return std::bit_cast<float>(static_cast<std::uint32_t>(word));
}

// A refused call counts an error and returns parameterError. A failing chain does not stop the
// block: the later steps still run, on silence, and the chain's status is returned at the end.
platform::hal::OSStatus RouteRenderContext::render(platform::hal::AudioBufferList* list, std::uint32_t frames) noexcept {
    // 1. Guard.
    if (frames == 0 || frames > maximumFrames || list == nullptr ||
        static_cast<std::int64_t>(list->mNumberBuffers) != hardwareChannels_) {
        renderErrorCounter_.advance(1);
        return parameterError;
    }
    platform::hal::AudioBuffer* const buffers = list->mBuffers;
    const std::uint32_t bytes = byteCount(frames);
    const auto usable = [bytes](const platform::hal::AudioBuffer& buffer) {
        return buffer.mData != nullptr && buffer.mDataByteSize >= bytes;
    };

    if (reader_) {
        // 2. Source: the output ring. Whatever it lacks is silence and underrun.
        const std::uint32_t got = std::min(reader_->read(transportStorage_.data(), frames), frames);
        if (got < frames) {
            underrunCounter_.advance(frames - got);
            for (std::int64_t i = 0; i < transportChannels_; ++i) {
                float* plane = transportStorage_.data() + static_cast<std::size_t>(i) * frames;
                std::fill(plane + got, plane + frames, 0.0F);
            }
        }
        ringToChain(frames);
    } else {
        // 3. Source: the device's buffers. An output route has nothing of its own to play without a
        // transport, and the device's buffers still hold whatever they held: it renders from silence.
        const bool silent = direction_ == AudioDirection::output;
        for (std::int64_t k = 0; k < hardwareChannels_; ++k) {
            auto& buffer = buffers[k];
            // A buffer must exist and hold the whole block, even when the route renders from
            // silence, because step 11 writes to it.
            if (!usable(buffer)) {
                renderErrorCounter_.advance(1);
                return parameterError;
            }
            float* dest = scratch(k);
            if (silent) {
                // The pointer test skips a copy onto itself, since memcpy does not allow
                // overlapping ranges.
                std::fill(dest, dest + frames, 0.0F);
            } else if (buffer.mData != dest) {
                std::memcpy(dest, buffer.mData, bytes);
            }
            buffer.mDataByteSize = bytes;
        }
        hardwareToChain(frames);
    }

    // 4. Raw peak, under the window as it stands now.
    const std::uint64_t window = peakWindow_.load();
    storePeak(rawPeak_, chainPeak(frames), window);

    // 5. Chain, in place.
    const platform::hal::OSStatus status = chain_->render(inputPointers_, outputPointers_, frames);
    // Frames count as rendered whether or not the chain succeeds.
    renderedCounter_.advance(frames);
    if (status != 0) {
        renderErrorCounter_.advance(1);
        // Replaces whatever the failed chain left in the planes, so the monitor, post peak,
        // spectrum, transport and device all receive silence.
        for (float* plane : outputPointers_) {
            std::fill(plane, plane + frames, 0.0F);
        }
    }

    // 6. Monitor.
    if (monitorBuffer_) {
        monitorBuffer_->ring().write(monitorPointers_.data(), static_cast<std::uint32_t>(monitorPointers_.size()), frames);
    }
    // 7. Post peak.
    storePeak(postPeak_, chainPeak(frames), window);
    // 8. Spectrum.
    if (spectrumFeed_) {
        spectrumFeed_->ring().write(outputPointers_.data(), static_cast<std::uint32_t>(channels_), frames);
    }
    // 9. Input ring; what it cannot take is the transport's business.
    if (writesTransport_) {
        chainToTransport(frames);
        static_cast<void>(transport_->write(transportStorage_.data(), frames));
    }
    // 10. Chain to hardware.
    chainToHardware(frames);
    // 11. Device buffers.
    for (std::int64_t k = 0; k < hardwareChannels_; ++k) {
        auto& buffer = buffers[k];
        // With a reader, step 3 was skipped and this is the first check of the device's buffers. A
        // failure here leaves the buffers before it already written.
        if (!usable(buffer)) {
            renderErrorCounter_.advance(1);
            return parameterError;
        }
        const float* source = scratch(k);
        if (buffer.mData != source) {
            std::memcpy(buffer.mData, source, bytes);
        }
        // The size is set to exactly this block, so a larger device buffer does not present stale
        // samples after it as valid.
        buffer.mDataByteSize = bytes;
    }
    // 12.
    return status;
}

}  // namespace brume
