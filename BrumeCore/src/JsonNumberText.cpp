// Number text: the shortest round-trip digits of std::to_chars, placed the way the file format always placed
// them: plain notation with at least one fractional digit while the decimal point lies within 15 digits
// of the first, else d.ddde+XX with at least two exponent digits.
#include "JsonNumberText.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace brume::detail {
namespace {

// Turns numbers into JSON text without allocating, except for the one helper that returns a
// string. Floating-point values are first printed in scientific form, then split into digits and
// exponent, and laid out anew in one of four shapes chosen by where the decimal point falls.
// Callers supply a buffer of kJsonNumberTextCapacity characters and get back the end of the text;
// no terminating NUL is written.
constexpr int kLowestPlainPoint = -3;  // 0.000ddd is the smallest written without an exponent
constexpr int kHighestPlainPoint = 15;

// A template so that a float is printed with a float's shortest digits: 0.1f gives 0.1, where
// widening it to double first would give 0.10000000149011612.
template <typename Float>
char* writeShortest(char* out, Float value) noexcept {
    // signbit also catches negative zero, which a test for less than zero would miss; it is
    // written as -0.0.
    if (std::signbit(value)) {
        *out++ = '-';
        value = -value;
    }
    if (value == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    char scientific[kJsonNumberTextCapacity];
    const auto printed = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    // d[.ddd]e(+|-)XX
    char digits[kJsonNumberTextCapacity];
    int count = 0;
    const char* at = scientific;
    digits[count++] = *at++;
    if (*at == '.') {
        ++at;
        while (*at != 'e') {
            digits[count++] = *at++;
        }
    }
    ++at;
    const bool negativeExponent = *at++ == '-';
    int exponent = 0;
    while (at < printed.ptr) {
        exponent = exponent * 10 + (*at++ - '0');
    }
    if (negativeExponent) {
        exponent = -exponent;
    }
    // For 48000 the scientific form is 4.8e+04, so the digits are "48", the exponent is 4 and the
    // point is 5.
    const int point = exponent + 1;  // digits before the decimal point

    // Whole numbers: "48" with point 5 is padded with three zeros and becomes 48000.0.
    if (count <= point && point <= kHighestPlainPoint) {
        std::memcpy(out, digits, static_cast<std::size_t>(count));
        out += count;
        std::memset(out, '0', static_cast<std::size_t>(point - count));
        out += point - count;
        std::memcpy(out, ".0", 2);
        return out + 2;
    }
    // The point falls inside the digits: 1234.5 has digits "12345" and point 4.
    if (0 < point && point <= kHighestPlainPoint) {
        std::memcpy(out, digits, static_cast<std::size_t>(point));
        out += point;
        *out++ = '.';
        std::memcpy(out, digits + point, static_cast<std::size_t>(count - point));
        return out + (count - point);
    }
    // Small fractions: 0.001 is 1e-03, so point is -2 and two zeros precede the digit.
    if (kLowestPlainPoint <= point && point <= 0) {
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', static_cast<std::size_t>(-point));
        out += -point;
        std::memcpy(out, digits, static_cast<std::size_t>(count));
        return out + count;
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, static_cast<std::size_t>(count - 1));
        out += count - 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent gets at least two digits, as in 1e-05; to_chars alone would write one.
    if (magnitude < 10) {
        *out++ = '0';
    }
    return std::to_chars(out, out + 4, magnitude).ptr;
}

}  // namespace

char* writeJsonDouble(char* out, double value) noexcept { return writeShortest(out, value); }

char* writeJsonFloat(char* out, float value) noexcept { return writeShortest(out, value); }

char* writeJsonUnsigned(char* out, std::uint64_t value) noexcept {
    return std::to_chars(out, out + kJsonNumberTextCapacity, value).ptr;
}

char* writeJsonSigned(char* out, std::int64_t value) noexcept {
    return std::to_chars(out, out + kJsonNumberTextCapacity, value).ptr;
}

std::string jsonDoubleText(double value) {
    char text[kJsonNumberTextCapacity];
    return {text, writeJsonDouble(text, value)};
}

}  // namespace brume::detail
