// EngineEvent: factories, the checks shared by writing and reading, and the JSON form.
#include <Protocol/EngineEvent.hpp>

#include <Protocol/EngineProtocolError.hpp>
#include <Protocol/EngineProtocolLimits.hpp>
#include <Protocol/LeadingCharacters.hpp>

#include <BrumeCore/Base64.hpp>
#include <BrumeCore/ConfigurationLimits.hpp>
#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/PropertyList.hpp>
#include <BrumeCore/TextRules.hpp>

#include "ProtocolCoding.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace brume {
namespace {

using Case = EngineEvent::Case;

// The limits are signed 64-bit constants; this gives them the type of size(), which keeps the
// comparisons unsigned on both sides. It is meant for non-negative values only, as a negative one
// would turn into a huge bound.
constexpr auto limit(std::int64_t value) { return static_cast<std::size_t>(value); }

// The key of each case, in the order of Case; devices and devicesLegacy share one.
constexpr std::array<std::string_view, 13> eventKeys{
    "state",      "devices",     "devices",    "components",    "counters", "audioUnitState", "error",
    "monitoring", "outputMeter", "routeLevel", "routeSpectrum", "clients",  "permissions",
};
// The keys a reader knows, each once.
constexpr std::array<std::string_view, 12> knownKeys{
    "state",       "devices",    "components",    "counters", "audioUnitState", "error", "monitoring",
    "outputMeter", "routeLevel", "routeSpectrum", "clients",  "permissions",
};

// Cannot be inverted, because two cases give "devices". That is why decode() branches on the key
// text instead of casting an index back to a Case.
constexpr std::string_view keyOf(Case kind) { return eventKeys[static_cast<std::size_t>(kind)]; }

// Two absent texts are equal, but an absent text differs from a present one even if that is empty.
// Two present texts are compared by canonical equivalence, not by bytes.
bool optionalTextsEqual(const std::optional<std::string>& lhs, const std::optional<std::string>& rhs) {
    if (lhs.has_value() != rhs.has_value()) {
        return false;
    }
    return !lhs || text::canonicallyEqual(*lhs, *rhs);
}

// Finite, not below 0 and not above 1; -0 compares equal to 0 and passes.
bool isUnitLevel(float level) noexcept { return std::isfinite(level) && level >= 0.0F && level <= 1.0F; }

// The count must match exactly, so five or seven levels are malformed, not "too large". One level
// that is NaN, infinite or outside 0...1 refuses the whole list; nothing is clamped.
void checkBands(const std::vector<float>& levels) {
    if (levels.size() != limit(EngineProtocolLimits::meterBandCount)) {
        throw EngineProtocolError::malformedPayload();
    }
    for (const float level : levels) {
        if (!isUnitLevel(level)) {
            throw EngineProtocolError::malformedPayload();
        }
    }
}

// Counts user-perceived characters, not bytes, so an accented letter built from two code points
// uses up one. A text of exactly the maximum passes.
void checkCharacters(const std::string& text, std::int64_t maximum) {
    if (protocolcoding::exceedsCharacters(text, maximum)) {
        throw EngineProtocolError::payloadTooLarge();
    }
}

using protocolcoding::decodeUUID;

// A bad text is reported through the reader rather than as an EngineProtocolError, so it surfaces
// as a decoding error like a value of the wrong type. The decoded bytes are moved out, which
// avoids a second copy of a large state.
std::vector<std::uint8_t> decodeBase64(const JsonValueReader& reader) {
    if (auto bytes = base64::decode(reader.decode<std::string_view>())) {
        return std::move(*bytes);
    }
    throw reader.dataCorruptedError("Encountered Data is not valid Base64.");
}

}  // namespace

bool EngineEvent::StatePayload::operator==(const StatePayload& other) const {
    return direction == other.direction && state == other.state &&
           optionalTextsEqual(activeDeviceUID, other.activeDeviceUID);
}

// The levels are compared as floats: -0 equals 0, and a meter holding NaN is not equal even to
// itself.
bool EngineEvent::MeterPayload::operator==(const MeterPayload& other) const {
    return levels == other.levels && optionalTextsEqual(issue, other.issue);
}

// Order counts, so the same names in another sequence make a different event. Comparing the sizes
// first also keeps the indexing below within both lists.
bool EngineEvent::ClientsPayload::operator==(const ClientsPayload& other) const {
    if (direction != other.direction || names.size() != other.names.size()) {
        return false;
    }
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (!text::canonicallyEqual(names[index], other.names[index])) {
            return false;
        }
    }
    return true;
}

