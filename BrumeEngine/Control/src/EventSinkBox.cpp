// EventSinkBox: one encoding per sink and event, then a one-way deliver: to the subscriber.
#include <Control/EventSinkBox.hpp>

#include <Control/EngineXPCInterfaces.hpp>

#include <exception>
#include <string>

namespace brume {

void EventSinkBox::deliver(const EngineEventEnvelope& envelope) const {
    std::string bytes;
    try {
        bytes = envelope.toJsonBytes();
    } catch (const std::exception&) {
        return;
    }
    try {
        sink_->invoke(EngineXPCSelectors::deliver, {platform::xpc::Data(bytes.begin(), bytes.end())});
    } catch (const std::invalid_argument&) {
        // The proxy's interface is the sink's own, so this cannot happen; an emitter must not see it.
    }
}

}  // namespace brume
