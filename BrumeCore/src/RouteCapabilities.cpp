// RouteCapabilities construction and JSON form.
#include <BrumeCore/RouteCapabilities.hpp>

#include <utility>

namespace brume {

// Gathers a route's audio format, channel limit, device, direction and component list into one
// value, and carries that value to and from a JSON object with one key per field.
RouteCapabilities::RouteCapabilities(AudioStreamFormat format, std::uint32_t maximumChannels, std::string deviceUID,
                                     AudioDirection direction, std::vector<AUComponentDescriptor> supportedComponents)
    : format_(format), maximumChannels_(maximumChannels), deviceUID_(std::move(deviceUID)), direction_(direction),
      supportedComponents_(std::move(supportedComponents)) {}

RouteCapabilities RouteCapabilities::decode(const JsonValueReader& reader) {
    const auto object = reader.object();
    // Braces evaluate their arguments left to right, so a failure in an earlier field surfaces
    // before a later one is read.
    return RouteCapabilities{object.require<AudioStreamFormat>("format"),
                             object.require<std::uint32_t>("maximumChannels"),
                             object.require<std::string>("deviceUID"), object.require<AudioDirection>("direction"),
                             object.require<std::vector<AUComponentDescriptor>>("supportedComponents")};
}

void RouteCapabilities::encode(JsonEncoder& encoder) const {
    encoder.writeObject([&](JsonObjectEncoder& object) {
        // These are the same five keys that decode requires; renaming one on this side alone
        // breaks the round trip.
        object.write("format", format_)
            .write("maximumChannels", maximumChannels_)
            .write("deviceUID", deviceUID_)
            .write("direction", direction_)
            .write("supportedComponents", supportedComponents_);
    });
}

JsonValue RouteCapabilities::encode() const { return toJsonValue(*this); }

}  // namespace brume
