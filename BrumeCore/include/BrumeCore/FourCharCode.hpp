// Four-character codes as used by Core Audio and Audio Units: the first character in the most
// significant byte.
#pragma once

#include <cstdint>
#include <string>

namespace brume {

constexpr std::uint32_t fourCharCode(const char (&code)[5]) noexcept {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// The four characters of a code, for diagnostics.
inline std::string fourCharCodeText(std::uint32_t code) {
    return std::string{static_cast<char>((code >> 24) & 0xFF), static_cast<char>((code >> 16) & 0xFF),
                       static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
}

}  // namespace brume
