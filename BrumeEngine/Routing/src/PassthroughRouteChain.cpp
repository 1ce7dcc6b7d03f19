// The pass-through chain's copy.
#include <Routing/PassthroughRouteChain.hpp>

#include <algorithm>
#include <cstring>

namespace brume {

// Copies audio planes from input to output unchanged and refuses more frames than the maximum
// before it writes anything; output planes without a matching input are left as they were.
platform::audiotoolbox::OSStatus PassthroughRouteChain::render(std::span<const float* const> input,
                                                               std::span<float* const> output,
                                                               std::uint32_t frames) noexcept {
    if (frames > maximumFrames) {
        return platform::audiotoolbox::status::parameterError;
    }
    // The smallest count wins, with a negative channel count taken as 0: two channels, two inputs
    // and eight outputs copy two planes.
    const auto planes = std::min<std::int64_t>(
        {std::max<std::int64_t>(channels_, 0), static_cast<std::int64_t>(input.size()),
         static_cast<std::int64_t>(output.size())});
    for (std::int64_t plane = 0; plane < planes; ++plane) {
        const float* from = input[static_cast<std::size_t>(plane)];
        float* to = output[static_cast<std::size_t>(plane)];
        // Rendering in place passes the same pointer twice; the data is already there, and memcpy
        // must not be given overlapping memory.
        if (from != to && from != nullptr && to != nullptr && frames > 0) {
            std::memcpy(to, from, std::size_t{frames} * sizeof(float));
        }
    }
    return platform::audiotoolbox::status::noError;
}

}  // namespace brume
