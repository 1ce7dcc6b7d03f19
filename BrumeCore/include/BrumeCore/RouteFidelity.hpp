// RouteFidelity: the tag an active route state carries, telling whether the route processes the
// signal or passes it bit for bit. Its JSON form is the raw value text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace brume {

enum class RouteFidelity : std::uint8_t { processed, bitPerfect };

// "processed" or "bitPerfect".
std::string_view rawValue(RouteFidelity fidelity) noexcept;

// Exact, case-sensitive match of the two raw values; nothing for any other text.
std::optional<RouteFidelity> makeRouteFidelity(std::string_view rawValue) noexcept;

}  // namespace brume

template <>
struct std::hash<brume::RouteFidelity> {
    std::size_t operator()(brume::RouteFidelity fidelity) const noexcept {
        return std::hash<std::string_view>{}(brume::rawValue(fidelity));
    }
};
