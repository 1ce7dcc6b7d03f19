// The command side of the control protocol: the envelope's version, the eight commands' JSON forms and
// checks, the error vocabulary and the small enumerations commands carry.
#include "ProtocolFixtures.hpp"

#include <Protocol/EngineProtocolLimits.hpp>

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brume {
namespace {

using test::expectGenericFailure;
using test::expectProtocolError;

// Pins the command protocol to literal JSON, in both directions. Tables of rows run commands
// through the envelope helpers, and the results are compared byte for byte on writing and by value
// on reading. Refusal rows name the expected EngineProtocolError, or leave it empty where a
// generic decoding failure is due. The closing tests cover the error type's texts and equality and
// the raw values of the small enumerations.
std::string envelopeJSON(const std::string& command) { return R"({"version":2,"command":)" + command + "}"; }

// Wraps a command at the current version, so a test that uses it can fail for the command's sake
// but not for the version's.
EngineCommandEnvelope envelope(EngineCommand command) {
    return EngineCommandEnvelope{EngineCommandEnvelope::currentVersion, std::move(command)};
}

// Each row is checked four ways: the exact bytes written, the version and command read back, and a
// second writing that must reproduce the first. The literals fix key order as well as content, so
// reordering the keys in an encoder breaks this test.
TEST(EngineCommand, EveryCommandHasItsJSONFormAndReadsBackEqual) {
    struct Row {
        EngineCommand command;
        std::string json;
    };
    // The same text is spelled out inside the JSON literals below, so the two must change
    // together.
    const std::string uid = "BuiltInSpeakerDevice";
    // The three feeds are passed with clients first, yet the expected array starts with
    // routeLevels: the written order follows allMeterFeeds and not the caller. An empty set is
    // written as an empty array and not left out.
    const std::vector<Row> rows = {
        {EngineCommand::activate(test::transaction()),
         R"({"activate":)" + encodeJson(test::transaction()) + "}"},
        {EngineCommand::setBypassed(AudioDirection::input, true, uid),
         R"({"setBypassed":{"direction":"input","bypassed":true,"expectedActiveUID":"BuiltInSpeakerDevice"}})"},
        {EngineCommand::openAudioUnitEditor(AudioDirection::output, test::nodeID(), uid),
         R"({"openAudioUnitEditor":{"direction":"output","nodeID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
         R"("expectedActiveUID":"BuiltInSpeakerDevice"}})"},
        {EngineCommand::stop(AudioDirection::output), R"({"stop":"output"})"},
        {EngineCommand::status(), R"({"status":true})"},
        {EngineCommand::setMonitoring(InputMonitoring::on), R"({"setMonitoring":"on"})"},
        {EngineCommand::setMonitoring(InputMonitoring::off), R"({"setMonitoring":"off"})"},
        {EngineCommand::setMeters({MeterFeed::clients, MeterFeed::routeLevels, MeterFeed::inputSpectrum}),
         R"({"setMeters":["routeLevels","inputSpectrum","clients"]})"},
        {EngineCommand::setMeters({}), R"({"setMeters":[]})"},
        {EngineCommand::requestPermission(EnginePermission::audioCapture), R"({"requestPermission":"audioCapture"})"},
        {EngineCommand::requestPermission(EnginePermission::microphone), R"({"requestPermission":"microphone"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        const std::string bytes = envelope(row.command).toJsonBytes();
        EXPECT_EQ(bytes, envelopeJSON(row.json));
        const auto read = EngineCommandEnvelope::fromJsonBytes(bytes);
        // A literal number and not currentVersion, so raising the constant without meaning to
        // change the wire format fails here.
        EXPECT_EQ(read.version(), 2u);
        EXPECT_EQ(read.command(), row.command);
        // Writing the decoded value again catches a field that equality might overlook.
        EXPECT_EQ(read.toJsonBytes(), bytes);
    }
}

// The reader accepts more than the writer emits, so these rows go in one direction and are
// compared by value alone; writing them back would not give the same bytes.
TEST(EngineCommand, ReadsWhatOtherWritersMayProduce) {
    struct Row {
        std::string json;
        EngineCommand expected;
    };
    const std::vector<Row> rows = {
        // Key order carries no meaning; unknown keys are ignored, also beside the command key.
        {R"({"command":{"status":true},"version":2})", EngineCommand::status()},
        {R"({"version":2,"command":{"stop":"input","later":{"x":[1,2]}},"extra":null})",
         EngineCommand::stop(AudioDirection::input)},
        // A feed named twice counts once.
        {R"({"version":2,"command":{"setMeters":["clients","clients"]}})", EngineCommand::setMeters({MeterFeed::clients})},
        // UUIDs read in either case.
        {R"({"version":2,"command":{"openAudioUnitEditor":{"expectedActiveUID":"d","nodeID":)"
         R"("e621e1f8-c36c-495a-93fc-0c247a3e6e5f","direction":"input"}}})",
         EngineCommand::openAudioUnitEditor(AudioDirection::input, test::nodeID(), "d")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(EngineCommandEnvelope::fromJsonBytes(row.json).command(), row.expected);
    }
}

// Each row expects either one exact protocol error or a generic decoding failure, and the
// difference matters: malformedPayload is for JSON of the right shape that breaks a protocol rule,
// while missing keys, wrong types and unknown texts stay generic.
TEST(EngineCommand, RefusalsWhenReading) {
    struct Row {
        std::string json;
        std::optional<EngineProtocolError> error;  // nothing: a generic decoding failure
    };
    // At 256 characters this is still an acceptable UID; the row that uses it appends an x to
    // reach 257.
    const std::string uid256 = std::string(256, 'u');
    // Several rows break two rules so as to fix the order of checks. Version 3 with a false status
    // must give unknownVersion(3), not malformedPayload. An empty UID without the bypassed key
    // must fail generically, because the missing key is met first. The version 4294967296 is 2^32,
    // one more than a uint32 can hold, so it fails as a number and never reaches the version
    // comparison.
    const std::vector<Row> rows = {
        {R"({"version":2,"command":{"status":false}})", EngineProtocolError::malformedPayload()},
        // The version is checked before the command is looked at.
        {R"({"version":3,"command":{"status":false}})", EngineProtocolError::unknownVersion(3)},
        {R"({"version":3,"command":"nonsense"})", EngineProtocolError::unknownVersion(3)},
        {R"({"version":1})", EngineProtocolError::unknownVersion(1)},
        {R"({"command":{"status":true}})", std::nullopt},
        {R"({"version":"2","command":{"status":true}})", std::nullopt},
        {R"({"version":4294967296,"command":{"status":true}})", std::nullopt},
        {R"({"version":2})", std::nullopt},
        // Exactly one known key.
        {R"({"version":2,"command":{"stop":"input","status":true}})", EngineProtocolError::malformedPayload()},
        {R"({"version":2,"command":{"reboot":true}})", EngineProtocolError::malformedPayload()},
        {R"({"version":2,"command":{}})", EngineProtocolError::malformedPayload()},
        {R"({"version":2,"command":["status"]})", std::nullopt},
        {R"({"version":2,"command":{"status":1}})", std::nullopt},
        {R"({"version":2,"command":{"stop":"sideways"}})", std::nullopt},
        {R"({"version":2,"command":{"setMeters":["clients","everything"]}})", std::nullopt},
        {R"({"version":2,"command":{"setMonitoring":"On"}})", std::nullopt},
        {R"({"version":2,"command":{"requestPermission":"camera"}})", std::nullopt},
        {R"({"version":2,"command":{"activate":{"configuration":{}}}})", std::nullopt},
        // Payload keys are read before the UID is checked.
        {R"({"version":2,"command":{"setBypassed":{"direction":"input","expectedActiveUID":""}}})", std::nullopt},
        {R"({"version":2,"command":{"setBypassed":{"direction":"input","bypassed":true,"expectedActiveUID":""}}})",
         EngineProtocolError::malformedPayload()},
        {R"({"version":2,"command":{"setBypassed":{"direction":"input","bypassed":true,"expectedActiveUID":")" +
             uid256 + R"(x"}}})",
         EngineProtocolError::payloadTooLarge()},
        {R"({"version":2,"command":{"openAudioUnitEditor":{"direction":"input","nodeID":"E621E1F8",)"
         R"("expectedActiveUID":"d"}}})",
         std::nullopt},
        {R"({"version":2,"command":{"openAudioUnitEditor":{"direction":"input",)"
         R"("nodeID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","expectedActiveUID":""}}})",
         EngineProtocolError::malformedPayload()},
        // Not JSON, and nesting past the reader's bound inside a key nobody reads.
        {"{\"version\":2,", std::nullopt},
        {R"({"version":2,"command":{"status":true,"deep":)" + std::string(600, '[') + std::string(600, ']') + "}}",
         std::nullopt},
    };
    for (const Row& row : rows) {
        // Cut to 200 bytes because the nesting row alone carries 1200 brackets.
        SCOPED_TRACE(row.json.substr(0, 200));
        // Reading is put off into a callable so that the helpers below can run it and examine what
        // it throws.
        const auto read = [&] { (void)EngineCommandEnvelope::fromJsonBytes(row.json); };
        // A row without an error still has to fail, just not with a protocol error.
        if (row.error) {
            expectProtocolError(read, *row.error);
        } else {
            expectGenericFailure(read);
        }
    }
}

