// RouteTransaction: the pipeline a route is asked to run paired with what the device route can do.
// It arrives in the activate command or is built by the engine when it follows a device; the route
// coordinator hands it to PipelineValidator before anything is prepared.
#pragma once

#include <BrumeCore/DevicePipelineConfiguration.hpp>
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>
#include <BrumeCore/RouteCapabilities.hpp>

namespace brume {

class RouteTransaction {
public:
    // Checks nothing.
    RouteTransaction(DevicePipelineConfiguration configuration, RouteCapabilities capabilities);

    const DevicePipelineConfiguration& configuration() const noexcept { return configuration_; }
    const RouteCapabilities& capabilities() const noexcept { return capabilities_; }

    // "configuration", "capabilities"; both required. Only the embedded types' own checks apply.
    static RouteTransaction decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    bool operator==(const RouteTransaction&) const = default;

private:
    DevicePipelineConfiguration configuration_;
    RouteCapabilities capabilities_;
};

}  // namespace brume
