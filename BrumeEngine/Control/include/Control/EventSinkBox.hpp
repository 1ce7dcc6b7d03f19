// EventSinkBox: the sink a connection registers for its subscriber. It owns the subscriber's delivery
// (the remote object's one-way deliver:) and, as a sink, encodes every event itself (one encoding per
// sink and event) and delivers the bytes; an event that does not encode is dropped for this subscriber
// without a report. The registry keeps the box alive through its handler until the sink is removed.
#pragma once

#include <Control/EngineEventHandler.hpp>

#include <functional>
#include <memory>
#include <string>

namespace brume {

class EventSinkBox : public std::enable_shared_from_this<EventSinkBox> {
public:
    // One message to the subscriber, no reply expected. Called on the emitting thread.
    using Delivery = std::function<void(std::string bytes)>;

    static std::shared_ptr<EventSinkBox> create(Delivery sink);

    // Encodes and delivers; any thread.
    void deliver(const EngineEventEnvelope& envelope) const;
    // The handler to register with the service; it holds this box.
    EngineEventSink handler();

private:
    struct Private {};

public:
    EventSinkBox(Private, Delivery sink) : sink_(std::move(sink)) {}

private:
    const Delivery sink_;
};

}  // namespace brume
