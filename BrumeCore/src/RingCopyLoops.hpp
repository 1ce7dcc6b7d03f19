// The ring's copy loops between interleaved frames and planes, kept apart from the ring so that tests can
// run every instruction-set variant on its own against a plain reference.
//
// A block's interleaved channels fall into groups that the loops treat together: four through a 4x4
// transpose, a pair through shuffles, a single channel sample by sample (a lone channel of a one-channel
// block is a plain copy). A group is all planes or all absent ones (null): an absent plane is skipped when
// writing and reads as silence. A block is walked in chunks of frames, every group within a chunk, so that
// the interleaved lines of a chunk stay in the first-level cache while the groups take turns on them.
//
// Variants: Sse2 (the x86-64 baseline), Avx2 (eight frames a step for groups of four and for two-channel
// blocks, chosen at run time where the processor has it), and Portable (sample by sample, elsewhere).
// Every kernel takes its plane pointers as arguments: vector stores may alias anything, a table included.
#pragma once

#include <BrumeCore/SharedAudioLayout.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BRUME_RING_AVX2 1
#endif

namespace brume::ringcopy {
// Internal linkage: each user gets its own copy, called directly rather than through the library's symbol table.
namespace {

struct ChannelGroup {
    std::uint8_t first;
    std::uint8_t width;
    bool present;
};

struct GroupPlan {
    std::array<ChannelGroup, SharedAudioLayout::maximumChannels> groups;
    std::size_t count;
};

// Groups of four where four neighbours agree on presence, else pairs, else singles; `wide` false gives
// singles only.
template <typename Plane>
GroupPlan planGroups(const Plane* planes, std::size_t channels, bool wide) noexcept {
    std::uint64_t present = 0;
    for (std::size_t c = 0; c < channels; ++c) {
        present |= std::uint64_t{planes[c] != nullptr} << c;
    }
    GroupPlan plan;
    plan.count = 0;
    for (std::size_t c = 0; c < channels;) {
        const std::uint64_t here = present >> c;
        std::size_t width = 1;
        if (wide && c + 4 <= channels && ((here & 0xF) == 0 || (here & 0xF) == 0xF)) {
            width = 4;
        } else if (wide && c + 2 <= channels && ((here & 0x3) == 0 || (here & 0x3) == 0x3)) {
            width = 2;
        }
        plan.groups[plan.count++] = {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(width), (here & 1) != 0};
        c += width;
    }
    return plan;
}

inline void copySamples(float* to, const float* from, std::size_t count) noexcept {
    if (count != 0) {
        std::memcpy(to, from, count * sizeof(float));
    }
}

// --- Portable kernels, also the tails of the vector ones ---------------------------------------------------

inline void deinterleaveScalar(float* const* p, std::size_t width, const float* row, std::size_t stride,
                               std::size_t frames) noexcept {
    if (width == 1 && stride == 1) {
        copySamples(p[0], row, frames);
        return;
    }
    for (std::size_t i = 0; i < frames; ++i, row += stride) {
        for (std::size_t k = 0; k < width; ++k) {
            p[k][i] = row[k];
        }
    }
}

inline void interleaveScalar(float* row, std::size_t stride, const float* const* p, std::size_t width,
                             std::size_t frames) noexcept {
    if (width == 1 && stride == 1) {
        copySamples(row, p[0], frames);
        return;
    }
    for (std::size_t i = 0; i < frames; ++i, row += stride) {
        for (std::size_t k = 0; k < width; ++k) {
            row[k] = p[k][i];
        }
    }
}

inline void silenceScalar(float* row, std::size_t stride, std::size_t width, std::size_t frames) noexcept {
    for (std::size_t i = 0; i < frames; ++i, row += stride) {
        for (std::size_t k = 0; k < width; ++k) {
            row[k] = 0.0F;
        }
    }
}

struct Portable {
    static constexpr bool wide = false;
    static void deinterleave(float* const* p, std::size_t width, const float* row, std::size_t stride,
                             std::size_t frames) noexcept {
        deinterleaveScalar(p, width, row, stride, frames);
    }
    static void interleave(float* row, std::size_t stride, const float* const* p, std::size_t width,
                           std::size_t frames) noexcept {
        interleaveScalar(row, stride, p, width, frames);
    }
    static void silence(float* row, std::size_t stride, std::size_t width, std::size_t frames) noexcept {
        silenceScalar(row, stride, width, frames);
    }
};

// --- SSE2 --------------------------------------------------------------------------------------------------

#if defined(__SSE2__)
inline __m128 loadPair(const float* at) noexcept {
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)));
}
inline void storePair(float* at, __m128 pair) noexcept {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_castps_si128(pair));
}

