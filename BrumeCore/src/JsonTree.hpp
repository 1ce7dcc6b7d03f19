// The parsed form of a JSON document: one flat array of 16-byte nodes and one buffer holding every string, key
// and non-integral number token. A container's children sit side by side (an object's as key, value, key,
// value, ...), and every node knows its container, so a coding path is rebuilt from the tree when an error
// needs it instead of being carried along by every reader.
#pragma once

#include <BrumeCore/JsonReader.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brume::detail {

enum class JsonNodeKind : std::uint8_t {
    null,
    boolean,
    string,            // also an object's keys
    unsignedInteger,   // 0 and above, written without a minus sign
    signedInteger,     // below 0, or a zero written with a minus sign
    fraction,          // any other finite number; its token is kept
    outOfRange,        // a number beyond the double range (1e400); its token is kept
    array,
    object,
};

struct JsonNode {
    JsonNodeKind kind = JsonNodeKind::null;
    // boolean: its value; fraction: its magnitude is below one, so a read that leaves the range underflowed.
    std::uint8_t flag = 0;
    std::uint32_t parent = kNoJsonNode;
    // string, fraction, outOfRange: offset and length in the text buffer; array: first child and element
    // count; object: first child and member count; integers: the value's bits.
    std::uint64_t payload = 0;

    std::uint32_t first() const noexcept { return static_cast<std::uint32_t>(payload >> 32); }
    std::uint32_t count() const noexcept { return static_cast<std::uint32_t>(payload); }
    static std::uint64_t span(std::uint32_t first, std::uint32_t count) noexcept {
        return (std::uint64_t{first} << 32) | count;
    }
};

// Objects with more members than this get a sorted index, so that looking every key up stays n log n.
inline constexpr std::uint32_t kIndexedObjectMembers = 16;

class JsonTree {
public:
    std::vector<JsonNode> nodes;
    std::string text;
    std::uint32_t root = kNoJsonNode;
    // Member slots of each indexed object, sorted by key (ties in document order), one run per object.
    std::vector<std::uint32_t> memberOrder;
    // For each indexed object, in ascending order of its first child: that child and the start of its run.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> indexedObjects;

    std::string_view textOf(const JsonNode& node) const noexcept {
        return {text.data() + node.first(), node.count()};
    }
    std::string_view keyOf(const JsonNode& object, std::uint32_t slot) const noexcept {
        return textOf(nodes[object.first() + 2 * slot]);
    }
    // The start of the object's run in memberOrder, or nothing when it has no index.
    const std::uint32_t* orderOf(const JsonNode& object) const noexcept;

    JsonCodingPath pathOf(std::uint32_t node) const;
};

}  // namespace brume::detail
