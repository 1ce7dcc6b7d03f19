// Speaker positions. Each raw value is the Core Audio channel label number of that position, so
// layouts read from hardware or handed to the audio server map one to one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace brume {

enum class Speaker : std::uint32_t {
    left = 1,
    right = 2,
    center = 3,
    lfe = 4,
    sideLeft = 5,
    sideRight = 6,
    rearLeft = 33,
    rearRight = 34,
    wideLeft = 35,
    wideRight = 36,
    topFrontLeft = 13,
    topFrontRight = 15,
    topMiddleLeft = 49,
    topMiddleRight = 51,
    topRearLeft = 52,
    topRearRight = 54,
    mono = 42,
};

// Every case, in declaration order.
inline constexpr std::array<Speaker, 17> allSpeakerCases{
    Speaker::left,          Speaker::right,         Speaker::center,         Speaker::lfe,
    Speaker::sideLeft,      Speaker::sideRight,     Speaker::rearLeft,       Speaker::rearRight,
    Speaker::wideLeft,      Speaker::wideRight,     Speaker::topFrontLeft,   Speaker::topFrontRight,
    Speaker::topMiddleLeft, Speaker::topMiddleRight, Speaker::topRearLeft,   Speaker::topRearRight,
    Speaker::mono,
};

// One entry per channel; a channel without a known position has no speaker.
using SpeakerList = std::vector<std::optional<Speaker>>;

constexpr std::uint32_t rawValue(Speaker speaker) noexcept { return static_cast<std::uint32_t>(speaker); }

// The speaker with that channel label number, nothing for any other number.
constexpr std::optional<Speaker> makeSpeaker(std::uint32_t rawValue) noexcept {
    for (Speaker speaker : allSpeakerCases) {
        if (static_cast<std::uint32_t>(speaker) == rawValue) {
            return speaker;
        }
    }
    return std::nullopt;
}

}  // namespace brume