bool EngineEvent::ErrorMessage::operator==(const ErrorMessage& other) const {
    return text::canonicallyEqual(text, other.text);
}

// MARK: - Factories

EngineEvent EngineEvent::state(AudioDirection direction, RouteState state, std::optional<std::string> activeDeviceUID) {
    // The factories take lists and texts by value and move them in, and they check no bounds;
    // check() does that when the event is encoded or decoded. An event built with too many entries
    // can therefore exist but not be written.
    return EngineEvent{StatePayload{direction, std::move(state), std::move(activeDeviceUID)}};
}
EngineEvent EngineEvent::devices(AudioDirection direction, std::vector<AudioDeviceIdentity> devices) {
    return EngineEvent{DevicePayload{direction, std::move(devices)}};
}
EngineEvent EngineEvent::devicesLegacy(std::vector<AudioDeviceIdentity> devices) {
    // Selecting the alternative by the number of the case ties the order of Payload's alternatives
    // to the order of Case; moving one without the other would put the array in the wrong place or
    // fail to compile.
    constexpr auto index = static_cast<std::size_t>(Case::devicesLegacy);
    return EngineEvent{Payload{std::in_place_index<index>, std::move(devices)}};
}
EngineEvent EngineEvent::components(AudioDirection direction, std::vector<AUComponentDescriptor> components) {
    return EngineEvent{ComponentsPayload{direction, std::move(components)}};
}
EngineEvent EngineEvent::counters(AudioDirection direction, std::uint64_t rendered, std::uint64_t underruns,
                                  std::uint64_t errors) {
    // The three counts share one type, so swapped arguments would compile unnoticed. The order is
    // rendered, underruns, errors here, in the header of this factory and in decode().
    return EngineEvent{CounterPayload{direction, rendered, underruns, errors}};
}
EngineEvent EngineEvent::audioUnitState(AudioDirection direction, UUID nodeID, std::vector<std::uint8_t> state) {
    // Holds the raw bytes of the state. Base64 is applied only on the way to and from JSON, so the
    // size limit in check() is measured on these bytes.
    return EngineEvent{AudioUnitStatePayload{direction, nodeID, std::move(state)}};
}
EngineEvent EngineEvent::error(std::string_view message) {
    // The one factory that alters its input: a message of 5000 characters keeps its first 4096, so
    // reporting a long error does not itself fail the length check when the event is written.
    return EngineEvent{
        ErrorMessage{leadingCharacters(message, limit(EngineProtocolLimits::maximumMessageCharacters))}};
}
EngineEvent EngineEvent::monitoring(InputMonitoring monitoring) { return EngineEvent{monitoring}; }
EngineEvent EngineEvent::outputMeter(std::vector<float> levels, std::optional<std::string> issue) {
    return EngineEvent{MeterPayload{std::move(levels), std::move(issue)}};
}
EngineEvent EngineEvent::routeLevel(AudioDirection direction, RouteLevels levels) {
    return EngineEvent{LevelPayload{direction, levels}};
}
EngineEvent EngineEvent::routeSpectrum(AudioDirection direction, std::vector<float> levels) {
    return EngineEvent{SpectrumPayload{direction, std::move(levels)}};
}
EngineEvent EngineEvent::clients(AudioDirection direction, std::vector<std::string> names) {
    return EngineEvent{ClientsPayload{direction, std::move(names)}};
}
EngineEvent EngineEvent::permissions(PermissionSnapshot snapshot) { return EngineEvent{snapshot}; }

// MARK: - Accessors

