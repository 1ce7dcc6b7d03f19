// AUInputRenderContext: what one prepared node's input callback hands its unit: the previous stage's
// planes (or the route's input for the first prepared node), their count and the block's length. The render
// path fills it before every unit render; the unit holds only its address, and the chain keeps it alive.
// Real-time thread only once the chain is built.
#pragma once

#include <cstdint>

namespace brume {

struct AUInputRenderContext {
    const float* const* input = nullptr;
    std::uint32_t channels = 0;
    std::uint32_t frames = 0;
};

}  // namespace brume
