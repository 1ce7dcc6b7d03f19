// JsonDecodingError: construction and the plain textual form.
#include <BrumeCore/JsonDecodingError.hpp>

namespace brume {

// Names the decoding error cases and composes the full message once, when the error is
// constructed. The message joins case name, readable path, description and, if there is one, the
// underlying error.
std::string_view caseName(JsonDecodingError::Case kind) noexcept {
    switch (kind) {
    case JsonDecodingError::Case::keyNotFound: return "keyNotFound";
    case JsonDecodingError::Case::valueNotFound: return "valueNotFound";
    case JsonDecodingError::Case::typeMismatch: return "typeMismatch";
    case JsonDecodingError::Case::dataCorrupted: return "dataCorrupted";
    }
    return "dataCorrupted";
}

JsonDecodingError::JsonDecodingError(Case kind, JsonCodingPath codingPath, std::string debugDescription,
                                     std::optional<std::string> underlyingError)
    : kind_(kind), codingPath_(std::move(codingPath)), debugDescription_(std::move(debugDescription)),
      underlyingError_(std::move(underlyingError)) {
    // Reads the members and not the parameters, which were moved from above. An empty path shows
    // as <root>, giving for example: dataCorrupted(codingPath: <root>, debugDescription: "...").
    text_ = std::string(caseName(kind_)) + "(codingPath: " + describe(codingPath_) + ", debugDescription: \"" +
            debugDescription_ + "\"";
    if (underlyingError_) {
        text_ += ", underlyingError: \"" + *underlyingError_ + "\"";
    }
    text_ += ")";
}

}  // namespace brume
