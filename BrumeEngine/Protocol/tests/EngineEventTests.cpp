// The event side of the control protocol: the envelope's version, the thirteen events' JSON forms, the
// checks that writing and reading share, and the two forms of "devices".
#include "ProtocolFixtures.hpp"

#include <Protocol/EngineProtocolLimits.hpp>

#include <BrumeCore/Base64.hpp>
#include <BrumeCore/ConfigurationLimits.hpp>
#include <BrumeCore/ConfigurationValidationError.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brume {
namespace {

using test::expectGenericFailure;
using test::expectProtocolError;

// Exercises the event codec from both ends: events are written and compared with literal JSON,
// read back and compared by value, and refused where they break a rule. Tables of rows run through
// envelope for writing and readEvent for reading. Refused events cannot get their JSON from the
// event writer, which throws before giving any text, so the overload taking a key and a payload
// assembles it instead. Where a row has an optional error, nullopt stands for a generic decoding
// failure.
std::string envelopeJSON(const std::string& event) { return R"({"version":1,"event":)" + event + "}"; }

// The envelope JSON of one event key and payload, built without the event writer and its checks.
std::string envelopeJSON(std::string_view key, JsonValue payload) {
    JsonValue event = JsonValue::object();
    // The payload is placed under the key unchecked, so levels out of range or lists that are too
    // long reach the reader intact.
    event[std::string(key)] = std::move(payload);
    return envelopeJSON(encodeJson(event));
}

// Fixes the version to the current one, leaving the event as the only thing that can be refused.
EngineEventEnvelope envelope(EngineEvent event) {
    return EngineEventEnvelope{EngineEventEnvelope::currentVersion, std::move(event)};
}

// Reads through the whole envelope, so a test that uses it also passes the size and version checks
// before the event is decoded.
EngineEvent readEvent(const std::string& json) { return EngineEventEnvelope::fromJsonBytes(json).event(); }

// Must stay equal to the JSON of the first element of test::devices, since it is spliced into
// expected texts for lists built by that fixture.
const std::string speakerJSON = R"({"uid":"device-0","name":"Speakers 0","manufacturer":"Maker"})";

// Covers the exact bytes, the value read back and a second writing. The literals settle what
// equality cannot: key order, the decimal point in 48000.0, and optional keys that are left out
// when there is no value.
TEST(EngineEvent, EveryEventHasItsJSONFormAndReadsBackEqual) {
    struct Row {
        EngineEvent event;
        std::string json;
    };
    // All five fields are filled, so the row using it shows each of them on the wire; the bypassed
    // row next to it shows a state written as a bare true.
    const auto active = RouteState::active(256, std::string("stereo"), 48000.0, RouteFidelity::processed, 2u);
    // Both device forms share the key "devices": the current one wraps the list in an object with
    // a direction, the legacy one is the bare array. The meter row ends in -0.0, which float
    // comparison treats as equal to 0.0, so the text comparison is what proves that the sign is
    // kept. The monitoring, error and permissions events have no direction.
    const std::vector<Row> rows = {
        {EngineEvent::state(AudioDirection::output, active, "speakers"),
         R"({"state":{"direction":"output","state":{"active":{"latencyFrames":256,"channelFold":"stereo",)"
         R"("sampleRate":48000.0,"fidelity":"processed","channels":2}},"activeDeviceUID":"speakers"}})"},
        // Without an active device the key is left out.
        {EngineEvent::state(AudioDirection::input, RouteState::bypassed(), std::nullopt),
         R"({"state":{"direction":"input","state":{"bypassed":true}}})"},
        {EngineEvent::devices(AudioDirection::input, test::devices(2)),
         R"({"devices":{"direction":"input","devices":[)" + speakerJSON +
             R"(,{"uid":"device-1","name":"Speakers 1","manufacturer":"Maker"}]}})"},
        {EngineEvent::devicesLegacy(test::devices(1)), R"({"devices":[)" + speakerJSON + "]}"},
        {EngineEvent::devicesLegacy({}), R"({"devices":[]})"},
        {EngineEvent::components(AudioDirection::output, {test::component()}),
         R"({"components":{"direction":"output","components":[)" + encodeJson(test::component()) + "]}}"},
        // Counters keep every digit, also past 2^53.
        {EngineEvent::counters(AudioDirection::output, (std::uint64_t{1} << 53) + 1, 0,
                               std::numeric_limits<std::uint64_t>::max()),
         R"({"counters":{"direction":"output","rendered":9007199254740993,"underruns":0,)"
         R"("errors":18446744073709551615}})"},
        {EngineEvent::audioUnitState(AudioDirection::input, test::nodeID(), test::binaryState()),
         R"({"audioUnitState":{"direction":"input","nodeID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","state":")" +
             base64::encode(test::binaryState()) + "\"}}"},
        {EngineEvent::audioUnitState(AudioDirection::output, test::nodeID(), test::xmlState()),
         R"({"audioUnitState":{"direction":"output","nodeID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","state":")" +
             base64::encode(test::xmlState()) + "\"}}"},
        {EngineEvent::error("The output device disappeared."), R"({"error":"The output device disappeared."})"},
        {EngineEvent::error(""), R"({"error":""})"},
        {EngineEvent::monitoring(InputMonitoring::on), R"({"monitoring":"on"})"},
        {EngineEvent::monitoring(InputMonitoring::off), R"({"monitoring":"off"})"},
        {EngineEvent::outputMeter({0.0F, 0.5F, 1.0F, 1.0F, 0.0F, -0.0F}, "Tap unavailable"),
         R"({"outputMeter":{"levels":[0.0,0.5,1.0,1.0,0.0,-0.0],"issue":"Tap unavailable"}})"},
        {EngineEvent::outputMeter({0.25F, 0.25F, 0.25F, 0.25F, 0.25F, 0.25F}, std::nullopt),
         R"({"outputMeter":{"levels":[0.25,0.25,0.25,0.25,0.25,0.25]}})"},
        {EngineEvent::routeLevel(AudioDirection::input, RouteLevels{0.25F, 0.5F}),
         R"({"routeLevel":{"direction":"input","levels":{"raw":0.25,"post":0.5}}})"},
        {EngineEvent::routeSpectrum(AudioDirection::input, {0.0F, 0.125F, 0.25F, 0.5F, 0.75F, 1.0F}),
         R"({"routeSpectrum":{"direction":"input","levels":[0.0,0.125,0.25,0.5,0.75,1.0]}})"},
        {EngineEvent::clients(AudioDirection::output, {"Music", "Podcasts"}),
         R"({"clients":{"direction":"output","names":["Music","Podcasts"]}})"},
        {EngineEvent::clients(AudioDirection::input, {}), R"({"clients":{"direction":"input","names":[]}})"},
        {EngineEvent::permissions(PermissionSnapshot{PermissionState::granted, PermissionState::notDetermined}),
         R"({"permissions":{"microphone":"granted","audioCapture":"notDetermined"}})"},
        {EngineEvent::permissions(PermissionSnapshot{PermissionState::denied, PermissionState::granted}),
         R"({"permissions":{"microphone":"denied","audioCapture":"granted"}})"},
    };
    for (const Row& row : rows) {
        // Shortened because a row with an encoded audio unit state can be long.
        SCOPED_TRACE(row.json.substr(0, 200));
        const std::string bytes = envelope(row.event).toJsonBytes();
        EXPECT_EQ(bytes, envelopeJSON(row.json));
        const auto read = EngineEventEnvelope::fromJsonBytes(bytes);
        // Written as a number so that a change to currentVersion shows up here as a change to the
        // wire format.
        EXPECT_EQ(read.version(), 1u);
        EXPECT_EQ(read.event(), row.event);
        // Compared separately because the two device events share one key, and the kind tells
        // which form the reader chose.
        EXPECT_EQ(read.event().kind(), row.event.kind());
        // A round trip through text again, which would reveal a digit or a sign lost in reading.
        EXPECT_EQ(read.toJsonBytes(), bytes);
    }
}

