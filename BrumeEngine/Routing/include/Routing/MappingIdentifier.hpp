// Mapping identifiers: the random numbers that name the engine's region files ("/tmp/brume-" + hex) and
// travel, tagged, in the transport pair. Fresh ones at every start, so no file of an earlier run is reused.
#pragma once

#include <BrumeCore/UUID.hpp>

#include <cstdint>

namespace brume {

// The first 8 bytes of `bytes` read as a little-endian number with bit 63 cleared; 0 becomes 1. Always a
// valid identifier (1 to 2^63 - 1).
std::uint64_t mappingIdentifier(const UUID::Bytes& bytes) noexcept;

// The identifier of a newly generated random UUID. Any non-real-time thread.
std::uint64_t makeMappingIdentifier();

}  // namespace brume
