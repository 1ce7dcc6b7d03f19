// How start-up hands the routing and hosting objects to the control service: each binding presents one of
// them through the interface the service is written against. They add no behaviour of their own.
#pragma once

#include <Control/AUComponentListing.hpp>
#include <Control/OutputMetering.hpp>
#include <Control/RouteCoordinating.hpp>
#include <Control/RouteLevelMetering.hpp>

#include <Hosting/AUComponentCatalog.hpp>

#include <Routing/OutputMeter.hpp>
#include <Routing/RouteCoordinator.hpp>
#include <Routing/RouteLevelMeter.hpp>

#include <memory>
#include <vector>

namespace brume {

// A route coordinator as the service drives it; the threading contract is the coordinator's own.
class RouteCoordinatorBinding final : public RouteCoordinating {
public:
    explicit RouteCoordinatorBinding(std::shared_ptr<RouteCoordinator> coordinator)
        : coordinator_(std::move(coordinator)) {}

    const std::shared_ptr<RouteCoordinator>& coordinator() const noexcept { return coordinator_; }

    AudioDirection direction() const override { return coordinator_->direction(); }
    void setEventHandler(EngineEventHandler handler) override { coordinator_->setEventHandler(std::move(handler)); }
    const std::shared_ptr<platform::dispatch::Queue>& controlQueue() const override {
        return coordinator_->controlQueue();
    }
    RouteState state() override { return coordinator_->state(); }
    std::optional<std::string> activeDeviceUID() override { return coordinator_->activeDeviceUID(); }
    void apply(const RouteTransaction& transaction) override { coordinator_->apply(transaction); }
    void setBypassed(bool bypassed, const std::string& expectedActiveUID) override {
        coordinator_->setBypassed(bypassed, expectedActiveUID);
    }
    std::shared_ptr<LiveAudioUnitHandle> liveAudioUnit(const UUID& nodeID, const std::string& expectedActiveUID) override {
        return coordinator_->liveAudioUnit(nodeID, expectedActiveUID);
    }
    void stop() override { coordinator_->stop(); }
    RouteCounterSnapshot counters() override { return coordinator_->counters(); }
    void setSessionState(RouteSessionState state) override { coordinator_->setSessionState(state); }
    void setMonitoring(InputMonitoring monitoring, const std::optional<std::string>& outputUID) override {
        coordinator_->setMonitoring(monitoring, outputUID);
    }
    InputMonitoring monitoring() override { return coordinator_->monitoring(); }

private:
    std::shared_ptr<RouteCoordinator> coordinator_;
};

class OutputMeterBinding final : public OutputMetering {
public:
    explicit OutputMeterBinding(std::shared_ptr<OutputMeter> meter) : meter_(std::move(meter)) {}
    void select(std::optional<std::string> deviceUID) override { meter_->select(std::move(deviceUID)); }

private:
    std::shared_ptr<OutputMeter> meter_;
};

class RouteLevelMeterBinding final : public RouteLevelMetering {
public:
    explicit RouteLevelMeterBinding(std::shared_ptr<RouteLevelMeter> meter) : meter_(std::move(meter)) {}
    void setFeeds(const std::set<MeterFeed>& feeds) override { meter_->setFeeds(feeds); }

    // The meter over the coordinators behind the service's routes, in the service's order. Throws
    // std::invalid_argument for a route that is not a bound coordinator.
    static std::shared_ptr<RouteLevelMetering> make(const std::vector<std::shared_ptr<RouteCoordinating>>& routes,
                                                    EngineEventHandler handler);

private:
    std::shared_ptr<RouteLevelMeter> meter_;
};

class ComponentCatalogListing final : public AUComponentListing {
public:
    explicit ComponentCatalogListing(AUComponentCatalog catalog) : catalog_(std::move(catalog)) {}
    std::vector<AUComponentDescriptor> components(AudioDirection direction, std::uint32_t channels) const override {
        return catalog_.components(direction, channels);
    }

private:
    AUComponentCatalog catalog_;
};

}  // namespace brume
