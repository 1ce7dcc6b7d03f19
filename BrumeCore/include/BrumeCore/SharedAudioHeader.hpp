// SharedAudioHeader: the 64-byte header at the start of every shared audio region, and the object that
// reads and writes it. Byte layout, host byte order (little-endian on every supported machine):
//    0 magic 'QMAU'   4 schema 2   8 direction (0 input, 1 output)   12 channels   16 framesPerBlock
//   20 capacity 16384   24 readPosition   32 writePosition   40 operationState (bit 63: reset running;
//   bits 0-62: reads and writes in flight)   48 outputControlState   56 outputControlGeneration
// The five 64-bit words are shared with the other process and touched only through SharedAudioCounter.
#pragma once

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/FourCharCode.hpp>
#include <BrumeCore/SharedAudioCounter.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeCore/SharedOutputControlState.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace brume {

// The in-memory record of the first 64 bytes of a region.
struct SharedAudioHeaderStorage {
    std::uint32_t magic;
    std::uint32_t schema;
    std::uint32_t direction;
    std::uint32_t channels;
    std::uint32_t framesPerBlock;
    std::uint32_t capacity;
    std::int64_t readPosition;
    std::int64_t writePosition;
    std::int64_t operationState;
    std::int64_t outputControlState;
    std::int64_t outputControlGeneration;
};

static_assert(sizeof(SharedAudioHeaderStorage) == SharedAudioLayout::sharedHeaderByteCount);
static_assert(alignof(SharedAudioHeaderStorage) == 8);
static_assert(std::has_unique_object_representations_v<SharedAudioHeaderStorage>, "no padding");
static_assert(offsetof(SharedAudioHeaderStorage, magic) == 0);
static_assert(offsetof(SharedAudioHeaderStorage, schema) == 4);
static_assert(offsetof(SharedAudioHeaderStorage, direction) == 8);
static_assert(offsetof(SharedAudioHeaderStorage, channels) == 12);
static_assert(offsetof(SharedAudioHeaderStorage, framesPerBlock) == 16);
static_assert(offsetof(SharedAudioHeaderStorage, capacity) == 20);
static_assert(offsetof(SharedAudioHeaderStorage, readPosition) == 24);
static_assert(offsetof(SharedAudioHeaderStorage, writePosition) == 32);
static_assert(offsetof(SharedAudioHeaderStorage, operationState) == 40);
static_assert(offsetof(SharedAudioHeaderStorage, outputControlState) == 48);
static_assert(offsetof(SharedAudioHeaderStorage, outputControlGeneration) == 56);

class BoundedAudioRing;

class SharedAudioHeader {
public:
    static constexpr std::uint32_t expectedMagic = fourCharCode("QMAU");
    static constexpr std::uint32_t expectedSchema = 2;
    static constexpr int storeAttempts = 1024;

    // A private, owned header, formatted as a fresh region's.
    SharedAudioHeader(const SharedAudioLayout& layout, AudioDirection direction);

    // A view of a header that lives elsewhere; it writes nothing and the header must outlive it.
    static SharedAudioHeader view(SharedAudioHeaderStorage* region) noexcept { return SharedAudioHeader{region}; }

    SharedAudioHeaderStorage* region() const noexcept { return region_; }
    bool ownsRegion() const noexcept { return owned_ != nullptr; }

    // The 32-bit fields are plain: they change only while a region is being formatted.
    std::uint32_t magic() const noexcept { return region_->magic; }
    void setMagic(std::uint32_t value) noexcept { region_->magic = value; }
    std::uint32_t schema() const noexcept { return region_->schema; }
    void setSchema(std::uint32_t value) noexcept { region_->schema = value; }
    // Any non-zero word reads as output; validation alone insists on exactly 0 or 1.
    AudioDirection direction() const noexcept {
        return region_->direction == 0 ? AudioDirection::input : AudioDirection::output;
    }
    void setDirection(AudioDirection value) noexcept { region_->direction = sharedHeaderIndex(value); }
    std::uint32_t channels() const noexcept { return region_->channels; }
    void setChannels(std::uint32_t value) noexcept { region_->channels = value; }
    std::uint32_t framesPerBlock() const noexcept { return region_->framesPerBlock; }
    void setFramesPerBlock(std::uint32_t value) noexcept { region_->framesPerBlock = value; }
    std::uint32_t capacity() const noexcept { return region_->capacity; }
    void setCapacity(std::uint32_t value) noexcept { region_->capacity = value; }

    std::uint64_t readPosition() const noexcept { return readPosition_.load(); }
    std::uint64_t writePosition() const noexcept { return writePosition_.load(); }
    std::uint64_t outputControlGeneration() const noexcept { return outputControlGeneration_.load(); }

    // Magic, schema, direction word, channels, frames per block, capacity, then no more than a
    // capacity pending (so a read position ahead of the write position fails), in this order.
    bool validate(const SharedAudioLayout& layout, AudioDirection direction) const noexcept;

    SharedOutputControlState outputControls() const noexcept {
        return SharedOutputControlState::decode(outputControlStateStorage_.load());
    }
    // Replaces the control word whole (giving up after 1024 lost races, when a concurrent writer's state
    // stays) and returns the generation, advanced by one when asked, also after giving up.
    std::uint64_t storeOutputControls(const SharedOutputControlState& state, bool advanceGeneration) noexcept;

private:
    friend class BoundedAudioRing;

    explicit SharedAudioHeader(SharedAudioHeaderStorage* region) noexcept;

    // Plain stores: the region is not yet visible to the other process.
    static void format(SharedAudioHeaderStorage* region, const SharedAudioLayout& layout,
                       AudioDirection direction) noexcept;

    std::unique_ptr<SharedAudioHeaderStorage> owned_;
    SharedAudioHeaderStorage* region_;
    SharedAudioCounter readPosition_;
    SharedAudioCounter writePosition_;
    SharedAudioCounter operationState_;
    SharedAudioCounter outputControlStateStorage_;
    SharedAudioCounter outputControlGeneration_;
};

}  // namespace brume
