// JsonEncodingError: the JSON writer's refusal of a value JSON cannot hold (a non-finite number, text
// that is not UTF-8). Nothing is written when it is raised.
#pragma once

#include <BrumeCore/JsonCodingPath.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace brume {

class JsonEncodingError : public std::exception {
public:
    enum class Case : std::uint8_t { invalidValue };

    JsonEncodingError(JsonCodingPath codingPath, std::string debugDescription);

    Case kind() const noexcept { return Case::invalidValue; }
    const JsonCodingPath& codingPath() const noexcept { return codingPath_; }
    const std::string& debugDescription() const noexcept { return debugDescription_; }

    // `invalidValue(codingPath: parameters[1], debugDescription: "...")`.
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const JsonEncodingError& other) const {
        return codingPath_ == other.codingPath_ && debugDescription_ == other.debugDescription_;
    }

private:
    JsonCodingPath codingPath_;
    std::string debugDescription_;
    std::string text_;
};

}  // namespace brume
