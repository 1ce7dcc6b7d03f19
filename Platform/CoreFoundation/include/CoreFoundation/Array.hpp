// Immutable arrays of objects in a fixed order. An array retains its elements; elements are never null.
#pragma once

#include <CoreFoundation/Base.hpp>

#include <initializer_list>
#include <span>

namespace platform::cf {

struct ArrayObject;
using ArrayRef = const ArrayObject*;

TypeID arrayGetTypeID() noexcept;
// Null when an element is null or when the array would nest containers more than 512 deep.
ArrayRef arrayCreate(std::span<const TypeRef> values);
ArrayRef arrayCreate(std::initializer_list<TypeRef> values);
// 0 for null.
Index arrayGetCount(ArrayRef array) noexcept;
// A borrowed reference (valid while the array lives); null out of range.
TypeRef arrayGetValueAtIndex(ArrayRef array, Index index) noexcept;

}  // namespace platform::cf
