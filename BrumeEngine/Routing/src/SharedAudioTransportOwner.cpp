// The start-up order: input region, output region, transport, attachment.
#include <Routing/SharedAudioTransportOwner.hpp>

#include <Routing/SharedAudioTransportError.hpp>

#include <utility>

namespace brume {

// Makes the input and output regions, attaches a new transport to them and keeps the three as
// members. This constructor delegates to the one below with default Calls. A region that cannot be
// made ends construction with mappingUnavailable, while an error thrown by attach() passes through
// unchanged.
SharedAudioTransportOwner::SharedAudioTransportOwner(const SharedAudioLayout& layout,
                                                     std::shared_ptr<DriverMappedTransportControl> control)
    : SharedAudioTransportOwner(layout, std::move(control), ProcessSharedAudioRegion::Calls{}) {}

SharedAudioTransportOwner::SharedAudioTransportOwner(const SharedAudioLayout& layout,
                                                     std::shared_ptr<DriverMappedTransportControl> control,
                                                     const ProcessSharedAudioRegion::Calls& calls) {
    // A throw from here on destroys the regions made so far, which removes their files.
    auto input = ProcessSharedAudioRegion::make(layout, AudioDirection::input, calls);
    if (!input) {
        throw SharedAudioTransportError::mappingUnavailable();
    }
    auto output = ProcessSharedAudioRegion::make(layout, AudioDirection::output, calls);
    if (!output) {
        throw SharedAudioTransportError::mappingUnavailable();
    }
    auto transport = std::make_shared<SharedAudioTransport>(layout);
    transport->attach(input->region(), output->region(), std::move(control));
    // Until attach() has succeeded the regions belong to the locals. The control object was moved
    // into the transport, so `control` is empty by now.
    inputRegion_ = std::move(input);
    outputRegion_ = std::move(output);
    transport_ = std::move(transport);
}

}  // namespace brume
