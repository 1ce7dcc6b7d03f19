// AUComponentDescriptor: construction check, hashing and JSON form.
#include <BrumeCore/AUComponentDescriptor.hpp>

#include <BrumeCore/ConfigurationValidationError.hpp>

#include "HashCombine.hpp"

namespace brume {

// Checks, serialises and hashes a component described by three identifying numbers, a version and
// a display name. The constructor holds the zero check and decode ends by calling it, so JSON with
// a zero type, subtype or manufacturer is refused just like direct construction. Encode writes the
// same five keys that decode requires, so a change to one must be made in the other.
AUComponentDescriptor::AUComponentDescriptor(std::uint32_t type, std::uint32_t subtype, std::uint32_t manufacturer,
                                             std::uint32_t version, std::string displayName)
    : type_(type), subtype_(subtype), manufacturer_(manufacturer), version_(version),
      displayName_(std::move(displayName)) {
    // Version and display name are not checked, so a version of 0 and an empty name are accepted.
    if (type_ == 0 || subtype_ == 0 || manufacturer_ == 0) {
        throw ConfigurationValidationError(ConfigurationValidationError::Case::emptyComponentIdentifier);
    }
}

AUComponentDescriptor AUComponentDescriptor::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    const auto type = object.require<std::uint32_t>("type");
    const auto subtype = object.require<std::uint32_t>("subtype");
    const auto manufacturer = object.require<std::uint32_t>("manufacturer");
    const auto version = object.require<std::uint32_t>("version");
    auto displayName = object.require<std::string>("displayName");
    return AUComponentDescriptor(type, subtype, manufacturer, version, std::move(displayName));
}

void AUComponentDescriptor::encode(JsonEncoder& encoder) const {
    encoder.writeObject([&](JsonObjectEncoder& object) {
        object.write("type", type_)
            .write("subtype", subtype_)
            .write("manufacturer", manufacturer_)
            .write("version", version_)
            .write("displayName", displayName_);
    });
}

JsonValue AUComponentDescriptor::encode() const { return toJsonValue(*this); }

}  // namespace brume

// The display name is left out, so descriptors that differ only in it share a hash. That costs a
// collision at most, whereas mixing in a field that equality ignores would give equal objects
// different hashes.
std::size_t std::hash<brume::AUComponentDescriptor>::operator()(
    const brume::AUComponentDescriptor& descriptor) const noexcept {
    std::size_t seed = 0;
    brume::hashCombine(seed, std::hash<std::uint32_t>{}(descriptor.type()));
    brume::hashCombine(seed, std::hash<std::uint32_t>{}(descriptor.subtype()));
    brume::hashCombine(seed, std::hash<std::uint32_t>{}(descriptor.manufacturer()));
    brume::hashCombine(seed, std::hash<std::uint32_t>{}(descriptor.version()));
    return seed;
}
