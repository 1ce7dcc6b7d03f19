// The nine route-transaction checks, in order.
#include <BrumeCore/PipelineValidator.hpp>

#include <BrumeCore/ConfigurationLimits.hpp>
#include <BrumeCore/TextRules.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace brume::PipelineValidator {

namespace {

// Sizes are reported as 32-bit counts; a list longer than that saturates rather than wraps.
std::uint32_t count32(std::size_t size) noexcept {
    // A bare cast would turn a size of 4,294,967,296 into 0; this reports 4,294,967,295.
    return static_cast<std::uint32_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

constexpr auto maximumNodes = static_cast<std::size_t>(ConfigurationLimits::maximumNodesPerPipeline);
constexpr std::uint32_t maximumRouteChannels = 32;

// The finite test is needed beside the sign test because positive infinity is also greater than
// zero.
bool isProcessable(const AudioStreamFormat& format) noexcept {
    return format.sampleRepresentation() == AudioSampleRepresentation::float32 && !format.interleaved() &&
           std::isfinite(format.sampleRate()) && format.sampleRate() > 0 && format.channels() >= 1;
}

bool isUsable(const AUComponentDescriptor& component, const std::vector<AUComponentDescriptor>& supported) {
    // Zero codes cannot be built today, but the rule stands in case a descriptor ever arrives unchecked.
    if (component.type() == 0 || component.subtype() == 0 || component.manufacturer() == 0) return false;
    if (component.displayName().empty()) return false;
    return std::find(supported.begin(), supported.end(), component) != supported.end();
}

}  // namespace

// Stops at the first failed check, so when several rules are broken the order decides which error
// the caller sees. Both list sizes are checked before the loops that search them, which bounds
// that work.
Result<void, PipelineValidationError> validate(const RouteTransaction& transaction) {
    using Failure = Result<void, PipelineValidationError>;
    const auto& configuration = transaction.configuration();
    const auto& capabilities = transaction.capabilities();
    const auto& supported = capabilities.supportedComponents();
    const auto& format = capabilities.format();
    const auto& nodes = configuration.nodes();
    const auto& uid = configuration.device().uid();

    if (supported.size() > static_cast<std::size_t>(RouteCapabilities::maximumSupportedComponents)) {
        return Failure::failure(PipelineValidationError::tooManySupportedComponents(count32(supported.size())));
    }
    // Tested before the comparison, so that two empty UIDs cannot pass as a match.
    if (uid.empty()) return Failure::failure(PipelineValidationError::emptyDeviceUID());
    // Device UIDs compare as texts do everywhere else (the store's look-up included): by canonical equivalence.
    if (!text::canonicallyEqual(uid, capabilities.deviceUID())) return Failure::failure(PipelineValidationError::deviceUIDMismatch());
    if (capabilities.direction() != configuration.direction()) {
        return Failure::failure(PipelineValidationError::directionMismatch());
    }
    // Comes before the channel limits, so a format with zero channels is reported as unsupported.
    if (!isProcessable(format)) return Failure::failure(PipelineValidationError::unsupportedFormat());
    // The lower of the two limits wins: 40 channels fail even if the route allows 64, and 6 fail
    // on a route that allows 2. The error carries the format's count, not the limit.
    if (format.channels() > maximumRouteChannels || format.channels() > capabilities.maximumChannels()) {
        return Failure::failure(PipelineValidationError::tooManyChannels(format.channels()));
    }
    if (nodes.size() > maximumNodes) return Failure::failure(PipelineValidationError::tooManyNodes(count32(nodes.size())));

    std::unordered_set<UUID> seen;
    for (const auto& node : nodes) {
        // insert reports false for an id already in the set, so the error names the first id met a
        // second time.
        if (!seen.insert(node.id()).second) return Failure::failure(PipelineValidationError::duplicateNode(node.id()));
    }

    // Bypass lifts only this component check: a bypassed pipeline may name components that are not
    // supported, but its device, format, node count and node ids must still pass.
    if (!configuration.bypassed()) {
        for (const auto& node : nodes) {
            if (!isUsable(node.component(), supported)) {
                return Failure::failure(PipelineValidationError::unsupportedComponent(node.component()));
            }
        }
    }
    return Failure::success();
}

}  // namespace brume::PipelineValidator
