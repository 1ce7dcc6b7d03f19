// The transport pair's checks and the region file names.
#include <BrumeCore/SharedMappedTransportPair.hpp>

#include <charconv>
#include <cstddef>
#include <limits>
#include <type_traits>

namespace brume {

namespace {

constexpr std::string_view mappingNamePrefix = "/tmp/brume-";

// Takes 64 bits so that the later casts to 32 bits lose nothing: 4294967296 is refused here, where
// a bare cast would turn it into 0.
constexpr bool isCount(std::uint64_t count) noexcept {
    return count >= 1 && count <= std::numeric_limits<std::uint32_t>::max();
}

// A field holds either a mapping token or a plain address. A plain address must be nonzero and a
// multiple of 8, so 4104 passes and 4100 does not.
constexpr bool isWireAddress(std::uint64_t address) noexcept {
    return SharedMappedTransportPair::isMappingToken(address) || (address != 0 && address % 8 == 0);
}

}  // namespace

std::string SharedMappedTransportPair::mappingName(std::uint64_t identifier) {
    // Sixteen hexadecimal digits hold the largest 64-bit value, so to_chars cannot run out of
    // room. It writes lowercase digits without leading zeros or a terminator, hence the append up
    // to result.ptr; identifier 255 ends in "ff".
    char digits[16];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), identifier, 16);
    std::string name{mappingNamePrefix};
    name.append(digits, result.ptr);
    return name;
}

// The path has to equal the generated name byte for byte, so uppercase digits or leading zeros do
// not match.
bool SharedMappedTransportPair::isValidMappingPath(std::string_view path, std::uint64_t identifier) {
    return isValidMappingIdentifier(identifier) && path == mappingName(identifier);
}

std::optional<SharedMappedTransportPair> SharedMappedTransportPair::makeWithMappingIdentifiers(
    std::uint64_t inputMappingIdentifier, std::uint64_t inputByteCount, std::uint64_t outputMappingIdentifier,
    std::uint64_t outputByteCount) noexcept {
    if (!isValidMappingIdentifier(inputMappingIdentifier) || !isValidMappingIdentifier(outputMappingIdentifier) ||
        !isCount(inputByteCount) || !isCount(outputByteCount)) {
        return std::nullopt;
    }
    // The tag is merged into each identifier so that the field can later be told apart from a
    // plain address.
    return SharedMappedTransportPair{mappingIdentifierTag | inputMappingIdentifier,
                                     mappingIdentifierTag | outputMappingIdentifier,
                                     static_cast<std::uint32_t>(inputByteCount),
                                     static_cast<std::uint32_t>(outputByteCount)};
}

// Only the byte counts are checked here. The addresses are stored as given, and hasValidWireFields
// is what judges them.
std::optional<SharedMappedTransportPair> SharedMappedTransportPair::makeWithAddresses(
    std::uint64_t inputAddress, std::uint64_t inputByteCount, std::uint64_t outputAddress,
    std::uint64_t outputByteCount) noexcept {
    if (!isCount(inputByteCount) || !isCount(outputByteCount)) {
        return std::nullopt;
    }
    return SharedMappedTransportPair{inputAddress, outputAddress, static_cast<std::uint32_t>(inputByteCount),
                                     static_cast<std::uint32_t>(outputByteCount)};
}

bool SharedMappedTransportPair::hasValidWireFields() const noexcept {
    // The record's memory image is the wire form; pinned here, where the private fields are in reach.
    static_assert(sizeof(SharedMappedTransportPair) == wireSize);
    static_assert(alignof(SharedMappedTransportPair) == wireAlignment);
    static_assert(std::is_trivially_copyable_v<SharedMappedTransportPair>);
    static_assert(std::is_standard_layout_v<SharedMappedTransportPair>);
    // Together with the offsets below, this pins two 8-byte addresses followed by two 4-byte
    // counts, with no stray bytes between them.
    static_assert(std::has_unique_object_representations_v<SharedMappedTransportPair>, "no padding");
    static_assert(offsetof(SharedMappedTransportPair, inputAddress_) == 0);
    static_assert(offsetof(SharedMappedTransportPair, outputAddress_) == 8);
    static_assert(offsetof(SharedMappedTransportPair, inputByteCount_) == 16);
    static_assert(offsetof(SharedMappedTransportPair, outputByteCount_) == 20);

    // The stored counts are already 32 bits wide, so zero is the only value left to refuse.
    return inputByteCount_ != 0 && outputByteCount_ != 0 && isWireAddress(inputAddress_) &&
           isWireAddress(outputAddress_);
}

// hasValidWireFields accepts either address form for each side; this narrows it to pairs where
// both sides are mapping tokens.
bool SharedMappedTransportPair::hasValidTaggedWireFields() const noexcept {
    return hasValidWireFields() && isMappingToken(inputAddress_) && isMappingToken(outputAddress_);
}

}  // namespace brume
