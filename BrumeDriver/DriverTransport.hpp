// DriverTransport: the driver's handle on one ring. Playing clients' mixes go into the output transport,
// recording clients are served from the input transport.
//
// Each transport starts with a private ring of its own, so the device works before any engine exists, and is
// later pointed at a ring over one of the engine's mapped regions (DriverDevice's attachment swaps it). Every
// access to the ring goes through the transport's spin gate, so that a swap never meets an access in flight.
// Nothing here blocks: a lost gate, a width mismatch, a full or an empty ring all become dropped (writes) or
// silenced (reads) frames, counted and never reported. A read can be asked to skip a stale backlog first
// (what piled up while nobody read); the frames it passes are counted too.
//
// Threads: reads and writes come from the audio server's real-time I/O thread; control reads and stores from
// property threads; the swap from the attachment. None of them allocates or takes a lock; the gate's bounded
// spin (1024 attempts, no pause) is the only wait.
#pragma once

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/BoundedAudioRing.hpp>
#include <BrumeCore/SharedAudioCounter.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeCore/SharedOutputControlState.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace brume {

// The address and size check of one side of a mapped pair. Nothing calls it; the attachment checks regions
// in DriverTransport::makeMappedRing.
namespace DriverTransportAttachment {
bool validate(std::int64_t byteCount, std::int64_t requiredByteCount, std::int64_t address) noexcept;
}

class DriverTransport {
public:
    static constexpr std::uint32_t gateAttempts = 1024;

    // Nothing unless channels is 1 to 32 and framesPerBlock 1 to 4096.
    static std::shared_ptr<DriverTransport> make(std::uint32_t channels, std::uint32_t framesPerBlock,
                                                 AudioDirection direction);
    DriverTransport(const DriverTransport&) = delete;
    DriverTransport& operator=(const DriverTransport&) = delete;

    AudioDirection direction() const noexcept { return direction_; }
    const SharedAudioLayout& layout() const noexcept { return layout_; }
    // Frames silenced by reads and dropped by writes; they only grow.
    std::uint64_t underruns() const noexcept { return underrunCounter_.load(); }
    std::uint64_t overruns() const noexcept { return overrunCounter_.load(); }
    // Frames that reads passed unread as a stale backlog (skipStaleBeforeNextRead); only grows. Any thread.
    std::uint64_t skippedFrames() const noexcept { return skipCounter_.load(); }

    // Reading side, real-time safe: the next read that gets the gate first skips all but the newest frames
    // of its own (capped) count, so that it serves what the producer wrote last instead of a backlog that
    // piled up while nobody read. The request waits for a read that gets the gate.
    void skipStaleBeforeNextRead() noexcept { skipDue_.store(true, std::memory_order_relaxed); }

    // Under the gate; each falls back when the gate cannot be had: the transport's own width,
    // SharedOutputControlState::unavailable, generation 0 and 0 frames.
    std::uint32_t ringWidth() noexcept;
    SharedOutputControlState outputControls() noexcept;
    // The same without a fallback: nothing when the gate cannot be had, for callers that must not take the
    // fallback for the engine's publication.
    std::optional<SharedOutputControlState> readOutputControls() noexcept;
    std::uint64_t outputControlGeneration() noexcept;
    std::uint32_t availableFrames() noexcept;
    // Stores the state and advances the generation; false (nothing stored) when the gate cannot be had.
    bool storeOutputControls(const SharedOutputControlState& state) noexcept;

    // Writes return the frames written. At most 4096 frames move per call; a lost gate or a `channels` other
    // than the ring's width drops the whole (capped) block; what the ring cannot hold is dropped. Every
    // dropped frame counts as an overrun. Interleaved sources are frame-major; planar sources are
    // channel-major with planes of min(frames, 4096) samples.
    std::uint32_t writeMixInterleaved(const float* source, std::uint32_t frames, std::uint32_t channels) noexcept;
    std::uint32_t writeOutputPlanar(const float* source, std::uint32_t frames, std::uint32_t channels) noexcept;
    std::uint32_t writeInputPlanar(const float* source, std::uint32_t frames, std::uint32_t channels) noexcept {
        return writeOutputPlanar(source, frames, channels);
    }
    // Reads return the frames read; the rest of the (capped) block is silenced and counted as underrun, and a
    // lost gate or a width mismatch silences the whole block. Layouts as for the writes.
    std::uint32_t readInputInterleaved(float* destination, std::uint32_t frames, std::uint32_t channels) noexcept;
    std::uint32_t readInputPlanar(float* destination, std::uint32_t frames, std::uint32_t channels) noexcept;
    std::uint32_t readOutputPlanar(float* destination, std::uint32_t frames, std::uint32_t channels) noexcept {
        return readInputPlanar(destination, frames, channels);
    }
    // Planar write and read at the transport's own width. They keep the width check: a buffer of the
    // transport's width must not be taken for a wider mapped ring.
    std::uint32_t writeMix(const float* source, std::uint32_t frames) noexcept {
        return writeOutputPlanar(source, frames, layout_.channels());
    }
    std::uint32_t readInput(float* destination, std::uint32_t frames) noexcept {
        return readInputPlanar(destination, frames, layout_.channels());
    }

