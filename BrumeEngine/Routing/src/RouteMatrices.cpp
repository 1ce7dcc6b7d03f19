// Building an output route's two speaker matrices.
#include <Routing/RouteMatrices.hpp>

#include <BrumeCore/SpeakerLayout.hpp>

#include <algorithm>
#include <vector>

namespace brume {

namespace {

// The named layout of `width`, or the discrete one when the width has no name.
SpeakerList layoutSpeakers(std::uint32_t width) {
    if (const auto named = SpeakerLayout::speakers(width)) {
        return SpeakerList(named->begin(), named->end());
    }
    return SpeakerLayout::discrete(width);
}

}  // namespace

RouteMatrices makeRouteMatrices(std::uint32_t virtualChannels, std::uint32_t chainChannels, std::int64_t ringChannels,
                                const SpeakerList& hardwareSpeakers) {
    const SpeakerList chain = layoutSpeakers(chainChannels);

    std::vector<Speaker> carried;
    if (virtualChannels == 1) {
        // The driver writes a mono stream into the ring's left and right channels.
        carried = {Speaker::left, Speaker::right};
    } else {
        for (const auto& speaker : layoutSpeakers(virtualChannels)) {
            if (speaker) {
                carried.push_back(*speaker);
            }
        }
    }

    SpeakerList ringSources = SpeakerLayout::ringSpeakers(ringChannels);
    for (auto& speaker : ringSources) {
        if (speaker && std::find(carried.begin(), carried.end(), *speaker) == carried.end()) {
            speaker.reset();
        }
    }
    return RouteMatrices(ChannelMatrix(ringSources, chain), ChannelMatrix(chain, hardwareSpeakers));
}

}  // namespace brume