struct Sse2 {
    static constexpr bool wide = true;

    static void deinterleave(float* const* p, std::size_t width, const float* row, std::size_t stride,
                             std::size_t frames) noexcept {
        const std::size_t quadFrames = width == 1 ? 0 : frames / 4 * 4;
        if (width == 4) {
            float* const p0 = p[0];
            float* const p1 = p[1];
            float* const p2 = p[2];
            float* const p3 = p[3];
            for (std::size_t i = 0; i < quadFrames; i += 4, row += 4 * stride) {
                __m128 r0 = _mm_loadu_ps(row);
                __m128 r1 = _mm_loadu_ps(row + stride);
                __m128 r2 = _mm_loadu_ps(row + 2 * stride);
                __m128 r3 = _mm_loadu_ps(row + 3 * stride);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_storeu_ps(p0 + i, r0);
                _mm_storeu_ps(p1 + i, r1);
                _mm_storeu_ps(p2 + i, r2);
                _mm_storeu_ps(p3 + i, r3);
            }
        } else if (width == 2) {
            float* const p0 = p[0];
            float* const p1 = p[1];
            // [frame 0 c, frame 0 c+1, frame 1 c, frame 1 c+1] and the same for frames 2 and 3.
            for (std::size_t i = 0; i < quadFrames; i += 4, row += 4 * stride) {
                const __m128 low =
                    stride == 2 ? _mm_loadu_ps(row) : _mm_movelh_ps(loadPair(row), loadPair(row + stride));
                const __m128 high = stride == 2 ? _mm_loadu_ps(row + 4)
                                                : _mm_movelh_ps(loadPair(row + 2 * stride), loadPair(row + 3 * stride));
                _mm_storeu_ps(p0 + i, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
                _mm_storeu_ps(p1 + i, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
            }
        }
        const std::array<float*, 4> rest{p[0] + quadFrames, width > 1 ? p[1] + quadFrames : nullptr,
                                         width > 2 ? p[2] + quadFrames : nullptr,
                                         width > 3 ? p[3] + quadFrames : nullptr};
        deinterleaveScalar(rest.data(), width, row, stride, frames - quadFrames);
    }

    static void interleave(float* row, std::size_t stride, const float* const* p, std::size_t width,
                           std::size_t frames) noexcept {
        const std::size_t quadFrames = width == 1 ? 0 : frames / 4 * 4;
        if (width == 4) {
            const float* const p0 = p[0];
            const float* const p1 = p[1];
            const float* const p2 = p[2];
            const float* const p3 = p[3];
            for (std::size_t i = 0; i < quadFrames; i += 4, row += 4 * stride) {
                __m128 r0 = _mm_loadu_ps(p0 + i);
                __m128 r1 = _mm_loadu_ps(p1 + i);
                __m128 r2 = _mm_loadu_ps(p2 + i);
                __m128 r3 = _mm_loadu_ps(p3 + i);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                _mm_storeu_ps(row, r0);
                _mm_storeu_ps(row + stride, r1);
                _mm_storeu_ps(row + 2 * stride, r2);
                _mm_storeu_ps(row + 3 * stride, r3);
            }
        } else if (width == 2) {
            const float* const p0 = p[0];
            const float* const p1 = p[1];
            for (std::size_t i = 0; i < quadFrames; i += 4, row += 4 * stride) {
                const __m128 a = _mm_loadu_ps(p0 + i);
                const __m128 b = _mm_loadu_ps(p1 + i);
                const __m128 low = _mm_unpacklo_ps(a, b);   // frames 0 and 1
                const __m128 high = _mm_unpackhi_ps(a, b);  // frames 2 and 3
                if (stride == 2) {
                    _mm_storeu_ps(row, low);
                    _mm_storeu_ps(row + 4, high);
                } else {
                    storePair(row, low);
                    storePair(row + stride, _mm_movehl_ps(low, low));
                    storePair(row + 2 * stride, high);
                    storePair(row + 3 * stride, _mm_movehl_ps(high, high));
                }
            }
        }
        const std::array<const float*, 4> rest{p[0] + quadFrames, width > 1 ? p[1] + quadFrames : nullptr,
                                               width > 2 ? p[2] + quadFrames : nullptr,
                                               width > 3 ? p[3] + quadFrames : nullptr};
        interleaveScalar(row, stride, rest.data(), width, frames - quadFrames);
    }

    static void silence(float* row, std::size_t stride, std::size_t width, std::size_t frames) noexcept {
        const __m128 zero = _mm_setzero_ps();
        if (width == 4) {
            for (std::size_t i = 0; i < frames; ++i, row += stride) {
                _mm_storeu_ps(row, zero);
            }
        } else if (width == 2) {
            for (std::size_t i = 0; i < frames; ++i, row += stride) {
                storePair(row, zero);
            }
        } else {
            silenceScalar(row, stride, width, frames);
        }
    }
};
#endif

// --- AVX2 --------------------------------------------------------------------------------------------------

#if defined(BRUME_RING_AVX2)
// Eight frames a step: the two 128-bit halves of a register come from frames k and k + 4 (loaded straight
// into place), so the in-lane shuffles of the SSE2 transpose do the whole job and nothing crosses lanes.
__attribute__((target("avx2"))) inline __m256 loadHalves(const float* low, const float* high) noexcept {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

__attribute__((target("avx2"))) inline void deinterleaveQuadAvx2(float* p0, float* p1, float* p2, float* p3,
                                                                  const float* row, std::size_t stride,
                                                                  std::size_t steps) noexcept {
    for (std::size_t i = 0; i < steps * 8; i += 8, row += 8 * stride) {
        const __m256 r0 = loadHalves(row, row + 4 * stride);
        const __m256 r1 = loadHalves(row + stride, row + 5 * stride);
        const __m256 r2 = loadHalves(row + 2 * stride, row + 6 * stride);
        const __m256 r3 = loadHalves(row + 3 * stride, row + 7 * stride);
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
        const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
        const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
        _mm256_storeu_ps(p0 + i, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)));
        _mm256_storeu_ps(p1 + i, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)));
        _mm256_storeu_ps(p2 + i, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)));
        _mm256_storeu_ps(p3 + i, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)));
    }
}

