// SharedAudioTransportError: how setting up the shared transport fails. Start-up ends with it; no user
// ever reads it, so it has no description text, only the plain textual form from what().
#pragma once

#include <BrumeCore/AudioDirection.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace brume {

class SharedAudioTransportError : public std::exception {
public:
    // The order of the cases is part of the type.
    enum class Case : std::uint8_t {
        invalidRegion,
        driverRejectedPair,
        inconsistentLayout,
        mappingUnavailable,
    };

    // The ring over that direction's region was refused.
    static SharedAudioTransportError invalidRegion(AudioDirection direction);
    // The driver control is missing or refused the pair.
    static SharedAudioTransportError driverRejectedPair();
    // The ring layout is out of range.
    static SharedAudioTransportError inconsistentLayout();
    // A region file could not be created.
    static SharedAudioTransportError mappingUnavailable();

    Case kind() const noexcept { return kind_; }
    // The payload of invalidRegion.
    std::optional<AudioDirection> direction() const noexcept { return direction_; }

    // Case name with payload, e.g. "invalidRegion(output)".
    const char* what() const noexcept override { return plainText_.c_str(); }

    bool operator==(const SharedAudioTransportError& other) const noexcept {
        return kind_ == other.kind_ && direction_ == other.direction_;
    }

private:
    SharedAudioTransportError(Case kind, std::optional<AudioDirection> direction);

    Case kind_;
    std::optional<AudioDirection> direction_;
    std::string plainText_;
};

std::string_view caseName(SharedAudioTransportError::Case kind) noexcept;

}  // namespace brume
