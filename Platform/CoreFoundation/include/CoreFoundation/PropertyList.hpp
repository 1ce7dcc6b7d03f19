// Property lists: objects read from XML or binary property-list bytes, and bytes written from objects.
//
// Reading gives immutable objects (strings, data, numbers, booleans, arrays, dictionaries). It refuses what
// it cannot represent or should not take: the old text form, dates and UIDs, integers outside the signed
// 64-bit range, text that is not well-formed UTF-8 or holds a NUL character, nesting past 512 containers,
// and binary lists whose shared objects would expand past the list's own size. Writing is deterministic: dictionaries are written
// with their keys sorted by their UTF-8 bytes, so equal objects give equal bytes.
//
// Any thread; large lists are read on a helper thread with a deep stack.
#pragma once

#include <CoreFoundation/Base.hpp>
#include <CoreFoundation/Data.hpp>

#include <string>

namespace platform::cf {

enum class PropertyListFormat { xml = 100, binary = 200 };

// Null when the bytes are not a property list this reader takes. `outFormat`, when given, receives the
// format read.
PropertyListRef propertyListCreateWithData(DataRef data, PropertyListFormat* outFormat = nullptr);

// Null when the object is null or holds something no list here carries (a UUID, a URL, a text with a NUL
// character, which libplist's reader would cut short); `outError`, when given, then receives why.
DataRef propertyListCreateData(PropertyListRef propertyList, PropertyListFormat format,
                               std::string* outError = nullptr);

}  // namespace platform::cf
