// RouteTransaction construction and JSON form.
#include <BrumeCore/RouteTransaction.hpp>

#include <utility>

namespace brume {

RouteTransaction::RouteTransaction(DevicePipelineConfiguration configuration, RouteCapabilities capabilities)
    : configuration_(std::move(configuration)), capabilities_(std::move(capabilities)) {}

RouteTransaction RouteTransaction::decode(const JsonValueReader& reader) {
    const auto object = reader.object();
    return RouteTransaction{object.require<DevicePipelineConfiguration>("configuration"),
                            object.require<RouteCapabilities>("capabilities")};
}

JsonValue RouteTransaction::encode() const {
    JsonObjectWriter object;
    object.write("configuration", configuration_).write("capabilities", capabilities_);
    return std::move(object).take();
}

}  // namespace brume
