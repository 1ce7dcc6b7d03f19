// EngineProtocolLimits: the bounds of the control protocol's messages, enforced when a command or event is
// written and again when it is read. Counts and lengths may reach a bound but not pass it; the band count
// must be met exactly. Text lengths are user-perceived characters.
#pragma once

#include <cstdint>

namespace brume::EngineProtocolLimits {

// Levels in an outputMeter and in a routeSpectrum event, exactly.
inline constexpr std::int64_t meterBandCount = 6;
// Devices in one devices event.
inline constexpr std::int64_t maximumDevices = 256;
// Components in one components event.
inline constexpr std::int64_t maximumComponents = 256;
// Characters of an error event's text and of an outputMeter issue; also the length to which error
// descriptions are cut in replies.
inline constexpr std::int64_t maximumMessageCharacters = 4096;
// Characters of the expectedActiveUID of setBypassed and openAudioUnitEditor.
inline constexpr std::int64_t maximumDeviceUIDCharacters = 256;
// Names in one clients event.
inline constexpr std::int64_t maximumClientNames = 16;
// Characters of one client name.
inline constexpr std::int64_t maximumClientNameCharacters = 64;

// Bytes of one encoded envelope, either side. Nothing larger is parsed, so no message can make the reader
// build an unbounded tree; the transport uses the same bound. The largest legal command is an activate of
// 64 nodes each carrying 512 KiB of plug-in state, which Base64 makes about 44.7 MB; the rest leaves room
// for parameters, components and texts.
inline constexpr std::int64_t maximumEnvelopeBytes = std::int64_t{48} << 20;

}  // namespace brume::EngineProtocolLimits
