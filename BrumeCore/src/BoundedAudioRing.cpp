// The ring's operations. Each read, write or skip loads both positions once, touches the header only
// through the guard, the two position loads and one position update, and (reads and writes) copies at
// most two contiguous segments per channel, the second only when the block wraps past the end of the
// planes. Interleaving runs
// through the copy loops of RingCopyLoops.hpp; a plane table is turned into their per-channel plane
// pointers before the guard is taken, so that the guard covers the copy alone.
#include <BrumeCore/BoundedAudioRing.hpp>

#include "RingCopyLoops.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>

namespace brume {

namespace {

constexpr std::uint64_t indexMask = BoundedAudioRing::capacity - 1;
constexpr std::uint64_t resetFlag = 1ULL << 63;
constexpr std::uint64_t guardLimit = resetFlag - 1;  // reset flag set, or the count saturated
constexpr std::uint64_t minusOne = ~0ULL;
constexpr std::size_t planeByteCount = BoundedAudioRing::capacity * sizeof(float);
constexpr std::align_val_t privateRegionAlignment{64};

static_assert((BoundedAudioRing::capacity & indexMask) == 0, "the index is a mask");

// Where a block of frames lands in the planes: from `start`, `first` frames up to the end of the planes
// and `second` from index 0.
struct Segments {
    std::size_t start;
    std::size_t first;
    std::size_t second;
};

constexpr Segments segments(std::uint64_t position, std::uint32_t frames) noexcept {
    const std::size_t start = position & indexMask;
    const std::size_t first = std::min<std::size_t>(frames, BoundedAudioRing::capacity - start);
    return {start, first, frames - first};
}

void copyFrames(float* to, const float* from, std::size_t frames) noexcept { ringcopy::copySamples(to, from, frames); }

// The copy loops of this processor, looked up per call (one load of the feature word). The second segment of
// a block is empty unless the block wraps.
void deinterleave(const ringcopy::GroupPlan& plan, float* const* planes, std::size_t start, const float* interleaved,
                  std::size_t channels, std::size_t frames) noexcept {
    if (frames == 0) {
        return;
    }
#if defined(BRUME_RING_AVX2)
    if (ringcopy::hasAvx2()) {
        ringcopy::deinterleave<ringcopy::Avx2>(plan, planes, start, interleaved, channels, frames);
        return;
    }
#endif
#if defined(__SSE2__)
    ringcopy::deinterleave<ringcopy::Sse2>(plan, planes, start, interleaved, channels, frames);
#else
    ringcopy::deinterleave<ringcopy::Portable>(plan, planes, start, interleaved, channels, frames);
#endif
}

void interleave(const ringcopy::GroupPlan& plan, float* interleaved, const float* const* planes, std::size_t start,
                std::size_t channels, std::size_t frames) noexcept {
    if (frames == 0) {
        return;
    }
#if defined(BRUME_RING_AVX2)
    if (ringcopy::hasAvx2()) {
        ringcopy::interleave<ringcopy::Avx2>(plan, interleaved, planes, start, channels, frames);
        return;
    }
#endif
#if defined(__SSE2__)
    ringcopy::interleave<ringcopy::Sse2>(plan, interleaved, planes, start, channels, frames);
#else
    ringcopy::interleave<ringcopy::Portable>(plan, interleaved, planes, start, channels, frames);
#endif
}

template <typename Plane>
ringcopy::GroupPlan planGroups(const Plane* planes, std::size_t channels) noexcept {
#if defined(__SSE2__)
    return ringcopy::planGroups(planes, channels, true);
#else
    return ringcopy::planGroups(planes, channels, false);
#endif
}

}  // namespace

BoundedAudioRing::BoundedAudioRing(void* region, const SharedAudioLayout& layout, bool ownsRegion) noexcept
    : layout_(layout), header_(SharedAudioHeader::view(static_cast<SharedAudioHeaderStorage*>(region))),
      region_(region), ownsRegion_(ownsRegion) {
    auto* planes = static_cast<unsigned char*>(region) + SharedAudioLayout::sharedHeaderByteCount;
    for (std::uint32_t c = 0; c < layout.channels(); ++c) {
        planes_[c] = static_cast<float*>(static_cast<void*>(planes + c * planeByteCount));
    }
}

BoundedAudioRing::BoundedAudioRing(const SharedAudioLayout& layout)
    : BoundedAudioRing(::operator new(static_cast<std::size_t>(layout.mappedRegionByteCount()), privateRegionAlignment),
                       layout, true) {
    std::memset(region_, 0, static_cast<std::size_t>(layout.mappedRegionByteCount()));
    SharedAudioHeader::format(header_.region(), layout, AudioDirection::output);
}

BoundedAudioRing::~BoundedAudioRing() {
    if (ownsRegion_) {
        ::operator delete(region_, privateRegionAlignment);
    }
}

std::shared_ptr<BoundedAudioRing> BoundedAudioRing::make(void* mappedRegion, std::int64_t byteCount,
                                                         const SharedAudioLayout& layout, AudioDirection direction) {
    if (mappedRegion == nullptr || byteCount < layout.mappedRegionByteCount() ||
        reinterpret_cast<std::uintptr_t>(mappedRegion) % 8 != 0) {
        return nullptr;
    }
    if (!SharedAudioHeader::view(static_cast<SharedAudioHeaderStorage*>(mappedRegion)).validate(layout, direction)) {
        return nullptr;
    }
    return std::shared_ptr<BoundedAudioRing>(new BoundedAudioRing(mappedRegion, layout, false));
}

std::shared_ptr<BoundedAudioRing> BoundedAudioRing::initializeMappedRegion(void* region, std::int64_t byteCount,
                                                                           const SharedAudioLayout& layout,
                                                                           AudioDirection direction) {
    if (region == nullptr || byteCount < layout.mappedRegionByteCount() ||
        reinterpret_cast<std::uintptr_t>(region) % 8 != 0) {
        return nullptr;
    }
    SharedAudioHeader::format(static_cast<SharedAudioHeaderStorage*>(region), layout, direction);
    std::memset(static_cast<unsigned char*>(region) + SharedAudioLayout::sharedHeaderByteCount, 0,
                static_cast<std::size_t>(layout.channels()) * planeByteCount);
    return make(region, byteCount, layout, direction);
}

inline bool BoundedAudioRing::beginOperation() noexcept {
    SharedAudioCounter& state = header_.operationState_;
    // The first attempt assumes nothing in flight; a failed swap hands back the word's value, which the
    // next attempt starts from exactly as if it had read it.
    std::uint64_t current = 0;
    for (int attempt = 0; attempt < guardAttempts; ++attempt) {
        if (current >= guardLimit) {
            return false;
        }
        if (state.compareAndSwap(current, current + 1)) {
            // A reset that began between the swap and now wins.
            if ((state.load() & resetFlag) != 0) {
                state.advance(minusOne);
                return false;
            }
            return true;
        }
    }
    return false;
}

inline void BoundedAudioRing::endOperation() noexcept { header_.operationState_.advance(minusOne); }

template <typename Copy>
std::uint32_t BoundedAudioRing::guardedWrite(std::uint32_t frames, Copy&& copy) noexcept {
    if (!beginOperation()) {
        return 0;
    }
    const std::uint64_t written = header_.writePosition_.load();
    const std::uint64_t pending = written - header_.readPosition_.load();
    std::uint32_t moved = 0;
    if (pending <= capacity) {
        moved = static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity - pending, frames));
        copy(segments(written, moved));
        if (moved != 0) {
            header_.writePosition_.advance(moved);
        }
    }
    endOperation();
    return moved;
}

