// EngineProtocolError: construction, texts and equality.
#include <Protocol/EngineProtocolError.hpp>

#include <BrumeCore/TextRules.hpp>

#include <utility>

namespace brume {

// Builds protocol errors and gives them two texts: a plain form composed once here, and a readable
// description composed on request. The named factories pair a case with the payload alternative
// that description later expects for it: a number for unknownVersion, a string for encodingFailure
// and commandRejected, and nothing for the rest. A new case therefore needs a factory, a
// description and a case name that agree.
EngineProtocolError::EngineProtocolError(Case kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {
    plainText_ = std::string(caseName(kind_));
    // Reads the member, since the parameter has been moved from. A number gives
    // "unknownVersion(3)"; with neither a number nor a string the bare case name stays.
    if (const auto* number = std::get_if<std::uint32_t>(&payload_)) {
        plainText_.append("(").append(std::to_string(*number)).append(")");
    } else if (const auto* text = std::get_if<std::string>(&payload_)) {
        // The text goes in as it is, without escaping quotes inside it.
        plainText_.append("(\"").append(*text).append("\")");
    }
}

EngineProtocolError EngineProtocolError::unknownVersion(std::uint32_t version) {
    return {Case::unknownVersion, version};
}
EngineProtocolError EngineProtocolError::encodingFailure(std::string text) {
    return {Case::encodingFailure, std::move(text)};
}
EngineProtocolError EngineProtocolError::commandRejected(std::string text) {
    return {Case::commandRejected, std::move(text)};
}
// The empty braces select the payload's first alternative, so version() gives nullopt and text()
// gives null for the errors built this way.
EngineProtocolError EngineProtocolError::payloadTooLarge() { return {Case::payloadTooLarge, {}}; }
EngineProtocolError EngineProtocolError::malformedPayload() { return {Case::malformedPayload, {}}; }
EngineProtocolError EngineProtocolError::disconnected() { return {Case::disconnected, {}}; }
EngineProtocolError EngineProtocolError::timeout() { return {Case::timeout, {}}; }
EngineProtocolError EngineProtocolError::queueFull() { return {Case::queueFull, {}}; }
EngineProtocolError EngineProtocolError::sinkCapacity() { return {Case::sinkCapacity, {}}; }

std::optional<std::uint32_t> EngineProtocolError::version() const noexcept {
    if (const auto* number = std::get_if<std::uint32_t>(&payload_)) {
        return *number;
    }
    return std::nullopt;
}

// Null for errors without a string; otherwise it points into this error and must not outlive it.
const std::string* EngineProtocolError::text() const noexcept { return std::get_if<std::string>(&payload_); }

std::string EngineProtocolError::description() const {
    switch (kind_) {
    case Case::unknownVersion:
        // std::get throws if the alternative does not match the case, so this relies on the
        // pairing made by the factories.
        return "Unsupported engine protocol version " + std::to_string(std::get<std::uint32_t>(payload_)) + ".";
    case Case::encodingFailure:
        return "The engine could not encode its reply: " + std::get<std::string>(payload_);
    case Case::commandRejected:
        return std::get<std::string>(payload_);
    case Case::payloadTooLarge:
        return "The engine command payload is too large.";
    case Case::malformedPayload:
        return "The engine command payload is malformed.";
    case Case::disconnected:
        return "The audio engine is disconnected.";
    case Case::timeout:
        return "The audio engine did not respond in time.";
    case Case::queueFull:
        return "The engine command queue is full; try again.";
    case Case::sinkCapacity:
        return "The engine event subscriber limit was reached.";
    }
    return {};
}

bool EngineProtocolError::operator==(const EngineProtocolError& other) const {
    // Comparing the alternatives first means the std::get on the other payload below cannot throw.
    if (kind_ != other.kind_ || payload_.index() != other.payload_.index()) {
        return false;
    }
    if (const auto* text = std::get_if<std::string>(&payload_)) {
        // Strings differing only in composed or decomposed accents count as equal here, which the
        // variant's own comparison would deny.
        return text::canonicallyEqual(*text, std::get<std::string>(other.payload_));
    }
    return payload_ == other.payload_;
}

std::string_view caseName(EngineProtocolError::Case kind) noexcept {
    using Case = EngineProtocolError::Case;
    switch (kind) {
    case Case::unknownVersion:
        return "unknownVersion";
    case Case::encodingFailure:
        return "encodingFailure";
    case Case::commandRejected:
        return "commandRejected";
    case Case::payloadTooLarge:
        return "payloadTooLarge";
    case Case::malformedPayload:
        return "malformedPayload";
    case Case::disconnected:
        return "disconnected";
    case Case::timeout:
        return "timeout";
    case Case::queueFull:
        return "queueFull";
    case Case::sinkCapacity:
        return "sinkCapacity";
    }
    return "?";
}

}  // namespace brume
