// The engine service as the endpoint sees it: every call passed on unchanged.
#include <Control/EngineEndpointService.hpp>

#include <Control/EngineService.hpp>

#include <utility>

namespace brume {

namespace {

// Adapts EngineService to the EngineEndpointService interface, so that an endpoint can work
// without knowing the service's own type. of() wraps the service, and each call is then forwarded
// on the caller's thread; the adapter adds no queue, lock or check. It holds the service strongly,
// so the service lives at least as long as the adapter.
class ServiceEndpoint final : public EngineEndpointService {
public:
    explicit ServiceEndpoint(std::shared_ptr<EngineService> service) : service_(std::move(service)) {}

    void send(EngineCommandEnvelope envelope, EngineCommandReply reply) override {
        service_->send(std::move(envelope), std::move(reply));
    }
    std::optional<UUID> addSink(EngineEventSink sink) override { return service_->addSink(std::move(sink)); }
    void removeSink(const UUID& identifier) override { service_->removeSink(identifier); }
    void clientConnected(const UUID& client) override { service_->clientConnected(client); }
    void clientDisconnected(const UUID& client) override { service_->clientDisconnected(client); }

private:
    const std::shared_ptr<EngineService> service_;
};

}  // namespace

std::shared_ptr<EngineEndpointService> EngineEndpointService::of(std::shared_ptr<EngineService> service) {
    return std::make_shared<ServiceEndpoint>(std::move(service));
}

}  // namespace brume
