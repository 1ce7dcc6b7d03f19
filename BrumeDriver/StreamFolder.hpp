// StreamFolder: the preallocated scratch of one I/O direction and the two moves between a client's
// interleaved buffer and a ring of a possibly different width.
//
// WriteMix puts each channel of the output stream into the ring channel of the same speaker (a mono stream
// into both left and right); ReadInput gives the input stream the ring's channels as they are when the widths
// match and the plain mixer's fold otherwise. Both take the direct interleaved path when the widths match
// and (for writes) the stream's order is the ring's.
//
// Each move passes the transport's gate once and learns the ring's width there. Every other pairing of
// widths goes straight between the client's buffer and the ring's planes through a plane table built at
// construction (the slots for writes; for reads, the mixer's copies where its fold is a plain copy), so
// that only the reads whose fold sums go through the scratch planes and the mixer.
//
// Everything is allocated once at construction (1 MiB of planes, the plane tables, the slot table), so the
// two moves allocate nothing, take no lock and wait only for the transport's bounded gate. Each folder serves
// the I/O calls of one stream only: it is not safe to use one folder from two threads at once.
#pragma once

#include "DriverTransport.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace brume {

class StreamFolder {
public:
    static constexpr std::uint32_t maximumChannels = 32;
    static constexpr std::uint32_t maximumFrames = 4096;

    // Allocates the scratch and builds the slot table; throws std::bad_alloc when memory runs out.
    StreamFolder();
    StreamFolder(const StreamFolder&) = delete;
    StreamFolder& operator=(const StreamFolder&) = delete;

    // Real-time thread. `buffer` is interleaved at `streamChannels` (1 to 32) with `frames` frames (at most
    // 4096; anything beyond is not moved). A block the ring cannot take is dropped and counted by the
    // transport.
    void writeMixFolded(DriverTransport& transport, const float* buffer, std::uint32_t frames,
                        std::uint32_t streamChannels) noexcept;
    // Real-time thread. Fills `frames` frames of `buffer` at `streamChannels`; what the ring lacks is silence.
    void readInputUnfolded(DriverTransport& transport, float* buffer, std::uint32_t frames,
                           std::uint32_t streamChannels) noexcept;

    // The ring channel of stream channel `channel` at stream width `width` (1 to 32).
    std::int64_t slot(std::uint32_t width, std::uint32_t channel) const noexcept { return slots_[width][channel]; }
    // Every slot of the width equals its channel.
    bool isRingOrdered(std::uint32_t width) const noexcept { return ringOrdered_[width]; }

private:
    using PlaneTable = std::array<std::uint8_t, maximumChannels>;

    std::unique_ptr<float[]> ringPlanes_;
    std::unique_ptr<float[]> streamPlanes_;
    std::array<const float*, maximumChannels> sources_{};
    std::array<float*, maximumChannels> dests_{};
    // Row = stream width, column = stream channel; row 0 is never read.
    std::array<std::array<std::int64_t, maximumChannels>, maximumChannels + 1> slots_{};
    std::array<bool, maximumChannels + 1> ringOrdered_{};
    // Indexed [stream width][ring width]. Writes: the stream channel of each ring plane. Reads: the ring plane
    // of each stream channel, where the mixer's fold is a plain copy (readCopies_).
    std::array<std::array<PlaneTable, maximumChannels + 1>, maximumChannels + 1> writePlanes_{};
    std::array<std::array<PlaneTable, maximumChannels + 1>, maximumChannels + 1> readPlanes_{};
    std::array<std::array<bool, maximumChannels + 1>, maximumChannels + 1> readCopies_{};
};

}  // namespace brume
