// EngineCommandEnvelope: the version check and the byte form.
#include <Protocol/EngineCommandEnvelope.hpp>

#include <Protocol/EngineProtocolError.hpp>
#include <Protocol/EngineProtocolLimits.hpp>

#include <cstddef>

namespace brume {
namespace {

// Converted once to the unsigned type of size(), so the comparisons below do not mix signed and
// unsigned values.
constexpr auto maximumBytes = static_cast<std::size_t>(EngineProtocolLimits::maximumEnvelopeBytes);

}  // namespace

EngineCommandEnvelope EngineCommandEnvelope::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    // The version is read and judged before the command, so a message from another version is
    // reported as unknownVersion even when its command has a form this reader cannot decode.
    const auto version = object.require<std::uint32_t>("version");
    if (version != currentVersion) {
        throw EngineProtocolError::unknownVersion(version);
    }
    return EngineCommandEnvelope{version, object.require<EngineCommand>("command")};
}

void EngineCommandEnvelope::encode(JsonEncoder& encoder) const {
    // Tested before the object is opened, so a refused envelope writes nothing.
    if (version_ != currentVersion) {
        throw EngineProtocolError::unknownVersion(version_);
    }
    encoder.writeObject([&](JsonObjectEncoder& object) { object.write("version", version_).write("command", command_); });
}

JsonValue EngineCommandEnvelope::encode() const { return toJsonValue(*this); }

EngineCommandEnvelope EngineCommandEnvelope::fromJsonBytes(std::string_view bytes) {
    // The bound is 48 * 1,048,576 = 50,331,648 bytes; a message of exactly that size is still
    // parsed.
    if (bytes.size() > maximumBytes) {
        throw EngineProtocolError::payloadTooLarge();
    }
    return JsonDocument::parse(bytes).root().decode<EngineCommandEnvelope>();
}

std::string EngineCommandEnvelope::toJsonBytes() const {
    std::string bytes = encodeJson(*this);
    // The size is known only once the text is complete, so an oversized envelope is built in full
    // and then discarded.
    if (bytes.size() > maximumBytes) {
        throw EngineProtocolError::payloadTooLarge();
    }
    return bytes;
}

}  // namespace brume
