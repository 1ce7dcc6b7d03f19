// Number objects: an integer or a float, never converted at creation.
#include <CoreFoundation/Number.hpp>

#include "Object.hpp"

#include <bit>
#include <cmath>
#include <new>

namespace platform::cf {

// Stores a number as either a 64-bit integer or a double, with `isFloat` telling which field
// counts and the other left at zero. The getters convert on request, and only when the result is
// exact; otherwise they return nothing.
struct NumberObject final : detail::Object {
    NumberObject(bool f, std::int64_t i, double d) : Object{detail::Kind::number, false}, isFloat{f}, integer{i}, real{d} {}
    bool sameValue(const Object& other) const noexcept override {
        const auto& that = static_cast<const NumberObject&>(other);
        if (isFloat != that.isFloat) {
            return false;
        }
        // Comparing bits makes a NaN equal to one with the same bits and keeps 0.0 apart from
        // -0.0, as the binary writer does when it shares numbers.
        return isFloat ? std::bit_cast<std::uint64_t>(real) == std::bit_cast<std::uint64_t>(that.real)
                       : integer == that.integer;
    }
    const bool isFloat;
    const std::int64_t integer;
    const double real;
};

TypeID numberGetTypeID() noexcept { return static_cast<TypeID>(detail::Kind::number); }

// Null when memory runs out, rather than an exception.
NumberRef numberCreateInt64(std::int64_t value) { return new (std::nothrow) NumberObject{false, value, 0.0}; }

NumberRef numberCreateDouble(double value) { return new (std::nothrow) NumberObject{true, 0, value}; }

bool numberIsFloatType(NumberRef number) noexcept { return number != nullptr && number->isFloat; }

std::optional<std::int64_t> numberGetInt64(NumberRef number) noexcept {
    if (number == nullptr) {
        return std::nullopt;
    }
    if (!number->isFloat) {
        return number->integer;
    }
    // -2^63 is exact in a double; 2^63 is the first value out of range.
    const double value = number->real;
    // 2.0 converts and 2.5 does not. NaN fails the first test, as it never equals itself;
    // infinities pass that one and fail the range.
    if (std::trunc(value) != value || value < -0x1p63 || value >= 0x1p63) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

std::optional<double> numberGetDouble(NumberRef number) noexcept {
    if (number == nullptr) {
        return std::nullopt;
    }
    if (number->isFloat) {
        return number->real;
    }
    // Up to 2^53 every integer has an exact double; 2^53 + 1 is the first without one.
    constexpr std::int64_t exact = std::int64_t{1} << 53;
    if (number->integer < -exact || number->integer > exact) {
        return std::nullopt;
    }
    return static_cast<double>(number->integer);
}

}  // namespace platform::cf