// The bound on a UID is 256 characters as a reader perceives them, not bytes or code points: 256
// combining sequences take 768 bytes and pass, while 257 plain letters take 257 bytes and are
// refused. Both commands that carry a UID are tried, on the writing and on the reading side.
TEST(EngineCommand, TheDeviceUIDCountsUserPerceivedCharacters) {
    struct Row {
        std::string uid;
        std::optional<EngineProtocolError> error;
    };
    const std::vector<Row> rows = {
        {std::string(256, 'u'), std::nullopt},
        {std::string(257, 'u'), EngineProtocolError::payloadTooLarge()},
        {"", EngineProtocolError::malformedPayload()},
        // 256 characters of 512 scalars and 768 bytes.
        {test::repeated(test::combiningE, 256), std::nullopt},
        {test::repeated(test::combiningE, 257), EngineProtocolError::payloadTooLarge()},
        // A blank UID is a UID.
        {" ", std::nullopt},
    };
    for (const Row& row : rows) {
        // The byte count identifies the row: 256 and 257 for the plain letters, 768 and 771 for
        // the combining sequences, 1 for the blank and 0 for the empty UID.
        SCOPED_TRACE(row.uid.size());
        // With the JSON the writer would make, built by hand so that the reader meets refused values too.
        const std::vector<std::pair<EngineCommand, std::string>> forms = {
            {EngineCommand::setBypassed(AudioDirection::output, false, row.uid),
             R"({"setBypassed":{"direction":"output","bypassed":false,"expectedActiveUID":")" + row.uid + "\"}}"},
            {EngineCommand::openAudioUnitEditor(AudioDirection::input, test::nodeID(), row.uid),
             R"({"openAudioUnitEditor":{"direction":"input","nodeID":")" + test::nodeID().uuidString() +
                 R"(","expectedActiveUID":")" + row.uid + "\"}}"},
        };
        for (const auto& form : forms) {
            const EngineCommand& command = form.first;
            const std::string json = envelopeJSON(form.second);
            // A refused UID must give the same error from both sides, so a writer cannot emit what
            // a reader would turn down.
            if (row.error) {
                expectProtocolError([&] { (void)envelope(command).toJsonBytes(); }, *row.error);
                expectProtocolError([&] { (void)EngineCommandEnvelope::fromJsonBytes(json); }, *row.error);
            } else {
                // For accepted UIDs the handmade JSON is also the exact output, which proves that
                // it is a fair input for the refused ones.
                EXPECT_EQ(envelope(command).toJsonBytes(), json);
                EXPECT_EQ(EngineCommandEnvelope::fromJsonBytes(json).command(), command);
            }
        }
    }
}

