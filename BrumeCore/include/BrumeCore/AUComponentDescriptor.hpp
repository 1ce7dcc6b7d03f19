// AUComponentDescriptor: one installed Audio Unit component as the configuration and the control
// protocol describe it. Its three codes are never 0. Equality and hashing use the codes and the version
// and ignore the display name, so a renamed component is still the same component.
#pragma once

#include <BrumeCore/AUComponentIdentity.hpp>
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace brume {

class AUComponentDescriptor {
public:
    // Throws ConfigurationValidationError::Case::emptyComponentIdentifier when type, subtype or
    // manufacturer is 0. Version 0 and an empty display name are allowed.
    AUComponentDescriptor(std::uint32_t type, std::uint32_t subtype, std::uint32_t manufacturer, std::uint32_t version,
                          std::string displayName);

    std::uint32_t type() const noexcept { return type_; }
    std::uint32_t subtype() const noexcept { return subtype_; }
    std::uint32_t manufacturer() const noexcept { return manufacturer_; }
    std::uint32_t version() const noexcept { return version_; }
    const std::string& displayName() const noexcept { return displayName_; }
    void setDisplayName(std::string displayName) { displayName_ = std::move(displayName); }

    AUComponentIdentity identity() const noexcept { return AUComponentIdentity(type_, subtype_, manufacturer_); }

    // The display name plays no part.
    bool operator==(const AUComponentDescriptor& other) const noexcept {
        return type_ == other.type_ && subtype_ == other.subtype_ && manufacturer_ == other.manufacturer_ &&
               version_ == other.version_;
    }

    // {"type", "subtype", "manufacturer", "version": integers in 0...4294967295, "displayName": string};
    // a zero code throws emptyComponentIdentifier once all keys are read.
    static AUComponentDescriptor decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

private:
    std::uint32_t type_;
    std::uint32_t subtype_;
    std::uint32_t manufacturer_;
    std::uint32_t version_;
    std::string displayName_;
};

}  // namespace brume

template <>
struct std::hash<brume::AUComponentDescriptor> {
    // type, subtype, manufacturer, version in this order; not the display name.
    std::size_t operator()(const brume::AUComponentDescriptor& descriptor) const noexcept;
};
