// A look at a binary property list before libplist reads it (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::cf::detail {

// False when the list's object references would make the reader build more than `nodeLimit` nodes (one
// object referred to from several places is copied at each), nest objects deeper than `depthLimit`, or
// loop, or when it holds a text with a NUL character. What the walk cannot follow is left to the reader,
// which refuses it.
bool binaryListIsReadable(std::span<const std::uint8_t> bytes, std::uint64_t nodeLimit, std::size_t depthLimit);

}  // namespace platform::cf::detail
