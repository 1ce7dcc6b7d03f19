// RouteCapabilities: what one physical device route offers (processing format, channel ceiling, device,
// direction, the components it may host). The constructor checks nothing; PipelineValidator does.
#pragma once

#include <BrumeCore/AUComponentDescriptor.hpp>
#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/AudioStreamFormat.hpp>
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace brume {

class RouteCapabilities {
public:
    static constexpr std::int64_t maximumSupportedComponents = 256;

    RouteCapabilities(AudioStreamFormat format, std::uint32_t maximumChannels, std::string deviceUID,
                      AudioDirection direction, std::vector<AUComponentDescriptor> supportedComponents);

    // 1 for a hint of 0, otherwise the hint capped at 32.
    static constexpr std::uint32_t virtualChannels(std::uint32_t hint) noexcept {
        if (hint == 0) return 1;
        return hint < 32 ? hint : 32;
    }

    const AudioStreamFormat& format() const noexcept { return format_; }
    std::uint32_t maximumChannels() const noexcept { return maximumChannels_; }
    const std::string& deviceUID() const noexcept { return deviceUID_; }
    AudioDirection direction() const noexcept { return direction_; }
    const std::vector<AUComponentDescriptor>& supportedComponents() const noexcept { return supportedComponents_; }

    // "format", "maximumChannels", "deviceUID", "direction", "supportedComponents"; every key required.
    static RouteCapabilities decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    // Components compare element by element with descriptor equality (display names ignored).
    bool operator==(const RouteCapabilities&) const = default;

private:
    AudioStreamFormat format_;
    std::uint32_t maximumChannels_;
    std::string deviceUID_;
    AudioDirection direction_;
    std::vector<AUComponentDescriptor> supportedComponents_;
};

}  // namespace brume