const EngineEvent::StatePayload* EngineEvent::statePayload() const noexcept {
    // As with the accessors below, the result is null for any other case and otherwise points into
    // this event, so it is valid only while the event lives and is not assigned to.
    return std::get_if<StatePayload>(&payload_);
}
const EngineEvent::DevicePayload* EngineEvent::devicePayload() const noexcept {
    return std::get_if<DevicePayload>(&payload_);
}
const std::vector<AudioDeviceIdentity>* EngineEvent::legacyDevices() const noexcept {
    // Set only for the bare array form. A devices event fills either this or devicePayload(), so a
    // receiver that wants both forms has to ask both.
    return std::get_if<std::vector<AudioDeviceIdentity>>(&payload_);
}
const EngineEvent::ComponentsPayload* EngineEvent::componentsPayload() const noexcept {
    return std::get_if<ComponentsPayload>(&payload_);
}
const EngineEvent::CounterPayload* EngineEvent::counterPayload() const noexcept {
    return std::get_if<CounterPayload>(&payload_);
}
const EngineEvent::AudioUnitStatePayload* EngineEvent::audioUnitStatePayload() const noexcept {
    return std::get_if<AudioUnitStatePayload>(&payload_);
}
const std::string* EngineEvent::errorMessage() const noexcept {
    const auto* message = std::get_if<ErrorMessage>(&payload_);
    // The null test has to come before the member access, since get_if gives null for every other
    // case. Callers see the plain text and not its wrapper type.
    return message == nullptr ? nullptr : &message->text;
}
const InputMonitoring* EngineEvent::inputMonitoring() const noexcept { return std::get_if<InputMonitoring>(&payload_); }
const EngineEvent::MeterPayload* EngineEvent::meterPayload() const noexcept {
    return std::get_if<MeterPayload>(&payload_);
}
const EngineEvent::LevelPayload* EngineEvent::levelPayload() const noexcept {
    return std::get_if<LevelPayload>(&payload_);
}
const EngineEvent::SpectrumPayload* EngineEvent::spectrumPayload() const noexcept {
    return std::get_if<SpectrumPayload>(&payload_);
}
const EngineEvent::ClientsPayload* EngineEvent::clientsPayload() const noexcept {
    return std::get_if<ClientsPayload>(&payload_);
}
const PermissionSnapshot* EngineEvent::permissionSnapshot() const noexcept {
    return std::get_if<PermissionSnapshot>(&payload_);
}

// MARK: - Checks

void EngineEvent::check() const {
    // Run by encode() before writing and by decode() after reading, so both sides enforce the same
    // rules. The accessors are dereferenced without a null test because the case has already been
    // established. Too many entries or characters give payloadTooLarge; a wrong shape or range
    // gives malformedPayload.
    switch (kind()) {
    case Case::devices:
        // 256 devices pass and 257 are refused; the list is not cut to fit.
        if (devicePayload()->devices.size() > limit(EngineProtocolLimits::maximumDevices)) {
            throw EngineProtocolError::payloadTooLarge();
        }
        break;
    case Case::devicesLegacy:
        if (legacyDevices()->size() > limit(EngineProtocolLimits::maximumDevices)) {
            throw EngineProtocolError::payloadTooLarge();
        }
        break;
    case Case::components:
        if (componentsPayload()->components.size() > limit(EngineProtocolLimits::maximumComponents)) {
            throw EngineProtocolError::payloadTooLarge();
        }
        break;
    case Case::audioUnitState: {
        // Bound by reference, so a state that may be large is not copied just to be inspected.
        const auto& state = audioUnitStatePayload()->state;
        // The size first, so an oversized state never reaches the property-list reader.
        if (state.size() > limit(ConfigurationLimits::maximumAudioUnitStateBytes)) {
            throw EngineProtocolError::payloadTooLarge();
        }
        // The state has to be a property list with a dictionary at its top level; a list whose
        // root is an array or a string is refused.
        if (!propertylist::isDictionary(state)) {
            throw EngineProtocolError::malformedPayload();
        }
        break;
    }
    case Case::error:
        // Events from error() already fit, so this matters for those that decode() builds without
        // the cut.
        checkCharacters(*errorMessage(), EngineProtocolLimits::maximumMessageCharacters);
        break;
    case Case::outputMeter: {
        const MeterPayload& meter = *meterPayload();
        // The bands come first: a meter with a bad level and an over-long issue reports
        // malformedPayload, not payloadTooLarge.
        checkBands(meter.levels);
        if (meter.issue) {
            checkCharacters(*meter.issue, EngineProtocolLimits::maximumMessageCharacters);
        }
        break;
    }
    case Case::routeLevel: {
        const RouteLevels& levels = levelPayload()->levels;
        // Both levels must pass, so a valid raw level does not excuse a bad post level.
        if (!isUnitLevel(levels.raw) || !isUnitLevel(levels.post)) {
            throw EngineProtocolError::malformedPayload();
        }
        break;
    }
    case Case::routeSpectrum:
        checkBands(spectrumPayload()->levels);
        break;
    case Case::clients: {
        const auto& names = clientsPayload()->names;
        // The number of names is tested before their lengths, so the loop below measures at most
        // 16 names.
        if (names.size() > limit(EngineProtocolLimits::maximumClientNames)) {
            throw EngineProtocolError::payloadTooLarge();
        }
        for (const std::string& name : names) {
            checkCharacters(name, EngineProtocolLimits::maximumClientNameCharacters);
        }
        break;
    }
    // These cases have no limit of their own in this switch. They are listed instead of covered by
    // a default, so a compiler that warns about unhandled enumerators can point here when a case
    // is added.
    case Case::state:
    case Case::counters:
    case Case::monitoring:
    case Case::permissions:
        break;
    }
}

