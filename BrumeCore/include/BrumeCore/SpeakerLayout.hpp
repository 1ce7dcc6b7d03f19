// The constant speaker layouts: the fixed channel order of every shared ring, the widths the virtual
// device offers with their names and speaker orders, and the choice of a width that covers a device's
// speakers.
//
// The 16-channel layout and the ring hold the same speakers in different orders (channels 8-15
// differ), so a 16-channel stream is moved into a ring by speaker, never by channel number.
#pragma once

#include <BrumeCore/Speaker.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brume::SpeakerLayout {

// The channels of every shared ring.
inline constexpr std::array<Speaker, 16> ring{
    Speaker::left,         Speaker::right,         Speaker::center,      Speaker::lfe,
    Speaker::sideLeft,     Speaker::sideRight,     Speaker::rearLeft,    Speaker::rearRight,
    Speaker::topFrontLeft, Speaker::topFrontRight, Speaker::topRearLeft, Speaker::topRearRight,
    Speaker::wideLeft,     Speaker::wideRight,     Speaker::topMiddleLeft, Speaker::topMiddleRight,
};

// The channel counts the virtual device offers, ascending.
inline constexpr std::array<std::uint32_t, 7> widths{1, 2, 4, 6, 8, 12, 16};

// The speakers of a width of `widths`; nothing for any other width.
std::optional<std::vector<Speaker>> speakers(std::uint32_t width);

// "Mono", "Stereo", "Quad", "5.1", "7.1", "7.1.4", "9.1.6"; "<width>ch" for any other width.
std::string name(std::uint32_t width);

// `ring[i]` for each channel i below `width`, no speaker from channel 16 on; empty for a width of 0 or less.
SpeakerList ringSpeakers(std::int64_t width);

// `mono` for widths 0 and 1; otherwise `left`, `right` and no speaker for the rest.
SpeakerList discrete(std::uint32_t width);

// The smallest width of at least 2 whose layout holds every named speaker of the list (`mono` and
// unlabelled channels ignored); 16 when none does.
std::uint32_t width(const SpeakerList& covering);

}  // namespace brume::SpeakerLayout
