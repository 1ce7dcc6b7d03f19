// EventSinkBox: the sink a connection's bridge registers with the engine service for its subscriber. It
// owns the proxy of the client's EngineXPCEventSinkProtocol object; the service's registry keeps the box
// (inside the registered handler) until the sink is removed.
#pragma once

#include <Protocol/EngineEventEnvelope.hpp>

#include <XPC/RemoteObject.hpp>

#include <memory>

namespace brume {

class EventSinkBox {
public:
    explicit EventSinkBox(std::shared_ptr<platform::xpc::RemoteObject> sink) noexcept : sink_(std::move(sink)) {}

    const std::shared_ptr<platform::xpc::RemoteObject>& sink() const noexcept { return sink_; }

    // Encodes the envelope and sends it with deliver:, one message per event and no reply. An event that
    // cannot be encoded is dropped for this subscriber without a report. Any thread; never blocks (events
    // of one thread leave in order).
    void deliver(const EngineEventEnvelope& envelope) const;

private:
    std::shared_ptr<platform::xpc::RemoteObject> sink_;
};

}  // namespace brume
