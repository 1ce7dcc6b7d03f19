// A 128-bit universally unique identifier, as node and preset identities carry it. Its text is the standard
// 36-character hyphenated form, written in upper-case hexadecimal and read in either case.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brume {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A freshly generated random (version 4) identifier.
    UUID();
    explicit UUID(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // The identifier written in `text`, or nothing unless it is exactly the hyphenated 36-character form.
    static std::optional<UUID> make(std::string_view text);

    const Bytes& bytes() const noexcept { return bytes_; }
    // Upper-case hyphenated form, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
    std::string uuidString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_;
};

}  // namespace brume

template <>
struct std::hash<brume::UUID> {
    std::size_t operator()(const brume::UUID& id) const noexcept {
        std::size_t seed = 0;
        for (const auto byte : id.bytes()) {
            seed = seed * 131u + byte;
        }
        return seed;
    }
};
