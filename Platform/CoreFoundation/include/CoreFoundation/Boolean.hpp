// The two boolean constants. They live for the whole process; retain and release do nothing to them.
#pragma once

#include <CoreFoundation/Base.hpp>

namespace platform::cf {

struct BooleanObject;
using BooleanRef = const BooleanObject*;

TypeID booleanGetTypeID() noexcept;
BooleanRef booleanTrue() noexcept;
BooleanRef booleanFalse() noexcept;
// False for null.
bool booleanGetValue(BooleanRef boolean) noexcept;

}  // namespace platform::cf
