// EngineXPCBridge: the object exported on one control connection. send:reply: decodes a command envelope
// and hands it to the engine service, turning the outcome into the XPC reply; subscribe:reply: registers
// the client's sink with the service, replacing an earlier one. The listener holds the bridge while the
// connection is live and detaches its sink the moment the connection ends, since the sink's proxy keeps
// the connection, and with it the bridge, alive for as long as the service keeps the sink.
//
// Locks: `sinkLock_` guards the sink identifier and is held while the service's sink lock is taken
// (addSink, removeSink); the service never calls back into the bridge under its lock.
#pragma once

#include <Control/EngineEndpointService.hpp>

#include <BrumeCore/UUID.hpp>

#include <XPC/ExportedObject.hpp>
#include <XPC/RemoteObject.hpp>
#include <XPC/Value.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace brume {

class EngineXPCBridge : public platform::xpc::ExportedObject {
public:
    explicit EngineXPCBridge(std::shared_ptr<EngineEndpointService> service);
    // Removes the sink, if one is still registered.
    ~EngineXPCBridge() override;
    EngineXPCBridge(const EngineXPCBridge&) = delete;
    EngineXPCBridge& operator=(const EngineXPCBridge&) = delete;

    // On the connection's thread: send:reply: and subscribe:reply:.
    void invoke(platform::xpc::Invocation& invocation, platform::xpc::Reply reply) override;

    // Decodes `data` as a command envelope; a decoding failure is answered here with the bridged protocol
    // error (malformedPayload for anything that is not one) and reaches nothing of the service.
    void send(const platform::xpc::Data& data, platform::xpc::Reply reply);
    // Replaces the connection's sink by one delivering to `sink`; answers sinkCapacity when the service
    // holds 64 sinks, which leaves the connection without one.
    void subscribe(std::shared_ptr<platform::xpc::RemoteObject> sink, platform::xpc::Reply reply);

    // The connection has ended: the sink is removed now, and later subscriptions register nothing. Any
    // thread; the listener calls it under its own lock.
    void connectionEnded();

private:
    std::shared_ptr<EngineEndpointService> service_;
    std::mutex sinkLock_;
    std::optional<UUID> sinkIdentifier_;
    bool ended_ = false;
};

}  // namespace brume
