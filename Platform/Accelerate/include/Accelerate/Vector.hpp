// Element-wise vector routines of the render path and the analysers. Strides count elements (a negative
// stride walks backwards from the pointer given); every function is real-time safe.
#pragma once

#include <cstddef>

namespace platform::accelerate {

// c[i] = a[i] x b[i] for n elements.
void vDSP_vmul(const float* a, std::ptrdiff_t strideA, const float* b, std::ptrdiff_t strideB, float* c,
               std::ptrdiff_t strideC, std::size_t n) noexcept;

// The largest |a[i]| of n elements into *c: not a number when any element is one, +infinity when an element
// is infinite (and none is NaN), 0 for n = 0.
void vDSP_maxmgv(const float* a, std::ptrdiff_t strideA, float* c, std::size_t n) noexcept;

}  // namespace platform::accelerate
