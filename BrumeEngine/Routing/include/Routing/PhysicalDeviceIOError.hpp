// PhysicalDeviceIOError: how the device layer fails (discovery, default devices, the device I/O unit), with
// the user-facing texts the whole routing subsystem reports. what() gives the plain textual form.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brume {

class PhysicalDeviceIOError : public std::exception {
public:
    // The cases with data first; the order is part of the type.
    enum class Case : std::uint8_t {
        audioUnit,
        systemDevice,
        inputSampleRate,
        unsupportedFormat,
        deviceNotFound,
        notOpen,
        alreadyOpen,
    };

    // A Core Audio status from configuring or starting the I/O unit.
    static PhysicalDeviceIOError audioUnit(std::int32_t status);
    // A Core Audio status from selecting a system default device.
    static PhysicalDeviceIOError systemDevice(std::int32_t status);
    // An input device that runs at `actual` Hz where the route needs `required` Hz.
    static PhysicalDeviceIOError inputSampleRate(double actual, double required);
    static PhysicalDeviceIOError unsupportedFormat();
    static PhysicalDeviceIOError deviceNotFound();
    static PhysicalDeviceIOError notOpen();
    static PhysicalDeviceIOError alreadyOpen();

    Case kind() const noexcept { return kind_; }
    // The payload of audioUnit and systemDevice.
    std::optional<std::int32_t> status() const noexcept;
    // The payload of inputSampleRate: (actual, required).
    std::optional<std::pair<double, double>> rates() const noexcept;

    // The user-facing text, e.g. "Core Audio could not configure or start the device (OSStatus -50)."
    std::string description() const;
    // Case name with payload, e.g. "audioUnit(-50)" or "inputSampleRate(actual: 44100, required: 48000)".
    const char* what() const noexcept override { return plainText_.c_str(); }

    // Same case and equal payloads.
    bool operator==(const PhysicalDeviceIOError& other) const noexcept {
        return kind_ == other.kind_ && payload_ == other.payload_;
    }

private:
    using Payload = std::variant<std::monostate, std::int32_t, std::pair<double, double>>;

    PhysicalDeviceIOError(Case kind, Payload payload);

    Case kind_;
    Payload payload_;
    std::string plainText_;
};

std::string_view caseName(PhysicalDeviceIOError::Case kind) noexcept;

}  // namespace brume