// MARK: - JSON

EngineEvent EngineEvent::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    // Unknown keys are ignored; of the known ones exactly one must be there.
    std::size_t present = 0;
    std::string_view key;
    // Loops over knownKeys and not eventKeys: there "devices" appears twice, so a single devices
    // key would be counted as 2 and refused.
    for (const std::string_view known : knownKeys) {
        if (object.contains(known)) {
            ++present;
            key = known;
        }
    }
    if (present != 1) {
        throw EngineProtocolError::malformedPayload();
    }
    const JsonValueReader value = object.value(key);
    // Stays empty until a branch below has read its value completely. The devices branch also uses
    // this to tell that its first reading failed.
    std::optional<EngineEvent> event;
    if (key == "state") {
        const JsonKeyedReader payload = value.object();
        auto direction = payload.require<AudioDirection>("direction");
        auto state = payload.require<RouteState>("state");
        // A missing UID is legal and leaves the field empty, matching encode(), which omits the
        // key when there is none.
        event = EngineEvent::state(direction, std::move(state), payload.optional<std::string>("activeDeviceUID"));
    } else if (key == "devices") {
        // One key carries two forms: an object with a direction and a list, or the list alone. The
        // object is tried first, and the two caught error types mean that it could not be read
        // that way; an exception of an unrelated type leaves decode() at once. The assignment
        // happens only after all fields are read, so a failure midway leaves the event empty.
        try {
            const JsonKeyedReader payload = value.object();
            auto direction = payload.require<AudioDirection>("direction");
            event = EngineEvent::devices(direction, payload.require<std::vector<AudioDeviceIdentity>>("devices"));
        } catch (const JsonDecodingError&) {
        } catch (const ConfigurationValidationError&) {
        }
        // Only a failed read falls back to the bare array; a payload object that fails its check is refused
        // as such below.
        if (!event) {
            // Errors here are not caught, so when both readings fail the caller gets the error of
            // this second one, even if the message was an object with one bad device.
            event = EngineEvent::devicesLegacy(value.decode<std::vector<AudioDeviceIdentity>>());
        }
    } else if (key == "components") {
        const JsonKeyedReader payload = value.object();
        auto direction = payload.require<AudioDirection>("direction");
        event = EngineEvent::components(direction, payload.require<std::vector<AUComponentDescriptor>>("components"));
    } else if (key == "counters") {
        const JsonKeyedReader payload = value.object();
        auto direction = payload.require<AudioDirection>("direction");
        auto rendered = payload.require<std::uint64_t>("rendered");
        auto underruns = payload.require<std::uint64_t>("underruns");
        event = EngineEvent::counters(direction, rendered, underruns, payload.require<std::uint64_t>("errors"));
    } else if (key == "audioUnitState") {
        const JsonKeyedReader payload = value.object();
        auto direction = payload.require<AudioDirection>("direction");
        const UUID nodeID = decodeUUID(payload.value("nodeID"));
        // Decoding comes before the size check, which therefore applies to the raw bytes. Base64
        // turns 3 bytes into 4 characters, so the text in the message may be about a third longer
        // than the limit.
        event = EngineEvent::audioUnitState(direction, nodeID, decodeBase64(payload.value("state")));
    } else if (key == "error") {
        // Not through error(): a reader refuses an over-long text instead of cutting it.
        event = EngineEvent{ErrorMessage{value.decode<std::string>()}};
    } else if (key == "monitoring") {
        event = EngineEvent::monitoring(value.decode<InputMonitoring>());
    } else if (key == "outputMeter") {
        const JsonKeyedReader payload = value.object();
        auto levels = payload.require<std::vector<float>>("levels");
        // A missing issue leaves the field empty; the levels have to be present even when an issue
        // is reported.
        event = EngineEvent::outputMeter(std::move(levels), payload.optional<std::string>("issue"));
    } else if (key == "routeLevel") {
        const JsonKeyedReader payload = value.object();
        auto direction = payload.require<AudioDirection>("direction");
        event = EngineEvent::routeLevel(direction, payload.require<RouteLevels>("levels"));
    } else if (key == "routeSpectrum") {
        const JsonKeyedReader payload = value.object();
        auto direction = payload.require<AudioDirection>("direction");
        event = EngineEvent::routeSpectrum(direction, payload.require<std::vector<float>>("levels"));
    } else if (key == "clients") {
        const JsonKeyedReader payload = value.object();
        auto direction = payload.require<AudioDirection>("direction");
        event = EngineEvent::clients(direction, payload.require<std::vector<std::string>>("names"));
    } else {
        // By now the key can only be "permissions", since the branches above cover the rest of
        // knownKeys. A key added to that list without its own branch would be read as a permission
        // snapshot.
        event = EngineEvent::permissions(value.decode<PermissionSnapshot>());
    }
    // Every branch has either filled the event or thrown, so the access is valid. Nothing is
    // handed to the caller before its bounds have been checked.
    event->check();
    // Returning the optional's content without the move would copy it, including device lists and
    // plug-in state.
    return std::move(*event);
}

