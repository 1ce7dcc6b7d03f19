// CaptureBufferStorage: the buffers an input I/O renders the captured block into, set aside once at open so
// that the real-time path never allocates: one zero-filled block of 4096 float frames per channel and a
// buffer list with one single-channel buffer for each.
#pragma once

#include <HAL/Types.hpp>

#include <cstdint>
#include <vector>

namespace brume {

class CaptureBufferStorage {
public:
    static constexpr std::uint32_t framesPerBuffer = 4096;
    static constexpr std::uint32_t bytesPerBuffer = framesPerBuffer * sizeof(float);

    // 1 to 32 channels.
    explicit CaptureBufferStorage(std::uint32_t channels);
    CaptureBufferStorage(const CaptureBufferStorage&) = delete;
    CaptureBufferStorage& operator=(const CaptureBufferStorage&) = delete;

    std::uint32_t channels() const noexcept { return channels_; }
    // Real-time safe.
    platform::hal::AudioBufferList* audioBufferList() noexcept {
        return reinterpret_cast<platform::hal::AudioBufferList*>(list_.data());
    }
    float* buffer(std::uint32_t channel) noexcept { return buffers_.data() + std::size_t{channel} * framesPerBuffer; }

private:
    std::uint32_t channels_;
    std::vector<float> buffers_;
    // Words of 8 bytes, so that the list's pointers are aligned.
    std::vector<std::uint64_t> list_;
};

}  // namespace brume
