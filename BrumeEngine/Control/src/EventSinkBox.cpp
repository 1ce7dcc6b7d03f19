// A subscriber's sink: one encoding per event, dropped when it fails.
#include <Control/EventSinkBox.hpp>

#include <exception>

namespace brume {

std::shared_ptr<EventSinkBox> EventSinkBox::create(Delivery sink) {
    return std::make_shared<EventSinkBox>(Private{}, std::move(sink));
}

void EventSinkBox::deliver(const EngineEventEnvelope& envelope) const {
    std::string bytes;
    try {
        bytes = envelope.toJsonBytes();
    } catch (const std::exception&) {
        return;  // this subscriber misses the event; other sinks encode for themselves
    }
    if (sink_) {
        sink_(std::move(bytes));
    }
}

EngineEventSink EventSinkBox::handler() {
    return [box = shared_from_this()](const EngineEventEnvelope& envelope) { box->deliver(envelope); };
}

}  // namespace brume
