// Binary property-list bytes from objects (internal).
#pragma once

#include <CoreFoundation/Base.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::cf::detail {

// The list in the binary format, every byte decided by the object alone: objects are numbered depth first
// from the root, dictionaries in the sorted order of their keys' UTF-8 bytes, and equal texts, numbers
// and data are written once. False with `error` set when the object holds something no list carries (a
// UUID, a URL, a text with a NUL character).
bool writeBinaryList(TypeRef root, std::vector<std::uint8_t>& out, std::string& error);

}  // namespace platform::cf::detail
