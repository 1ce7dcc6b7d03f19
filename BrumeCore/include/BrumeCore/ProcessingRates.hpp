// ProcessingRates: the six sample rates that the engine and the driver process at. Every rate either side
// accepts is checked with `contains`, which is exact: a rate a fraction of a hertz off is a different rate.
#pragma once

#include <array>

namespace brume::ProcessingRates {

inline constexpr std::array<double, 6> supported{44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};

inline constexpr double standard = 48000.0;

// Exact floating-point equality; a NaN equals nothing, so it is never contained.
constexpr bool contains(double rate) noexcept {
    for (double candidate : supported) {
        if (candidate == rate) {
            return true;
        }
    }
    return false;
}

}  // namespace brume::ProcessingRates
