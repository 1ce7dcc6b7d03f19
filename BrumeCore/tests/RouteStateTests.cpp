// Route states: equality, the transition matrix, and the JSON forms including the older active form.
#include <BrumeCore/RouteState.hpp>
#include <BrumeCore/RouteStateTransitionError.hpp>

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace brume {
namespace {

using Case = RouteState::Case;

// Pins how route states behave as values: which case may follow which, what counts as equal, and
// how states are read from and written to JSON. The transition test crosses a list of sample
// states with itself and compares the results with a table of allowed pairs, through both the
// static and the member function. The JSON tests run tables of accepted documents, refused
// documents and exact written forms. This helper gives the plainest active state, with no fold,
// rate or channel count, which is also what the older bare-number form has to decode to.
RouteState activeState(std::uint32_t latency) {
    return RouteState::active(latency, std::nullopt, std::nullopt, RouteFidelity::processed, std::nullopt);
}

// Two states of each case with different payloads, so the matrix shows that payloads play no part.
std::vector<RouteState> representatives() {
    // bypassed and preparing have no payload to vary, so they are simply listed twice. That keeps
    // two entries for each of the five cases and gives the matrix its 10 by 10 = 100 pairs.
    return {
        activeState(0),
        RouteState::active(512, "5.1 to stereo", 48000.0, RouteFidelity::bitPerfect, 6),
        RouteState::unavailable(""),
        RouteState::unavailable("No output device"),
        RouteState::failed("a"),
        RouteState::failed("b"),
        RouteState::bypassed(),
        RouteState::bypassed(),
        RouteState::preparing(),
        RouteState::preparing(),
    };
}

TEST(RouteState, TransitionMatrixOverEveryPairOfCases) {
    // The full set of legal moves; a pair not listed has to be refused, including a move from a
    // case to itself. Nothing leads out of unavailable or failed, and nothing leads into bypassed.
    // Seven pairs times 2 by 2 samples make 28 successes and 72 refusals.
    const std::set<std::pair<Case, Case>> allowed{
        {Case::bypassed, Case::preparing},  {Case::preparing, Case::active}, {Case::preparing, Case::unavailable},
        {Case::preparing, Case::failed},    {Case::active, Case::preparing}, {Case::active, Case::unavailable},
        {Case::active, Case::failed},
    };
    const auto states = representatives();
    int checked = 0;
    for (const auto& from : states) {
        for (const auto& to : states) {
            SCOPED_TRACE(toString(from) + " -> " + toString(to));
            // Looks at the cases alone, so if a payload influenced the outcome, one of the four
            // sample pairs for that move would disagree with the table.
            const bool expected = allowed.contains({from.kind(), to.kind()});
            const auto viaStatic = RouteState::transition(from, to);
            const auto viaMember = from.transition(to);
            EXPECT_EQ(viaStatic, viaMember);
            // Fatal, because value() or error() is read next and which of them exists depends on
            // this result.
            ASSERT_EQ(viaStatic.isSuccess(), expected);
            if (expected) {
                // Success hands back the requested state itself, payload included, not just its
                // case.
                EXPECT_EQ(viaStatic.value(), to);
            } else {
                const auto& error = viaStatic.error();
                EXPECT_EQ(error.kind(), RouteStateTransitionError::Case::invalidTransition);
                // The error keeps both full states, so a caller can report the payloads of the
                // refused move and not only the names of the cases.
                EXPECT_EQ(error.from(), from);
                EXPECT_EQ(error.to(), to);
                EXPECT_EQ(error, RouteStateTransitionError::invalidTransition(from, to));
            }
            ++checked;
        }
    }
    // Guards the table against shrinking: if a sample were dropped from the list, the loops would
    // still pass but cover fewer pairs.
    EXPECT_EQ(checked, 100);
}

TEST(RouteState, TransitionErrorTextAndEquality) {
    const auto error = RouteStateTransitionError::invalidTransition(
        RouteState::bypassed(), RouteState::active(256, "mono", 44100.0, RouteFidelity::processed, 1));
    // Text payloads appear in quotes, and the rate prints as 44100 without a decimal part.
    EXPECT_STREQ(error.what(),
                 "invalidTransition(from: bypassed, to: active(latencyFrames: 256, channelFold: \"mono\", "
                 "sampleRate: 44100, fidelity: processed, channels: 1))");
    // The target here is active with the same latency of 256 but without the fold, rate and
    // channels, so errors compare payloads and not just cases.
    EXPECT_NE(error, RouteStateTransitionError::invalidTransition(RouteState::bypassed(), activeState(256)));
    // Reuses the same target and changes the origin, showing that both ends take part in equality.
    EXPECT_NE(error, RouteStateTransitionError::invalidTransition(RouteState::preparing(), error.to()));
}

TEST(RouteState, EqualityComparesCaseAndEveryPayloadField) {
    const auto base = RouteState::active(128, "stereo to mono", 48000.0, RouteFidelity::processed, 2);
    EXPECT_EQ(base, RouteState::active(128, "stereo to mono", 48000.0, RouteFidelity::processed, 2));
    // Each entry departs from base in a single field, so an equality that forgot that field would
    // fail on that entry. The optional fields appear both with another value and with none.
    const RouteState differing[] = {
        RouteState::active(129, "stereo to mono", 48000.0, RouteFidelity::processed, 2),
        RouteState::active(128, "stereo to 5.1", 48000.0, RouteFidelity::processed, 2),
        RouteState::active(128, std::nullopt, 48000.0, RouteFidelity::processed, 2),
        RouteState::active(128, "stereo to mono", 44100.0, RouteFidelity::processed, 2),
        RouteState::active(128, "stereo to mono", std::nullopt, RouteFidelity::processed, 2),
        RouteState::active(128, "stereo to mono", 48000.0, RouteFidelity::bitPerfect, 2),
        RouteState::active(128, "stereo to mono", 48000.0, RouteFidelity::processed, std::nullopt),
        RouteState::active(128, "stereo to mono", 48000.0, RouteFidelity::processed, 1),
    };
    for (const auto& other : differing) EXPECT_NE(base, other) << other;

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto nanRate = RouteState::active(0, std::nullopt, nan, RouteFidelity::processed, std::nullopt);
    // NaN is unequal to itself and the state passes that on, so a state with such a rate does not
    // even equal itself. Code that compares an old state with a new one to detect changes would
    // always see a change.
    EXPECT_NE(nanRate, nanRate);

    EXPECT_EQ(RouteState::failed("x"), RouteState::failed("x"));
    // The same text under another case is a different state; the case is compared as well as the
    // message.
    EXPECT_NE(RouteState::failed("x"), RouteState::unavailable("x"));
    EXPECT_NE(RouteState::failed("x"), RouteState::failed("X"));
    EXPECT_EQ(RouteState::bypassed(), RouteState::bypassed());
    EXPECT_NE(RouteState::bypassed(), RouteState::preparing());
}

// Pairs a document with the state it has to give; several documents may lead to the same state.
struct DecodeRow {
    const char* json;
    RouteState expected;
};

TEST(RouteStateJson, DecodesEveryFormIncludingTheOlderBareLatency) {
    // For bypassed and preparing the key decides and its value is ignored, so false and null still
    // select the case. Unknown keys are skipped: the outer "channels":3 does not disturb the inner
    // 6. A bare number under active is the latency, with fidelity processed and the rest absent. A
    // null optional field counts as missing, and 4294967295 is the largest latency that fits 32
    // bits.
    const DecodeRow rows[] = {
        {R"({"bypassed":true})", RouteState::bypassed()},
        {R"({"bypassed":false})", RouteState::bypassed()},
        {R"({"bypassed":null})", RouteState::bypassed()},
        {R"({"preparing":"anything","note":1})", RouteState::preparing()},
        {R"({"unavailable":"No output device","x":null})", RouteState::unavailable("No output device")},
        {R"({"failed":""})", RouteState::failed("")},
        {R"({"active":256})", activeState(256)},
        {R"({"active":{"latencyFrames":0}})", activeState(0)},
        {R"({"active":{"latencyFrames":7,"fidelity":null,"channelFold":null}})", activeState(7)},
        {R"({"channels":3,"active":{"channels":6,"fidelity":"bitPerfect","sampleRate":96000,)"
         R"("channelFold":"5.1 to stereo","latencyFrames":4294967295}})",
         RouteState::active(4294967295u, "5.1 to stereo", 96000.0, RouteFidelity::bitPerfect, 6)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(decodeJson<RouteState>(row.json), row.expected);
    }
}

// The expected path is in printed form, where "<root>" stands for an empty path, meaning the fault
// lies in the document as a whole.
struct FailureRow {
    const char* json;
    JsonDecodingError::Case kind;
    const char* path;
};

TEST(RouteStateJson, RefusesMalformedStates) {
    // The object has to hold exactly one known case key: none, two, or a key in other capitals is
    // corrupt data at the root. A key counts even when its value is null, so "preparing" beside
    // "active":null is still two. Inside active the path names the field, and 4294967296, one past
    // the 32-bit maximum, is a type mismatch and is not wrapped to 0.
    const FailureRow rows[] = {
        {R"({"bypassed":true,"failed":"x"})", JsonDecodingError::Case::dataCorrupted, "<root>"},
        {R"({})", JsonDecodingError::Case::dataCorrupted, "<root>"},
        {R"({"Bypassed":true,"state":"active"})", JsonDecodingError::Case::dataCorrupted, "<root>"},
        {R"({"preparing":true,"active":null})", JsonDecodingError::Case::dataCorrupted, "<root>"},
        {R"({"active":{"latencyFrames":1,"fidelity":"bitperfect"}})", JsonDecodingError::Case::dataCorrupted,
         "active.fidelity"},
        {R"({"active":{"latencyFrames":1,"fidelity":1}})", JsonDecodingError::Case::typeMismatch, "active.fidelity"},
        {R"({"active":{"fidelity":"processed"}})", JsonDecodingError::Case::keyNotFound, "active.latencyFrames"},
        {R"({"active":{"latencyFrames":-1}})", JsonDecodingError::Case::typeMismatch, "active.latencyFrames"},
        {R"({"active":{"latencyFrames":1,"channels":4294967296}})", JsonDecodingError::Case::typeMismatch,
         "active.channels"},
        {R"({"active":{"latencyFrames":1,"sampleRate":"48000"}})", JsonDecodingError::Case::typeMismatch,
         "active.sampleRate"},
        {R"({"active":-1})", JsonDecodingError::Case::typeMismatch, "active"},
        {R"({"active":2.5})", JsonDecodingError::Case::typeMismatch, "active"},
        {R"({"active":null})", JsonDecodingError::Case::valueNotFound, "active"},
        {R"({"unavailable":null})", JsonDecodingError::Case::valueNotFound, "unavailable"},
        {R"({"failed":3})", JsonDecodingError::Case::typeMismatch, "failed"},
        {R"(["bypassed"])", JsonDecodingError::Case::typeMismatch, "<root>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        try {
            decodeJson<RouteState>(row.json);
            // Without this, a document that decodes although it should be refused would slip
            // through as a pass.
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), row.kind) << error.what();
            EXPECT_EQ(describe(error.codingPath()), row.path) << error.what();
            // Narrowed to the root because the misspelled fidelity is corrupt data too, but at its
            // own path. The string_view makes the comparison look at the characters; comparing two
            // char pointers would compare addresses.
            if (row.kind == JsonDecodingError::Case::dataCorrupted && std::string_view(row.path) == "<root>") {
                EXPECT_EQ(error.debugDescription(), "Invalid route state");
                // The state is refused for its meaning and not because of another error beneath
                // it, so no underlying error is attached.
                EXPECT_EQ(error.underlyingError(), std::nullopt);
            }
        }
    }
}

// The root rows above cannot tell an error that records its position from one with a fixed empty
// path, so here the faulty state sits one level down.
TEST(RouteStateJson, InvalidStateErrorCarriesTheDecodersPath) {
    const auto document = JsonDocument::parse(R"({"state":{"bypassed":true,"preparing":true}})");
    try {
        // Decoding through the parent's key has to put "state" in the path, although the fault is
        // found by the state's own decoder.
        document.root().object().require<RouteState>("state");
        ADD_FAILURE() << "decoded";
    } catch (const JsonDecodingError& error) {
        EXPECT_EQ(error.kind(), JsonDecodingError::Case::dataCorrupted);
        EXPECT_EQ(describe(error.codingPath()), "state");
        EXPECT_EQ(error.debugDescription(), "Invalid route state");
    }
}

TEST(RouteStateJson, EveryCaseRoundTripsInItsWrittenForm) {
    // Absent optional fields are left out of the written object and not written as null, while
    // fidelity appears even at its default. The last row has every field set and so fixes their
    // order.
    const std::pair<RouteState, const char*> rows[] = {
        {RouteState::bypassed(), R"({"bypassed":true})"},
        {RouteState::preparing(), R"({"preparing":true})"},
        {RouteState::unavailable("No input device"), R"({"unavailable":"No input device"})"},
        {RouteState::failed("Could not start \"X\""), R"({"failed":"Could not start \"X\""})"},
        {activeState(0), R"({"active":{"latencyFrames":0,"fidelity":"processed"}})"},
        {RouteState::active(64, "stereo to mono", 44100.5, RouteFidelity::bitPerfect, 1),
         R"({"active":{"latencyFrames":64,"channelFold":"stereo to mono","sampleRate":44100.5,)"
         R"("fidelity":"bitPerfect","channels":1}})"},
    };
    for (const auto& [state, json] : rows) {
        SCOPED_TRACE(json);
        EXPECT_EQ(encodeJson(state), json);
        // Reading the written text back shows that no field is lost; the text check alone would
        // not prove that the decoder accepts it.
        EXPECT_EQ(decodeJson<RouteState>(json), state);
    }
}

