// EngineEvent: one answer or notification of the engine. JSON: an object with exactly one key, the case's,
// holding its payload. devices and devicesLegacy share the key "devices": the first holds a payload object
// with the direction, the second a bare array of devices (read, never sent by the engine).
//
// Every event passes its case's checks when it is written and again when it is read, in this order, the
// first failure deciding:
//   devices, devicesLegacy  more than 256 devices                                   payloadTooLarge
//   components              more than 256 components                                payloadTooLarge
//   audioUnitState          state over 524288 bytes (not parsed then)               payloadTooLarge
//                           state not a property-list dictionary with text keys     malformedPayload
//   error                   text over 4096 characters                               payloadTooLarge
//   outputMeter             not exactly 6 levels; then a level not finite in 0...1  malformedPayload
//                           issue over 4096 characters                              payloadTooLarge
//   routeLevel              raw, then post, not finite in 0...1                     malformedPayload
//   routeSpectrum           not exactly 6 levels; then a level not finite in 0...1  malformedPayload
//   clients                 more than 16 names; then a name over 64 characters      payloadTooLarge
// Negative zero passes as 0. Characters are user-perceived characters. Other read failures are the JSON
// reader's or the embedded values' own errors, passed on unchanged.
#pragma once

#include <Protocol/InputMonitoring.hpp>
#include <Protocol/PermissionSnapshot.hpp>
#include <Protocol/RouteLevels.hpp>

#include <BrumeCore/AUComponentDescriptor.hpp>
#include <BrumeCore/AudioDeviceIdentity.hpp>
#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>
#include <BrumeCore/RouteState.hpp>
#include <BrumeCore/UUID.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brume {

class EngineEvent {
public:
    // The order of the cases is part of the type.
    enum class Case : std::uint8_t {
        state,
        devices,
        devicesLegacy,
        components,
        counters,
        audioUnitState,
        error,
        monitoring,
        outputMeter,
        routeLevel,
        routeSpectrum,
        clients,
        permissions,
    };

    // Payload objects, fields in the order their keys are written. Texts compare by canonical equivalence.
    struct StatePayload {
        AudioDirection direction;
        RouteState state;
        std::optional<std::string> activeDeviceUID;  // key left out when absent

        bool operator==(const StatePayload& other) const;
    };
    struct DevicePayload {
        AudioDirection direction;
        std::vector<AudioDeviceIdentity> devices;

        bool operator==(const DevicePayload&) const = default;
    };
    struct ComponentsPayload {
        AudioDirection direction;
        std::vector<AUComponentDescriptor> components;

        bool operator==(const ComponentsPayload&) const = default;
    };
    // A route's render counters.
    struct CounterPayload {
        AudioDirection direction;
        std::uint64_t rendered;
        std::uint64_t underruns;
        std::uint64_t errors;

        bool operator==(const CounterPayload&) const = default;
    };
    // The saved state of one plug-in node, sent as the Base64 text of the unchanged bytes.
    struct AudioUnitStatePayload {
        AudioDirection direction;
        UUID nodeID;
        std::vector<std::uint8_t> state;

        bool operator==(const AudioUnitStatePayload&) const = default;
    };
    // The output visualizer's bands.
    struct MeterPayload {
        std::vector<float> levels;
        std::optional<std::string> issue;  // key left out when absent

        bool operator==(const MeterPayload& other) const;
    };
    struct LevelPayload {
        AudioDirection direction;
        RouteLevels levels;

        bool operator==(const LevelPayload&) const = default;
    };
    // The input spectrum's bands.
    struct SpectrumPayload {
        AudioDirection direction;
        std::vector<float> levels;

        bool operator==(const SpectrumPayload&) const = default;
    };
    // The other applications using the virtual device.
    struct ClientsPayload {
        AudioDirection direction;
        std::vector<std::string> names;

        bool operator==(const ClientsPayload& other) const;
    };

    // The factories store their values unchanged and check nothing; the checks run when the event is written.
    static EngineEvent state(AudioDirection direction, RouteState state, std::optional<std::string> activeDeviceUID);
    static EngineEvent devices(AudioDirection direction, std::vector<AudioDeviceIdentity> devices);
    static EngineEvent devicesLegacy(std::vector<AudioDeviceIdentity> devices);
    static EngineEvent components(AudioDirection direction, std::vector<AUComponentDescriptor> components);
    static EngineEvent counters(AudioDirection direction, std::uint64_t rendered, std::uint64_t underruns,
                                std::uint64_t errors);
    static EngineEvent audioUnitState(AudioDirection direction, UUID nodeID, std::vector<std::uint8_t> state);
    // The one way error events are built: the message is cut to its first 4096 characters
    // (EngineProtocolLimits::maximumMessageCharacters), so an error event always passes its check.
    static EngineEvent error(std::string_view message);
    static EngineEvent monitoring(InputMonitoring monitoring);
    static EngineEvent outputMeter(std::vector<float> levels, std::optional<std::string> issue);
    static EngineEvent routeLevel(AudioDirection direction, RouteLevels levels);
    static EngineEvent routeSpectrum(AudioDirection direction, std::vector<float> levels);
    static EngineEvent clients(AudioDirection direction, std::vector<std::string> names);
    static EngineEvent permissions(PermissionSnapshot snapshot);

    Case kind() const noexcept { return static_cast<Case>(payload_.index()); }

    // The payload of one case, or nullptr when the event is another case.
    const StatePayload* statePayload() const noexcept;
    const DevicePayload* devicePayload() const noexcept;
    const std::vector<AudioDeviceIdentity>* legacyDevices() const noexcept;
    const ComponentsPayload* componentsPayload() const noexcept;
    const CounterPayload* counterPayload() const noexcept;
    const AudioUnitStatePayload* audioUnitStatePayload() const noexcept;
    const std::string* errorMessage() const noexcept;
    const InputMonitoring* inputMonitoring() const noexcept;
    const MeterPayload* meterPayload() const noexcept;
    const LevelPayload* levelPayload() const noexcept;
    const SpectrumPayload* spectrumPayload() const noexcept;
    const ClientsPayload* clientsPayload() const noexcept;
    const PermissionSnapshot* permissionSnapshot() const noexcept;

    // Throws EngineProtocolError (malformedPayload when not exactly one known key is present, and the checks
    // above), JsonDecodingError, or an embedded value's error. "devices" is read as a payload object first
    // and, when that read fails, as a bare array, whose failure is then the one reported; a payload object
    // that reads but fails its check is not read again as an array.
    static EngineEvent decode(const JsonValueReader& reader);
    // Throws EngineProtocolError when the event fails its check; nothing is written then.
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    bool operator==(const EngineEvent&) const = default;

private:
    struct ErrorMessage {
        std::string text;
        bool operator==(const ErrorMessage& other) const;
    };
    // Alternatives in the order of Case.
    using Payload = std::variant<StatePayload, DevicePayload, std::vector<AudioDeviceIdentity>, ComponentsPayload,
                                 CounterPayload, AudioUnitStatePayload, ErrorMessage, InputMonitoring, MeterPayload,
                                 LevelPayload, SpectrumPayload, ClientsPayload, PermissionSnapshot>;

    explicit EngineEvent(Payload payload) : payload_(std::move(payload)) {}

    // Raises the first failing check of the case.
    void check() const;

    Payload payload_;
};

}  // namespace brume
