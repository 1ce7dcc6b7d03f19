// The check that a node's saved plug-in state is a serialised property list whose top level is a dictionary with
// text keys. XML and binary serialisations are read.
#pragma once

#include <cstdint>
#include <span>

namespace brume::propertylist {

// True when `bytes` parse as an XML or binary property list whose top level is a dictionary with text keys.
// Any reader error counts as false. Any thread; allocates.
bool isDictionary(std::span<const std::uint8_t> bytes);

}  // namespace brume::propertylist
