// AUComponentCatalogError: construction and texts.
#include <Hosting/AUComponentCatalogError.hpp>

namespace brume {

// Writes the codes as decimal numbers, not as four characters: codes 1, 2 and 3 give
// "AUComponentIdentity(type: 1, subtype: 2, manufacturer: 3)". Both the short text and
// description() use it.
std::string identityText(const AUComponentIdentity& identity) {
    return "AUComponentIdentity(type: " + std::to_string(identity.type()) +
           ", subtype: " + std::to_string(identity.subtype()) +
           ", manufacturer: " + std::to_string(identity.manufacturer()) + ")";
}

// Builds the short text from the case name plus whichever payload is held:
// componentInstantiation(-50) gives "componentInstantiation(-50)". The parameter has been moved
// from by the time the body runs, so the body must read payload_.
AUComponentCatalogError::AUComponentCatalogError(Case kind, Payload payload)
    : kind_(kind), payload_(std::move(payload)) {
    plainText_ = std::string(caseName(kind_));
    if (const auto* identity = std::get_if<AUComponentIdentity>(&payload_)) {
        plainText_.append("(").append(identityText(*identity)).append(")");
    } else if (const auto* direction = std::get_if<AudioDirection>(&payload_)) {
        // rawValue() is called only for the two known directions. Any other value is printed as
        // its number, so a direction cast from 7 appears as "(7)".
        const bool known = *direction == AudioDirection::input || *direction == AudioDirection::output;
        plainText_.append("(")
            .append(known ? std::string(rawValue(*direction))
                          : std::to_string(static_cast<unsigned>(*direction)))
            .append(")");
    } else if (const auto* status = std::get_if<std::int32_t>(&payload_)) {
        plainText_.append("(").append(std::to_string(*status)).append(")");
    }
}

// These factories pair each case with the one payload type that description() expects. A case
// built with another type would make std::get throw there.
AUComponentCatalogError AUComponentCatalogError::duplicateDescriptor(AUComponentIdentity identity) {
    return {Case::duplicateDescriptor, identity};
}
AUComponentCatalogError AUComponentCatalogError::unsupportedDirection(AudioDirection direction) {
    return {Case::unsupportedDirection, direction};
}
AUComponentCatalogError AUComponentCatalogError::componentNotFound(AUComponentIdentity identity) {
    return {Case::componentNotFound, identity};
}
AUComponentCatalogError AUComponentCatalogError::componentInstantiation(std::int32_t status) {
    return {Case::componentInstantiation, status};
}
// Carries no payload, so its short text is the bare case name and all three accessors return
// nullopt.
AUComponentCatalogError AUComponentCatalogError::unsupportedFormat() { return {Case::unsupportedFormat, {}}; }

// Present for duplicateDescriptor and componentNotFound alike; the case tells them apart.
std::optional<AUComponentIdentity> AUComponentCatalogError::identity() const noexcept {
    if (const auto* identity = std::get_if<AUComponentIdentity>(&payload_)) {
        return *identity;
    }
    return std::nullopt;
}

std::optional<AudioDirection> AUComponentCatalogError::direction() const noexcept {
    if (const auto* direction = std::get_if<AudioDirection>(&payload_)) {
        return *direction;
    }
    return std::nullopt;
}

// Holds the platform's status, or parameterError where the catalogue had none to pass on.
std::optional<std::int32_t> AUComponentCatalogError::status() const noexcept {
    if (const auto* status = std::get_if<std::int32_t>(&payload_)) {
        return *status;
    }
    return std::nullopt;
}

// Unlike the accessors, which return nullopt on a mismatch, this reads the payload with std::get
// and depends on the pairing made by the factories. A new case with a payload needs its factory
// and its branch here to agree on the type.
std::string AUComponentCatalogError::description() const {
    switch (kind_) {
    case Case::duplicateDescriptor:
        return "Duplicate Audio Unit descriptor: " + identityText(std::get<AUComponentIdentity>(payload_)) + ".";
    case Case::unsupportedDirection:
        return std::string("Audio Units are not supported for the ") +
               (std::get<AudioDirection>(payload_) == AudioDirection::output ? "output" : "input") + " route.";
    case Case::componentNotFound:
        return "Audio Unit component not found: " + identityText(std::get<AUComponentIdentity>(payload_)) + ".";
    case Case::componentInstantiation:
        return "The Audio Unit could not be instantiated (OSStatus " +
               std::to_string(std::get<std::int32_t>(payload_)) + ").";
    case Case::unsupportedFormat:
        return "The Audio Unit does not support Brume's audio format.";
    }
    // Only a value outside the enumerators gets here, and it yields an empty string.
    return {};
}

// Returns views of string literals, which never dangle. The constructor uses these names as the
// start of plainText_.
std::string_view caseName(AUComponentCatalogError::Case kind) noexcept {
    switch (kind) {
    case AUComponentCatalogError::Case::duplicateDescriptor:
        return "duplicateDescriptor";
    case AUComponentCatalogError::Case::unsupportedDirection:
        return "unsupportedDirection";
    case AUComponentCatalogError::Case::componentNotFound:
        return "componentNotFound";
    case AUComponentCatalogError::Case::componentInstantiation:
        return "componentInstantiation";
    case AUComponentCatalogError::Case::unsupportedFormat:
        return "unsupportedFormat";
    }
    return "unknown";
}

}  // namespace brume
