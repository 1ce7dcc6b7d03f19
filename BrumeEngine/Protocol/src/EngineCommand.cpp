// EngineCommand: factories, the UID check and the JSON form.
#include <Protocol/EngineCommand.hpp>

#include <Protocol/EngineProtocolError.hpp>
#include <Protocol/EngineProtocolLimits.hpp>

#include <BrumeCore/TextRules.hpp>

#include "ProtocolCoding.hpp"

#include <array>
#include <string_view>
#include <type_traits>

namespace brume {
namespace {

// In the order of EngineCommand::Case.
constexpr std::array<std::string_view, 8> commandKeys{
    "activate", "setBypassed", "openAudioUnitEditor", "stop", "status", "setMonitoring", "setMeters", "requestPermission",
};

// Indexes the table without a bounds check, so a case added to the enum needs its key at the same
// position here. decode() walks the same table the other way and turns a matching index back into
// a Case.
constexpr std::string_view keyOf(EngineCommand::Case kind) { return commandKeys[static_cast<std::size_t>(kind)]; }

using protocolcoding::decodeUUID;

// Used by both decode() and encode(), so a UID refused on one side is refused on the other. Empty
// text counts as malformed and over-long text as too large; a UID of exactly 256 characters
// passes.
void checkExpectedActiveUID(const std::string& uid) {
    if (uid.empty()) {
        throw EngineProtocolError::malformedPayload();
    }
    if (protocolcoding::exceedsCharacters(uid, EngineProtocolLimits::maximumDeviceUIDCharacters)) {
        throw EngineProtocolError::payloadTooLarge();
    }
}

}  // namespace

// The UID is compared by canonical equivalence rather than byte by byte: a precomposed accented
// letter matches the base letter followed by its combining accent. Code that keys or hashes on the
// raw bytes would not agree with this operator.
bool EngineCommand::BypassPayload::operator==(const BypassPayload& other) const {
    return direction == other.direction && bypassed == other.bypassed &&
           text::canonicallyEqual(expectedActiveUID, other.expectedActiveUID);
}

bool EngineCommand::AudioUnitEditorPayload::operator==(const AudioUnitEditorPayload& other) const {
    return direction == other.direction && nodeID == other.nodeID &&
           text::canonicallyEqual(expectedActiveUID, other.expectedActiveUID);
}

// The alternative is chosen by position, so RouteTransaction has to stay first in Payload. The
// other factories let the type of their argument choose the alternative.
EngineCommand EngineCommand::activate(RouteTransaction transaction) {
    return EngineCommand{Payload{std::in_place_index<0>, std::move(transaction)}};
}
// The UID is taken as it comes. A command built here with an empty or over-long UID can exist and
// be compared, but encode() throws for it.
EngineCommand EngineCommand::setBypassed(AudioDirection direction, bool bypassed, std::string expectedActiveUID) {
    return EngineCommand{BypassPayload{direction, bypassed, std::move(expectedActiveUID)}};
}
EngineCommand EngineCommand::openAudioUnitEditor(AudioDirection direction, UUID nodeID, std::string expectedActiveUID) {
    return EngineCommand{AudioUnitEditorPayload{direction, nodeID, std::move(expectedActiveUID)}};
}
// The bare direction is the whole payload, so its type alone marks a stop command. A second
// command carrying just an AudioDirection would need a wrapper struct, because std::get_if by type
// requires that type to occur once in the variant.
EngineCommand EngineCommand::stop(AudioDirection direction) { return EngineCommand{direction}; }
EngineCommand EngineCommand::status() { return EngineCommand{Status{}}; }
EngineCommand EngineCommand::setMonitoring(InputMonitoring monitoring) { return EngineCommand{monitoring}; }
EngineCommand EngineCommand::setMeters(MeterFeeds feeds) { return EngineCommand{std::move(feeds)}; }
EngineCommand EngineCommand::requestPermission(EnginePermission permission) { return EngineCommand{permission}; }

// Like the accessors after it, returns null when the command holds another case. The pointer
// refers into this command's own payload, so it must not outlive the command or be kept across an
// assignment to it.
const RouteTransaction* EngineCommand::transaction() const noexcept { return std::get_if<RouteTransaction>(&payload_); }
const EngineCommand::BypassPayload* EngineCommand::bypassPayload() const noexcept {
    return std::get_if<BypassPayload>(&payload_);
}
const EngineCommand::AudioUnitEditorPayload* EngineCommand::editorPayload() const noexcept {
    return std::get_if<AudioUnitEditorPayload>(&payload_);
}
const AudioDirection* EngineCommand::stopDirection() const noexcept { return std::get_if<AudioDirection>(&payload_); }
const InputMonitoring* EngineCommand::monitoring() const noexcept { return std::get_if<InputMonitoring>(&payload_); }
const EngineCommand::MeterFeeds* EngineCommand::meterFeeds() const noexcept { return std::get_if<MeterFeeds>(&payload_); }
const EnginePermission* EngineCommand::permission() const noexcept { return std::get_if<EnginePermission>(&payload_); }

// Finds the one known key, which names the case, then reads its value in the form that case uses.
// A missing or ambiguous key is refused before any value is read.
EngineCommand EngineCommand::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    // Unknown keys are ignored; of the known ones exactly one must be there.
    std::size_t present = 0;
    std::size_t found = 0;
    for (std::size_t index = 0; index < commandKeys.size(); ++index) {
        if (object.contains(commandKeys[index])) {
            ++present;
            found = index;
        }
    }
    // An object with "stop" and an unknown key counts 1 and is read as stop; "stop" together with
    // "status" counts 2, and an empty object 0, and both are refused. The found index means
    // something only once this test has passed.
    if (present != 1) {
        throw EngineProtocolError::malformedPayload();
    }
    // The cast relies on the table following the order of Case: "stop" is found at index 3 and
    // becomes Case::stop.
    const auto kind = static_cast<Case>(found);
    const JsonValueReader value = object.value(keyOf(kind));
    switch (kind) {
    case Case::activate:
        return activate(value.decode<RouteTransaction>());
    case Case::setBypassed: {
        const JsonKeyedReader payload = value.object();
        // Braced initialisers are evaluated left to right, so when several fields are bad, the
        // error is that of the first in this order.
        BypassPayload bypass{payload.require<AudioDirection>("direction"), payload.require<bool>("bypassed"),
                             payload.require<std::string>("expectedActiveUID")};
        // Checked before the command is built, so a decoded command does not carry a UID that
        // encode() would refuse.
        checkExpectedActiveUID(bypass.expectedActiveUID);
        return EngineCommand{std::move(bypass)};
    }
    case Case::openAudioUnitEditor: {
        const JsonKeyedReader payload = value.object();
        const auto direction = payload.require<AudioDirection>("direction");
        const UUID nodeID = decodeUUID(payload.value("nodeID"));
        AudioUnitEditorPayload editor{direction, nodeID, payload.require<std::string>("expectedActiveUID")};
        checkExpectedActiveUID(editor.expectedActiveUID);
        return EngineCommand{std::move(editor)};
    }
    case Case::stop:
        return stop(value.decode<AudioDirection>());
    case Case::status:
        // The command has no data, but a JSON key needs a value, so true stands in for it. False
        // is refused rather than taken as "no command".
        if (!value.decode<bool>()) {
            throw EngineProtocolError::malformedPayload();
        }
        return status();
    case Case::setMonitoring:
        return setMonitoring(value.decode<InputMonitoring>());
    case Case::setMeters: {
        JsonArrayReader feeds = value.array();
        // Collecting into a set makes a feed listed twice count once. An empty array is accepted
        // and gives an empty set, while one unknown feed name fails the whole command.
        MeterFeeds set;
        while (!feeds.isAtEnd()) {
            set.insert(feeds.next<MeterFeed>());
        }
        return setMeters(std::move(set));
    }
    case Case::requestPermission:
        return requestPermission(value.decode<EnginePermission>());
    }
    // Each case above returns or throws, so this is reached only for a value outside the
    // enumerators; it keeps the function from running off its end without a result.
    throw EngineProtocolError::malformedPayload();
}

