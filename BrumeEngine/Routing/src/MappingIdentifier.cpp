// Mapping identifiers from random UUIDs.
#include <Routing/MappingIdentifier.hpp>

#include <BrumeCore/SharedMappedTransportPair.hpp>

namespace brume {

// Reads the first eight UUID bytes with byte 0 lowest, so 01 02 followed by zeros gives 0x0201,
// keeps what the tag mask lets through and replaces zero with 1.
std::uint64_t mappingIdentifier(const UUID::Bytes& bytes) noexcept {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[static_cast<std::size_t>(i)];
    }
    value &= SharedMappedTransportPair::mappingIdentifierTag - 1;
    return value == 0 ? 1 : value;
}

std::uint64_t makeMappingIdentifier() { return mappingIdentifier(UUID().bytes()); }

}  // namespace brume
