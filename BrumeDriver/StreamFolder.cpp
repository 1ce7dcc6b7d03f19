// The slot table and the two folds.
#include "StreamFolder.hpp"

#include <BrumeCore/ChannelMixer.hpp>
#include <BrumeCore/SpeakerLayout.hpp>

#include <algorithm>
#include <cstring>
#include <span>

namespace brume {

namespace {

constexpr std::size_t planeSamples = std::size_t{StreamFolder::maximumChannels} * StreamFolder::maximumFrames;

std::unique_ptr<float[]> zeroedPlanes() {
    auto planes = std::make_unique<float[]>(planeSamples);  // value-initialised: zero
    return planes;
}

}  // namespace

StreamFolder::StreamFolder() : ringPlanes_{zeroedPlanes()}, streamPlanes_{zeroedPlanes()} {
    for (std::uint32_t width = 1; width <= maximumChannels; ++width) {
        const auto speakers = SpeakerLayout::speakers(width);
        bool ordered = true;
        for (std::uint32_t channel = 0; channel < width; ++channel) {
            std::int64_t slot = channel;
            if (speakers) {
                const auto& ring = SpeakerLayout::ring;
                const auto found = std::find(ring.begin(), ring.end(), (*speakers)[channel]);
                if (found != ring.end()) {
                    slot = found - ring.begin();
                }
            }
            slots_[width][channel] = slot;
            ordered = ordered && slot == channel;
        }
        ringOrdered_[width] = ordered;
    }
}

void StreamFolder::writeMixFolded(DriverTransport& transport, const float* buffer, std::uint32_t frames,
                                  std::uint32_t streamChannels) noexcept {
    const std::uint32_t s = streamChannels;
    const std::uint32_t f = std::min(frames, maximumFrames);
    if (buffer == nullptr || s < 1 || s > maximumChannels || f == 0) {
        return;
    }
    const std::uint32_t r = transport.ringWidth();
    if (s == r && ringOrdered_[s]) {
        transport.writeMixInterleaved(buffer, f, s);
        return;
    }
    if (r < 1 || r > maximumChannels) {
        return;  // no ring is that wide
    }
    float* planes = ringPlanes_.get();
    std::fill_n(planes, std::size_t{r} * f, 0.0F);
    for (std::uint32_t j = 0; j < s; ++j) {
        const auto k = slots_[s][j];
        if (k >= r) {
            continue;  // no ring channel for that speaker
        }
        float* const plane = planes + static_cast<std::size_t>(k) * f;
        for (std::uint32_t i = 0; i < f; ++i) {
            plane[i] = buffer[std::size_t{i} * s + j];
        }
    }
    if (s == 1 && r > 1) {
        std::memcpy(planes + f, planes, f * sizeof(float));  // mono feeds left and right
    }
    // The width is checked again under the gate: an attachment in between drops the block.
    transport.writeOutputPlanar(planes, f, r);
}

void StreamFolder::readInputUnfolded(DriverTransport& transport, float* buffer, std::uint32_t frames,
                                     std::uint32_t streamChannels) noexcept {
    const std::uint32_t s = streamChannels;
    const std::uint32_t f = std::min(frames, maximumFrames);
    if (buffer == nullptr || s < 1 || s > maximumChannels || f == 0) {
        return;
    }
    const std::uint32_t r = transport.ringWidth();
    if (s == r) {
        // The ring's order as it is, whatever the width.
        transport.readInputInterleaved(buffer, f, s);
        return;
    }
    if (r < 1 || r > maximumChannels) {
        std::fill_n(buffer, std::size_t{s} * f, 0.0F);
        return;
    }
    float* ring = ringPlanes_.get();
    float* stream = streamPlanes_.get();
    transport.readInputPlanar(ring, f, r);  // a shortfall is silenced and counted
    for (std::uint32_t c = 0; c < r; ++c) {
        sources_[c] = ring + std::size_t{c} * f;
    }
    for (std::uint32_t c = 0; c < s; ++c) {
        dests_[c] = stream + std::size_t{c} * f;
    }
    ChannelMixer::mixPlanes(std::span<const float* const>{sources_.data(), r}, r,
                            std::span<float* const>{dests_.data(), s}, s, f);
    for (std::uint32_t i = 0; i < f; ++i) {
        for (std::uint32_t c = 0; c < s; ++c) {
            buffer[std::size_t{i} * s + c] = stream[std::size_t{c} * f + i];
        }
    }
}

}  // namespace brume
