// SharedAudioLayout: the channel count and block size of a shared ring, and the constants both processes
// size their regions by. A region is the 64-byte header plus one 16384-frame float plane per channel;
// the block size bounds what one real-time call moves and does not enter the size.
#pragma once

#include <cstdint>
#include <optional>

namespace brume {

class SharedAudioLayout {
public:
    static constexpr std::uint32_t maximumChannels = 32;
    static constexpr std::uint32_t maximumFramesPerBlock = 4096;
    static constexpr std::uint32_t ringFrameCapacity = 16384;
    static constexpr std::int64_t sharedHeaderByteCount = 64;

    // Nothing unless channels is 1...32 and framesPerBlock 1...4096.
    static constexpr std::optional<SharedAudioLayout> make(std::uint32_t channels, std::uint32_t framesPerBlock) noexcept {
        if (channels < 1 || channels > maximumChannels || framesPerBlock < 1 || framesPerBlock > maximumFramesPerBlock) {
            return std::nullopt;
        }
        return SharedAudioLayout{channels, framesPerBlock};
    }

    constexpr std::uint32_t channels() const noexcept { return channels_; }
    constexpr std::uint32_t framesPerBlock() const noexcept { return framesPerBlock_; }
    constexpr std::uint32_t capacity() const noexcept { return ringFrameCapacity; }

    constexpr std::int64_t mappedRegionByteCount() const noexcept {
        return sharedHeaderByteCount + static_cast<std::int64_t>(channels_) * planeByteCount;
    }
    static constexpr std::int64_t mappedRegionByteCount(const SharedAudioLayout& layout) noexcept {
        return layout.mappedRegionByteCount();
    }
    // Nothing when the pair would not make a valid layout.
    static constexpr std::optional<std::int64_t> mappedRegionByteCount(std::uint32_t channels,
                                                                       std::uint32_t framesPerBlock) noexcept {
        const auto layout = make(channels, framesPerBlock);
        if (!layout) {
            return std::nullopt;
        }
        return layout->mappedRegionByteCount();
    }

    constexpr bool operator==(const SharedAudioLayout&) const noexcept = default;

private:
    static constexpr std::int64_t planeByteCount = static_cast<std::int64_t>(ringFrameCapacity) * sizeof(float);

    constexpr SharedAudioLayout(std::uint32_t channels, std::uint32_t framesPerBlock) noexcept
        : channels_(channels), framesPerBlock_(framesPerBlock) {}

    std::uint32_t channels_;
    std::uint32_t framesPerBlock_;
};

}  // namespace brume
