// PassthroughRouteChain: the chain that copies its input, for a route whose pipeline is bypassed but must
// keep running (the input route while input monitoring is on). No latency and no nodes.
#pragma once

#include <Routing/RouteChain.hpp>

#include <cstdint>

namespace brume {

class PassthroughRouteChain final : public RouteChain {
public:
    // Copies `channels` planes (negative counts as none).
    explicit PassthroughRouteChain(std::int64_t channels) noexcept : channels_(channels) {}

    std::uint32_t latencyFrames() const noexcept override { return 0; }
    std::int64_t channels() const noexcept { return channels_; }

    void prepare() override {}
    // Real-time safe. -50 above maximumFrames (0 frames is accepted); otherwise copies `frames` samples of
    // each of the first `channels` input planes to the output plane of the same index, skipping planes
    // that are already the same memory, and returns 0. Plane lists shorter than `channels` are read only
    // as far as they go.
    platform::audiotoolbox::OSStatus render(std::span<const float* const> input, std::span<float* const> output,
                                            std::uint32_t frames) noexcept override;
    platform::audiotoolbox::AudioUnit audioUnit(const UUID&) const override { return nullptr; }
    std::shared_ptr<platform::avfoundation::AUAudioUnit> auAudioUnit(const UUID&) const override { return {}; }

private:
    std::int64_t channels_;
};

}  // namespace brume
