// RouteTransaction construction and JSON form.
#include <BrumeCore/RouteTransaction.hpp>

#include <utility>

namespace brume {

RouteTransaction::RouteTransaction(DevicePipelineConfiguration configuration, RouteCapabilities capabilities)
    : configuration_(std::move(configuration)), capabilities_(std::move(capabilities)) {}

// Both members are asked for with require, under the same two keys that encode writes. Renaming a
// key on one side only would stop an encoded transaction from reading back.
RouteTransaction RouteTransaction::decode(const JsonValueReader& reader) {
    const auto object = reader.object();
    return RouteTransaction{object.require<DevicePipelineConfiguration>("configuration"),
                            object.require<RouteCapabilities>("capabilities")};
}

void RouteTransaction::encode(JsonEncoder& encoder) const {
    // The lambda captures by reference, and the chained writes put configuration ahead of
    // capabilities.
    encoder.writeObject([&](JsonObjectEncoder& object) {
        object.write("configuration", configuration_).write("capabilities", capabilities_);
    });
}

JsonValue RouteTransaction::encode() const { return toJsonValue(*this); }

}  // namespace brume
