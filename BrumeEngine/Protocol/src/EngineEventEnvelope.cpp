// EngineEventEnvelope: the version check and the byte form.
#include <Protocol/EngineEventEnvelope.hpp>

#include <Protocol/EngineProtocolError.hpp>
#include <Protocol/EngineProtocolLimits.hpp>

#include <utility>

namespace brume {
namespace {

constexpr auto maximumBytes = static_cast<std::size_t>(EngineProtocolLimits::maximumEnvelopeBytes);

}  // namespace

EngineEventEnvelope EngineEventEnvelope::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    const auto version = object.require<std::uint32_t>("version");
    if (version != currentVersion) {
        throw EngineProtocolError::unknownVersion(version);
    }
    return EngineEventEnvelope{version, object.require<EngineEvent>("event")};
}

JsonValue EngineEventEnvelope::encode() const {
    if (version_ != currentVersion) {
        throw EngineProtocolError::unknownVersion(version_);
    }
    JsonObjectWriter object;
    object.write("version", version_).write("event", event_);
    return std::move(object).take();
}

EngineEventEnvelope EngineEventEnvelope::fromJsonBytes(std::string_view bytes) {
    if (bytes.size() > maximumBytes) {
        throw EngineProtocolError::payloadTooLarge();
    }
    return JsonDocument::parse(bytes).root().decode<EngineEventEnvelope>();
}

std::string EngineEventEnvelope::toJsonBytes() const {
    std::string bytes = encodeJson(encode());
    if (bytes.size() > maximumBytes) {
        throw EngineProtocolError::payloadTooLarge();
    }
    return bytes;
}

}  // namespace brume