std::uint32_t BoundedAudioRing::write(const float* source, std::uint32_t frames) noexcept {
    return guardedWrite(frames, [&](const Segments& at) {
        for (std::uint32_t c = 0; c < layout_.channels(); ++c) {
            const float* from = source + static_cast<std::size_t>(c) * frames;
            copyFrames(planes_[c] + at.start, from, at.first);
            copyFrames(planes_[c], from + at.first, at.second);
        }
    });
}

std::uint32_t BoundedAudioRing::writeInterleaved(const float* source, std::uint32_t frames) noexcept {
    const std::size_t channels = layout_.channels();
    const ringcopy::GroupPlan plan = planGroups(planes_.data(), channels);
    return guardedWrite(frames, [&](const Segments& at) {
        deinterleave(plan, planes_.data(), at.start, source, channels, at.first);
        deinterleave(plan, planes_.data(), 0, source + at.first * channels, channels, at.second);
    });
}

std::uint32_t BoundedAudioRing::writeInterleaved(const float* source, std::uint32_t frames, std::uint32_t channels,
                                                 std::span<const std::uint8_t> planeSources) noexcept {
    if (channels < 1 || channels > SharedAudioLayout::maximumChannels) {
        return 0;
    }
    // Each source channel lands in the first plane that names it; further planes naming it copy that plane,
    // and planes that name no source channel are silenced. Worked out before the guard so that it is held
    // for the copy alone.
    // Filled only as far as used: zeroing whole tables costs more than a short block's copy.
    std::array<float*, SharedAudioLayout::maximumChannels> targets;
    std::array<std::uint8_t, SharedAudioLayout::maximumChannels> firstPlane;
    std::array<std::uint8_t, SharedAudioLayout::maximumChannels> copied;      // a plane that repeats another
    std::array<std::uint8_t, SharedAudioLayout::maximumChannels> copiedFrom;  // the plane it repeats
    std::array<std::uint8_t, SharedAudioLayout::maximumChannels> silent;
    std::size_t copies = 0;
    std::size_t silences = 0;
    for (std::uint32_t c = 0; c < channels; ++c) {
        targets[c] = nullptr;
    }
    for (std::uint32_t c = 0; c < layout_.channels(); ++c) {
        const std::uint8_t from = c < planeSources.size() ? planeSources[c] : silence;
        if (from >= channels) {
            silent[silences++] = static_cast<std::uint8_t>(c);
        } else if (targets[from] == nullptr) {
            targets[from] = planes_[c];
            firstPlane[from] = static_cast<std::uint8_t>(c);
        } else {
            copied[copies] = static_cast<std::uint8_t>(c);
            copiedFrom[copies++] = firstPlane[from];
        }
    }
    const ringcopy::GroupPlan plan = planGroups(targets.data(), channels);
    return guardedWrite(frames, [&](const Segments& at) {
        deinterleave(plan, targets.data(), at.start, source, channels, at.first);
        deinterleave(plan, targets.data(), 0, source + at.first * channels, channels, at.second);
        for (std::size_t k = 0; k < copies; ++k) {
            float* const to = planes_[copied[k]];
            const float* const from = planes_[copiedFrom[k]];
            copyFrames(to + at.start, from + at.start, at.first);
            copyFrames(to, from, at.second);
        }
        for (std::size_t k = 0; k < silences; ++k) {
            float* const plane = planes_[silent[k]];
            std::fill_n(plane + at.start, at.first, 0.0F);
            std::fill_n(plane, at.second, 0.0F);
        }
    });
}

