// CaptureBufferStorage: the blocks and the list that points at them.
#include <Routing/CaptureBufferStorage.hpp>

namespace brume {

namespace hal = platform::hal;

CaptureBufferStorage::CaptureBufferStorage(std::uint32_t channels)
    : channels_(channels),
      buffers_(std::size_t{channels} * framesPerBuffer, 0.0F),
      list_((hal::audioBufferListByteCount(channels) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0) {
    auto* list = audioBufferList();
    list->mNumberBuffers = channels;
    for (std::uint32_t c = 0; c < channels; ++c) {
        list->mBuffers[c] = {1, bytesPerBuffer, buffer(c)};
    }
}

}  // namespace brume
