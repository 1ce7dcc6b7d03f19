// DriverContract: what never changes about the virtual device: its UIDs, rates, channel counts, frame limit,
// clock period and the two stream descriptions, with the records that describe a stream and a format.
#pragma once

#include <AudioServerPlugIn/Types.hpp>
#include <BrumeCore/AudioDirection.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brume {

// One of the device's two streams.
class DriverStreamContract {
public:
    DriverStreamContract(AudioDirection direction, std::uint32_t objectID, std::string uid, std::string name)
        : direction_{direction}, objectID_{objectID}, uid_{std::move(uid)}, name_{std::move(name)} {}

    AudioDirection direction() const noexcept { return direction_; }
    std::uint32_t objectID() const noexcept { return objectID_; }
    const std::string& uid() const noexcept { return uid_; }
    const std::string& name() const noexcept { return name_; }

    bool operator==(const DriverStreamContract&) const = default;

private:
    AudioDirection direction_;
    std::uint32_t objectID_;
    std::string uid_;
    std::string name_;
};

// A stream format as the driver speaks it.
class DriverFormatContract {
public:
    DriverFormatContract(std::uint32_t channels, double sampleRate, bool isNonInterleavedFloat32) noexcept
        : channels_{channels}, sampleRate_{sampleRate}, isNonInterleavedFloat32_{isNonInterleavedFloat32} {}

    std::uint32_t channels() const noexcept { return channels_; }
    double sampleRate() const noexcept { return sampleRate_; }
    bool isNonInterleavedFloat32() const noexcept { return isNonInterleavedFloat32_; }
    // 1 to 32 channels at a processing rate, interleaved: the driver only ever speaks interleaved float.
    bool isValid() const noexcept;

    bool operator==(const DriverFormatContract&) const = default;

private:
    std::uint32_t channels_;
    double sampleRate_;
    bool isNonInterleavedFloat32_;
};

namespace DriverContract {

namespace asp = platform::audioserverplugin;

const std::string& deviceUID();
const std::string& inputUID();
const std::string& outputUID();
inline constexpr std::string_view modelUID = "com.northfen.Brume.driver.model";

// 44100 to 192000 Hz in the processing order.
const std::vector<double>& sampleRates();
inline constexpr double defaultSampleRate = 48000.0;
inline constexpr std::uint32_t maximumFramesPerOperation = 4096;
inline constexpr std::uint32_t zeroTimestampPeriod = 16384;
// 1, 2, 4, 6, 8, 12, 16.
const std::vector<std::uint32_t>& advertisedChannelCounts();
inline constexpr std::uint32_t defaultChannelCount = 2;
// The input stream (3, "Processed Input"), then the output stream (4, "Processed Output").
const std::array<DriverStreamContract, 2>& streams();

// 1 to 32.
bool acceptsChannelCount(std::uint32_t channels) noexcept;
DriverFormatContract format(std::uint32_t channels, double sampleRate) noexcept;
bool canBeDefaultDevice(AudioDirection direction) noexcept;
bool canBeDefaultSystemDevice(AudioDirection direction) noexcept;

// Packed interleaved native-endian 32-bit float at `channels` and `sampleRate`.
asp::AudioStreamBasicDescription streamDescription(std::uint32_t channels, double sampleRate) noexcept;
// One ranged description per supported rate, in order, each offered at exactly that rate.
std::vector<asp::AudioStreamRangedDescription> advertisedFormats(std::uint32_t channels);

}  // namespace DriverContract

}  // namespace brume