// Input that this writer would not produce but the reader must take: keys in another order,
// explicit nulls, unknown keys, whole numbers for float levels and UUIDs in lower case. The rows
// go in one direction, because writing the events again would give other bytes.
TEST(EngineEvent, ReadsWhatOtherWritersMayProduce) {
    struct Row {
        std::string json;
        EngineEvent expected;
    };
    // Two rows carry an empty device list, one inside an object and one as a bare array. They must
    // come out as different kinds, since the shape and not the contents decides between the two
    // forms.
    const std::vector<Row> rows = {
        {R"({"version":1,"event":{"monitoring":"on"}})", EngineEvent::monitoring(InputMonitoring::on)},
        // A null optional reads as absent; unknown keys are ignored at every level.
        {R"({"event":{"state":{"activeDeviceUID":null,"state":{"bypassed":true},"direction":"input","x":1},"y":2},)"
         R"("version":1})",
         EngineEvent::state(AudioDirection::input, RouteState::bypassed(), std::nullopt)},
        {R"({"version":1,"event":{"outputMeter":{"levels":[0,0,0,0,0,1],"issue":null}}})",
         EngineEvent::outputMeter({0, 0, 0, 0, 0, 1}, std::nullopt)},
        {R"({"version":1,"event":{"devices":{"direction":"input","devices":[]}}})",
         EngineEvent::devices(AudioDirection::input, {})},
        {R"({"version":1,"event":{"devices":[]}})", EngineEvent::devicesLegacy({})},
        {R"({"version":1,"event":{"devices":[)" + speakerJSON + "]}}", EngineEvent::devicesLegacy(test::devices(1))},
        {R"({"version":1,"event":{"audioUnitState":{"direction":"input","state":")" +
             base64::encode(test::xmlState()) + R"(","nodeID":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f"}}})",
         EngineEvent::audioUnitState(AudioDirection::input, test::nodeID(), test::xmlState())},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        const EngineEvent event = readEvent(row.json);
        EXPECT_EQ(event, row.expected);
        // Makes a mix-up between the current and the legacy device event visible by itself, apart
        // from the values they hold.
        EXPECT_EQ(event.kind(), row.expected.kind());
    }
}