TEST(EngineCommand, WritingAnotherVersionFailsBeforeTheCommandIsLookedAt) {
    // The empty UID would give malformedPayload at the current version; getting unknownVersion(3)
    // instead shows that the version is compared first.
    const EngineCommandEnvelope version3{3, EngineCommand::setBypassed(AudioDirection::input, true, "")};
    expectProtocolError([&] { (void)version3.toJsonBytes(); }, EngineProtocolError::unknownVersion(3));
    // Caught a second time to look at the message. If nothing were thrown this block would pass
    // silently, so the expectation above is what demands the throw.
    try {
        (void)version3.toJsonBytes();
    } catch (const EngineProtocolError& error) {
        EXPECT_EQ(error.description(), "Unsupported engine protocol version 3.");
    }
    // The overload without an encoder builds a JsonValue, and it has to apply the same version
    // check as the byte form.
    expectProtocolError([&] { (void)EngineCommandEnvelope{1, EngineCommand::status()}.encode(); },
                        EngineProtocolError::unknownVersion(1));
}

// A failure inside a value that a command carries surfaces as JsonEncodingError; the envelope does
// not turn it into a protocol error.
TEST(EngineCommand, EmbeddedValuesRefuseWhatTheyCannotWrite) {
    const RouteTransaction base = test::transaction();
    // The configuration is taken over from the good transaction, so the infinite sample rate is
    // the one thing left that cannot be written: JSON has no number for infinity.
    const RouteTransaction nonFinite{
        base.configuration(),
        RouteCapabilities{AudioStreamFormat{std::numeric_limits<double>::infinity(), 2, false,
                                            AudioSampleRepresentation::float32},
                          2, "speakers", AudioDirection::output, {}}};
    EXPECT_THROW((void)envelope(EngineCommand::activate(nonFinite)).toJsonBytes(), JsonEncodingError);
}