__attribute__((target("avx2"))) inline void interleaveQuadAvx2(float* row, std::size_t stride, const float* p0,
                                                                const float* p1, const float* p2, const float* p3,
                                                                std::size_t steps) noexcept {
    for (std::size_t i = 0; i < steps * 8; i += 8, row += 8 * stride) {
        const __m256 a = _mm256_loadu_ps(p0 + i);
        const __m256 b = _mm256_loadu_ps(p1 + i);
        const __m256 c = _mm256_loadu_ps(p2 + i);
        const __m256 d = _mm256_loadu_ps(p3 + i);
        const __m256 t0 = _mm256_unpacklo_ps(a, b);
        const __m256 t1 = _mm256_unpackhi_ps(a, b);
        const __m256 t2 = _mm256_unpacklo_ps(c, d);
        const __m256 t3 = _mm256_unpackhi_ps(c, d);
        // Register k holds frame k in its low half and frame k + 4 in its high half.
        const __m256 f0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 f1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 f2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 f3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        _mm_storeu_ps(row, _mm256_castps256_ps128(f0));
        _mm_storeu_ps(row + stride, _mm256_castps256_ps128(f1));
        _mm_storeu_ps(row + 2 * stride, _mm256_castps256_ps128(f2));
        _mm_storeu_ps(row + 3 * stride, _mm256_castps256_ps128(f3));
        _mm_storeu_ps(row + 4 * stride, _mm256_extractf128_ps(f0, 1));
        _mm_storeu_ps(row + 5 * stride, _mm256_extractf128_ps(f1, 1));
        _mm_storeu_ps(row + 6 * stride, _mm256_extractf128_ps(f2, 1));
        _mm_storeu_ps(row + 7 * stride, _mm256_extractf128_ps(f3, 1));
    }
}

