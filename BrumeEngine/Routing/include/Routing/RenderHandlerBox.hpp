// RenderHandlerBox: the context an open I/O hands to the HAL output unit with its callback: the unit, the
// direction, the render handler and, for input, the capture buffers. `callback` is the one function the
// unit calls for both directions.
#pragma once

#include <Routing/CaptureBufferStorage.hpp>
#include <Routing/PhysicalDeviceIO.hpp>

#include <AudioToolbox/Types.hpp>

#include <memory>

namespace brume {

struct RenderHandlerBox {
    platform::audiotoolbox::AudioUnit unit = nullptr;
    AudioDirection direction = AudioDirection::output;
    PhysicalDeviceIO::RenderHandler handler;
    // Input only.
    std::shared_ptr<CaptureBufferStorage> captureStorage;

    // The unit's render (output) or input callback; `context` is the box. Runs on the device's real-time I/O
    // thread: allocates nothing, takes no lock.
    //   - A frame count outside 1 to 4096: the handler is called with no buffer list and its status returned;
    //     an output's buffers are zeroed first, so the device never plays what they held before.
    //   - Output: -50 without a buffer list, else the handler's status for the unit's buffers.
    //   - Input: the captured block is rendered into the capture buffers (a failing render's status is
    //     returned and the handler not called), then handed to the handler.
    static platform::hal::OSStatus callback(void* context, platform::audiotoolbox::AudioUnitRenderActionFlags* flags,
                                            const platform::audiotoolbox::AudioTimeStamp* timeStamp, std::uint32_t bus,
                                            std::uint32_t frames, platform::hal::AudioBufferList* buffers) noexcept;
};

}  // namespace brume
