// AUComponentIdentity: the three four-character codes that name an Audio Unit component. It checks
// nothing; zero codes are allowed. In JSON each code is the plain number, not its characters.
#pragma once

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace brume {

class AUComponentIdentity {
public:
    constexpr AUComponentIdentity(std::uint32_t type, std::uint32_t subtype, std::uint32_t manufacturer) noexcept
        : type_(type), subtype_(subtype), manufacturer_(manufacturer) {}

    constexpr std::uint32_t type() const noexcept { return type_; }
    constexpr std::uint32_t subtype() const noexcept { return subtype_; }
    constexpr std::uint32_t manufacturer() const noexcept { return manufacturer_; }

    bool operator==(const AUComponentIdentity&) const = default;

    // {"type", "subtype", "manufacturer"}: integers in 0...4294967295.
    static AUComponentIdentity decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

private:
    std::uint32_t type_;
    std::uint32_t subtype_;
    std::uint32_t manufacturer_;
};

}  // namespace brume

template <>
struct std::hash<brume::AUComponentIdentity> {
    // type, subtype, manufacturer in this order.
    std::size_t operator()(const brume::AUComponentIdentity& identity) const noexcept;
};
