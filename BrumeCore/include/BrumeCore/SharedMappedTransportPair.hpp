// SharedMappedTransportPair: the 24-byte record through which the engine hands the driver its two shared
// regions (custom property 'qmtr'), plus the mapping identifiers and the region file names derived from
// them. The record's bytes are its memory image in host byte order, without padding or version:
//   0 inputAddress (u64), 8 outputAddress (u64), 16 inputByteCount (u32), 20 outputByteCount (u32).
// An address is either a mapping token (bit 63 set over a non-zero identifier) or a raw address. The
// record is trivially copyable, so a received image becomes a pair with std::bit_cast or memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brume {

class SharedMappedTransportPair {
public:
    static constexpr std::size_t wireSize = 24;
    static constexpr std::size_t wireAlignment = 8;
    static constexpr std::uint64_t mappingIdentifierTag = 0x8000000000000000ULL;

    // 1 ... 0x7FFFFFFFFFFFFFFF.
    static constexpr bool isValidMappingIdentifier(std::uint64_t identifier) noexcept {
        return identifier != 0 && identifier < mappingIdentifierTag;
    }
    // The tag alone (identifier 0) is no token.
    static constexpr bool isMappingToken(std::uint64_t address) noexcept { return address > mappingIdentifierTag; }
    static constexpr std::optional<std::uint64_t> mappingIdentifier(std::uint64_t address) noexcept {
        if (!isMappingToken(address)) {
            return std::nullopt;
        }
        return address & ~mappingIdentifierTag;
    }

    // "/tmp/brume-" and the identifier in lower-case hexadecimal without leading zeros; unchecked.
    static std::string mappingName(std::uint64_t identifier);
    // The one path the identifier may name; every other spelling is refused.
    static bool isValidMappingPath(std::string_view path, std::uint64_t identifier);

    // Nothing unless both identifiers are valid and both counts are 1...4294967295; the addresses become
    // tokens.
    static std::optional<SharedMappedTransportPair> makeWithMappingIdentifiers(std::uint64_t inputMappingIdentifier,
                                                                               std::uint64_t inputByteCount,
                                                                               std::uint64_t outputMappingIdentifier,
                                                                               std::uint64_t outputByteCount) noexcept;
    // Nothing unless both counts are 1...4294967295; the addresses are kept as given.
    static std::optional<SharedMappedTransportPair> makeWithAddresses(std::uint64_t inputAddress,
                                                                      std::uint64_t inputByteCount,
                                                                      std::uint64_t outputAddress,
                                                                      std::uint64_t outputByteCount) noexcept;

    std::uint64_t inputAddress() const noexcept { return inputAddress_; }
    std::uint64_t outputAddress() const noexcept { return outputAddress_; }
    std::uint32_t inputByteCount() const noexcept { return inputByteCount_; }
    std::uint32_t outputByteCount() const noexcept { return outputByteCount_; }

    // Both counts non-zero and each address a token or a non-zero multiple of 8. The bare tag passes as
    // a raw address.
    bool hasValidWireFields() const noexcept;
    // What both sides insist on for every pair that crosses between them: valid fields, both addresses tokens.
    bool hasValidTaggedWireFields() const noexcept;

    bool operator==(const SharedMappedTransportPair&) const noexcept = default;

private:
    SharedMappedTransportPair(std::uint64_t inputAddress, std::uint64_t outputAddress, std::uint32_t inputByteCount,
                              std::uint32_t outputByteCount) noexcept
        : inputAddress_(inputAddress), outputAddress_(outputAddress), inputByteCount_(inputByteCount),
          outputByteCount_(outputByteCount) {}

    std::uint64_t inputAddress_;
    std::uint64_t outputAddress_;
    std::uint32_t inputByteCount_;
    std::uint32_t outputByteCount_;
};

}  // namespace brume
