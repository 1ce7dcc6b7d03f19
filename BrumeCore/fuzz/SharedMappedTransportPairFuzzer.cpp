// The 24 bytes of a transport pair as they arrive through the driver's custom property, followed by a
// path: the wire checks, token decoding and path check must hold their invariants for any input.
#include <BrumeCore/SharedMappedTransportPair.hpp>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

using brume::SharedMappedTransportPair;

// The leading bytes become a pair and the rest a candidate path, and the checks are then held
// against one another instead of against expected results, with a trap on any disagreement.
// Passing the tagged check must imply the plain wire check and an identifier in both addresses. A
// pair that passes it is finally rebuilt from its identifiers and byte counts and must equal the
// original.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < SharedMappedTransportPair::wireSize) {
        return 0;
    }
    // bit_cast needs a source object of exactly the pair's size, and memcpy fills it whatever the
    // alignment of data.
    std::array<unsigned char, SharedMappedTransportPair::wireSize> image{};
    std::memcpy(image.data(), data, image.size());
    const auto pair = std::bit_cast<SharedMappedTransportPair>(image);
    // Input of exactly wireSize bytes leaves an empty path.
    const std::string_view path{reinterpret_cast<const char*>(data) + image.size(), size - image.size()};

    const bool wire = pair.hasValidWireFields();
    const bool tagged = pair.hasValidTaggedWireFields();
    if (tagged && !wire) {
        __builtin_trap();
    }
    for (const std::uint64_t address : {pair.inputAddress(), pair.outputAddress()}) {
        const auto identifier = SharedMappedTransportPair::mappingIdentifier(address);
        if (identifier.has_value() != SharedMappedTransportPair::isMappingToken(address)) {
            __builtin_trap();
        }
        if (!identifier) {
            // An address without an identifier is acceptable only while the tagged check has
            // refused the pair.
            if (tagged) {
                __builtin_trap();
            }
            continue;
        }
        if (!SharedMappedTransportPair::isValidMappingIdentifier(*identifier) ||
            !SharedMappedTransportPair::isValidMappingPath(SharedMappedTransportPair::mappingName(*identifier),
                                                          *identifier)) {
            __builtin_trap();
        }
        // Only the one spelling of the name passes.
        if (SharedMappedTransportPair::isValidMappingPath(path, *identifier) &&
            path != SharedMappedTransportPair::mappingName(*identifier)) {
            __builtin_trap();
        }
    }
    if (tagged) {
        // Both identifiers exist here, since the loop has already trapped on a tagged pair lacking
        // one.
        const auto rebuilt = SharedMappedTransportPair::makeWithMappingIdentifiers(
            *SharedMappedTransportPair::mappingIdentifier(pair.inputAddress()), pair.inputByteCount(),
            *SharedMappedTransportPair::mappingIdentifier(pair.outputAddress()), pair.outputByteCount());
        if (!rebuilt || !(*rebuilt == pair)) {
            __builtin_trap();
        }
    }
    return 0;
}
