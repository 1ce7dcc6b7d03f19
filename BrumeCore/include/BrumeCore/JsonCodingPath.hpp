// JsonCodingPath: where in a JSON document a value sits, as the keys and array indexes leading to it.
// Decoding and encoding errors carry one, so a failure deep inside a document says where it happened.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brume {

// One step of a coding path: an object key or an array index.
class JsonCodingKey {
public:
    JsonCodingKey(std::string key) : step_(std::move(key)) {}
    JsonCodingKey(std::string_view key) : step_(std::string(key)) {}
    JsonCodingKey(const char* key) : step_(std::string(key)) {}
    // A template so that a literal 0 picks the index and not the pointer.
    template <std::integral Index>
        requires(!std::same_as<Index, bool>)
    JsonCodingKey(Index index) : step_(static_cast<std::size_t>(index)) {}

    bool isIndex() const noexcept { return std::holds_alternative<std::size_t>(step_); }
    // The key of an object step, or the index in decimal for an array step.
    std::string stringValue() const;
    // The index of an array step; nothing for an object step.
    std::optional<std::size_t> intValue() const noexcept;

    bool operator==(const JsonCodingKey&) const = default;

private:
    std::variant<std::string, std::size_t> step_;
};

using JsonCodingPath = std::vector<JsonCodingKey>;

// Readable form for messages: `nodes[3].component.type`; the empty path is `<root>`.
std::string describe(const JsonCodingPath& path);

// The path extended by one step, leaving the original alone.
JsonCodingPath appending(const JsonCodingPath& path, JsonCodingKey key);

}  // namespace brume
