// RouteCoordinatorError: the refusals and failures of the route coordinators and the input monitor, with the
// texts the control application shows. Device-layer failures keep their own type (PhysicalDeviceIOError).
#pragma once

#include <BrumeCore/PipelineValidationError.hpp>
#include <BrumeCore/UUID.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brume {

class RouteCoordinatorError : public std::exception {
public:
    // The order of the cases is part of the type.
    enum class Case : std::uint8_t {
        invalidTransaction,
        physicalDevice,
        staleRoute,
        audioUnitNodeUnavailable,
        audioUnitPreparation,
        virtualEndpointLoop,
        preparationFailed,
        noConfiguration,
    };

    // The client named another device than the route's: the UID it expected and the one in use, if any.
    struct StaleRoute {
        std::string expectedUID;
        std::optional<std::string> actualUID;
        friend bool operator==(const StaleRoute&, const StaleRoute&) = default;
    };

    static RouteCoordinatorError invalidTransaction(PipelineValidationError error);
    static RouteCoordinatorError physicalDevice(std::string text);
    static RouteCoordinatorError staleRoute(std::string expectedUID, std::optional<std::string> actualUID);
    static RouteCoordinatorError audioUnitNodeUnavailable(UUID node);
    static RouteCoordinatorError audioUnitPreparation(std::string text);
    static RouteCoordinatorError virtualEndpointLoop();
    static RouteCoordinatorError preparationFailed();
    static RouteCoordinatorError noConfiguration();

    Case kind() const noexcept { return kind_; }
    // The payload of invalidTransaction.
    const PipelineValidationError* validationError() const noexcept;
    // The payload of physicalDevice and audioUnitPreparation.
    const std::string* text() const noexcept;
    // The payload of staleRoute.
    const StaleRoute* staleRouteUIDs() const noexcept;
    // The payload of audioUnitNodeUnavailable.
    std::optional<UUID> node() const noexcept;

    // The user-facing text, e.g. "No active route exists; apply a pipeline before changing bypass."
    std::string description() const;
    // Case name with payload, e.g. `physicalDevice("...")` or `staleRoute(expectedUID: "a", actualUID: none)`.
    const char* what() const noexcept override { return plainText_.c_str(); }

    // Same case and equal payloads (validation errors by their own equality).
    bool operator==(const RouteCoordinatorError& other) const { return kind_ == other.kind_ && payload_ == other.payload_; }

private:
    using Payload = std::variant<std::monostate, PipelineValidationError, std::string, StaleRoute, UUID>;

    RouteCoordinatorError(Case kind, Payload payload);

    Case kind_;
    Payload payload_;
    std::string plainText_;
};

std::string_view caseName(RouteCoordinatorError::Case kind) noexcept;

}  // namespace brume
