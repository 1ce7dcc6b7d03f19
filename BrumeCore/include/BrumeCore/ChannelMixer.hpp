// The plain up- and down-mix for places that know only channel counts: copies, a stereo fold of
// 3-, 4- and 6-channel sources, and a halved sum to mono.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brume::ChannelMixer {

// Real-time safe, any thread. Mixes `frames` samples of planar `source` into planar `dest`, writing
// every destination plane. Does nothing when a count is 0 or less, or when a plane table is shorter
// than its channel count or holds a null plane.
void mixPlanes(std::span<const float* const> source, std::int64_t sourceChannels, std::span<float* const> dest,
               std::int64_t destChannels, std::int64_t frames) noexcept;

// Whether the mix from `sourceChannels` to `destChannels` only copies and silences planes (no sum and no
// gain), and if so which: `sourceOfDest[d]` becomes the source channel that mixPlanes copies into
// destination d, or -1 where it writes silence. False, the table untouched, for the mixes that sum, for
// counts of 0 or less, and for a table shorter than `destChannels`. Real-time safe.
bool copyRouting(std::int64_t sourceChannels, std::int64_t destChannels, std::span<std::int64_t> sourceOfDest) noexcept;

// The same mix over lists: `destChannels` lists as long as the first source channel. A shorter source
// channel reads as silence past its end.
std::vector<std::vector<float>> mix(const std::vector<std::vector<float>>& source, std::uint32_t destChannels);

}  // namespace brume::ChannelMixer
