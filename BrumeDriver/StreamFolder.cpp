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
    for (std::uint32_t s = 1; s <= maximumChannels; ++s) {
        for (std::uint32_t r = 1; r <= maximumChannels; ++r) {
            // Each stream channel onto the ring plane of its slot (a later channel on the same slot wins);
            // the channels whose slot is not below the ring's width are dropped, the planes nobody feeds
            // are silent, and a mono stream feeds left and right.
            PlaneTable& write = writePlanes_[s][r];
            write.fill(BoundedAudioRing::silence);
            for (std::uint32_t j = 0; j < s; ++j) {
                if (slots_[s][j] < r) {
                    write[static_cast<std::size_t>(slots_[s][j])] = static_cast<std::uint8_t>(j);
                }
            }
            if (s == 1 && r > 1) {
                write[1] = write[0];
            }
            std::array<std::int64_t, maximumChannels> copies{};
            readCopies_[s][r] = ChannelMixer::copyRouting(r, s, copies);
            PlaneTable& read = readPlanes_[s][r];
            read.fill(BoundedAudioRing::silence);
            if (readCopies_[s][r]) {
                for (std::uint32_t c = 0; c < s; ++c) {
                    if (copies[c] >= 0) {
                        read[c] = static_cast<std::uint8_t>(copies[c]);
                    }
                }
            }
        }
    }
}

void StreamFolder::writeMixFolded(DriverTransport& transport, const float* buffer, std::uint32_t frames,
                                  std::uint32_t streamChannels) noexcept {
    const std::uint32_t s = streamChannels;
    const std::uint32_t f = std::min(frames, maximumFrames);
    if (buffer == nullptr || s < 1 || s > maximumChannels || f == 0) {
        return;
    }
    transport.writeThroughGate(f, [&](BoundedAudioRing& ring, std::uint32_t n) -> std::uint32_t {
        const std::uint32_t r = ring.layout().channels();
        if (s == r && ringOrdered_[s]) {
            return ring.writeInterleaved(buffer, n);
        }
        return ring.writeInterleaved(buffer, n, s, writePlanes_[s][r]);
    });
}

void StreamFolder::readInputUnfolded(DriverTransport& transport, float* buffer, std::uint32_t frames,
                                     std::uint32_t streamChannels) noexcept {
    const std::uint32_t s = streamChannels;
    const std::uint32_t f = std::min(frames, maximumFrames);
    if (buffer == nullptr || s < 1 || s > maximumChannels || f == 0) {
        return;
    }
    // Zero until the ring was met: the buffer itself is silenced when the gate cannot be had.
    std::uint32_t foldedFrom = 0;
    float* ring = ringPlanes_.get();
    transport.readThroughGate(
        f,
        [&](BoundedAudioRing& current, std::uint32_t n) -> std::uint32_t {
            const std::uint32_t r = current.layout().channels();
            if (s == r) {
                return current.readInterleaved(buffer, n);  // the ring's order as it is, whatever the width
            }
            if (readCopies_[s][r]) {
                return current.readInterleaved(buffer, n, s, readPlanes_[s][r]);
            }
            foldedFrom = r;
            return current.read(ring, n);
        },
        [&](std::uint32_t read, std::uint32_t n) {
            if (foldedFrom == 0) {
                std::fill_n(buffer + std::size_t{read} * s, std::size_t{n - read} * s, 0.0F);
                return;
            }
            for (std::uint32_t c = 0; c < foldedFrom; ++c) {
                std::fill_n(ring + std::size_t{c} * n + read, n - read, 0.0F);
            }
        });
    if (foldedFrom == 0) {
        return;
    }
    // A fold that sums: the mixer over the ring's planes, outside the gate. A mono stream's buffer is a
    // plane already.
    const std::uint32_t r = foldedFrom;
    float* stream = s == 1 ? buffer : streamPlanes_.get();
    for (std::uint32_t c = 0; c < r; ++c) {
        sources_[c] = ring + std::size_t{c} * f;
    }
    for (std::uint32_t c = 0; c < s; ++c) {
        dests_[c] = stream + std::size_t{c} * f;
    }
    ChannelMixer::mixPlanes(std::span<const float* const>{sources_.data(), r}, r,
                            std::span<float* const>{dests_.data(), s}, s, f);
    if (s == 1) {
        return;
    }
    for (std::uint32_t i = 0; i < f; ++i) {
        for (std::uint32_t c = 0; c < s; ++c) {
            buffer[std::size_t{i} * s + c] = stream[std::size_t{c} * f + i];
        }
    }
}

}  // namespace brume
