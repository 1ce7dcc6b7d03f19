// Coding paths: steps, their readable form, extension.
#include <BrumeCore/JsonCodingPath.hpp>

namespace brume {

// Represents the way to a JSON value as a list of steps, each holding either a member name or an
// array index in one variant. Text output accepts both kinds, while intValue yields a number for
// an index alone. Paths are extended by copying, so the original stays usable.
std::string JsonCodingKey::stringValue() const {
    if (const auto* index = std::get_if<std::size_t>(&step_)) {
        return std::to_string(*index);
    }
    return std::get<std::string>(step_);
}

std::optional<std::size_t> JsonCodingKey::intValue() const noexcept {
    if (const auto* index = std::get_if<std::size_t>(&step_)) {
        return *index;
    }
    return std::nullopt;
}

std::string describe(const JsonCodingPath& path) {
    if (path.empty()) {
        return "<root>";
    }
    std::string text;
    for (const JsonCodingKey& key : path) {
        if (key.isIndex()) {
            text += '[';
            text += key.stringValue();
            text += ']';
        } else {
            // The dot goes between steps but not in front of the first: "nodes", 2, "id" becomes
            // nodes[2].id, and a path starting with an index gives [0].id.
            if (!text.empty()) {
                text += '.';
            }
            text += key.stringValue();
        }
    }
    return text;
}

JsonCodingPath appending(const JsonCodingPath& path, JsonCodingKey key) {
    JsonCodingPath extended;
    extended.reserve(path.size() + 1);
    extended = path;
    extended.push_back(std::move(key));
    return extended;
}

}  // namespace brume