namespace {

// Frames a read may move: none for a read position ahead of the write position (a damaged header;
// replaying stale planes would never end), else up to a capacity even when more is claimed pending.
constexpr std::uint32_t readableFrames(std::uint64_t pending, std::uint32_t frames) noexcept {
    if (static_cast<std::int64_t>(pending) < 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>({pending, frames, BoundedAudioRing::capacity}));
}

}  // namespace

template <typename Copy>
std::uint32_t BoundedAudioRing::guardedRead(std::uint32_t frames, Copy&& copy) noexcept {
    if (!beginOperation()) {
        return 0;
    }
    const std::uint64_t consumed = header_.readPosition_.load();
    const std::uint32_t moved = readableFrames(header_.writePosition_.load() - consumed, frames);
    copy(segments(consumed, moved));
    if (moved != 0) {
        header_.readPosition_.advance(moved);
    }
    endOperation();
    return moved;
}

// A skip is a read that copies nothing: the same guard, the same two position loads in the same order, and
// the one full-barrier add to the read position. Frames pending beyond a capacity (a damaged header) are
// passed a capacity at a time, as reads pass them.
template <typename Count>
std::uint32_t BoundedAudioRing::guardedSkip(Count&& count) noexcept {
    if (!beginOperation()) {
        return 0;
    }
    const std::uint64_t consumed = header_.readPosition_.load();
    const std::uint32_t pending = readableFrames(header_.writePosition_.load() - consumed, capacity);
    const std::uint32_t skipped = std::min(count(pending), pending);
    if (skipped != 0) {
        header_.readPosition_.advance(skipped);
    }
    endOperation();
    return skipped;
}

std::uint32_t BoundedAudioRing::skip(std::uint32_t frames) noexcept {
    return guardedSkip([frames](std::uint32_t) { return frames; });
}

std::uint32_t BoundedAudioRing::skipAllButNewest(std::uint32_t keep) noexcept {
    return guardedSkip([keep](std::uint32_t pending) { return pending > keep ? pending - keep : 0; });
}

std::uint32_t BoundedAudioRing::read(float* destination, std::uint32_t frames) noexcept {
    return guardedRead(frames, [&](const Segments& at) {
        for (std::uint32_t c = 0; c < layout_.channels(); ++c) {
            float* to = destination + static_cast<std::size_t>(c) * frames;
            copyFrames(to, planes_[c] + at.start, at.first);
            copyFrames(to + at.first, planes_[c], at.second);
        }
    });
}