// Two texts are fixed for each error: the sentence from description() and the case form from
// what(). Only commandRejected passes its text through with nothing around it, so the caller's
// wording is the whole description.
TEST(EngineProtocolError, DescriptionsAndPlainForms) {
    struct Row {
        EngineProtocolError error;
        std::string description;
        std::string plain;
    };
    const std::vector<Row> rows = {
        {EngineProtocolError::unknownVersion(3), "Unsupported engine protocol version 3.", "unknownVersion(3)"},
        {EngineProtocolError::encodingFailure("bad float"), "The engine could not encode its reply: bad float",
         R"(encodingFailure("bad float"))"},
        {EngineProtocolError::commandRejected("direction unavailable"), "direction unavailable",
         R"(commandRejected("direction unavailable"))"},
        {EngineProtocolError::payloadTooLarge(), "The engine command payload is too large.", "payloadTooLarge"},
        {EngineProtocolError::malformedPayload(), "The engine command payload is malformed.", "malformedPayload"},
        {EngineProtocolError::disconnected(), "The audio engine is disconnected.", "disconnected"},
        {EngineProtocolError::timeout(), "The audio engine did not respond in time.", "timeout"},
        {EngineProtocolError::queueFull(), "The engine command queue is full; try again.", "queueFull"},
        {EngineProtocolError::sinkCapacity(), "The engine event subscriber limit was reached.", "sinkCapacity"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.error.description(), row.description);
        // Converted to std::string so that the contents are compared and not two character
        // pointers.
        EXPECT_EQ(std::string(row.error.what()), row.plain);
    }
}

// Equality needs the same case and the same payload: "x" as a rejected command differs from "x" as
// an encoding failure. The last check compares a single é code point with e followed by a
// combining accent; these differ in bytes but are canonically equivalent, so a plain string
// comparison would fail it.
TEST(EngineProtocolError, EqualWhenCaseAndPayloadAreEqual) {
    using E = EngineProtocolError;
    EXPECT_EQ(E::commandRejected("stale route"), E::commandRejected("stale route"));
    EXPECT_NE(E::commandRejected("stale route"), E::commandRejected("stale"));
    EXPECT_NE(E::commandRejected("x"), E::encodingFailure("x"));
    EXPECT_EQ(E::unknownVersion(3), E::unknownVersion(3));
    EXPECT_NE(E::unknownVersion(2), E::unknownVersion(3));
    EXPECT_EQ(E::queueFull(), E::queueFull());
    EXPECT_NE(E::queueFull(), E::disconnected());
    // Texts compare by canonical equivalence: composed and decomposed "é".
    EXPECT_EQ(E::commandRejected("caf\xC3\xA9"), E::commandRejected("cafe\xCC\x81"));
}

TEST(EngineProtocolEnumerations, RawValuesAndCaseLists) {
    // The order is checked as well as the members, because setMeters is expected to write its
    // feeds in this same order.
    EXPECT_EQ(allMeterFeeds, (std::array{MeterFeed::routeLevels, MeterFeed::inputSpectrum, MeterFeed::clients}));
    EXPECT_EQ(allEnginePermissions, (std::array{EnginePermission::microphone, EnginePermission::audioCapture}));
    // Going through rawValue and back shows that the two mappings agree for the listed feeds,
    // which a spelling changed in one place alone would break.
    for (const MeterFeed feed : allMeterFeeds) {
        EXPECT_EQ(makeMeterFeed(rawValue(feed)), feed);
    }
    for (const EnginePermission permission : allEnginePermissions) {
        EXPECT_EQ(makeEnginePermission(rawValue(permission)), permission);
    }
    EXPECT_EQ(makeInputMonitoring("on"), InputMonitoring::on);
    EXPECT_EQ(makeInputMonitoring("off"), InputMonitoring::off);
    // Matching is exact: a capital letter is enough to be refused, and an empty text has no
    // default.
    EXPECT_EQ(makeMeterFeed("Clients"), std::nullopt);
    EXPECT_EQ(makeEnginePermission(""), std::nullopt);
}

}  // namespace
}  // namespace brume
