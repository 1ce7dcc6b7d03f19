// BrumePeer: raw values and the requirement text.
#include <BrumeCore/BrumePeer.hpp>

namespace brume {

// Tests for app alone, so a value that is not app yields the engine identifier.
std::string_view rawValue(BrumePeer peer) noexcept {
    return peer == BrumePeer::app ? BrumeSigningIdentity::appBundleIdentifier
                                  : BrumeSigningIdentity::engineBundleIdentifier;
}

// Inverts rawValue by trying each listed peer; the match is exact and case-sensitive, and unknown
// text gives nullopt.
std::optional<BrumePeer> makeBrumePeer(std::string_view rawValue) noexcept {
    for (BrumePeer peer : allBrumePeers) {
        // Qualified because the parameter hides the function of the same name.
        if (rawValue == brume::rawValue(peer)) {
            return peer;
        }
    }
    return std::nullopt;
}

std::string requirement(BrumePeer peer) {
    std::string text = "anchor apple generic and identifier";
    text += " \"";
    text += rawValue(peer);
    text += "\" and certificate leaf[subject.OU] =";
    text += " \"";
    text += BrumeSigningIdentity::teamIdentifier;
    text += "\"";
    return text;
}

}  // namespace brume