std::uint32_t BoundedAudioRing::readInterleaved(float* destination, std::uint32_t frames) noexcept {
    return readThrough(destination, frames, planes_.data(), layout_.channels());
}

std::uint32_t BoundedAudioRing::readInterleaved(float* destination, std::uint32_t frames, std::uint32_t channels,
                                                std::span<const std::uint8_t> channelPlanes) noexcept {
    if (channels < 1 || channels > SharedAudioLayout::maximumChannels) {
        return 0;
    }
    std::array<const float*, SharedAudioLayout::maximumChannels> planes;
    for (std::uint32_t c = 0; c < channels; ++c) {
        const std::uint8_t plane = c < channelPlanes.size() ? channelPlanes[c] : silence;
        planes[c] = plane < layout_.channels() ? planes_[plane] : nullptr;
    }
    return readThrough(destination, frames, planes.data(), channels);
}

std::uint32_t BoundedAudioRing::readThrough(float* destination, std::uint32_t frames, const float* const* planes,
                                            std::size_t channels) noexcept {
    const ringcopy::GroupPlan plan = planGroups(planes, channels);
    return guardedRead(frames, [&](const Segments& at) {
        interleave(plan, destination, planes, at.start, channels, at.first);
        interleave(plan, destination + at.first * channels, planes, 0, channels, at.second);
    });
}

std::uint32_t BoundedAudioRing::availableFrames() const noexcept {
    const std::uint64_t consumed = header_.readPosition_.load();
    const std::uint64_t pending = header_.writePosition_.load() - consumed;
    if (static_cast<std::int64_t>(pending) < 0) {
        return 0;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(pending, capacity));
}

std::uint32_t BoundedAudioRing::freeFrames() const noexcept {
    const std::uint64_t consumed = header_.readPosition_.load();
    const std::uint64_t pending = header_.writePosition_.load() - consumed;
    return pending > capacity ? 0 : static_cast<std::uint32_t>(capacity - pending);
}

std::uint32_t BoundedAudioRing::write(const float* source, std::uint32_t frames, std::size_t planeStride) noexcept {
    if (planeStride < frames) {
        return 0;
    }
    return guardedWrite(frames, [&](const Segments& at) {
        for (std::uint32_t c = 0; c < layout_.channels(); ++c) {
            const float* from = source + c * planeStride;
            copyFrames(planes_[c] + at.start, from, at.first);
            copyFrames(planes_[c], from + at.first, at.second);
        }
    });
}

std::uint32_t BoundedAudioRing::read(float* destination, std::uint32_t frames, std::size_t planeStride) noexcept {
    if (planeStride < frames) {
        return 0;
    }
    return guardedRead(frames, [&](const Segments& at) {
        for (std::uint32_t c = 0; c < layout_.channels(); ++c) {
            float* to = destination + c * planeStride;
            copyFrames(to, planes_[c] + at.start, at.first);
            copyFrames(to + at.first, planes_[c], at.second);
        }
    });
}

std::uint32_t BoundedAudioRing::readPlanes(float* const* planes, std::uint32_t frames) noexcept {
    return guardedRead(frames, [&](const Segments& at) {
        for (std::uint32_t c = 0; c < layout_.channels(); ++c) {
            copyFrames(planes[c], planes_[c] + at.start, at.first);
            copyFrames(planes[c] + at.first, planes_[c], at.second);
        }
    });
}

bool BoundedAudioRing::reset() noexcept {
    SharedAudioCounter& state = header_.operationState_;
    std::uint64_t current = state.load();
    bool begun = false;
    for (int attempt = 0; attempt < guardAttempts && !begun; ++attempt) {
        if ((current & resetFlag) != 0) {
            return false;
        }
        begun = state.compareAndSwap(current, current | resetFlag);
    }
    if (!begun) {
        return false;
    }
    for (int round = 0; round < resetYieldRounds; ++round) {
        if (state.load() == resetFlag) {
            const bool empty = header_.readPosition_.load() == header_.writePosition_.load();
            if (empty) {
                header_.readPosition_.store(0);
                header_.writePosition_.store(0);
            }
            endReset();
            return empty;
        }
        std::this_thread::yield();
    }
    endReset();
    return false;
}

void BoundedAudioRing::endReset() noexcept {
    SharedAudioCounter& state = header_.operationState_;
    std::uint64_t current = state.load();
    for (int attempt = 0; attempt < guardAttempts; ++attempt) {
        if ((current & resetFlag) == 0 || state.compareAndSwap(current, current & ~resetFlag)) {
            return;
        }
    }
}

}  // namespace brume
