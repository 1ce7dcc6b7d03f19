// AudioDeviceIdentity: one physical audio device as the configuration and the control protocol name it.
// The UID is fixed and never empty; the display texts may change.
#pragma once

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace brume {

class AudioDeviceIdentity {
public:
    // Throws ConfigurationValidationError::Case::emptyDeviceUID when `uid` is empty; a blank UID is a UID.
    AudioDeviceIdentity(std::string uid, std::string name, std::string manufacturer);

    const std::string& uid() const noexcept { return uid_; }
    const std::string& name() const noexcept { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    const std::string& manufacturer() const noexcept { return manufacturer_; }
    void setManufacturer(std::string manufacturer) { manufacturer_ = std::move(manufacturer); }

    // Texts are equal by canonical equivalence, as everywhere the configuration compares texts.
    bool operator==(const AudioDeviceIdentity& other) const;

    // {"uid": string, "name": string, "manufacturer": string}; an empty "uid" throws emptyDeviceUID.
    static AudioDeviceIdentity decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

private:
    std::string uid_;
    std::string name_;
    std::string manufacturer_;
};

}  // namespace brume

template <>
struct std::hash<brume::AudioDeviceIdentity> {
    // uid, name, manufacturer in this order.
    std::size_t operator()(const brume::AudioDeviceIdentity& identity) const noexcept;
};
