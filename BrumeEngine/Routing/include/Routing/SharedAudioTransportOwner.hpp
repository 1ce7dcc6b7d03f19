// SharedAudioTransportOwner: the process's one shared transport, built at start-up: it creates the input
// and then the output region file, attaches both to the driver through the control, and keeps the files
// in place for as long as it lives (the whole process). Routes take its transport.
#pragma once

#include <Routing/DriverMappedTransportControl.hpp>
#include <Routing/ProcessSharedAudioRegion.hpp>
#include <Routing/SharedAudioTransport.hpp>

#include <BrumeCore/SharedAudioLayout.hpp>

#include <memory>

namespace brume {

class SharedAudioTransportOwner {
public:
    // Throws SharedAudioTransportError: mappingUnavailable when a region file cannot be created (one made
    // already is removed), or the attachment's error (both files are then removed). Start-up's thread.
    SharedAudioTransportOwner(const SharedAudioLayout& layout, std::shared_ptr<DriverMappedTransportControl> control);
    // The same with the region files made through `calls`.
    SharedAudioTransportOwner(const SharedAudioLayout& layout, std::shared_ptr<DriverMappedTransportControl> control,
                              const ProcessSharedAudioRegion::Calls& calls);
    SharedAudioTransportOwner(const SharedAudioTransportOwner&) = delete;
    SharedAudioTransportOwner& operator=(const SharedAudioTransportOwner&) = delete;

    const std::shared_ptr<SharedAudioTransport>& transport() const noexcept { return transport_; }
    const std::shared_ptr<ProcessSharedAudioRegion>& inputRegion() const noexcept { return inputRegion_; }
    const std::shared_ptr<ProcessSharedAudioRegion>& outputRegion() const noexcept { return outputRegion_; }

private:
    std::shared_ptr<SharedAudioTransport> transport_;
    std::shared_ptr<ProcessSharedAudioRegion> inputRegion_;
    std::shared_ptr<ProcessSharedAudioRegion> outputRegion_;
};

}  // namespace brume