void EngineEvent::encode(JsonEncoder& encoder) const {
    // Done before the object is opened, so a refused event leaves nothing half written in the
    // encoder.
    check();
    encoder.writeObject([&](JsonObjectEncoder& object) {
        const std::string_view key = keyOf(kind());
        // The branch follows the payload's type, not the key, which is how the two device forms
        // get different JSON under the same name. A new payload struct needs a branch here, a
        // matching one in decode() and its key in both tables.
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, StatePayload>) {
                    object.writeObject(key, [&](JsonObjectEncoder& fields) {
                        fields.write("direction", value.direction)
                            .write("state", value.state)
                            .writeIfPresent("activeDeviceUID", value.activeDeviceUID);
                    });
                } else if constexpr (std::is_same_v<T, DevicePayload>) {
                    // Written as an object, while the legacy list goes out as a bare array through
                    // the last branch; this difference in shape is what decode() uses to tell them
                    // apart.
                    object.writeObject(key, [&](JsonObjectEncoder& fields) {
                        fields.write("direction", value.direction).write("devices", value.devices);
                    });
                } else if constexpr (std::is_same_v<T, ComponentsPayload>) {
                    object.writeObject(key, [&](JsonObjectEncoder& fields) {
                        fields.write("direction", value.direction).write("components", value.components);
                    });
                } else if constexpr (std::is_same_v<T, CounterPayload>) {
                    object.writeObject(key, [&](JsonObjectEncoder& fields) {
                        fields.write("direction", value.direction)
                            .write("rendered", value.rendered)
                            .write("underruns", value.underruns)
                            .write("errors", value.errors);
                    });
                } else if constexpr (std::is_same_v<T, AudioUnitStatePayload>) {
                    // The node ID travels as UUID text and the state as Base64 text, since JSON
                    // has no type for raw bytes; decode() reverses both.
                    object.writeObject(key, [&](JsonObjectEncoder& fields) {
                        fields.write("direction", value.direction)
                            .write("nodeID", value.nodeID.uuidString())
                            .write("state", base64::encode(value.state));
                    });
                } else if constexpr (std::is_same_v<T, ErrorMessage>) {
                    // The text stands directly under the key, with no object around it, and
                    // decode() reads it back as a plain string.
                    object.write(key, value.text);
                } else if constexpr (std::is_same_v<T, MeterPayload>) {
                    object.writeObject(key, [&](JsonObjectEncoder& fields) {
                        // An absent issue leaves its key out altogether, so a reader can tell "no
                        // issue" from an empty text.
                        fields.write("levels", value.levels).writeIfPresent("issue", value.issue);
                    });
                } else if constexpr (std::is_same_v<T, LevelPayload>) {
                    object.writeObject(key, [&](JsonObjectEncoder& fields) {
                        fields.write("direction", value.direction).write("levels", value.levels);
                    });
                } else if constexpr (std::is_same_v<T, SpectrumPayload>) {
                    object.writeObject(key, [&](JsonObjectEncoder& fields) {
                        fields.write("direction", value.direction).write("levels", value.levels);
                    });
                } else if constexpr (std::is_same_v<T, ClientsPayload>) {
                    object.writeObject(key, [&](JsonObjectEncoder& fields) {
                        fields.write("direction", value.direction).write("names", value.names);
                    });
                } else {
                    // The bare device array, the monitoring value and the permission snapshot.
                    object.write(key, value);
                }
            },
            payload_);
    });
}

JsonValue EngineEvent::encode() const { return toJsonValue(*this); }

}  // namespace brume
