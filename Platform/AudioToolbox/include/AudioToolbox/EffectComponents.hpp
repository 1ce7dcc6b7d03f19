// The stand-in's own effect components, built in under its own codes (manufacturer 'Stdn'), so that chains
// really process audio:
//   - Gain ('aufx' 'gain'): out = in x g, g = 10^(dB / 20) worked out in double precision and rounded to a
//     float once; any width 1 to 32.
//   - Three-band equaliser ('aufx' 'eq3b'): three peaking biquads in series (the audio-EQ cookbook's
//     peaking filter, coefficients and state in double precision, transposed direct form II), frequency,
//     gain and Q per band; a frequency at or above 0.49 x the rate is taken as 0.49 x the rate.
//     Any width 1 to 32.
//   - Delay ('aufx' 'dely'): out[n] = in[n - d], d the parameter in whole samples (rounded down); latency
//     d / rate seconds. Mono and stereo only, so that a wider format is refused.
//   - Asynchronous gain ('aufx' 'gnv3', flags: version 3): Gain, made through AVFoundation's asynchronous
//     instantiation (at once, on the stand-in's queue).
//   - Music-effect gain ('aumf' 'gain'): Gain registered again as a music effect.
// All are version 1.0.0 (0x10000) and start at 44.1 kHz stereo.
#pragma once

#include <AudioToolbox/Types.hpp>

namespace platform::audiotoolbox::effects {

inline constexpr std::uint32_t version = 0x10000;

inline constexpr AudioComponentDescription gain{componentType::effect, componentSubType::gain,
                                                componentManufacturer::standIn, 0, 0};
inline constexpr AudioComponentDescription equaliser{componentType::effect, componentSubType::equaliser,
                                                     componentManufacturer::standIn, 0, 0};
inline constexpr AudioComponentDescription delay{componentType::effect, componentSubType::delay,
                                                 componentManufacturer::standIn, 0, 0};
inline constexpr AudioComponentDescription asynchronousGain{componentType::effect, componentSubType::asynchronousGain,
                                                            componentManufacturer::standIn,
                                                            componentFlags::isV3AudioUnit, 0};
inline constexpr AudioComponentDescription musicEffectGain{componentType::musicEffect, componentSubType::gain,
                                                           componentManufacturer::standIn, 0, 0};

// Gain: parameter 0, decibels, -96 to +24, default 0.
namespace gainParameter {
inline constexpr AudioUnitParameterID gain = 0;
}

// Equaliser bands 0, 1, 2 (defaults 100 Hz, 1 kHz, 10 kHz): frequency 20 to 20000 Hz, gain -24 to +24 dB
// (default 0), Q 0.1 to 10 (default 0.7071).
namespace equaliserParameter {
inline constexpr std::uint32_t bands = 3;
constexpr AudioUnitParameterID frequency(std::uint32_t band) noexcept { return band * 3; }
constexpr AudioUnitParameterID gain(std::uint32_t band) noexcept { return band * 3 + 1; }
constexpr AudioUnitParameterID q(std::uint32_t band) noexcept { return band * 3 + 2; }
}  // namespace equaliserParameter

// Delay: parameter 0, samples, 0 to 96000, default 0.
namespace delayParameter {
inline constexpr AudioUnitParameterID delay = 0;
inline constexpr float longest = 96000;
}  // namespace delayParameter

}  // namespace platform::audiotoolbox::effects