void EngineCommand::encode(JsonEncoder& encoder) const {
    // The UID is checked before anything is written.
    if (const BypassPayload* bypass = bypassPayload()) {
        checkExpectedActiveUID(bypass->expectedActiveUID);
    } else if (const AudioUnitEditorPayload* editor = editorPayload()) {
        checkExpectedActiveUID(editor->expectedActiveUID);
    }
    encoder.writeObject([&](JsonObjectEncoder& object) {
        // The key comes from the case, but the shape of the value comes from the payload's type in
        // the visit below, so the variant and the enum have to stay in step.
        const std::string_view key = keyOf(kind());
        std::visit(
            [&](const auto& payload) {
                using T = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<T, BypassPayload>) {
                    object.writeObject(key, [&](JsonObjectEncoder& fields) {
                        fields.write("direction", payload.direction)
                            .write("bypassed", payload.bypassed)
                            .write("expectedActiveUID", payload.expectedActiveUID);
                    });
                } else if constexpr (std::is_same_v<T, AudioUnitEditorPayload>) {
                    object.writeObject(key, [&](JsonObjectEncoder& fields) {
                        fields.write("direction", payload.direction)
                            .write("nodeID", payload.nodeID.uuidString())
                            .write("expectedActiveUID", payload.expectedActiveUID);
                    });
                } else if constexpr (std::is_same_v<T, Status>) {
                    // True is the one value decode() accepts for this key.
                    object.write(key, true);
                } else if constexpr (std::is_same_v<T, MeterFeeds>) {
                    object.writeArray(key, [&](JsonArrayEncoder& feeds) {
                        // Written in the set's iteration order, which need not be the order in
                        // which the client listed the feeds.
                        for (const MeterFeed feed : payload) {
                            feeds.write(feed);
                        }
                    });
                } else {
                    // Takes the transaction, the stop direction, the monitoring value and the
                    // permission, each written by its own coding directly under the key. A new
                    // payload type without a branch of its own also lands here, so it needs a
                    // coding whose form decode() can read.
                    object.write(key, payload);
                }
            },
            payload_);
    });
}

JsonValue EngineCommand::encode() const { return toJsonValue(*this); }

}  // namespace brume