// A two-channel block: frames 0-1 and 4-5 in one register, 2-3 and 6-7 in the other.
__attribute__((target("avx2"))) inline void deinterleaveStereoAvx2(float* p0, float* p1, const float* row,
                                                                    std::size_t steps) noexcept {
    for (std::size_t i = 0; i < steps * 8; i += 8, row += 16) {
        const __m256 a = loadHalves(row, row + 8);
        const __m256 b = loadHalves(row + 4, row + 12);
        _mm256_storeu_ps(p0 + i, _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm256_storeu_ps(p1 + i, _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
}

__attribute__((target("avx2"))) inline void interleaveStereoAvx2(float* row, const float* p0, const float* p1,
                                                                  std::size_t steps) noexcept {
    for (std::size_t i = 0; i < steps * 8; i += 8, row += 16) {
        const __m256 a = _mm256_loadu_ps(p0 + i);
        const __m256 b = _mm256_loadu_ps(p1 + i);
        const __m256 low = _mm256_unpacklo_ps(a, b);   // frames 0, 1 | 4, 5
        const __m256 high = _mm256_unpackhi_ps(a, b);  // frames 2, 3 | 6, 7
        _mm_storeu_ps(row, _mm256_castps256_ps128(low));
        _mm_storeu_ps(row + 4, _mm256_castps256_ps128(high));
        _mm_storeu_ps(row + 8, _mm256_extractf128_ps(low, 1));
        _mm_storeu_ps(row + 12, _mm256_extractf128_ps(high, 1));
    }
}

// Frames before the first plane's samples reach a 32-byte boundary. Ring planes lie 64 KiB apart, so one
// plane's alignment is every plane's; 32-byte stores that straddle cache lines would cost half again.
inline std::size_t leadFrames(const float* plane, std::size_t frames) noexcept {
    const std::size_t bytes = (0 - reinterpret_cast<std::uintptr_t>(plane)) & 31;
    return std::min(frames, bytes % sizeof(float) == 0 ? bytes / sizeof(float) : 0);
}

template <typename Plane>
std::array<Plane*, 4> advanced(Plane* const* p, std::size_t width, std::size_t by) noexcept {
    std::array<Plane*, 4> at{};
    for (std::size_t k = 0; k < width; ++k) {
        at[k] = p[k] + by;
    }
    return at;
}

struct Avx2 {
    static constexpr bool wide = true;

    static void deinterleave(float* const* p, std::size_t width, const float* row, std::size_t stride,
                             std::size_t frames) noexcept {
        if (width != 4 && !(width == 2 && stride == 2)) {
            Sse2::deinterleave(p, width, row, stride, frames);
            return;
        }
        const std::size_t lead = leadFrames(p[0], frames);
        if (lead != 0) {
            Sse2::deinterleave(p, width, row, stride, lead);
        }
        const std::size_t steps = (frames - lead) / 8;
        const auto at = advanced(p, width, lead);
        if (width == 4) {
            deinterleaveQuadAvx2(at[0], at[1], at[2], at[3], row + lead * stride, stride, steps);
        } else {
            deinterleaveStereoAvx2(at[0], at[1], row + lead * 2, steps);
        }
        const std::size_t done = lead + steps * 8;
        if (done != frames) {
            Sse2::deinterleave(advanced(p, width, done).data(), width, row + done * stride, stride, frames - done);
        }
    }

    static void interleave(float* row, std::size_t stride, const float* const* p, std::size_t width,
                           std::size_t frames) noexcept {
        if (width != 4 && !(width == 2 && stride == 2)) {
            Sse2::interleave(row, stride, p, width, frames);
            return;
        }
        const std::size_t lead = leadFrames(p[0], frames);
        if (lead != 0) {
            Sse2::interleave(row, stride, p, width, lead);
        }
        const std::size_t steps = (frames - lead) / 8;
        const auto at = advanced(p, width, lead);
        if (width == 4) {
            interleaveQuadAvx2(row + lead * stride, stride, at[0], at[1], at[2], at[3], steps);
        } else {
            interleaveStereoAvx2(row + lead * 2, at[0], at[1], steps);
        }
        const std::size_t done = lead + steps * 8;
        if (done != frames) {
            Sse2::interleave(row + done * stride, stride, advanced(p, width, done).data(), width, frames - done);
        }
    }

    static void silence(float* row, std::size_t stride, std::size_t width, std::size_t frames) noexcept {
        Sse2::silence(row, stride, width, frames);
    }
};

inline bool hasAvx2() noexcept { return __builtin_cpu_supports("avx2") != 0; }
#else
inline bool hasAvx2() noexcept { return false; }
#endif

// --- The walks over a block --------------------------------------------------------------------------------

// 64 frames a chunk (4 KiB of a 16-channel block); a block of one group is walked in one go.
inline std::size_t chunkFrames(const GroupPlan& plan) noexcept {
    return plan.count == 1 ? SharedAudioLayout::ringFrameCapacity : 64;
}

// `frames` interleaved frames of `channels` into index `start` of the planes of each present channel.
template <typename Kernels>
void deinterleave(const GroupPlan& plan, float* const* planes, std::size_t start, const float* interleaved,
                  std::size_t channels, std::size_t frames) noexcept {
    const std::size_t chunk = chunkFrames(plan);
    for (std::size_t done = 0; done < frames; done += chunk) {
        const std::size_t count = std::min(chunk, frames - done);
        const float* const rows = interleaved + done * channels;
        for (std::size_t g = 0; g < plan.count; ++g) {
            const ChannelGroup group = plan.groups[g];
            if (!group.present) {
                continue;
            }
            std::array<float*, 4> at;
            for (std::size_t k = 0; k < 4; ++k) {
                at[k] = k < group.width ? planes[group.first + k] + start + done : nullptr;
            }
            Kernels::deinterleave(at.data(), group.width, rows + group.first, channels, count);
        }
    }
}

// `frames` frames from index `start` of each present channel's plane into interleaved frames of `channels`;
// absent channels receive silence.
template <typename Kernels>
void interleave(const GroupPlan& plan, float* interleaved, const float* const* planes, std::size_t start,
                std::size_t channels, std::size_t frames) noexcept {
    const std::size_t chunk = chunkFrames(plan);
    for (std::size_t done = 0; done < frames; done += chunk) {
        const std::size_t count = std::min(chunk, frames - done);
        float* const rows = interleaved + done * channels;
        for (std::size_t g = 0; g < plan.count; ++g) {
            const ChannelGroup group = plan.groups[g];
            if (!group.present) {
                Kernels::silence(rows + group.first, channels, group.width, count);
                continue;
            }
            std::array<const float*, 4> at;
            for (std::size_t k = 0; k < 4; ++k) {
                at[k] = k < group.width ? planes[group.first + k] + start + done : nullptr;
            }
            Kernels::interleave(rows + group.first, channels, at.data(), group.width, count);
        }
    }
}

}  // namespace
}  // namespace brume::ringcopy
