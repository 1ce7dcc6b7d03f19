// SharedOutputControlState: the output volume and mute that the engine and the driver share, and its
// packing into the one 64-bit header word that both processes replace whole:
//   bit 0 volumeIsSettable, bit 1 muteIsSettable, bit 2 isMuted, bits 3-31 zero (ignored when read),
//   bits 32-63 the float bits of volume.
#pragma once

#include <bit>
#include <cstdint>

namespace brume {

class SharedOutputControlState {
public:
    // Never fails: a non-finite volume becomes 1, one at or below 0 becomes 0, one above 1 becomes 1.
    constexpr SharedOutputControlState(bool volumeIsSettable, bool muteIsSettable, float volume, bool isMuted) noexcept
        : volumeIsSettable_(volumeIsSettable), muteIsSettable_(muteIsSettable), volume_(clampedVolume(volume)),
          isMuted_(isMuted) {}

    // No controls: what the engine publishes without an output route and the driver assumes before attachment.
    static const SharedOutputControlState unavailable;
    // The control word of a freshly formatted region; it decodes to `unavailable`.
    static constexpr std::uint64_t initialWord = 0x3F80000000000000ULL;

    constexpr bool volumeIsSettable() const noexcept { return volumeIsSettable_; }
    constexpr bool muteIsSettable() const noexcept { return muteIsSettable_; }
    constexpr float volume() const noexcept { return volume_; }
    constexpr bool isMuted() const noexcept { return isMuted_; }
    constexpr bool hasAnyControl() const noexcept { return volumeIsSettable_ || muteIsSettable_; }

    // The volume's bits go in as they are; the constructor has already brought it into range.
    static constexpr std::uint64_t encode(const SharedOutputControlState& state) noexcept {
        return (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(state.volume_)) << 32) |
               (state.volumeIsSettable_ ? 0x1U : 0U) | (state.muteIsSettable_ ? 0x2U : 0U) |
               (state.isMuted_ ? 0x4U : 0U);
    }

    // Any word decodes: the peer may write anything, and the volume is clamped as on construction.
    static constexpr SharedOutputControlState decode(std::uint64_t word) noexcept {
        return SharedOutputControlState{(word & 0x1U) != 0, (word & 0x2U) != 0,
                                        std::bit_cast<float>(static_cast<std::uint32_t>(word >> 32)),
                                        (word & 0x4U) != 0};
    }

    constexpr bool operator==(const SharedOutputControlState&) const noexcept = default;

private:
    static constexpr float clampedVolume(float volume) noexcept {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(volume);
        if ((bits & 0x7F800000U) == 0x7F800000U) {
            return 1.0F;
        }
        if (volume <= 0.0F) {
            return 0.0F;
        }
        if (volume > 1.0F) {
            return 1.0F;
        }
        return volume;
    }

    bool volumeIsSettable_;
    bool muteIsSettable_;
    float volume_;
    bool isMuted_;
};

inline constexpr SharedOutputControlState SharedOutputControlState::unavailable{false, false, 1.0F, false};

}  // namespace brume
