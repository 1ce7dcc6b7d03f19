// JsonEncodingError: construction and the plain textual form.
#include <BrumeCore/JsonEncodingError.hpp>

namespace brume {

JsonEncodingError::JsonEncodingError(JsonCodingPath codingPath, std::string debugDescription)
    : codingPath_(std::move(codingPath)), debugDescription_(std::move(debugDescription)) {
    text_ = "invalidValue(codingPath: " + describe(codingPath_) + ", debugDescription: \"" + debugDescription_ + "\")";
}

}  // namespace brume
