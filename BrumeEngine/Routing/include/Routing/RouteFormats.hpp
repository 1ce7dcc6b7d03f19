// RouteFormats: the formats an active route runs with (processing and hardware), the device's speakers,
// and whether the route passes the signal bit for bit; with the rule that decides the last.
#pragma once

#include <Routing/RouteMatrices.hpp>
#include <Routing/RouteWidthPlan.hpp>

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/AudioStreamFormat.hpp>
#include <BrumeCore/DevicePipelineConfiguration.hpp>
#include <BrumeCore/RouteFidelity.hpp>
#include <BrumeCore/Speaker.hpp>

#include <optional>

namespace brume {

class RouteFormats {
public:
    RouteFormats(AudioStreamFormat processing, AudioStreamFormat hardware, SpeakerList speakers,
                 RouteFidelity fidelity)
        : processing_(processing), hardware_(hardware), speakers_(std::move(speakers)), fidelity_(fidelity) {}

    // The processing rate and width P, non-interleaved float32 (the chain may run at the fallback width).
    const AudioStreamFormat& processing() const noexcept { return processing_; }
    // The device's stream format as discovered or as a format change reported it.
    const AudioStreamFormat& hardware() const noexcept { return hardware_; }
    // The device's speaker per hardware channel.
    const SpeakerList& speakers() const noexcept { return speakers_; }
    RouteFidelity fidelity() const noexcept { return fidelity_; }

    // bitPerfect exactly when nothing in the configuration processes (it is bypassed, or all its nodes
    // are, or it has none), no channel is mixed (both matrices lossless; without matrices no width change
    // along the route, an input route's topology running from the device to the virtual side), and the
    // processing rate equals the hardware rate exactly.
    static RouteFidelity decideFidelity(const DevicePipelineConfiguration& configuration, AudioDirection direction,
                                        const RouteWidthPlan& plan, const std::optional<RouteMatrices>& matrices,
                                        double processingRate, double hardwareRate);

    friend bool operator==(const RouteFormats&, const RouteFormats&) = default;

private:
    AudioStreamFormat processing_;
    AudioStreamFormat hardware_;
    SpeakerList speakers_;
    RouteFidelity fidelity_;
};

}  // namespace brume
