// UUID objects built from their sixteen bytes. Equality compares the bytes. Constant UUIDs are interned:
// the same bytes give the same object, which lives until the process ends.
#pragma once

#include <CoreFoundation/Base.hpp>

#include <array>
#include <cstdint>

namespace platform::cf {

// The sixteen bytes in text order (the first byte is the first two hexadecimal digits).
struct UUIDBytes {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const UUIDBytes&, const UUIDBytes&) = default;
};
static_assert(sizeof(UUIDBytes) == 16);

struct UUIDObject;
using UUIDRef = const UUIDObject*;

TypeID uuidGetTypeID() noexcept;
// A new UUID object the caller releases; null only when memory runs out.
UUIDRef uuidCreateFromUUIDBytes(const UUIDBytes& bytes) noexcept;
// The interned UUID for these bytes; never released (release and retain do nothing to it).
UUIDRef uuidGetConstantUUIDWithBytes(const UUIDBytes& bytes);
// All zero for null.
UUIDBytes uuidGetUUIDBytes(UUIDRef uuid) noexcept;

}  // namespace platform::cf
