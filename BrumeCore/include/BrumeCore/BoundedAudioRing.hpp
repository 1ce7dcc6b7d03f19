// BoundedAudioRing: a single-producer, single-consumer ring of float frames over a shared audio region
// (SharedAudioHeader followed by one 16384-frame plane per channel), planar or interleaved on either side.
// The region may be private to the ring or mapped by two processes; the producer writes only the write
// position and the consumer only the read position. An operation guard in the header lets a reset, in
// either process, wait for the reads, writes and skips in flight and refuse new ones. The consumer can skip
// a backlog that is too old to play, so that a reader that starts late does not keep its age for good.
//
// The ring always moves its own layout's channel count, never the header's, and masks every index, so
// a peer that scribbles over the header cannot push it outside the region. Interleaved blocks of another
// width can go straight to or from the planes through a caller's plane table, which may reorder, repeat,
// drop or silence channels.
#pragma once

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/SharedAudioHeader.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeCore/SharedOutputControlState.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace brume {

class BoundedAudioRing {
public:
    static constexpr std::uint32_t capacity = SharedAudioLayout::ringFrameCapacity;
    static constexpr int guardAttempts = 1024;
    static constexpr int resetYieldRounds = 100000;
    // A plane-table entry that names no channel.
    static constexpr std::uint8_t silence = 0xFF;

    // A private ring that owns a zeroed region formatted as an output region's. Allocates; never fails.
    explicit BoundedAudioRing(const SharedAudioLayout& layout);

    // A ring over an already formatted region it does not own: null when the region is smaller than
    // the layout needs, not 8-aligned, or its header fails validation. Writes nothing into the region.
    static std::shared_ptr<BoundedAudioRing> make(void* mappedRegion, std::int64_t byteCount,
                                                  const SharedAudioLayout& layout, AudioDirection direction);

    // Formats a fresh region (header, zeroed planes) and returns a ring over it that does not own it;
    // null, with the memory untouched, when the region is too small or not 8-aligned. The region must
    // not yet be visible to the other process.
    static std::shared_ptr<BoundedAudioRing> initializeMappedRegion(void* region, std::int64_t byteCount,
                                                                    const SharedAudioLayout& layout,
                                                                    AudioDirection direction);

    BoundedAudioRing(const BoundedAudioRing&) = delete;
    BoundedAudioRing& operator=(const BoundedAudioRing&) = delete;
    ~BoundedAudioRing();

    const SharedAudioLayout& layout() const noexcept { return layout_; }

    // Real-time safe (no allocation, no lock, bounded): producer side. Planar source: channel c starts
    // at source + c x frames. Stores what fits, drops the rest, returns the frames stored; 0 when the
    // guard refuses (reset running, lost races) or the header claims more than a capacity pending.
    std::uint32_t write(const float* source, std::uint32_t frames) noexcept;
    // Interleaved source: frame i, channel c at source[i x channels + c].
    std::uint32_t writeInterleaved(const float* source, std::uint32_t frames) noexcept;
    // Interleaved source of `channels` (1 to 32) channels through a plane table: ring plane c receives
    // source channel planeSources[c], or silence where that entry is not below `channels` (entries past
    // the table's end too). A source channel may feed several planes or none. Otherwise as above; a
    // channel count outside 1 to 32 stores nothing and returns 0 without touching the header.
    std::uint32_t writeInterleaved(const float* source, std::uint32_t frames, std::uint32_t channels,
                                   std::span<const std::uint8_t> planeSources) noexcept;

    // Real-time safe: consumer side. Planar destination: channel c starts at destination + c x frames.
    // Returns the frames moved; the destination beyond them is left as it was. A write position more
    // than a capacity ahead reads a capacity's worth and advances; one behind the read position reads 0.
    std::uint32_t read(float* destination, std::uint32_t frames) noexcept;
    std::uint32_t readInterleaved(float* destination, std::uint32_t frames) noexcept;
    // Interleaved destination of `channels` (1 to 32) channels through a plane table: destination channel
    // c receives ring plane channelPlanes[c], or silence where that entry is not below the ring's width
    // (entries past the table's end too). Only the frames read are written, as above.
    std::uint32_t readInterleaved(float* destination, std::uint32_t frames, std::uint32_t channels,
                                  std::span<const std::uint8_t> channelPlanes) noexcept;

    // Real-time safe: consumer side, for a backlog too old to play. Advances the read position past up to
    // `frames` of the oldest pending frames without copying them and returns how many it passed: never
    // more than are pending (at most a capacity, as a read), so never past the write position, which it
    // only loads. 0 when the guard refuses or the read position is ahead of the write position.
    std::uint32_t skip(std::uint32_t frames) noexcept;
    // The same for all but the newest `keep` pending frames: what a reader calls before a read of `keep`
    // frames that must start as close to the producer as it can.
    std::uint32_t skipAllButNewest(std::uint32_t keep) noexcept;

    // Any thread, without the guard: min(pending, capacity), and 0 for a read position ahead of the
    // write position.
    std::uint32_t availableFrames() const noexcept;
    // Any thread, without the guard: capacity - pending, or 0 when more than a capacity is pending.
    std::uint32_t freeFrames() const noexcept;

    // Real-time safe: the planar write and read with channel c at c x planeStride instead of c x frames, for
    // a caller whose planes are longer than the frames one call moves. A stride below `frames` moves
    // nothing and returns 0.
    std::uint32_t write(const float* source, std::uint32_t frames, std::size_t planeStride) noexcept;
    std::uint32_t read(float* destination, std::uint32_t frames, std::size_t planeStride) noexcept;
    // Real-time safe: the planar read into separate planes, channel c into planes[c] (one non-null plane of
    // at least `frames` samples per channel of the layout), so a consumer's own buffers take the frames
    // without a copy in between.
    std::uint32_t readPlanes(float* const* planes, std::uint32_t frames) noexcept;

    // Not real-time: may yield. Rewinds both positions to 0 when the ring is empty and no operation is
    // in flight in either process; false, positions untouched, when another reset runs, the ring holds
    // frames, or operations do not drain within 100,000 yields.
    bool reset() noexcept;
    bool resetIfQuiescent() noexcept { return reset(); }

    SharedOutputControlState outputControls() const noexcept { return header_.outputControls(); }
    std::uint64_t outputControlGeneration() const noexcept { return header_.outputControlGeneration(); }
    std::uint64_t storeOutputControls(const SharedOutputControlState& state, bool advanceGeneration) noexcept {
        return header_.storeOutputControls(state, advanceGeneration);
    }

private:
    BoundedAudioRing(void* region, const SharedAudioLayout& layout, bool ownsRegion) noexcept;

    bool beginOperation() noexcept;
    void endOperation() noexcept;
    // The guarded skeleton of every write and read; `copy` moves the frames of the given ring segments.
    template <typename Copy>
    std::uint32_t guardedWrite(std::uint32_t frames, Copy&& copy) noexcept;
    template <typename Copy>
    std::uint32_t guardedRead(std::uint32_t frames, Copy&& copy) noexcept;
    // The guarded read-position advance of both skips; `count(pending)` says how many to pass, of the
    // pending frames (at most a capacity).
    template <typename Count>
    std::uint32_t guardedSkip(Count&& count) noexcept;
    void endReset() noexcept;
    // The interleaved read from the planes given per destination channel (null: silence).
    std::uint32_t readThrough(float* destination, std::uint32_t frames, const float* const* planes,
                              std::size_t channels) noexcept;

    SharedAudioLayout layout_;
    SharedAudioHeader header_;
    // Plane c of the region, computed once.
    std::array<float*, SharedAudioLayout::maximumChannels> planes_{};
    void* region_;
    bool ownsRegion_;
};

}  // namespace brume
