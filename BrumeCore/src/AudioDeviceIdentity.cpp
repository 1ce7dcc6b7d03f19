// AudioDeviceIdentity: construction check, hashing and JSON form.
#include <BrumeCore/AudioDeviceIdentity.hpp>

#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/TextRules.hpp>

#include "HashCombine.hpp"

namespace brume {

// Holds a device's uid, name and manufacturer, compares and hashes them by canonical equivalence,
// and converts them to and from JSON. Decode passes through the constructor, so an empty uid is
// refused on both routes. The texts are stored and written as given; canonical forms are made just
// for comparing and hashing.
AudioDeviceIdentity::AudioDeviceIdentity(std::string uid, std::string name, std::string manufacturer)
    : uid_(std::move(uid)), name_(std::move(name)), manufacturer_(std::move(manufacturer)) {
    // Name and manufacturer may be empty.
    if (uid_.empty()) {
        throw ConfigurationValidationError(ConfigurationValidationError::Case::emptyDeviceUID);
    }
}

AudioDeviceIdentity AudioDeviceIdentity::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    auto uid = object.require<std::string>("uid");
    auto name = object.require<std::string>("name");
    auto manufacturer = object.require<std::string>("manufacturer");
    return AudioDeviceIdentity(std::move(uid), std::move(name), std::move(manufacturer));
}

// An "é" stored as U+00E9 equals one stored as "e" plus U+0301, but a difference in case or in
// surrounding spaces still makes two identities unequal.
bool AudioDeviceIdentity::operator==(const AudioDeviceIdentity& other) const {
    return text::canonicallyEqual(uid_, other.uid_) && text::canonicallyEqual(name_, other.name_) &&
           text::canonicallyEqual(manufacturer_, other.manufacturer_);
}

void AudioDeviceIdentity::encode(JsonEncoder& encoder) const {
    encoder.writeObject([&](JsonObjectEncoder& object) {
        object.write("uid", uid_).write("name", name_).write("manufacturer", manufacturer_);
    });
}

JsonValue AudioDeviceIdentity::encode() const { return toJsonValue(*this); }

}  // namespace brume

std::size_t std::hash<brume::AudioDeviceIdentity>::operator()(const brume::AudioDeviceIdentity& identity) const noexcept {
    std::size_t seed = 0;
    // Hash the canonical forms so that equal identities hash alike.
    brume::hashCombine(seed, std::hash<std::string>{}(brume::text::canonicalForm(identity.uid())));
    // The same three fields are mixed as equality compares; a field added to one must be weighed
    // for the other.
    brume::hashCombine(seed, std::hash<std::string>{}(brume::text::canonicalForm(identity.name())));
    brume::hashCombine(seed, std::hash<std::string>{}(brume::text::canonicalForm(identity.manufacturer())));
    return seed;
}
