// RouteCoordinatorError: construction and texts.
#include <Routing/RouteCoordinatorError.hpp>

#include <utility>

namespace brume {

namespace {

// Builds the error values for route coordination, each a case paired with a payload, and turns
// them into two kinds of text. The named factories pair a case with the payload it needs, the
// constructor composes the plain text once from that payload, and description() composes a
// readable sentence on each call. The accessors test which payload alternative is held, not the
// case, so they give null or nullopt when it is another one.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

// The body reads payload_ because the parameter has already been moved from. A payload that
// matches no branch leaves the bare case name as the plain text.
RouteCoordinatorError::RouteCoordinatorError(Case kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {
    plainText_ = std::string(caseName(kind_));
    if (const auto* validation = std::get_if<PipelineValidationError>(&payload_)) {
        plainText_.append("(").append(validation->what()).append(")");
    } else if (const auto* text = std::get_if<std::string>(&payload_)) {
        plainText_.append("(").append(quoted(*text)).append(")");
    } else if (const auto* stale = std::get_if<StaleRoute>(&payload_)) {
        // A missing actual UID prints as none without quotes, which keeps it apart from a UID
        // whose text is "none". Expecting "A" and finding nothing gives staleRoute(expectedUID:
        // "A", actualUID: none).
        plainText_.append("(expectedUID: ")
            .append(quoted(stale->expectedUID))
            .append(", actualUID: ")
            .append(stale->actualUID ? quoted(*stale->actualUID) : std::string("none"))
            .append(")");
    } else if (const auto* node = std::get_if<UUID>(&payload_)) {
        plainText_.append("(").append(node->uuidString()).append(")");
    }
}

RouteCoordinatorError RouteCoordinatorError::invalidTransaction(PipelineValidationError error) {
    return {Case::invalidTransaction, std::move(error)};
}
RouteCoordinatorError RouteCoordinatorError::physicalDevice(std::string text) {
    return {Case::physicalDevice, std::move(text)};
}
RouteCoordinatorError RouteCoordinatorError::staleRoute(std::string expectedUID, std::optional<std::string> actualUID) {
    return {Case::staleRoute, StaleRoute{std::move(expectedUID), std::move(actualUID)}};
}
RouteCoordinatorError RouteCoordinatorError::audioUnitNodeUnavailable(UUID node) {
    return {Case::audioUnitNodeUnavailable, node};
}
RouteCoordinatorError RouteCoordinatorError::audioUnitPreparation(std::string text) {
    return {Case::audioUnitPreparation, std::move(text)};
}
RouteCoordinatorError RouteCoordinatorError::virtualEndpointLoop() { return {Case::virtualEndpointLoop, {}}; }
RouteCoordinatorError RouteCoordinatorError::preparationFailed() { return {Case::preparationFailed, {}}; }
RouteCoordinatorError RouteCoordinatorError::noConfiguration() { return {Case::noConfiguration, {}}; }

// The pointer refers into this error's own payload, so it must not outlive the error.
const PipelineValidationError* RouteCoordinatorError::validationError() const noexcept {
    return std::get_if<PipelineValidationError>(&payload_);
}

// physicalDevice and audioUnitPreparation both carry a string, so a non-null result does not tell
// which of the two cases this is.
const std::string* RouteCoordinatorError::text() const noexcept { return std::get_if<std::string>(&payload_); }

const RouteCoordinatorError::StaleRoute* RouteCoordinatorError::staleRouteUIDs() const noexcept {
    return std::get_if<StaleRoute>(&payload_);
}

std::optional<UUID> RouteCoordinatorError::node() const noexcept {
    if (const auto* node = std::get_if<UUID>(&payload_)) {
        return *node;
    }
    return std::nullopt;
}

// std::get throws when the payload is not the alternative its case expects. A new case therefore
// needs its factory and its branch here to agree on the payload type.
std::string RouteCoordinatorError::description() const {
    switch (kind_) {
    case Case::invalidTransaction:
        // The validation error has no text of its own: every refusal shows this one.
        return "The pipeline configuration is invalid.";
    case Case::physicalDevice:
        return "The physical audio device could not be opened: " + std::get<std::string>(payload_);
    case Case::staleRoute: {
        const auto& stale = std::get<StaleRoute>(payload_);
        return "The active route changed (expected " + stale.expectedUID + ", found " +
               stale.actualUID.value_or("none") + "); try again.";
    }
    case Case::audioUnitNodeUnavailable:
        return "Audio Unit " + std::get<UUID>(payload_).uuidString() +
               " is not in the active route; apply the current pipeline first.";
    case Case::audioUnitPreparation:
        return "The Audio Unit pipeline could not be prepared: " + std::get<std::string>(payload_);
    case Case::virtualEndpointLoop:
        return "A Brume virtual endpoint cannot be used as its own physical route.";
    case Case::preparationFailed:
        return "The Audio Unit pipeline could not be prepared.";
    case Case::noConfiguration:
        return "No active route exists; apply a pipeline before changing bypass.";
    }
    // Reached only when kind_ holds none of the listed values; the result is then an empty string.
    return {};
}

// The views point at string literals, so they stay valid for the whole program. The constructor
// uses these names as the start of the plain text.
std::string_view caseName(RouteCoordinatorError::Case kind) noexcept {
    using Case = RouteCoordinatorError::Case;
    switch (kind) {
    case Case::invalidTransaction:
        return "invalidTransaction";
    case Case::physicalDevice:
        return "physicalDevice";
    case Case::staleRoute:
        return "staleRoute";
    case Case::audioUnitNodeUnavailable:
        return "audioUnitNodeUnavailable";
    case Case::audioUnitPreparation:
        return "audioUnitPreparation";
    case Case::virtualEndpointLoop:
        return "virtualEndpointLoop";
    case Case::preparationFailed:
        return "preparationFailed";
    case Case::noConfiguration:
        return "noConfiguration";
    }
    return "unknown";
}

}  // namespace brume
