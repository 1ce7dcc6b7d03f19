// The count-only view of one channel adapter of a route, and its short text ("in: 16ch → 2ch").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brume {

class ChannelMixPlan {
public:
    ChannelMixPlan(std::uint32_t sourceChannels, std::uint32_t destChannels) noexcept
        : sourceChannels_(sourceChannels), destChannels_(destChannels) {}

    std::uint32_t sourceChannels() const noexcept { return sourceChannels_; }
    std::uint32_t destChannels() const noexcept { return destChannels_; }

    bool isWire() const noexcept { return sourceChannels_ == destChannels_; }
    bool isDownmix() const noexcept { return destChannels_ < sourceChannels_; }
    bool isUpmix() const noexcept { return sourceChannels_ < destChannels_; }

    // "<edge>: <source>ch → <dest>ch"; nothing for a wire.
    std::optional<std::string> describe(std::string_view edge) const;

    friend bool operator==(const ChannelMixPlan&, const ChannelMixPlan&) = default;

private:
    std::uint32_t sourceChannels_;
    std::uint32_t destChannels_;
};

}  // namespace brume