    // One pass through the gate for a block whose shape depends on the ring it meets. `write(ring, n)` runs
    // under the gate with the capped frame count n and returns the frames the ring stored; every frame it did
    // not store, and the whole capped block when the gate cannot be had, counts as an overrun.
    template <typename Write>
    std::uint32_t writeThroughGate(std::uint32_t frames, Write&& write) noexcept;
    // `read(ring, n)` likewise returns the frames read; after the gate is released, `silence(r, n)` silences
    // the caller's frames r to n - 1 when fewer than n were read (all n when the gate cannot be had), and
    // those count as underruns. A skip asked for runs under the gate just before `read`.
    template <typename Read, typename Silence>
    std::uint32_t readThroughGate(std::uint32_t frames, Read&& read, Silence&& silence) noexcept;

    // A ring over a mapped region whose header suits this transport (2 to 32 channels, at least the
    // transport's own width, its frames per block, this direction), or nothing. Reads the header, writes
    // nothing.
    std::shared_ptr<BoundedAudioRing> makeMappedRing(void* address, std::int64_t byteCount) const;

    // The gate, for the attachment: acquire tries up to 1024 times and returns whether it won; only the
    // winner may replace the ring and must release it.
    bool acquireRingGate() noexcept;
    void releaseRingGate() noexcept;
    // Swaps in a new ring while the caller holds the gate and hands back the previous one, for the caller to
    // release once it has given the gate back (so that freeing memory never stretches the gate's hold).
    std::shared_ptr<BoundedAudioRing> replaceRing(std::shared_ptr<BoundedAudioRing> ring) noexcept;

private:
    DriverTransport(const SharedAudioLayout& layout, AudioDirection direction);

    template <bool interleaved>
    std::uint32_t gatedWrite(const float* source, std::uint32_t frames, std::uint32_t channels) noexcept;
    template <bool interleaved>
    std::uint32_t gatedRead(float* destination, std::uint32_t frames, std::uint32_t channels) noexcept;
    static std::uint32_t cappedFrames(std::uint32_t frames) noexcept;

    const AudioDirection direction_;
    const SharedAudioLayout layout_;
    SharedAudioCounter underrunCounter_;
    SharedAudioCounter overrunCounter_;
    SharedAudioCounter skipCounter_;
    std::atomic<bool> skipDue_{false};
    std::atomic<std::uint64_t> ringGate_{0};
    std::shared_ptr<BoundedAudioRing> ring_;
};

template <typename Write>
std::uint32_t DriverTransport::writeThroughGate(std::uint32_t frames, Write&& write) noexcept {
    if (frames == 0) {
        return 0;
    }
    const auto n = cappedFrames(frames);
    if (!acquireRingGate()) {
        overrunCounter_.advance(n);
        return 0;
    }
    const std::uint32_t written = write(*ring_, n);
    releaseRingGate();
    if (written < n) {
        overrunCounter_.advance(n - written);
    }
    return written;
}

template <typename Read, typename Silence>
std::uint32_t DriverTransport::readThroughGate(std::uint32_t frames, Read&& read, Silence&& silence) noexcept {
    if (frames == 0) {
        return 0;
    }
    const auto n = cappedFrames(frames);
    if (!acquireRingGate()) {
        silence(std::uint32_t{0}, n);
        underrunCounter_.advance(n);
        return 0;
    }
    if (skipDue_.load(std::memory_order_relaxed)) {
        skipDue_.store(false, std::memory_order_relaxed);
        if (const std::uint32_t skipped = ring_->skipAllButNewest(n); skipped != 0) {
            skipCounter_.advance(skipped);
        }
    }
    const std::uint32_t got = read(*ring_, n);
    releaseRingGate();
    if (got < n) {
        silence(got, n);
        underrunCounter_.advance(n - got);
    }
    return got;
}

}  // namespace brume
