// Immutable numbers: a 64-bit signed integer or a 64-bit float, kept as made. Equality needs the same kind
// and the same value, floats compared bit for bit (so NaN equals itself and 0 differs from -0): equal
// numbers are then written as equal property-list bytes.
#pragma once

#include <CoreFoundation/Base.hpp>

#include <cstdint>
#include <optional>

namespace platform::cf {

struct NumberObject;
using NumberRef = const NumberObject*;

TypeID numberGetTypeID() noexcept;
NumberRef numberCreateInt64(std::int64_t value);
NumberRef numberCreateDouble(double value);
// False for an integer and for null.
bool numberIsFloatType(NumberRef number) noexcept;
// The value as an integer when it is one exactly (a float only when it is integral and in range); none
// otherwise and for null.
std::optional<std::int64_t> numberGetInt64(NumberRef number) noexcept;
// The value as a float when it is one exactly (an integer only within +-2^53); none otherwise and for null.
std::optional<double> numberGetDouble(NumberRef number) noexcept;

}  // namespace platform::cf
