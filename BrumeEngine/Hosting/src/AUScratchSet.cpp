// AUScratchSet: allocation and release of one node's planes and lists.
#include <Hosting/AUScratchSet.hpp>

#include <cstring>
#include <new>
#include <utility>

namespace brume {

namespace {

// Cache-line aligned, so the planes suit vector loops.
constexpr std::align_val_t planeAlignment{64};

}  // namespace

// The destructor does not run for an object whose constructor throws, so the catch block must free
// the planes allocated so far.
AUScratchSet::AUScratchSet(std::uint32_t channels) {
    // With the capacity reserved, push_back cannot throw and lose a plane that was just allocated.
    buffers_.reserve(channels);
    try {
        for (std::uint32_t c = 0; c < channels; ++c) {
            auto* plane = static_cast<float*>(::operator new(planeBytes, planeAlignment));
            std::memset(plane, 0, planeBytes);
            buffers_.push_back(plane);
        }
        pointers_ = std::make_unique<const float*[]>(channels);
        for (std::uint32_t c = 0; c < channels; ++c) {
            pointers_[c] = buffers_[c];
        }
        const auto bytes = platform::hal::audioBufferListByteCount(channels);
        // Rounds the byte count up to whole 64-bit words, which also align the pointers inside the
        // list: 20 bytes take (20 + 7) / 8 = 3 words.
        list_ = std::make_unique<std::uint64_t[]>((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
        auto* list = audioBufferList();
        list->mNumberBuffers = channels;
        for (std::uint32_t c = 0; c < channels; ++c) {
            // One single-channel buffer per plane, so the audio is not interleaved.
            list->mBuffers[c] = {1, static_cast<std::uint32_t>(planeBytes), buffers_[c]};
        }
    } catch (...) {
        free();
        throw;
    }
}

AUScratchSet::~AUScratchSet() { free(); }

// The planes keep their addresses, so the moved pointer table and buffer list stay valid.
AUScratchSet::AUScratchSet(AUScratchSet&& other) noexcept
    : buffers_(std::move(other.buffers_)), pointers_(std::move(other.pointers_)), list_(std::move(other.list_)) {
    other.buffers_.clear();
}

AUScratchSet& AUScratchSet::operator=(AUScratchSet&& other) noexcept {
    // On self-assignment, free() would destroy the very planes being moved.
    if (this != &other) {
        free();
        buffers_ = std::move(other.buffers_);
        pointers_ = std::move(other.pointers_);
        list_ = std::move(other.list_);
        other.buffers_.clear();
    }
    return *this;
}

// Leaves the set empty, so a second call does nothing. The delete must name the same alignment as
// the allocation.
void AUScratchSet::free() noexcept {
    for (auto* plane : buffers_) {
        ::operator delete(plane, planeAlignment);
    }
    buffers_.clear();
    pointers_.reset();
    list_.reset();
}

}  // namespace brume
