// Standard Base64 (RFC 4648, section 4) for byte strings inside JSON documents: written with padding, and read
// strictly: padding required, no white space, no other characters, unused trailing bits zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brume::base64 {

std::string encode(std::span<const std::uint8_t> bytes);

// The bytes written in `text`, or nothing when it is not strict standard Base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace brume::base64
