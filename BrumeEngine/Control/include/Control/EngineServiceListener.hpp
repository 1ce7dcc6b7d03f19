// EngineServiceListener: the engine's control endpoint. It owns the listener on the mach service name,
// admits only peers that carry the control application's code signature, exports a bridge on every
// accepted connection and tells the service when clients come and go.
//
// Connections are known by a serial number given at acceptance, never by an address that a later
// connection could reuse. Locks, in this order only: `lock_` (the bridges), then a bridge's sink lock,
// then the service's sink lock; `lock_` is also held while the service's client bookkeeping waits for
// its control queue, and nothing on that queue takes either of the first two.
#pragma once

#include <Control/EngineEndpointService.hpp>
#include <Control/EngineXPCBridge.hpp>

#include <XPC/Connection.hpp>
#include <XPC/Listener.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace brume {

class EngineServiceListener : public platform::xpc::ListenerDelegate,
                              public std::enable_shared_from_this<EngineServiceListener> {
public:
    // Claims the name and binds its socket; nothing is accepted before start(). Throws
    // platform::xpc::ServiceError (the name is taken or invalid, the socket directory is unsafe).
    static std::shared_ptr<EngineServiceListener> create(std::shared_ptr<EngineService> service,
                                                         std::string machServiceName);
    // The same over any implementation of what the endpoint needs of the service.
    static std::shared_ptr<EngineServiceListener> create(std::shared_ptr<EngineEndpointService> service,
                                                         std::string machServiceName);

    // Requires the control application's code signature of every peer, then starts accepting.
    void start();
    // Stops accepting; connections already accepted stay. Any thread.
    void stop();

    // On the listener's thread: exports a bridge, counts the client, resumes the connection.
    bool shouldAcceptNewConnection(platform::xpc::Listener& listener,
                                   const std::shared_ptr<platform::xpc::Connection>& connection) override;

private:
    struct Private {};

public:
    EngineServiceListener(Private, std::shared_ptr<EngineEndpointService> service);

private:
    // The invalidation or interruption of connection `serial`; only the first call reports the departure.
    void connectionEnded(std::uint64_t serial, const UUID& client);

    std::shared_ptr<EngineEndpointService> service_;
    std::shared_ptr<platform::xpc::Listener> listener_;
    std::mutex lock_;
    std::unordered_map<std::uint64_t, std::shared_ptr<EngineXPCBridge>> bridges_;
    std::uint64_t nextSerial_ = 1;
};

}  // namespace brume
