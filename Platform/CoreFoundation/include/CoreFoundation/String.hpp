// Immutable text objects, held as UTF-8. Equality compares the characters exactly (no normalisation).
#pragma once

#include <CoreFoundation/Base.hpp>

#include <string>
#include <string_view>

namespace platform::cf {

struct StringObject;
using StringRef = const StringObject*;

TypeID stringGetTypeID() noexcept;
// A new string with a copy of the text; null when the bytes are not well-formed UTF-8.
StringRef stringCreateWithUTF8(std::string_view text);
// The text of a string; empty for null.
std::string stringGetUTF8(StringRef string);
// The number of UTF-8 bytes; 0 for null.
Index stringGetByteLength(StringRef string) noexcept;

}  // namespace platform::cf
