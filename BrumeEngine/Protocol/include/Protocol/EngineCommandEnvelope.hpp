// EngineCommandEnvelope: one command as it travels, {"version": 2, "command": {...}}. The version is checked
// before the command is looked at, when writing and when reading.
#pragma once

#include <Protocol/EngineCommand.hpp>

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace brume {

class EngineCommandEnvelope {
public:
    static constexpr std::uint32_t currentVersion = 2;

    // Stores both unchanged; the version is checked when the envelope is written or read.
    EngineCommandEnvelope(std::uint32_t version, EngineCommand command)
        : version_(version), command_(std::move(command)) {}

    std::uint32_t version() const noexcept { return version_; }
    const EngineCommand& command() const noexcept { return command_; }

    // The envelope from the JSON bytes of one message. Bytes beyond EngineProtocolLimits::maximumEnvelopeBytes
    // are refused with payloadTooLarge before anything is parsed; nesting is bounded by the JSON reader. Throws
    // EngineProtocolError (unknownVersion for a version other than 2, and the command's own refusals),
    // JsonDecodingError, or an embedded value's error. Any thread.
    static EngineCommandEnvelope fromJsonBytes(std::string_view bytes);
    // Compact UTF-8 JSON, keys in field order. Throws EngineProtocolError (unknownVersion, the command's
    // refusals, payloadTooLarge when the bytes would pass the envelope bound) or an embedded value's
    // JsonEncodingError; nothing is returned then. Any thread.
    std::string toJsonBytes() const;

    // The same checks, on a value of a parsed document.
    static EngineCommandEnvelope decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    bool operator==(const EngineCommandEnvelope&) const = default;

private:
    std::uint32_t version_;
    EngineCommand command_;
};

}  // namespace brume
