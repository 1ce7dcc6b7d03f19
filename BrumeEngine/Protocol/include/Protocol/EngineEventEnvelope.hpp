// EngineEventEnvelope: one event as it travels, {"version": 1, "event": {...}}: a command's reply or a
// broadcast. The version is checked before the event is looked at, when writing and when reading.
#pragma once

#include <Protocol/EngineEvent.hpp>

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace brume {

class EngineEventEnvelope {
public:
    static constexpr std::uint32_t currentVersion = 1;

    // Stores both unchanged; the version is checked when the envelope is written or read. The engine's
    // builders pass currentVersion.
    EngineEventEnvelope(std::uint32_t version, EngineEvent event) : version_(version), event_(std::move(event)) {}

    std::uint32_t version() const noexcept { return version_; }
    const EngineEvent& event() const noexcept { return event_; }

    // The envelope from the JSON bytes of one message. Bytes beyond EngineProtocolLimits::maximumEnvelopeBytes
    // are refused with payloadTooLarge before anything is parsed; nesting is bounded by the JSON reader. Throws
    // EngineProtocolError (unknownVersion for a version other than 1, and the event's checks),
    // JsonDecodingError, or an embedded value's error. Any thread.
    static EngineEventEnvelope fromJsonBytes(std::string_view bytes);
    // Compact UTF-8 JSON, keys in field order. Throws EngineProtocolError (unknownVersion, the event's
    // checks, payloadTooLarge when the bytes would pass the envelope bound) or an embedded value's
    // JsonEncodingError; nothing is returned then. Any thread.
    std::string toJsonBytes() const;

    // The same checks, on a value of a parsed document.
    static EngineEventEnvelope decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    bool operator==(const EngineEventEnvelope&) const = default;

private:
    std::uint32_t version_;
    EngineEvent event_;
};

}  // namespace brume
