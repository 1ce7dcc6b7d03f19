// Plain strided loops; the compiler vectorises the unit-stride cases well enough for blocks of 4096.
#include <Accelerate/Vector.hpp>

#include <cmath>
#include <limits>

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
    for (std::size_t i = 0; i < n; ++i) {
        const float magnitude = std::fabs(a[static_cast<std::ptrdiff_t>(i) * strideA]);
        sawNaN |= magnitude != magnitude;
        largest = magnitude > largest ? magnitude : largest;
    }
    *c = sawNaN ? std::numeric_limits<float>::quiet_NaN() : largest;
}

}  // namespace platform::accelerate
