// Property-list serialisation: the bytes of a property list in the XML or binary form. Equal lists give
// equal bytes (dictionaries are written with sorted keys). No size limit is applied: a caller that has one
// checks the length of what comes back. Any thread.
#pragma once

#include <CoreFoundation/Base.hpp>

#include <Foundation/Error.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::foundation {

enum class PropertyListFormat : std::uint64_t { openStep = 1, xml = 100, binary = 200 };

class PropertyListSerialization {
public:
    // The domain and code of a list that cannot be written.
    static constexpr const char* errorDomain = "NSCocoaErrorDomain";
    static constexpr std::int64_t writeInvalidError = 3851;

    // The list's bytes in `format`; none for a null list, a list that holds what no property list carries
    // (a URL, a UUID), or the old text form, which cannot be written. `error`, when given, then receives
    // why. No writing options exist; `options` is not looked at.
    static std::optional<std::vector<std::uint8_t>> dataWithPropertyList(cf::PropertyListRef list,
                                                                         PropertyListFormat format,
                                                                         std::uint64_t options, ErrorRef* error);
};

}  // namespace platform::foundation
