// AUComponentCatalogError: how listing or instantiating an Audio Unit component fails, with the texts the
// route chain factory passes on. what() gives the plain textual form.
#pragma once

#include <BrumeCore/AUComponentIdentity.hpp>
#include <BrumeCore/AudioDirection.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brume {

class AUComponentCatalogError : public std::exception {
public:
    // The order of the cases is part of the type.
    enum class Case : std::uint8_t {
        duplicateDescriptor,
        unsupportedDirection,
        componentNotFound,
        componentInstantiation,
        unsupportedFormat,
    };

    static AUComponentCatalogError duplicateDescriptor(AUComponentIdentity identity);
    static AUComponentCatalogError unsupportedDirection(AudioDirection direction);
    static AUComponentCatalogError componentNotFound(AUComponentIdentity identity);
    // A platform status, passed on unchanged.
    static AUComponentCatalogError componentInstantiation(std::int32_t status);
    static AUComponentCatalogError unsupportedFormat();

    Case kind() const noexcept { return kind_; }
    // The payload of duplicateDescriptor and componentNotFound.
    std::optional<AUComponentIdentity> identity() const noexcept;
    // The payload of unsupportedDirection.
    std::optional<AudioDirection> direction() const noexcept;
    // The payload of componentInstantiation.
    std::optional<std::int32_t> status() const noexcept;

    // The user-facing text, e.g. "The Audio Unit could not be instantiated (OSStatus -50)."
    std::string description() const;
    // Case name with payload, e.g. "componentInstantiation(-50)".
    const char* what() const noexcept override { return plainText_.c_str(); }

    bool operator==(const AUComponentCatalogError& other) const noexcept {
        return kind_ == other.kind_ && payload_ == other.payload_;
    }

private:
    using Payload = std::variant<std::monostate, AUComponentIdentity, AudioDirection, std::int32_t>;

    AUComponentCatalogError(Case kind, Payload payload);

    Case kind_;
    Payload payload_;
    std::string plainText_;
};

std::string_view caseName(AUComponentCatalogError::Case kind) noexcept;

// "AUComponentIdentity(type: 1635083896, subtype: 1, manufacturer: 2)": each code as its unsigned 32-bit
// value, not its characters.
std::string identityText(const AUComponentIdentity& identity);

}  // namespace brume
