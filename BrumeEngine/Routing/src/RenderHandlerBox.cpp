// RenderHandlerBox: the real-time callback of both directions.
#include <Routing/RenderHandlerBox.hpp>

#include <AudioToolbox/AudioUnit.hpp>

#include <cstring>

namespace brume {

namespace {

constexpr platform::hal::OSStatus parameterError = -50;
constexpr std::uint32_t maximumFrames = 4096;
constexpr std::uint32_t inputBus = 1;

}  // namespace

// For output the handler fills the buffers it is given. For input the callback first pulls the
// captured frames from the unit into captureStorage and then hands those over. context must point
// to a box that outlives the callbacks.
platform::hal::OSStatus RenderHandlerBox::callback(void* context, platform::audiotoolbox::AudioUnitRenderActionFlags* flags,
                                                   const platform::audiotoolbox::AudioTimeStamp* timeStamp, std::uint32_t,
                                                   std::uint32_t frames, platform::hal::AudioBufferList* buffers) noexcept {
    auto& box = *static_cast<RenderHandlerBox*>(context);
    // A block outside 1 to 4096 frames is not processed. Output is silenced first so that no stale
    // samples play, and the handler still learns of the block through a null list.
    if (frames < 1 || frames > maximumFrames) {
        if (box.direction == AudioDirection::output && buffers != nullptr) {
            for (std::uint32_t b = 0; b < buffers->mNumberBuffers; ++b) {
                auto& buffer = buffers->mBuffers[b];
                if (buffer.mData != nullptr) {
                    std::memset(buffer.mData, 0, buffer.mDataByteSize);
                }
            }
        }
        return box.handler(nullptr, frames);
    }
    if (box.direction == AudioDirection::output) {
        if (buffers == nullptr) {
            return parameterError;
        }
        return box.handler(buffers, frames);
    }
    if (!box.captureStorage) {
        return parameterError;
    }
    auto* const capture = box.captureStorage->audioBufferList();
    for (std::uint32_t c = 0; c < capture->mNumberBuffers; ++c) {
        // Set again for each block, since a render call may change the sizes: 512 frames make 2048
        // bytes per channel.
        capture->mBuffers[c].mDataByteSize = frames * static_cast<std::uint32_t>(sizeof(float));
    }
    const auto rendered = platform::audiotoolbox::AudioUnitRender(box.unit, flags, timeStamp, inputBus, frames, capture);
    // On failure the capture buffers hold nothing new, so the handler is not called.
    if (rendered != 0) {
        return rendered;
    }
    return box.handler(capture, frames);
}

}  // namespace brume
