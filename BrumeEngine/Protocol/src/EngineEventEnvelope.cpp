// EngineEventEnvelope: the version check and the byte form.
#include <Protocol/EngineEventEnvelope.hpp>

#include <Protocol/EngineProtocolError.hpp>
#include <Protocol/EngineProtocolLimits.hpp>

#include <cstddef>

namespace brume {
namespace {

// Wraps the JSON form of an event in a version gate and a byte bound. Incoming bytes pass the size
// check, then the parser, then decode; outgoing text is produced by encode and measured afterwards
// in toJsonBytes. Both directions accept currentVersion alone.
constexpr auto maximumBytes = static_cast<std::size_t>(EngineProtocolLimits::maximumEnvelopeBytes);

}  // namespace

EngineEventEnvelope EngineEventEnvelope::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    const auto version = object.require<std::uint32_t>("version");
    // Compared before the event key is read, so a foreign version is reported as unknownVersion
    // even when its event could not be decoded.
    if (version != currentVersion) {
        throw EngineProtocolError::unknownVersion(version);
    }
    return EngineEventEnvelope{version, object.require<EngineEvent>("event")};
}

void EngineEventEnvelope::encode(JsonEncoder& encoder) const {
    if (version_ != currentVersion) {
        throw EngineProtocolError::unknownVersion(version_);
    }
    encoder.writeObject([&](JsonObjectEncoder& object) { object.write("version", version_).write("event", event_); });
}

JsonValue EngineEventEnvelope::encode() const { return toJsonValue(*this); }

EngineEventEnvelope EngineEventEnvelope::fromJsonBytes(std::string_view bytes) {
    // Refused before parsing, so an oversized input costs no parser work; exactly maximumBytes
    // still passes.
    if (bytes.size() > maximumBytes) {
        throw EngineProtocolError::payloadTooLarge();
    }
    return JsonDocument::parse(bytes).root().decode<EngineEventEnvelope>();
}

std::string EngineEventEnvelope::toJsonBytes() const {
    std::string bytes = encodeJson(*this);
    if (bytes.size() > maximumBytes) {
        throw EngineProtocolError::payloadTooLarge();
    }
    return bytes;
}

}  // namespace brume
