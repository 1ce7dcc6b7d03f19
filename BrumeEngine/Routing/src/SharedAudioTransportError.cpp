// SharedAudioTransportError: construction and the plain form.
#include <Routing/SharedAudioTransportError.hpp>

namespace brume {

// Describes a failure of the shared transport as a case with an optional direction. The
// constructor composes the plain text once, from the case name and the direction if there is one,
// so an invalid input region reads "invalidRegion(input)". The static makers below choose the
// case, and invalidRegion is the one that also sets a direction.
SharedAudioTransportError::SharedAudioTransportError(Case kind, std::optional<AudioDirection> direction)
    : kind_(kind), direction_(direction), plainText_(caseName(kind)) {
    if (direction_) {
        plainText_.append(*direction_ == AudioDirection::input ? "(input)" : "(output)");
    }
}

SharedAudioTransportError SharedAudioTransportError::invalidRegion(AudioDirection direction) {
    return {Case::invalidRegion, direction};
}
SharedAudioTransportError SharedAudioTransportError::driverRejectedPair() { return {Case::driverRejectedPair, {}}; }
SharedAudioTransportError SharedAudioTransportError::inconsistentLayout() { return {Case::inconsistentLayout, {}}; }
SharedAudioTransportError SharedAudioTransportError::mappingUnavailable() { return {Case::mappingUnavailable, {}}; }

std::string_view caseName(SharedAudioTransportError::Case kind) noexcept {
    using Case = SharedAudioTransportError::Case;
    switch (kind) {
    case Case::invalidRegion:
        return "invalidRegion";
    case Case::driverRejectedPair:
        return "driverRejectedPair";
    case Case::inconsistentLayout:
        return "inconsistentLayout";
    case Case::mappingUnavailable:
        return "mappingUnavailable";
    }
    // Reached for a value that matches none of the cases above.
    return "unknown";
}

}  // namespace brume
