// Immutable byte buffers. The bytes are copied at creation and stay at one address, aligned to 16, for the
// object's whole life.
#pragma once

#include <CoreFoundation/Base.hpp>

#include <cstdint>

namespace platform::cf {

struct DataObject;
using DataRef = const DataObject*;

TypeID dataGetTypeID() noexcept;
// A new data object holding a copy of `length` bytes; null when length is negative or bytes is null with a
// non-zero length.
DataRef dataCreate(const std::uint8_t* bytes, Index length);
// 0 and null for a null reference.
Index dataGetLength(DataRef data) noexcept;
const std::uint8_t* dataGetBytePtr(DataRef data) noexcept;

}  // namespace platform::cf
