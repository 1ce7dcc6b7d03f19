// BrumePeer: the two signed programs that talk to each other over the control service, with the
// code-signing requirement by which each recognises the other. Raw values are the bundle identifiers of
// the build's signing identity (BrumeSigningIdentity), the same in every deliverable.
#pragma once

#include <BrumeCore/BrumeSigningIdentity.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brume {

enum class BrumePeer : std::uint8_t { app, engine };

inline constexpr std::array<BrumePeer, 2> allBrumePeers{BrumePeer::app, BrumePeer::engine};

// The peer's bundle identifier.
std::string_view rawValue(BrumePeer peer) noexcept;

// Exact match of the two bundle identifiers; nothing for any other text.
std::optional<BrumePeer> makeBrumePeer(std::string_view rawValue) noexcept;

// anchor apple generic and identifier "<bundle id>" and certificate leaf[subject.OU] = "<team id>"
std::string requirement(BrumePeer peer);

}  // namespace brume

template <>
struct std::hash<brume::BrumePeer> {
    std::size_t operator()(brume::BrumePeer peer) const noexcept {
        return std::hash<std::string_view>{}(brume::rawValue(peer));
    }
};
