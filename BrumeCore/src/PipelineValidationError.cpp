// PipelineValidationError cases and their plain textual form.
#include <BrumeCore/PipelineValidationError.hpp>

#include <utility>

namespace brume {

namespace {

// Builds validation errors that carry a case, at most one payload value and a text made once at
// construction. The named factories pair each case with its payload, and the constructor joins the
// case name with the payload's text. The accessors hand the payload back only when it has the type
// asked for, and a payload without a value adds nothing to the text.
std::string payloadText(const std::variant<std::monostate, std::uint32_t, UUID, AUComponentDescriptor>& payload) {
    if (const auto* count = std::get_if<std::uint32_t>(&payload)) return "(" + std::to_string(*count) + ")";
    if (const auto* id = std::get_if<UUID>(&payload)) return "(" + id->uuidString() + ")";
    if (const auto* component = std::get_if<AUComponentDescriptor>(&payload)) {
        // The three component codes are written as decimal numbers, not as four-character text.
        return "(type: " + std::to_string(component->type()) + ", subtype: " + std::to_string(component->subtype()) +
               ", manufacturer: " + std::to_string(component->manufacturer()) +
               ", version: " + std::to_string(component->version()) + ", displayName: \"" +
               component->displayName() + "\")";
    }
    return "";
}

}  // namespace

// The text is built from payload_, since the parameter has been moved from by then; payload_ must
// therefore stay declared before text_ in the class. A tooManyNodes error with count 70 reads
// "tooManyNodes(70)".
PipelineValidationError::PipelineValidationError(Case kind, Payload payload)
    : kind_(kind), payload_(std::move(payload)), text_(std::string(caseName(kind)) + payloadText(payload_)) {}

PipelineValidationError PipelineValidationError::tooManyChannels(std::uint32_t channels) {
    return {Case::tooManyChannels, channels};
}
PipelineValidationError PipelineValidationError::duplicateNode(UUID id) { return {Case::duplicateNode, id}; }
PipelineValidationError PipelineValidationError::tooManyNodes(std::uint32_t count) { return {Case::tooManyNodes, count}; }
PipelineValidationError PipelineValidationError::tooManySupportedComponents(std::uint32_t count) {
    return {Case::tooManySupportedComponents, count};
}
PipelineValidationError PipelineValidationError::unsupportedComponent(AUComponentDescriptor component) {
    return {Case::unsupportedComponent, std::move(component)};
}
// The empty braces give a payload holding monostate, so the text is the case name alone and all
// three accessors come back empty.
PipelineValidationError PipelineValidationError::emptyDeviceUID() { return {Case::emptyDeviceUID, {}}; }
PipelineValidationError PipelineValidationError::deviceUIDMismatch() { return {Case::deviceUIDMismatch, {}}; }
PipelineValidationError PipelineValidationError::directionMismatch() { return {Case::directionMismatch, {}}; }
PipelineValidationError PipelineValidationError::unsupportedFormat() { return {Case::unsupportedFormat, {}}; }

// Three cases carry a count (channels, nodes, supported components), so the number means something
// only together with the case.
std::optional<std::uint32_t> PipelineValidationError::count() const noexcept {
    if (const auto* count = std::get_if<std::uint32_t>(&payload_)) return *count;
    return std::nullopt;
}

std::optional<UUID> PipelineValidationError::nodeID() const noexcept {
    if (const auto* id = std::get_if<UUID>(&payload_)) return *id;
    return std::nullopt;
}

// Points into this error's own payload, so it must not be used after the error is gone; count()
// and nodeID() return copies instead. Null when the payload is of another type.
const AUComponentDescriptor* PipelineValidationError::component() const noexcept {
    return std::get_if<AUComponentDescriptor>(&payload_);
}

std::string_view caseName(PipelineValidationError::Case kind) noexcept {
    switch (kind) {
        case PipelineValidationError::Case::tooManyChannels:
            return "tooManyChannels";
        case PipelineValidationError::Case::duplicateNode:
            return "duplicateNode";
        case PipelineValidationError::Case::tooManyNodes:
            return "tooManyNodes";
        case PipelineValidationError::Case::tooManySupportedComponents:
            return "tooManySupportedComponents";
        case PipelineValidationError::Case::unsupportedComponent:
            return "unsupportedComponent";
        case PipelineValidationError::Case::emptyDeviceUID:
            return "emptyDeviceUID";
        case PipelineValidationError::Case::deviceUIDMismatch:
            return "deviceUIDMismatch";
        case PipelineValidationError::Case::directionMismatch:
            return "directionMismatch";
        case PipelineValidationError::Case::unsupportedFormat:
            return "unsupportedFormat";
    }
    return "?";
}

}  // namespace brume
