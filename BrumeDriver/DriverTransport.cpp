// The gated ring access of one transport, and the checks a mapped region must pass before it may become the
// transport's ring.
#include "DriverTransport.hpp"

#include "DriverContract.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace brume {

namespace {

// Lets one thread at a time into the ring through a single atomic word, the gate, which is tried a
// bounded number of times instead of waited for. A control or status query that fails to get in
// returns a fallback of its own, such as zero or an empty optional. Audio blocks pass through the
// same gated helpers in interleaved or planar form, with the width checked once inside.
// Separately, makeMappedRing tests a mapped region against this transport's layout and builds a
// ring on it, which replaceRing can swap in while the gate is held.
constexpr std::uint64_t gateHeld = std::uint64_t{1} << 63;
constexpr std::int64_t headerByteCount = SharedAudioLayout::sharedHeaderByteCount;
constexpr std::int64_t planeByteCount = std::int64_t{SharedAudioLayout::ringFrameCapacity} * sizeof(float);
constexpr std::size_t headerChannelsOffset = 12;
constexpr std::size_t headerFramesPerBlockOffset = 16;

// Reads four bytes at `offset` without a length check; the caller must have established that the
// region reaches that far.
std::uint32_t headerWord(const void* region, std::size_t offset) noexcept {
    std::uint32_t value = 0;
    std::memcpy(&value, static_cast<const std::uint8_t*>(region) + offset, sizeof value);
    return value;
}

}  // namespace

// The region may be larger than required but not smaller: 4096 bytes satisfy a need of 4096, 4095
// do not. The address arrives signed, so a negative one has the top bit set and is refused.
bool DriverTransportAttachment::validate(std::int64_t byteCount, std::int64_t requiredByteCount,
                                         std::int64_t address) noexcept {
    return requiredByteCount > 0 && byteCount >= requiredByteCount && address % 8 == 0 &&
           (static_cast<std::uint64_t>(address) & gateHeld) == 0;
}

std::shared_ptr<DriverTransport> DriverTransport::make(std::uint32_t channels, std::uint32_t framesPerBlock,
                                                       AudioDirection direction) {
    const auto layout = SharedAudioLayout::make(channels, framesPerBlock);
    if (!layout) {
        return nullptr;
    }
    return std::shared_ptr<DriverTransport>{new DriverTransport{*layout, direction}};
}

DriverTransport::DriverTransport(const SharedAudioLayout& layout, AudioDirection direction)
    : direction_{direction}, layout_{layout}, underrunCounter_{std::uint64_t{0}}, overrunCounter_{std::uint64_t{0}},
      skipCounter_{std::uint64_t{0}}, ring_{std::make_shared<BoundedAudioRing>(layout)} {}

// Adding 0 leaves the word unchanged but, as a read-modify-write, sees its latest value. Any
// nonzero value costs an attempt, and so does losing the exchange to a thread that got in between
// the two steps. After gateAttempts tries the answer is false, and the caller must then neither
// touch the ring nor release the gate.
bool DriverTransport::acquireRingGate() noexcept {
    for (std::uint32_t attempt = 0; attempt < gateAttempts; ++attempt) {
        if (ringGate_.fetch_add(0, std::memory_order_seq_cst) == 0) {
            std::uint64_t expected = 0;
            if (ringGate_.compare_exchange_strong(expected, gateHeld, std::memory_order_seq_cst)) {
                ringGate_.fetch_add(0, std::memory_order_seq_cst);
                return true;
            }
        }
    }
    return false;
}

// Only the thread that got true from acquireRingGate may call this, since a call from elsewhere
// would open the gate under its holder. The exchange clears the word only if it is exactly
// gateHeld.
void DriverTransport::releaseRingGate() noexcept {
    std::uint64_t expected = gateHeld;
    ringGate_.compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
    ringGate_.fetch_add(0, std::memory_order_seq_cst);
}

// The caller must hold the gate. The old ring is handed back rather than dropped here, so its
// destruction can wait until the gate is released.
std::shared_ptr<BoundedAudioRing> DriverTransport::replaceRing(std::shared_ptr<BoundedAudioRing> ring) noexcept {
    // The gate is exclusive, so nobody is inside the old ring while it goes.
    return std::exchange(ring_, std::move(ring));
}

// A mapped ring may be wider than this transport's layout, so the fallback can differ from the
// true width: with a layout of 2 and a ring of 8, the answer is 8 through the gate and 2 without
// it.
std::uint32_t DriverTransport::ringWidth() noexcept {
    if (!acquireRingGate()) {
        return layout_.channels();
    }
    const auto width = ring_->layout().channels();
    releaseRingGate();
    return width;
}

SharedOutputControlState DriverTransport::outputControls() noexcept {
    if (!acquireRingGate()) {
        return SharedOutputControlState::unavailable;
    }
    const auto state = ring_->outputControls();
    releaseRingGate();
    return state;
}

// Unlike outputControls, keeps a missed gate apart from a real state. setControlValue depends on
// that, because it writes back what it reads here.
std::optional<SharedOutputControlState> DriverTransport::readOutputControls() noexcept {
    if (!acquireRingGate()) {
        return std::nullopt;
    }
    const auto state = ring_->outputControls();
    releaseRingGate();
    return state;
}