// Loading and saving an older document changes its form: the number 256 comes back as an object
// with latencyFrames and the default fidelity, so a byte-for-byte comparison of the two would
// differ.
TEST(RouteStateJson, OlderFormIsReadButWrittenAsTheObject) {
    const auto state = decodeJson<RouteState>(R"({"active":256})");
    EXPECT_EQ(encodeJson(state), R"({"active":{"latencyFrames":256,"fidelity":"processed"}})");
}

TEST(RouteStateJson, NonFiniteRateIsNeverWritten) {
    // JSON has no notation for infinity. The state itself can hold such a rate, so the refusal
    // comes at encoding, as an exception the caller has to expect.
    const auto state = RouteState::active(0, std::nullopt, std::numeric_limits<double>::infinity(),
                                          RouteFidelity::processed, std::nullopt);
    EXPECT_THROW(encodeJson(state), JsonEncodingError);
}

TEST(RouteFidelity, RawValuesMatchExactly) {
    EXPECT_EQ(rawValue(RouteFidelity::processed), "processed");
    EXPECT_EQ(rawValue(RouteFidelity::bitPerfect), "bitPerfect");
    EXPECT_EQ(makeRouteFidelity("bitPerfect"), RouteFidelity::bitPerfect);
    EXPECT_EQ(makeRouteFidelity("processed"), RouteFidelity::processed);
    // Matching is case sensitive and an unknown or empty text gives an empty optional; through
    // JSON the same mistake becomes a JsonDecodingError instead.
    EXPECT_EQ(makeRouteFidelity("bitperfect"), std::nullopt);
    EXPECT_EQ(makeRouteFidelity("Processed"), std::nullopt);
    EXPECT_EQ(makeRouteFidelity(""), std::nullopt);
    EXPECT_EQ(encodeJson(RouteFidelity::bitPerfect), R"("bitPerfect")");
    EXPECT_EQ(decodeJson<RouteFidelity>(R"("processed")"), RouteFidelity::processed);
    EXPECT_THROW(decodeJson<RouteFidelity>(R"("Processed")"), JsonDecodingError);
}

}  // namespace
}  // namespace brume
