// Hash mixing for the configuration records (internal).
#pragma once

#include <cstddef>

namespace brume::detail {

inline std::size_t hashCombine(std::size_t seed, std::size_t value) noexcept {
    return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

}  // namespace brume::detail
