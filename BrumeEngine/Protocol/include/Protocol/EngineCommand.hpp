// EngineCommand: one request of the control client. JSON: an object with exactly one key, the case's,
// holding its payload: "activate" (a RouteTransaction), "setBypassed" and "openAudioUnitEditor" (payload
// objects), "stop" (a direction), "status" (true), "setMonitoring" ("off" or "on"), "setMeters" (an array
// of feeds) and "requestPermission" (a permission).
//
// The expectedActiveUID of setBypassed and openAudioUnitEditor is checked both when a command is written
// and when it is read: empty is malformedPayload, more than 256 characters payloadTooLarge. Other read
// failures (missing keys, wrong types, unknown enumeration texts, a refused RouteTransaction) are the JSON
// reader's or the embedded value's own errors, passed on unchanged.
#pragma once

#include <Protocol/EnginePermission.hpp>
#include <Protocol/InputMonitoring.hpp>
#include <Protocol/MeterFeed.hpp>

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>
#include <BrumeCore/RouteTransaction.hpp>
#include <BrumeCore/UUID.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <variant>

namespace brume {

class EngineCommand {
public:
    // The order of the cases is part of the type.
    enum class Case : std::uint8_t {
        activate,
        setBypassed,
        openAudioUnitEditor,
        stop,
        status,
        setMonitoring,
        setMeters,
        requestPermission,
    };

    // The value of "setBypassed"; every key required. Texts compare by canonical equivalence.
    struct BypassPayload {
        AudioDirection direction;
        bool bypassed;
        std::string expectedActiveUID;  // the device the sender believes the route runs on

        bool operator==(const BypassPayload& other) const;
    };

    // The value of "openAudioUnitEditor"; every key required.
    struct AudioUnitEditorPayload {
        AudioDirection direction;
        UUID nodeID;  // a node of the route's pipeline
        std::string expectedActiveUID;

        bool operator==(const AudioUnitEditorPayload& other) const;
    };

    using MeterFeeds = std::set<MeterFeed>;

    static EngineCommand activate(RouteTransaction transaction);
    static EngineCommand setBypassed(AudioDirection direction, bool bypassed, std::string expectedActiveUID);
    static EngineCommand openAudioUnitEditor(AudioDirection direction, UUID nodeID, std::string expectedActiveUID);
    static EngineCommand stop(AudioDirection direction);
    static EngineCommand status();
    static EngineCommand setMonitoring(InputMonitoring monitoring);
    static EngineCommand setMeters(MeterFeeds feeds);
    static EngineCommand requestPermission(EnginePermission permission);

    Case kind() const noexcept { return static_cast<Case>(payload_.index()); }

    // The payload of one case, or nullptr when the command is another case.
    const RouteTransaction* transaction() const noexcept;
    const BypassPayload* bypassPayload() const noexcept;
    const AudioUnitEditorPayload* editorPayload() const noexcept;
    const AudioDirection* stopDirection() const noexcept;
    const InputMonitoring* monitoring() const noexcept;
    const MeterFeeds* meterFeeds() const noexcept;
    const EnginePermission* permission() const noexcept;

    // Throws EngineProtocolError (malformedPayload for no known key, several known keys, "status" false,
    // an empty UID; payloadTooLarge for a UID of more than 256 characters), JsonDecodingError, or the
    // embedded value's error.
    static EngineCommand decode(const JsonValueReader& reader);
    // Throws EngineProtocolError for a UID that fails its check; nothing is written then.
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    bool operator==(const EngineCommand&) const = default;

private:
    struct Status {
        bool operator==(const Status&) const = default;
    };
    // Alternatives in the order of Case.
    using Payload = std::variant<RouteTransaction, BypassPayload, AudioUnitEditorPayload, AudioDirection, Status,
                                 InputMonitoring, MeterFeeds, EnginePermission>;

    explicit EngineCommand(Payload payload) : payload_(std::move(payload)) {}

    Payload payload_;
};

}  // namespace brume
