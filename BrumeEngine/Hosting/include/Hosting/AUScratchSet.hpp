// AUScratchSet: one prepared node's output memory: a 4096-sample plane per channel, the array of plane
// pointers the next stage reads through, and the buffer list handed to the unit's render. Made off the
// real-time thread; the render path only writes into it. Move-only: it owns its memory and frees it in
// order (the planes, then the pointer array, then the buffer list).
#pragma once

#include <AudioToolbox/Types.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brume {

class AUScratchSet {
public:
    static constexpr std::uint32_t planeFrames = 4096;
    static constexpr std::size_t planeBytes = planeFrames * sizeof(float);

    // Zero-filled planes for `channels` channels (at least 1); buffer i: one channel, 16384 bytes, plane i.
    explicit AUScratchSet(std::uint32_t channels);
    ~AUScratchSet();
    AUScratchSet(AUScratchSet&& other) noexcept;
    AUScratchSet& operator=(AUScratchSet&& other) noexcept;
    AUScratchSet(const AUScratchSet&) = delete;
    AUScratchSet& operator=(const AUScratchSet&) = delete;

    std::uint32_t channels() const noexcept { return static_cast<std::uint32_t>(buffers_.size()); }
    const std::vector<float*>& buffers() const noexcept { return buffers_; }
    const float* const* pointers() const noexcept { return pointers_.get(); }
    platform::audiotoolbox::AudioBufferList* audioBufferList() const noexcept {
        return reinterpret_cast<platform::audiotoolbox::AudioBufferList*>(list_.get());
    }

private:
    void free() noexcept;

    std::vector<float*> buffers_;
    std::unique_ptr<const float*[]> pointers_;
    // Words, so the list is aligned as its 64-bit pointers need.
    std::unique_ptr<std::uint64_t[]> list_;
};

}  // namespace brume
