// Numbers as the JSON writer spells them: integers in decimal, floating-point values with the fewest digits
// that read back as the same value of their own type, laid out as the configuration file has always had
// them (48000.0, 0.001, 1e-05, 1.5e+300).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brume::detail {

// Enough for any value written by the functions below.
inline constexpr std::size_t kJsonNumberTextCapacity = 40;

// `value` must be finite. Each returns the end of what it wrote at `out`.
char* writeJsonDouble(char* out, double value) noexcept;
char* writeJsonFloat(char* out, float value) noexcept;
char* writeJsonUnsigned(char* out, std::uint64_t value) noexcept;
char* writeJsonSigned(char* out, std::int64_t value) noexcept;

std::string jsonDoubleText(double value);

}  // namespace brume::detail
