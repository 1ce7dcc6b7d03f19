// A region whose header the other process controls: the input damages a freshly formatted header,
// attaches to it and then runs reads, writes, skips, resets and control stores while rewriting header
// words between operations, as a hostile peer could. The region is allocated to its exact size, so any access
// outside it, or any crash, is a finding. Input: channels, frames per block, direction, a 64-byte mask
// XORed over the header, then operations of 11 bytes (code, frames, a 64-bit value; the plane-table calls
// take their table and channel count from the value and the code).
#include <BrumeCore/BoundedAudioRing.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using brume::AudioDirection;
using brume::BoundedAudioRing;
using brume::SharedAudioHeaderStorage;
using brume::SharedAudioLayout;
using brume::SharedOutputControlState;

struct Input {
    const std::uint8_t* data;
    std::size_t size;

    bool take(void* out, std::size_t count) {
        if (size < count) {
            return false;
        }
        std::memcpy(out, data, count);
        data += count;
        size -= count;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input{data, size};
    std::uint8_t shape[4] = {};
    if (!input.take(shape, sizeof shape)) {
        return 0;
    }
    // Up to 8 channels reaches every interleaving path and keeps the region small.
    const std::uint32_t channels = 1 + shape[0] % 8;
    const std::uint32_t framesPerBlock = 1 + (shape[1] | (shape[2] << 8)) % SharedAudioLayout::maximumFramesPerBlock;
    const AudioDirection direction = (shape[3] & 1) != 0 ? AudioDirection::output : AudioDirection::input;
    const auto layout = *SharedAudioLayout::make(channels, framesPerBlock);
    const auto byteCount = static_cast<std::size_t>(layout.mappedRegionByteCount());

    // 64-bit words so the region is 8-aligned; exactly the needed size, so overruns reach the redzone.
    // Formatting zeroes it.
    std::unique_ptr<std::uint64_t[]> words{new std::uint64_t[byteCount / 8]};
    void* region = words.get();
    if (!BoundedAudioRing::initializeMappedRegion(region, static_cast<std::int64_t>(byteCount), layout, direction)) {
        __builtin_trap();
    }
    auto* header = static_cast<SharedAudioHeaderStorage*>(region);
    std::uint8_t mask[64] = {};
    input.take(mask, sizeof mask);
    auto* headerBytes = static_cast<std::uint8_t*>(region);
    for (std::size_t i = 0; i < sizeof mask; ++i) {
        headerBytes[i] ^= mask[i];
    }

    const auto ring = BoundedAudioRing::make(region, static_cast<std::int64_t>(byteCount), layout, direction);
    if (!ring) {
        return 0;
    }
    static std::vector<float> buffer(static_cast<std::size_t>(20000) * 8, 0.25F);
    std::uint8_t operation[11];
    while (input.take(operation, sizeof operation)) {
        const std::uint32_t frames = (operation[1] | (operation[2] << 8)) % 20001;
        std::uint64_t value = 0;
        std::memcpy(&value, operation + 3, sizeof value);
        std::uint32_t moved = 0;
        // Plane tables for the table calls: 1 to 8 channels and entries up to 9, so some name no channel.
        std::uint8_t table[8];
        for (std::size_t k = 0; k < sizeof table; ++k) {
            table[k] = static_cast<std::uint8_t>((value >> (8 * k)) % 10);
        }
        const auto tableChannels = static_cast<std::uint32_t>(1 + operation[0] / 16 % 8);
        const auto readBefore = static_cast<std::uint64_t>(header->readPosition);
        const auto writeBefore = static_cast<std::uint64_t>(header->writePosition);
        std::uint32_t skipped = 0;
        bool skips = false;
        switch (operation[0] % 16) {
            case 0: moved = ring->write(buffer.data(), frames); break;
            case 1: moved = ring->read(buffer.data(), frames); break;
            case 2: moved = ring->writeInterleaved(buffer.data(), frames); break;
            case 3: moved = ring->readInterleaved(buffer.data(), frames); break;
            case 4: header->readPosition = static_cast<std::int64_t>(value); break;
            case 5: header->writePosition = static_cast<std::int64_t>(value); break;
            case 6: header->operationState = static_cast<std::int64_t>(value & (1ULL << 63)); break;
            // A count left behind by a peer makes a reset wait out its 100,000 yields: bounded, but it
            // would stall the fuzzer, so resets run only over a quiet guard word.
            case 7:
                if ((static_cast<std::uint64_t>(header->operationState) & ~(1ULL << 63)) == 0) {
                    ring->reset();
                }
                break;
            case 8: header->outputControlState = static_cast<std::int64_t>(value); break;
            case 9: ring->storeOutputControls(SharedOutputControlState::decode(value), (value & 8) != 0); break;
            case 10: header->channels = static_cast<std::uint32_t>(value); break;
            case 12: moved = ring->writeInterleaved(buffer.data(), frames, tableChannels, table); break;
            case 13: moved = ring->readInterleaved(buffer.data(), frames, tableChannels, table); break;
            case 14: skipped = ring->skip(frames); skips = true; break;
            case 15: skipped = ring->skipAllButNewest(frames); skips = true; break;
            default: {
                const auto controls = ring->outputControls();
                if (!(controls.volume() >= 0.0F && controls.volume() <= 1.0F)) {
                    __builtin_trap();
                }
                break;
            }
        }
        if (moved > frames || moved > BoundedAudioRing::capacity || ring->availableFrames() > BoundedAudioRing::capacity ||
            ring->freeFrames() > BoundedAudioRing::capacity) {
            __builtin_trap();
        }
        // A skip moves the read position alone, by what it reports, and never past the write position.
        if (skips) {
            const auto readAfter = static_cast<std::uint64_t>(header->readPosition);
            const auto pendingBefore = static_cast<std::int64_t>(writeBefore - readBefore);
            if (static_cast<std::uint64_t>(header->writePosition) != writeBefore || readAfter - readBefore != skipped ||
                skipped > BoundedAudioRing::capacity || (pendingBefore >= 0 && skipped > pendingBefore) ||
                (pendingBefore < 0 && skipped != 0) || (operation[0] % 16 == 14 && skipped > frames)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
