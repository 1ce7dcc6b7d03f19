// Private helper: folds one more hash into a running one, so that field order matters.
#pragma once

#include <cstddef>

namespace brume {

inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace brume