// The refusals here concern the envelope, the single event key and the shape of the payload;
// limits on values have their own test. A protocol error is expected for a wrong version or a
// wrong number of known keys, and a generic failure for the rest.
TEST(EngineEvent, EnvelopeAndKeyRefusalsWhenReading) {
    struct Row {
        std::string json;
        std::optional<EngineProtocolError> error;  // nothing: a generic decoding failure
    };
    // The object with both "state" and "error" fails for having two known keys before the empty
    // state is decoded, which would otherwise fail generically. The count 18446744073709551616 is
    // 2^64, one past the largest uint64, and together with -1 and 1.5 it shows that counters are
    // neither wrapped nor rounded. An event given as an array is a wrong type, so it stays
    // generic, while an empty object is malformedPayload.
    const std::vector<Row> rows = {
        // The version is checked before the event is looked at.
        {R"({"version":2,"event":{"monitoring":"on"}})", EngineProtocolError::unknownVersion(2)},
        {R"({"version":2,"event":"nonsense"})", EngineProtocolError::unknownVersion(2)},
        {R"({"version":0,"event":{"outputMeter":{"levels":[]}}})", EngineProtocolError::unknownVersion(0)},
        {R"({"event":{"monitoring":"on"}})", std::nullopt},
        {R"({"version":1})", std::nullopt},
        // Exactly one known key.
        {R"({"version":1,"event":{"state":{},"error":"x"}})", EngineProtocolError::malformedPayload()},
        {R"({"version":1,"event":{"volume":0.5,"mute":true}})", EngineProtocolError::malformedPayload()},
        {R"({"version":1,"event":{}})", EngineProtocolError::malformedPayload()},
        {R"({"version":1,"event":[{"monitoring":"on"}]})", std::nullopt},
        {R"({"version":1,"event":{"monitoring":"loud"}})", std::nullopt},
        {R"({"version":1,"event":{"error":null}})", std::nullopt},
        // Missing payload keys and wrong types are generic failures, not protocol errors.
        {R"({"version":1,"event":{"state":{"direction":"input"}}})", std::nullopt},
        {R"({"version":1,"event":{"counters":{"direction":"input","rendered":1,"underruns":2}}})", std::nullopt},
        {R"({"version":1,"event":{"counters":{"direction":"input","rendered":18446744073709551616,)"
         R"("underruns":0,"errors":0}}})",
         std::nullopt},
        {R"({"version":1,"event":{"counters":{"direction":"input","rendered":-1,"underruns":0,"errors":0}}})",
         std::nullopt},
        {R"({"version":1,"event":{"counters":{"direction":"input","rendered":1.5,"underruns":0,"errors":0}}})",
         std::nullopt},
        {R"({"version":1,"event":{"routeLevel":{"direction":"input","levels":{"raw":0.5}}}})", std::nullopt},
        {R"({"version":1,"event":{"outputMeter":{"levels":[0,0,0,0,0,"0"]}}})", std::nullopt},
        {R"({"version":1,"event":{"permissions":{"microphone":"granted"}}})", std::nullopt},
        {R"({"version":1,"event":{"permissions":{"microphone":"granted","audioCapture":"maybe"}}})", std::nullopt},
        {R"({"version":1,"event":{"audioUnitState":{"direction":"input","nodeID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
         R"("state":"not base64!"}}})",
         std::nullopt},
        {R"({"version":1,"event":{"audioUnitState":{"direction":"input","nodeID":"node","state":""}}})",
         std::nullopt},
        {R"({"version":1,"event":{"components":{"direction":"input","components":[{"type":0,"subtype":1,)"
         R"("manufacturer":1,"version":1,"displayName":"x"}]}}})",
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        // Deferred in a lambda so that the throw happens inside the helper that examines it.
        const auto read = [&] { (void)readEvent(row.json); };
        // The two helpers separate the kinds of failure, so a decoding failure that turns into a
        // protocol error breaks the row, and so does the reverse.
        if (row.error) {
            expectProtocolError(read, *row.error);
        } else {
            expectGenericFailure(read);
        }
    }
}

TEST(EngineEvent, WritingAnotherVersionFailsBeforeTheEventIsChecked) {
    // A spectrum without levels does not have the six that the protocol asks for, so an early look
    // at the event would give malformedPayload; unknownVersion(2) shows that the version came
    // first.
    const EngineEventEnvelope version2{2, EngineEvent::routeSpectrum(AudioDirection::input, {})};
    expectProtocolError([&] { (void)version2.toJsonBytes(); }, EngineProtocolError::unknownVersion(2));
}

// Each refused event, as a value for the writer and as hand-made JSON for the reader: both refuse it with
// the same error.
TEST(EngineEvent, WritersAndReadersRefuseTheSameEvents) {
    using E = EngineProtocolError;
    // The value and the JSON describe the same event and must be kept in step by hand; nothing
    // here checks that they match.
    struct Row {
        std::string name;
        EngineEvent event;
        std::string json;
        EngineProtocolError error;
    };
    // One character over the 4096 that an issue may have.
    const std::string longIssue = std::string(4097, 'i');
    // Writes the fields directly, so the level count, the level range and the issue length go
    // unchecked. A missing issue leaves its key out, just as the event's own form does.
    const auto meter = [](std::vector<float> levels, std::optional<std::string> issue) {
        JsonObjectWriter fields;
        fields.write("levels", levels).writeIfPresent("issue", issue);
        return envelopeJSON("outputMeter", std::move(fields).take());
    };
    // Same route for a spectrum; the direction is constant because no spectrum row depends on it.
    const auto spectrum = [](std::vector<float> levels) {
        JsonObjectWriter fields;
        fields.write("direction", AudioDirection::input).write("levels", levels);
        return envelopeJSON("routeSpectrum", std::move(fields).take());
    };
    // RouteLevels has no range check in its own coding, so levels such as 1.0001 can be written
    // here and are left for the event reader to refuse.
    const auto level = [](RouteLevels levels) {
        JsonObjectWriter fields;
        fields.write("direction", AudioDirection::output).write("levels", levels);
        return envelopeJSON("routeLevel", std::move(fields).take());
    };
    // The bytes are encoded properly, so a refusal comes from their size or contents and not from
    // bad base64, which would be a generic failure.
    const auto state = [](const std::vector<std::uint8_t>& bytes) {
        JsonObjectWriter fields;
        fields.write("direction", AudioDirection::input)
            .write("nodeID", test::nodeID().uuidString())
            .write("state", base64::encode(bytes));
        return envelopeJSON("audioUnitState", std::move(fields).take());
    };
    // Names go in without a check on their number or length, so both limits can be exceeded.
    const auto clients = [](std::vector<std::string> names) {
        JsonObjectWriter fields;
        fields.write("direction", AudioDirection::output).write("names", names);
        return envelopeJSON("clients", std::move(fields).take());
    };
    // The value side of the same event; its direction and node must match those used by the JSON
    // helper above.
    const auto stateOf = [](std::vector<std::uint8_t> bytes) {
        return EngineEvent::audioUnitState(AudioDirection::input, test::nodeID(), std::move(bytes));
    };
    // A valid set of levels, used where the issue alone should be at fault.
    const std::vector<float> six(6, 0.5F);
    // Five good levels and one just above 1. With the fault at index 3, a check of the first or
    // the last level alone would miss it.
    const std::vector<float> sixWith = [] {
        std::vector<float> levels(6, 0.5F);
        levels[3] = 1.0001F;
        return levels;
    }();
    // Here the fault is in the last place and below 0, covering the other end of the range.
    const std::vector<float> sixBelow = {0, 0, 0, 0, 0, -0.01F};
    // A well-formed property list whose root is an array: it parses, so the refusal must come from
    // the check on the root and not from the parser.
    const std::vector<std::uint8_t> arrayRoot =
        test::bytesOf("<plist version=\"1.0\"><array><integer>1</integer></array></plist>");
    // One byte over; BoundsMayBeReached uses the limit itself, so the two tests together pin the
    // comparison exactly.
    const auto overStateLimit = static_cast<std::size_t>(ConfigurationLimits::maximumAudioUnitStateBytes) + 1;

    // Errors are chosen so that the order of checks shows. Five levels with a 4097-character issue
    // give malformedPayload, so the count is examined before the issue; the same long issue with
    // six good levels gives payloadTooLarge. The oversized run of x is no property list either,
    // yet it counts as too large, because size comes first. Client names are bounded twice, at 16
    // names and at 64 characters each; 65 combining sequences are 195 bytes but are refused for
    // being 65 characters.
    std::vector<Row> rows = {
        {"257 devices", EngineEvent::devices(AudioDirection::input, test::devices(257)),
         envelopeJSON("devices", [] {
             JsonObjectWriter fields;
             fields.write("direction", AudioDirection::input).write("devices", test::devices(257));
             return std::move(fields).take();
         }()),
         E::payloadTooLarge()},
        {"257 legacy devices", EngineEvent::devicesLegacy(test::devices(257)),
         envelopeJSON("devices", toJsonValue(test::devices(257))), E::payloadTooLarge()},
        {"257 components", EngineEvent::components(AudioDirection::output, test::components(257)),
         envelopeJSON("components", [] {
             JsonObjectWriter fields;
             fields.write("direction", AudioDirection::output).write("components", test::components(257));
             return std::move(fields).take();
         }()),
         E::payloadTooLarge()},
        // A valid list one byte over the bound: refused by its size, so it is never parsed.
        {"oversized state", stateOf(test::xmlStateOfSize(overStateLimit)), state(test::xmlStateOfSize(overStateLimit)),
         E::payloadTooLarge()},
        {"oversized non-list", stateOf(std::vector<std::uint8_t>(overStateLimit, 'x')),
         state(std::vector<std::uint8_t>(overStateLimit, 'x')), E::payloadTooLarge()},
        {"empty state", stateOf({}), state({}), E::malformedPayload()},
        {"array root", stateOf(arrayRoot), state(arrayRoot), E::malformedPayload()},
        {"not a list", stateOf(test::bytesOf("gain=0.5")), state(test::bytesOf("gain=0.5")), E::malformedPayload()},
        // Level count before values before the issue.
        {"5 levels and a long issue", EngineEvent::outputMeter(std::vector<float>(5, 0.5F), longIssue),
         meter(std::vector<float>(5, 0.5F), longIssue), E::malformedPayload()},
        {"7 levels", EngineEvent::outputMeter(std::vector<float>(7, 0.5F), std::nullopt),
         meter(std::vector<float>(7, 0.5F), std::nullopt), E::malformedPayload()},
        {"level above 1 and a long issue", EngineEvent::outputMeter(sixWith, longIssue), meter(sixWith, longIssue),
         E::malformedPayload()},
        {"level below 0", EngineEvent::outputMeter(sixBelow, std::nullopt), meter(sixBelow, std::nullopt),
         E::malformedPayload()},
        {"issue of 4097", EngineEvent::outputMeter(six, longIssue), meter(six, longIssue), E::payloadTooLarge()},
        {"raw above 1", EngineEvent::routeLevel(AudioDirection::output, {1.0001F, 0}), level({1.0001F, 0}),
         E::malformedPayload()},
        {"post below 0", EngineEvent::routeLevel(AudioDirection::output, {0, -1}), level({0, -1}),
         E::malformedPayload()},
        {"7 spectrum levels", EngineEvent::routeSpectrum(AudioDirection::input, std::vector<float>(7, 0)),
         spectrum(std::vector<float>(7, 0)), E::malformedPayload()},
        {"spectrum level of 2", EngineEvent::routeSpectrum(AudioDirection::input, {0, 0, 2, 0, 0, 0}),
         spectrum({0, 0, 2, 0, 0, 0}), E::malformedPayload()},
        {"17 names", EngineEvent::clients(AudioDirection::output, std::vector<std::string>(17, "Music")),
         clients(std::vector<std::string>(17, "Music")), E::payloadTooLarge()},
        {"name of 65", EngineEvent::clients(AudioDirection::output, {"Music", std::string(65, 'n')}),
         clients({"Music", std::string(65, 'n')}), E::payloadTooLarge()},
        {"name of 65 combined", EngineEvent::clients(AudioDirection::output, {test::repeated(test::combiningE, 65)}),
         clients({test::repeated(test::combiningE, 65)}), E::payloadTooLarge()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The writer must throw and not clip or drop the value, and with the very error the reader
        // gives on the next line.
        expectProtocolError([&] { (void)envelope(row.event).toJsonBytes(); }, row.error);
        expectProtocolError([&] { (void)readEvent(row.json); }, row.error);
    }
}

// Only the writing side is tested, since JSON has no spelling for these numbers and a reader could
// not meet them. The expected malformedPayload also tells the event's own check apart from the
// JSON writer's, which would report a JsonEncodingError.
TEST(EngineEvent, NonFiniteLevelsAreRefusedBeforeTheJSONWriterSeesThem) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // NaN needs its own case: its comparisons with 0 and 1 are all false, so a check that asks
    // whether a level is below 0 or above 1 would let it through, while the infinities would be
    // caught.
    for (const float bad : {nan, infinity, -infinity}) {
        std::vector<float> levels(6, 0.5F);
        // Put in the last of the six places, so the check has to go through the whole list.
        levels[5] = bad;
        // The route level appears twice because raw and post are separate fields and each needs
        // its own check.
        for (const auto& event : {EngineEvent::outputMeter(levels, std::nullopt),
                                  EngineEvent::routeSpectrum(AudioDirection::input, levels),
                                  EngineEvent::routeLevel(AudioDirection::input, {bad, 0}),
                                  EngineEvent::routeLevel(AudioDirection::input, {0, bad})}) {
            expectProtocolError([&] { (void)envelope(event).toJsonBytes(); }, EngineProtocolError::malformedPayload());
        }
    }
}

// Counterpart to the refusals: each value sits exactly on its limit and must pass both the writer
// and the reader. An off-by-one comparison in either direction fails here or in the test of
// refused events.
TEST(EngineEvent, BoundsMayBeReached) {
    // Base64 makes four characters of three bytes, so the largest state grows by a third on the
    // wire. The row using it therefore also shows that the envelope's byte limit leaves room for
    // it.
    const auto atStateLimit = static_cast<std::size_t>(ConfigurationLimits::maximumAudioUnitStateBytes);
    // Limits on text count characters: 4096 combining sequences are 12288 bytes and still fit. The
    // level -0.0 is accepted because it does not compare as less than 0.
    const std::vector<EngineEvent> events = {
        EngineEvent::devices(AudioDirection::output, test::devices(256)),
        EngineEvent::devicesLegacy(test::devices(256)),
        EngineEvent::components(AudioDirection::input, test::components(256)),
        EngineEvent::audioUnitState(AudioDirection::input, test::nodeID(), test::xmlStateOfSize(atStateLimit)),
        EngineEvent::outputMeter({1, 1, 1, 1, 1, 1}, std::string(4096, 'i')),
        EngineEvent::outputMeter({0, 0, 0, 0, 0, 0}, test::repeated(test::combiningE, 4096)),
        EngineEvent::routeLevel(AudioDirection::input, {1, -0.0F}),
        EngineEvent::clients(AudioDirection::input, std::vector<std::string>(16, std::string(64, 'n'))),
        EngineEvent::clients(AudioDirection::input, std::vector<std::string>(16, test::repeated(test::combiningE, 64))),
        EngineEvent::error(test::repeated(test::combiningE, 4096)),
    };
    for (const EngineEvent& event : events) {
        // Cast to int so that the trace prints a number; the kind names the failing row without
        // dumping a large event.
        SCOPED_TRACE(static_cast<int>(event.kind()));
        const std::string bytes = envelope(event).toJsonBytes();
        // Comparing with the original shows that nothing was cut at the limit, which a check for
        // no exception would miss.
        EXPECT_EQ(readEvent(bytes), event);
    }
}

// Needs handmade JSON, because EngineEvent::error shortens its text and could not produce one that
// is too long. The two sides differ on purpose: the factory cuts, the reader refuses.
TEST(EngineEvent, AnErrorTextOverTheLimitIsRefusedByTheReader) {
    expectProtocolError([] { (void)readEvent(envelopeJSON("error", JsonValue(std::string(4097, 'e')))); },
                        EngineProtocolError::payloadTooLarge());
    // 4097 characters in 12291 bytes, one character too many by the same count that the factory
    // uses.
    const std::string combined = test::repeated(test::combiningE, 4097);
    expectProtocolError([&] { (void)readEvent(envelopeJSON("error", JsonValue(combined))); },
                        EngineProtocolError::payloadTooLarge());
    // Exactly 4096 characters are read in full, so the reader refuses only beyond the limit and
    // does not shorten.
    EXPECT_EQ(*readEvent(envelopeJSON("error", JsonValue(std::string(4096, 'e')))).errorMessage(),
              std::string(4096, 'e'));
}

// The cut happens when the event is made, so the stored message already fits and the writer has
// nothing left to refuse.
TEST(EngineEvent, ErrorEventsAreCutToTheLimitByCharacters) {
    // 5000 letters lose the last 904; the beginning is what is kept.
    EXPECT_EQ(*EngineEvent::error(std::string(5000, 'e')).errorMessage(), std::string(4096, 'e'));
    // Never inside a character: 4096 whole combining sequences.
    EXPECT_EQ(*EngineEvent::error(test::repeated(test::combiningE, 5000)).errorMessage(),
              test::repeated(test::combiningE, 4096));
    // 26 characters of prefix and 4000 more make 4026, which is below the limit of 4096, so the
    // text must come back untouched.
    const std::string fits = "Input monitoring stopped: " + std::string(4000, 'x');
    EXPECT_EQ(*EngineEvent::error(fits).errorMessage(), fits);
    // So every error event can be written, whatever its source said.
    EXPECT_NO_THROW((void)envelope(EngineEvent::error(std::string(100'000, 'e'))).toJsonBytes());
}

// The object form is tried first; only a failure to read it falls back to the bare array, and then the
// array's own failure is what is reported.
TEST(EngineEvent, DevicesObjectFormFirstThenTheBareArray) {
    // Returns the decoding error for inspection, or nullopt if reading succeeded. Another type of
    // exception is not caught and fails the test by escaping, so an error of the wrong family
    // cannot pass as a match.
    const auto failure = [](const std::string& json) -> std::optional<JsonDecodingError> {
        try {
            (void)readEvent(json);
        } catch (const JsonDecodingError& error) {
            return error;
        }
        return std::nullopt;
    };
    // The object form fails here for want of a direction. The array form is tried next and fails
    // because the payload is an object, and that second failure is the one reported.
    const auto missingDirection = failure(R"({"version":1,"event":{"devices":{"devices":[]}}})");
    // Stops the test if nothing was thrown, since the lines below dereference the optional.
    ASSERT_TRUE(missingDirection.has_value());
    // A typeMismatch and not a missing key: the report comes from the array attempt, although the
    // real gap is the direction.
    EXPECT_EQ(missingDirection->kind(), JsonDecodingError::Case::typeMismatch);
    // The path ends at the payload itself and names no inner key, as expected from an attempt that
    // fails on the outermost value.
    EXPECT_EQ(describe(missingDirection->codingPath()), "event.devices");

    // An empty UID fails the object form and then the array form.
    const auto emptyUID =
        failure(R"({"version":1,"event":{"devices":{"direction":"input","devices":[{"uid":"","name":"a",)"
                R"("manufacturer":"b"}]}}})");
    ASSERT_TRUE(emptyUID.has_value());
    // The empty UID is what breaks the object form, but the report again concerns the shape,
    // because the fallback replaces the first failure.
    EXPECT_EQ(emptyUID->kind(), JsonDecodingError::Case::typeMismatch);
    // In the bare array the fallback itself gets as far as the device, so the validation error for
    // the empty UID reaches the caller unchanged.
    EXPECT_THROW((void)readEvent(R"({"version":1,"event":{"devices":[{"uid":"","name":"a","manufacturer":"b"}]}})"),
                 ConfigurationValidationError);
}

// Checks the lookup by permission and that the two states are not interchangeable in equality.
TEST(PermissionSnapshot, StateOfEachPermission) {
    // The two states differ, so a lookup that mixed up the permissions would return the wrong one;
    // equal states would hide that.
    const PermissionSnapshot snapshot{PermissionState::denied, PermissionState::granted};
    EXPECT_EQ(snapshot.state(EnginePermission::microphone), PermissionState::denied);
    EXPECT_EQ(snapshot.state(EnginePermission::audioCapture), PermissionState::granted);
    // The same two states in swapped places must compare as different.
    EXPECT_NE(snapshot, (PermissionSnapshot{PermissionState::granted, PermissionState::denied}));
}

}  // namespace
}  // namespace brume
