// The width rule of a route activation, with the chain's one retry at the fallback width.
#include <Routing/RouteWidthNegotiation.hpp>

#include <Routing/PassthroughRouteChain.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>

#include <stdexcept>

namespace brume::RouteWidthNegotiation {

namespace {

// Settles the channel width of a route and builds its chain. makeChain() asks the caller's factory
// for a chain at the processing width and, if the configuration has nodes and that attempt fails,
// once more at the fallback width; the result carries the width that worked. prepared() turns a
// null chain into an exception, so a factory that returns nothing and one that throws take the
// same path.
std::shared_ptr<RouteChain> prepared(const std::function<std::shared_ptr<RouteChain>(const AudioStreamFormat&)>& prepare,
                                     const AudioStreamFormat& format) {
    auto chain = prepare(format);
    if (!chain) {
        throw std::runtime_error("the chain factory made no chain");
    }
    return chain;
}

}  // namespace

// With 2 virtual channels and a transaction format of 6, output runs at 2 and input at 6.
std::uint32_t processingChannels(AudioDirection direction, std::uint32_t virtualChannels,
                                 const AudioStreamFormat& transactionFormat) noexcept {
    return direction == AudioDirection::output ? virtualChannels : transactionFormat.channels();
}

// Keeps the sample rate alone; the chain gets non-interleaved float32 whatever the processing
// format was.
AudioStreamFormat chainFormat(const AudioStreamFormat& processing, std::uint32_t channels) noexcept {
    return AudioStreamFormat(processing.sampleRate(), channels, false, AudioSampleRepresentation::float32);
}

NegotiatedChain makeChain(const DevicePipelineConfiguration& configuration, const AudioStreamFormat& processing,
                          const std::function<std::shared_ptr<RouteChain>(const AudioStreamFormat&)>& prepare) {
    const std::uint32_t width = processing.channels();
    // Without nodes there is no second attempt, and the first failure goes to the caller.
    if (configuration.nodes().empty()) {
        return {prepared(prepare, chainFormat(processing, width)), width};
    }
    try {
        return {prepared(prepare, chainFormat(processing, width)), width};
    } catch (...) {
        // Many plug-ins handle only stereo; the first failure says nothing the second would not.
    }
    // A failure here reaches the caller.
    return {prepared(prepare, chainFormat(processing, fallbackChainChannels)), fallbackChainChannels};
}

NegotiatedChain passthrough(const AudioStreamFormat& processing) {
    return {std::make_shared<PassthroughRouteChain>(processing.channels()), processing.channels()};
}

RouteWidthPlan plan(std::uint32_t processingChannels, std::uint32_t chainChannels, std::uint32_t hardwareChannels) {
    const auto supported = [](std::uint32_t channels) {
        return channels >= minimumChannels && channels <= maximumChannels;
    };
    // Both outer widths must lie in the supported range, ends included.
    if (!supported(processingChannels) || !supported(hardwareChannels)) {
        throw PhysicalDeviceIOError::unsupportedFormat();
    }
    return RouteWidthPlan(processingChannels, chainChannels, hardwareChannels);
}

}  // namespace brume::RouteWidthNegotiation
