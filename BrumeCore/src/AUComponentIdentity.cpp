// AUComponentIdentity: hashing and JSON form.
#include <BrumeCore/AUComponentIdentity.hpp>

#include "HashCombine.hpp"

namespace brume {

// Turns the three numbers type, subtype and manufacturer into JSON and into a hash, with no
// version or name. Decode requires each of the three keys that encode writes and hands the numbers
// to the constructor as read, with no check of its own.
AUComponentIdentity AUComponentIdentity::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    const auto type = object.require<std::uint32_t>("type");
    const auto subtype = object.require<std::uint32_t>("subtype");
    const auto manufacturer = object.require<std::uint32_t>("manufacturer");
    return AUComponentIdentity(type, subtype, manufacturer);
}

void AUComponentIdentity::encode(JsonEncoder& encoder) const {
    encoder.writeObject([&](JsonObjectEncoder& object) {
        object.write("type", type_).write("subtype", subtype_).write("manufacturer", manufacturer_);
    });
}

JsonValue AUComponentIdentity::encode() const { return toJsonValue(*this); }

}  // namespace brume

// The numbers are mixed in one fixed order from a seed of 0, so identities with the same three
// numbers hash alike.
std::size_t std::hash<brume::AUComponentIdentity>::operator()(const brume::AUComponentIdentity& identity) const noexcept {
    std::size_t seed = 0;
    brume::hashCombine(seed, std::hash<std::uint32_t>{}(identity.type()));
    brume::hashCombine(seed, std::hash<std::uint32_t>{}(identity.subtype()));
    brume::hashCombine(seed, std::hash<std::uint32_t>{}(identity.manufacturer()));
    return seed;
}