// Zero is also the answer when the gate was not taken.
std::uint64_t DriverTransport::outputControlGeneration() noexcept {
    if (!acquireRingGate()) {
        return 0;
    }
    const auto generation = ring_->outputControlGeneration();
    releaseRingGate();
    return generation;
}

std::uint32_t DriverTransport::availableFrames() noexcept {
    if (!acquireRingGate()) {
        return 0;
    }
    const auto frames = ring_->availableFrames();
    releaseRingGate();
    return frames;
}

bool DriverTransport::storeOutputControls(const SharedOutputControlState& state) noexcept {
    if (!acquireRingGate()) {
        return false;
    }
    ring_->storeOutputControls(state, true);
    releaseRingGate();
    return true;
}

std::uint32_t DriverTransport::cappedFrames(std::uint32_t frames) noexcept {
    return std::min(frames, DriverContract::maximumFramesPerOperation);
}

// The width check runs under the gate; a mismatch stores or reads nothing, so the whole block is counted.
template <bool interleaved>
std::uint32_t DriverTransport::gatedWrite(const float* source, std::uint32_t frames, std::uint32_t channels) noexcept {
    return writeThroughGate(frames, [&](BoundedAudioRing& ring, std::uint32_t n) -> std::uint32_t {
        // `channels` describes the caller's buffer. A ring of another width would step through
        // that buffer with the wrong stride, and the width can change whenever the ring is
        // replaced, so a check made before the gate would prove nothing.
        if (channels != ring.layout().channels()) {
            return 0;
        }
        return interleaved ? ring.writeInterleaved(source, n) : ring.write(source, n);
    });
}

template <bool interleaved>
std::uint32_t DriverTransport::gatedRead(float* destination, std::uint32_t frames, std::uint32_t channels) noexcept {
    return readThroughGate(
        frames,
        [&](BoundedAudioRing& ring, std::uint32_t n) -> std::uint32_t {
            if (channels != ring.layout().channels()) {
                return 0;
            }
            return interleaved ? ring.readInterleaved(destination, n) : ring.read(destination, n);
        },
        [&](std::uint32_t read, std::uint32_t n) {
            if constexpr (interleaved) {
                // Silences the tail of the block: with 2 channels, n = 512 and read = 500, it
                // starts at sample 1000 and clears 24. The multiplication is done in size_t to
                // keep it from wrapping at 32 bits.
                std::fill_n(destination + std::size_t{read} * channels, std::size_t{n - read} * channels, 0.0F);
            } else {
                // Planes lie n frames apart, so each has its own tail: with n = 512 and read =
                // 500, channel 1 is cleared from sample 1012 for 12 samples.
                for (std::uint32_t c = 0; c < channels; ++c) {
                    std::fill_n(destination + std::size_t{c} * n + read, n - read, 0.0F);
                }
            }
        });
}

std::uint32_t DriverTransport::writeMixInterleaved(const float* source, std::uint32_t frames,
                                                   std::uint32_t channels) noexcept {
    return gatedWrite<true>(source, frames, channels);
}

std::uint32_t DriverTransport::writeOutputPlanar(const float* source, std::uint32_t frames,
                                                 std::uint32_t channels) noexcept {
    return gatedWrite<false>(source, frames, channels);
}

std::uint32_t DriverTransport::readInputInterleaved(float* destination, std::uint32_t frames,
                                                    std::uint32_t channels) noexcept {
    return gatedRead<true>(destination, frames, channels);
}

std::uint32_t DriverTransport::readInputPlanar(float* destination, std::uint32_t frames,
                                               std::uint32_t channels) noexcept {
    return gatedRead<false>(destination, frames, channels);
}

std::shared_ptr<BoundedAudioRing> DriverTransport::makeMappedRing(void* address, std::int64_t byteCount) const {
    const auto bits = reinterpret_cast<std::uintptr_t>(address);
    // Pointer and length come first because the next step reads the header from the region itself.
    if (address == nullptr || bits % 8 != 0 || (std::uint64_t{bits} & gateHeld) != 0 || byteCount < headerByteCount) {
        return nullptr;
    }
    // Both words are copied once, so the tests below and the layout built from them use the same
    // values even if the shared memory changes meanwhile.
    const auto channels = headerWord(address, headerChannelsOffset);
    const auto framesPerBlock = headerWord(address, headerFramesPerBlockOffset);
    // The region may be wider than the transport but not narrower: a 2-channel transport accepts 8
    // channels and refuses 1. The block size further down must match exactly.
    if (channels < 1 || channels > SharedAudioLayout::maximumChannels || channels < layout_.channels()) {
        return nullptr;
    }
    if (framesPerBlock < 1 || framesPerBlock > SharedAudioLayout::maximumFramesPerBlock ||
        framesPerBlock != layout_.framesPerBlock()) {
        return nullptr;
    }
    // One full plane per channel must follow the header. The channel count is already bounded
    // here, so the product stays small enough for 64 bits.
    if (byteCount < headerByteCount + std::int64_t{channels} * planeByteCount) {
        return nullptr;
    }
    const auto layout = SharedAudioLayout::make(channels, framesPerBlock);
    if (!layout) {
        return nullptr;
    }
    // The ring takes the region's own channel count, not the transport's, and is only returned
    // here; installing it is a separate step.
    return BoundedAudioRing::make(address, byteCount, *layout, direction_);
}

}  // namespace brume
