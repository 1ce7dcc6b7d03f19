// The ring's operations. Each read or write loads both positions once, copies at most two contiguous
// segments per channel (the second only when the block wraps past the end of the planes), and touches
// the header only through the guard, the two position loads and one position update.
#include <BrumeCore/BoundedAudioRing.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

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

void copyFrames(float* to, const float* from, std::size_t frames) noexcept {
    if (frames != 0) {
        std::memcpy(to, from, frames * sizeof(float));
    }
}

// Interleaved frames into planes and back, for `frames` frames of every channel from index `start` of
// each plane. Channels go four at a time through a 4x4 transpose, a remaining
// pair through one shuffle per four frames, a last single channel sample by sample. Each group keeps
// its plane pointers in locals: the vector stores may alias anything, the pointer table included.
#if defined(__SSE2__)
inline __m128 loadPair(const float* at) noexcept {
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
}
inline void storePair(float* at, __m128 pair) noexcept {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_castps_si128(pair));
}
#endif

void deinterleave(float* const* planes, std::size_t start, const float* interleaved, std::size_t channels,
                  std::size_t frames) noexcept {
    std::size_t c = 0;
#if defined(__SSE2__)
    const std::size_t quadFrames = frames / 4 * 4;
    for (; c + 4 <= channels; c += 4) {
        float* const p0 = planes[c] + start;
        float* const p1 = planes[c + 1] + start;
        float* const p2 = planes[c + 2] + start;
        float* const p3 = planes[c + 3] + start;
        const float* row = interleaved + c;
        for (std::size_t i = 0; i < quadFrames; i += 4, row += 4 * channels) {
            __m128 r0 = _mm_loadu_ps(row);
            __m128 r1 = _mm_loadu_ps(row + channels);
            __m128 r2 = _mm_loadu_ps(row + 2 * channels);
            __m128 r3 = _mm_loadu_ps(row + 3 * channels);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(p0 + i, r0);
            _mm_storeu_ps(p1 + i, r1);
            _mm_storeu_ps(p2 + i, r2);
            _mm_storeu_ps(p3 + i, r3);
        }
        for (std::size_t i = quadFrames; i < frames; ++i) {
            p0[i] = interleaved[i * channels + c];
            p1[i] = interleaved[i * channels + c + 1];
            p2[i] = interleaved[i * channels + c + 2];
            p3[i] = interleaved[i * channels + c + 3];
        }
    }
    if (c + 2 <= channels) {
        float* const p0 = planes[c] + start;
        float* const p1 = planes[c + 1] + start;
        const float* row = interleaved + c;
        // [frame 0 c, frame 0 c+1, frame 1 c, frame 1 c+1] and the same for frames 2 and 3.
        if (channels == 2) {
            for (std::size_t i = 0; i < quadFrames; i += 4, row += 8) {
                const __m128 low = _mm_loadu_ps(row);
                const __m128 high = _mm_loadu_ps(row + 4);
                _mm_storeu_ps(p0 + i, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm_storeu_ps(p1 + i, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
            }
        } else {
            for (std::size_t i = 0; i < quadFrames; i += 4, row += 4 * channels) {
                const __m128 low = _mm_movelh_ps(loadPair(row), loadPair(row + channels));
                const __m128 high = _mm_movelh_ps(loadPair(row + 2 * channels), loadPair(row + 3 * channels));
                _mm_storeu_ps(p0 + i, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm_storeu_ps(p1 + i, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
            }
        }
        for (std::size_t i = quadFrames; i < frames; ++i) {
            p0[i] = interleaved[i * channels + c];
            p1[i] = interleaved[i * channels + c + 1];
        }
        c += 2;
    }
#endif
    for (; c < channels; ++c) {
        float* const plane = planes[c] + start;
        for (std::size_t i = 0; i < frames; ++i) {
            plane[i] = interleaved[i * channels + c];
        }
    }
}

void interleave(float* interleaved, const float* const* planes, std::size_t start, std::size_t channels,
                std::size_t frames) noexcept {
    std::size_t c = 0;
#if defined(__SSE2__)
    const std::size_t quadFrames = frames / 4 * 4;
    for (; c + 4 <= channels; c += 4) {
        const float* const p0 = planes[c] + start;
        const float* const p1 = planes[c + 1] + start;
        const float* const p2 = planes[c + 2] + start;
        const float* const p3 = planes[c + 3] + start;
        float* row = interleaved + c;
        for (std::size_t i = 0; i < quadFrames; i += 4, row += 4 * channels) {
            __m128 r0 = _mm_loadu_ps(p0 + i);
            __m128 r1 = _mm_loadu_ps(p1 + i);
            __m128 r2 = _mm_loadu_ps(p2 + i);
            __m128 r3 = _mm_loadu_ps(p3 + i);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(row, r0);
            _mm_storeu_ps(row + channels, r1);
            _mm_storeu_ps(row + 2 * channels, r2);
            _mm_storeu_ps(row + 3 * channels, r3);
        }
        for (std::size_t i = quadFrames; i < frames; ++i) {
            interleaved[i * channels + c] = p0[i];
            interleaved[i * channels + c + 1] = p1[i];
            interleaved[i * channels + c + 2] = p2[i];
            interleaved[i * channels + c + 3] = p3[i];
        }
    }
    if (c + 2 <= channels) {
        const float* const p0 = planes[c] + start;
        const float* const p1 = planes[c + 1] + start;
        float* row = interleaved + c;
        if (channels == 2) {
            for (std::size_t i = 0; i < quadFrames; i += 4, row += 8) {
                const __m128 a = _mm_loadu_ps(p0 + i);
                const __m128 b = _mm_loadu_ps(p1 + i);
                _mm_storeu_ps(row, _mm_unpacklo_ps(a, b));
                _mm_storeu_ps(row + 4, _mm_unpackhi_ps(a, b));
            }
        } else {
            for (std::size_t i = 0; i < quadFrames; i += 4, row += 4 * channels) {
                const __m128 a = _mm_loadu_ps(p0 + i);
                const __m128 b = _mm_loadu_ps(p1 + i);
                const __m128 low = _mm_unpacklo_ps(a, b);   // frames 0 and 1
                const __m128 high = _mm_unpackhi_ps(a, b);  // frames 2 and 3
                storePair(row, low);
                storePair(row + channels, _mm_movehl_ps(low, low));
                storePair(row + 2 * channels, high);
                storePair(row + 3 * channels, _mm_movehl_ps(high, high));
            }
        }
        for (std::size_t i = quadFrames; i < frames; ++i) {
            interleaved[i * channels + c] = p0[i];
            interleaved[i * channels + c + 1] = p1[i];
        }
        c += 2;
    }
#endif
    for (; c < channels; ++c) {
        const float* const plane = planes[c] + start;
        for (std::size_t i = 0; i < frames; ++i) {
            interleaved[i * channels + c] = plane[i];
        }
    }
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
    return guardedWrite(frames, [&](const Segments& at) {
        const std::size_t channels = layout_.channels();
        deinterleave(planes_.data(), at.start, source, channels, at.first);
        deinterleave(planes_.data(), 0, source + at.first * channels, channels, at.second);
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
    return guardedRead(frames, [&](const Segments& at) {
        const std::size_t channels = layout_.channels();
        interleave(destination, planes_.data(), at.start, channels, at.first);
        interleave(destination + at.first * channels, planes_.data(), 0, channels, at.second);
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
