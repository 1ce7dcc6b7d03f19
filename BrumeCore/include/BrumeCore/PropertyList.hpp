// The check that a node's saved plug-in state is a serialised property list whose top level is a dictionary with
// text keys. XML and binary serialisations are read.
#pragma once

#include <cstdint>
#include <span>

namespace brume::propertylist {

// True when `bytes` parse as an XML or binary property list whose top level is a dictionary with text keys.
// Any reader error counts as false, and so does an XML dictionary whose last key has no value, and a binary list
// whose shared references would expand into more nodes than it has bytes, or that nests deeper than 512 levels.
// An empty key may be written <key></key> or <key/>. Lists larger than a few kilobytes are read on a short-lived
// thread with a deep stack, so the caller's stack bounds no nesting. Any thread; allocates; blocks until the read
// ends.
bool isDictionary(std::span<const std::uint8_t> bytes);

}  // namespace brume::propertylist
