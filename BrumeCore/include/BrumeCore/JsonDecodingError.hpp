// JsonDecodingError: every failure of the JSON reader. Four kinds, as codecs everywhere in the system
// expect them: a required key missing, a null where a value is required, a value of the wrong JSON type
// or out of the range of the type asked for, and data that is not valid JSON or that a codec refuses.
#pragma once

#include <BrumeCore/JsonCodingPath.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace brume {

class JsonDecodingError : public std::exception {
public:
    enum class Case : std::uint8_t { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

    // For keyNotFound the path ends with the missing key; otherwise it is the path of the offending value
    // (or of the container a codec refused). `underlyingError` is the parser's own message, when any.
    JsonDecodingError(Case kind, JsonCodingPath codingPath, std::string debugDescription,
                      std::optional<std::string> underlyingError = std::nullopt);

    static JsonDecodingError dataCorrupted(JsonCodingPath codingPath, std::string debugDescription) {
        return JsonDecodingError(Case::dataCorrupted, std::move(codingPath), std::move(debugDescription));
    }
    static JsonDecodingError typeMismatch(JsonCodingPath codingPath, std::string debugDescription) {
        return JsonDecodingError(Case::typeMismatch, std::move(codingPath), std::move(debugDescription));
    }

    Case kind() const noexcept { return kind_; }
    const JsonCodingPath& codingPath() const noexcept { return codingPath_; }
    const std::string& debugDescription() const noexcept { return debugDescription_; }
    const std::optional<std::string>& underlyingError() const noexcept { return underlyingError_; }

    // `typeMismatch(codingPath: device.uid, debugDescription: "...")`.
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const JsonDecodingError& other) const {
        return kind_ == other.kind_ && codingPath_ == other.codingPath_ &&
               debugDescription_ == other.debugDescription_ && underlyingError_ == other.underlyingError_;
    }

private:
    Case kind_;
    JsonCodingPath codingPath_;
    std::string debugDescription_;
    std::optional<std::string> underlyingError_;
    std::string text_;
};

std::string_view caseName(JsonDecodingError::Case kind) noexcept;

}  // namespace brume
