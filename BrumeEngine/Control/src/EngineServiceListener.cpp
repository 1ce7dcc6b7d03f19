// EngineServiceListener: acceptance, the bridges by connection serial, and the departure of a client,
// reported once however many of the connection's end handlers run.
#include <Control/EngineServiceListener.hpp>

#include <Control/EngineXPCInterfaces.hpp>

#include <BrumeCore/BrumePeer.hpp>

#include <utility>

namespace brume {

namespace xpc = platform::xpc;

std::shared_ptr<EngineServiceListener> EngineServiceListener::create(std::shared_ptr<EngineService> service,
                                                                     std::string machServiceName) {
    return create(EngineEndpointService::of(std::move(service)), std::move(machServiceName));
}

std::shared_ptr<EngineServiceListener> EngineServiceListener::create(std::shared_ptr<EngineEndpointService> service,
                                                                     std::string machServiceName) {
    auto made = std::make_shared<EngineServiceListener>(Private{}, std::move(service));
    made->listener_ = xpc::Listener::create(std::move(machServiceName), engineXPCConnectionOptions());
    made->listener_->setDelegate(made);
    return made;
}

EngineServiceListener::EngineServiceListener(Private, std::shared_ptr<EngineEndpointService> service)
    : service_(std::move(service)) {}

void EngineServiceListener::start() {
    listener_->setConnectionCodeSigningRequirement(requirement(BrumePeer::app));
    listener_->resume();
}

void EngineServiceListener::stop() { listener_->invalidate(); }

bool EngineServiceListener::shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) {
    auto bridge = std::make_shared<EngineXPCBridge>(service_);
    connection->setExportedInterface(engineXPCServiceInterface());
    connection->setExportedObject(bridge);
    const UUID client;
    std::uint64_t serial;
    {
        std::lock_guard lock(lock_);
        serial = nextSerial_++;
        bridges_.emplace(serial, std::move(bridge));
        service_->clientConnected(client);
    }
    // Keeps the serial and the client, not the connection, which would then keep itself.
    auto ended = [weak = weak_from_this(), serial, client] {
        if (auto self = weak.lock()) {
            self->connectionEnded(serial, client);
        }
    };
    connection->setInvalidationHandler(ended);
    connection->setInterruptionHandler(std::move(ended));
    connection->resume();
    return true;
}

void EngineServiceListener::connectionEnded(std::uint64_t serial, const UUID& client) {
    std::shared_ptr<EngineXPCBridge> removed;
    {
        std::lock_guard lock(lock_);
        const auto found = bridges_.find(serial);
        if (found == bridges_.end()) {
            return;
        }
        removed = std::move(found->second);
        bridges_.erase(found);
        // The sink goes with the connection: its proxy would otherwise keep the bridge, and its slot, for good.
        removed->connectionEnded();
        service_->clientDisconnected(client);
    }
}

}  // namespace brume
