// Plain strided loops; the compiler vectorises vmul's unit-stride case by itself. The maximum magnitude is
// written out in SSE for unit stride: its NaN rule keeps the compiler from vectorising the loop, and the render
// path scans every plane with it on each cycle.
#include <Accelerate/Vector.hpp>

#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform::accelerate {

void vDSP_vmul(const float* a, std::ptrdiff_t strideA, const float* b, std::ptrdiff_t strideB, float* c,
               std::ptrdiff_t strideC, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<std::ptrdiff_t>(i);
        c[k * strideC] = a[k * strideA] * b[k * strideB];
    }
}

void vDSP_maxmgv(const float* a, std::ptrdiff_t strideA, float* c, std::size_t n) noexcept {
    float largest = 0.0F;
    bool sawNaN = false;
    std::size_t i = 0;
#if defined(__SSE2__)
    if (strideA == 1 && n >= 16) {
        const __m128 sign = _mm_set1_ps(-0.0F);
        __m128 m0 = _mm_setzero_ps();
        __m128 m1 = m0;
        __m128 m2 = m0;
        __m128 m3 = m0;
        __m128 unordered = m0;
        for (; i + 16 <= n; i += 16) {
            const __m128 x0 = _mm_andnot_ps(sign, _mm_loadu_ps(a + i));
            const __m128 x1 = _mm_andnot_ps(sign, _mm_loadu_ps(a + i + 4));
            const __m128 x2 = _mm_andnot_ps(sign, _mm_loadu_ps(a + i + 8));
            const __m128 x3 = _mm_andnot_ps(sign, _mm_loadu_ps(a + i + 12));
            unordered = _mm_or_ps(unordered, _mm_or_ps(_mm_cmpunord_ps(x0, x1), _mm_cmpunord_ps(x2, x3)));
            // maxps answers its second operand when either is NaN, so a NaN never enters the maxima.
            m0 = _mm_max_ps(x0, m0);
            m1 = _mm_max_ps(x1, m1);
            m2 = _mm_max_ps(x2, m2);
            m3 = _mm_max_ps(x3, m3);
        }
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3)));
        for (const float lane : lanes) {
            largest = lane > largest ? lane : largest;
        }
        sawNaN = _mm_movemask_ps(unordered) != 0;
    }
#endif
    for (; i < n; ++i) {
        const float magnitude = std::fabs(a[static_cast<std::ptrdiff_t>(i) * strideA]);
        sawNaN |= magnitude != magnitude;
        largest = magnitude > largest ? magnitude : largest;
    }
    *c = sawNaN ? std::numeric_limits<float>::quiet_NaN() : largest;
}

}  // namespace platform::accelerate
