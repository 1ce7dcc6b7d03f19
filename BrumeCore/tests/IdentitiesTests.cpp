// Directions, device identities, component identities and descriptors: construction checks, equality
// and hashing, and their JSON forms.
#include <BrumeCore/AUComponentDescriptor.hpp>
#include <BrumeCore/AUComponentIdentity.hpp>
#include <BrumeCore/AudioDeviceIdentity.hpp>
#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/FourCharCode.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace brume {
namespace {

using Validation = ConfigurationValidationError::Case;
using Kind = JsonDecodingError::Case;

// Decodes the text as T and returns the kind of a ConfigurationValidationError, or nullopt when
// decoding succeeds. Other exceptions, JsonDecodingError among them, are not caught here and fail
// the calling test.
template <typename T>
std::optional<Validation> validationFailure(const std::string& json) {
    try {
        (void)decodeJson<T>(json);
    } catch (const ConfigurationValidationError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// The counterpart for JsonDecodingError: returns the whole error, so callers can check its path as
// well as its kind.
template <typename T>
JsonDecodingError decodingFailure(const std::string& json) {
    try {
        (void)decodeJson<T>(json);
    } catch (const JsonDecodingError& error) {
        return error;
    }
    // FAIL() returns without a value and so cannot be used in a function that returns one.
    // ADD_FAILURE records the failure, and the error returned below merely gives the caller
    // something to inspect.
    ADD_FAILURE() << "decoded " << json;
    return JsonDecodingError::dataCorrupted({}, "");
}

// MARK: - AudioDirection

TEST(AudioDirection, RawValuesMatchExactlyInConstructionAndDecoding) {
    struct Case {
        const char* text;
        // Empty for a text that names no direction and must be refused.
        std::optional<AudioDirection> direction;
    };
    const std::vector<Case> cases = {
        {"input", AudioDirection::input}, {"output", AudioDirection::output}, {"Input", {}}, {"Output", {}},
        {"INPUT", {}}, {" input", {}}, {"output ", {}}, {"", {}}, {"in", {}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.text);
        EXPECT_EQ(makeAudioDirection(entry.text), entry.direction);
        // Wrapping the text in an object gives a refusal a key to report in its path. The text is
        // inserted unescaped, so an entry must not contain quotes or backslashes.
        const std::string json = "{\"direction\":\"" + std::string(entry.text) + "\"}";
        const auto decode = [&] {
            return JsonDocument::parse(json).root().object().require<AudioDirection>("direction");
        };
        if (entry.direction) {
            EXPECT_EQ(decode(), *entry.direction);
        } else {
            try {
                (void)decode();
                // Non-fatal, so the remaining entries still run; FAIL() would leave the whole test
                // here.
                ADD_FAILURE() << "decoded";
            } catch (const JsonDecodingError& error) {
                EXPECT_EQ(error.kind(), Kind::dataCorrupted);
                EXPECT_EQ(error.codingPath(), (JsonCodingPath{"direction"}));
            }
        }
    }
    // An unknown string is dataCorrupted, but a value that is no string at all is typeMismatch.
    EXPECT_EQ(decodingFailure<AudioDirection>("1").kind(), Kind::typeMismatch);
}

TEST(AudioDirection, CasesRawValuesIndexesAndHash) {
    EXPECT_EQ(allAudioDirections, (std::array{AudioDirection::input, AudioDirection::output}));
    EXPECT_EQ(rawValue(AudioDirection::input), "input");
    EXPECT_EQ(rawValue(AudioDirection::output), "output");
    // The indexes match the positions in allAudioDirections: input 0, output 1.
    EXPECT_EQ(sharedHeaderIndex(AudioDirection::input), 0u);
    EXPECT_EQ(sharedHeaderIndex(AudioDirection::output), 1u);
    EXPECT_EQ(encodeJson(AudioDirection::output), "\"output\"");
    // The hash is that of the raw text, not of the enumerator's number, so reordering the
    // enumerators must not change it.
    EXPECT_EQ(std::hash<AudioDirection>{}(AudioDirection::input), std::hash<std::string_view>{}("input"));
}

// MARK: - AudioDeviceIdentity

TEST(AudioDeviceIdentity, UidMustHaveCharactersButMayBeBlank) {
    try {
        AudioDeviceIdentity("", "Speakers", "Maker");
        FAIL();
    } catch (const ConfigurationValidationError& error) {
        EXPECT_EQ(error.kind(), Validation::emptyDeviceUID);
    }
    // The check is for an empty UID, not a blank one: a single space passes, and name and
    // manufacturer may both be empty.
    const AudioDeviceIdentity blank(" ", "", "");
    EXPECT_EQ(blank.uid(), " ");
    EXPECT_EQ(validationFailure<AudioDeviceIdentity>(R"({"uid":"","name":"n","manufacturer":"m"})"),
              Validation::emptyDeviceUID);
    // The nullopt here means that the text decoded, so decoding applies the same rule as the
    // constructor.
    EXPECT_EQ(validationFailure<AudioDeviceIdentity>(R"({"uid":" ","name":"n","manufacturer":"m"})"), std::nullopt);
}

TEST(AudioDeviceIdentity, EqualityAndHashUseAllThreeTextsInOrder) {
    const AudioDeviceIdentity base("uid", "a", "b");
    AudioDeviceIdentity renamed = base;
    renamed.setName("other");
    AudioDeviceIdentity otherMaker = base;
    otherMaker.setManufacturer("other");
    // Holds the same three texts as base with name and manufacturer exchanged, which a comparison
    // that ignored position would miss.
    const AudioDeviceIdentity swapped("uid", "b", "a");
    const std::hash<AudioDeviceIdentity> hash;
    EXPECT_EQ(base, AudioDeviceIdentity("uid", "a", "b"));
    EXPECT_EQ(hash(base), hash(AudioDeviceIdentity("uid", "a", "b")));
    // Each entry departs from base in one respect; the last shows that the UID is case-sensitive.
    for (const AudioDeviceIdentity& different : {renamed, otherMaker, swapped, AudioDeviceIdentity("UID", "a", "b")}) {
        EXPECT_NE(base, different) << different.uid() << different.name() << different.manufacturer();
    }
    EXPECT_NE(hash(base), hash(swapped));  // order matters, not just the set of texts
}

TEST(AudioDeviceIdentity, TextsCompareByCanonicalEquivalence) {
    // One UID and name spelled precomposed and decomposed are one device.
    const AudioDeviceIdentity composed("caf\u00E9:1", "Caf\u00E9", "Maker");
    // In UTF-8 the accented letter is C3 A9 when precomposed and 65 CC 81 when decomposed, so a
    // plain byte comparison would tell these two apart.
    const AudioDeviceIdentity decomposed("cafe\u0301:1", "Cafe\u0301", "Maker");
    EXPECT_EQ(composed, decomposed);
    // Equal identities must hash alike, or an unordered container could hold the same device
    // twice. The hash therefore has to treat both spellings the same way, as equality does.
    EXPECT_EQ(std::hash<AudioDeviceIdentity>{}(composed), std::hash<AudioDeviceIdentity>{}(decomposed));
    // Dropping the accent does make a different device: equivalence covers spellings of one
    // character, not similar letters.
    EXPECT_NE(composed, AudioDeviceIdentity("cafe:1", "Cafe", "Maker"));
}

TEST(AudioDeviceIdentity, JsonFormInFieldOrderReadInAnyOrder) {
    const AudioDeviceIdentity identity("BuiltIn:0", "Speakers \"Main\"", "Maker");
    // The raw literal contains the backslashes themselves, so this also checks that quotes inside
    // a name are escaped on output.
    EXPECT_EQ(encodeJson(identity), R"({"uid":"BuiltIn:0","name":"Speakers \"Main\"","manufacturer":"Maker"})");
    // Unknown keys are skipped, and the order of the keys in the text has no effect on the result.
    EXPECT_EQ(decodeJson<AudioDeviceIdentity>(R"({"extra":1,"manufacturer":"Maker","name":"Speakers \"Main\"","uid":"BuiltIn:0"})"),
              identity);
    const JsonDecodingError missing = decodingFailure<AudioDeviceIdentity>(R"({"uid":"u","name":"n"})");
    EXPECT_EQ(missing.kind(), Kind::keyNotFound);
    // For a missing key the path ends with the key that was looked for, although the text has no
    // such element.
    EXPECT_EQ(missing.codingPath(), (JsonCodingPath{"manufacturer"}));
    const JsonDecodingError wrongType = decodingFailure<AudioDeviceIdentity>(R"({"uid":7,"name":"n","manufacturer":"m"})");
    EXPECT_EQ(wrongType.kind(), Kind::typeMismatch);
    EXPECT_EQ(wrongType.codingPath(), (JsonCodingPath{"uid"}));
}

// MARK: - AUComponentIdentity

TEST(AUComponentIdentity, ZeroCodesAreValidAndCodesTravelAsNumbers) {
    // An identity accepts zero codes, whereas AUComponentDescriptor refuses them. Moving that
    // check into this type would break decoding of the all-zero object below.
    const AUComponentIdentity zero(0, 0, 0);
    EXPECT_EQ(decodeJson<AUComponentIdentity>(R"({"type":0,"subtype":0,"manufacturer":0})"), zero);
    const AUComponentIdentity gain(fourCharCode("aufx"), fourCharCode("gain"), fourCharCode("Brme"));
    // Codes are written as decimal numbers: aufx is 0x61756678, which is 1635083896.
    EXPECT_EQ(encodeJson(gain), R"({"type":1635083896,"subtype":1734437230,"manufacturer":1114795365})");
    EXPECT_EQ(decodeJson<AUComponentIdentity>(encodeJson(gain)), gain);
    // Exchanging type and subtype keeps the same set of codes, so both equality and hash must
    // depend on position.
    EXPECT_NE(gain, AUComponentIdentity(fourCharCode("gain"), fourCharCode("aufx"), fourCharCode("Brme")));
    const std::hash<AUComponentIdentity> hash;
    EXPECT_NE(hash(gain), hash(AUComponentIdentity(fourCharCode("gain"), fourCharCode("aufx"), fourCharCode("Brme"))));
}

TEST(AUComponentIdentity, CodesOutsideUnsigned32BitsAreRefused) {
    struct Case {
        const char* json;
        Kind kind;
        JsonCodingPath path;
    };
    // The path names the offending member, and stays empty when the root itself has the wrong
    // type. 4294967296 is 2^32, the first value that does not fit; null is reported as
    // valueNotFound rather than typeMismatch.
    const std::vector<Case> cases = {
        {R"({"type":1,"subtype":4294967296,"manufacturer":1})", Kind::typeMismatch, {"subtype"}},
        {R"({"type":-1,"subtype":1,"manufacturer":1})", Kind::typeMismatch, {"type"}},
        {R"({"type":"aufx","subtype":1,"manufacturer":1})", Kind::typeMismatch, {"type"}},
        {R"({"type":1,"subtype":1,"manufacturer":1.5})", Kind::typeMismatch, {"manufacturer"}},
        {R"({"type":1,"subtype":1})", Kind::keyNotFound, {"manufacturer"}},
        {R"({"type":1,"subtype":null,"manufacturer":1})", Kind::valueNotFound, {"subtype"}},
        {R"([1,2,3])", Kind::typeMismatch, {}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.json);
        const JsonDecodingError error = decodingFailure<AUComponentIdentity>(entry.json);
        EXPECT_EQ(error.kind(), entry.kind);
        EXPECT_EQ(error.codingPath(), entry.path);
    }
    // The largest unsigned 32-bit value is still accepted, which together with the 4294967296 row
    // fixes the upper bound exactly.
    EXPECT_EQ(decodeJson<AUComponentIdentity>(R"({"type":4294967295,"subtype":1,"manufacturer":1})").type(),
              4294967295u);
}

// MARK: - AUComponentDescriptor

TEST(AUComponentDescriptor, ZeroCodesAreRefusedWhenBuiltAndWhenDecoded) {
    struct Case {
        std::uint32_t type, subtype, manufacturer;
        bool valid;
    };
    // One valid row, then a zero in each of the three positions in turn, so that no single check
    // can be dropped unnoticed.
    const std::vector<Case> cases = {{1, 2, 3, true}, {0, 2, 3, false}, {1, 0, 3, false}, {1, 2, 0, false}};
    for (const Case& entry : cases) {
        SCOPED_TRACE(std::to_string(entry.type) + " " + std::to_string(entry.subtype) + " " +
                     std::to_string(entry.manufacturer));
        // Version 0 and an empty display name appear in each row, so the valid row also shows that
        // neither is grounds for refusal.
        const std::string json = "{\"type\":" + std::to_string(entry.type) + ",\"subtype\":" +
                                 std::to_string(entry.subtype) + ",\"manufacturer\":" +
                                 std::to_string(entry.manufacturer) + ",\"version\":0,\"displayName\":\"\"}";
        if (entry.valid) {
            const AUComponentDescriptor built(entry.type, entry.subtype, entry.manufacturer, 0, "");
            EXPECT_EQ(decodeJson<AUComponentDescriptor>(json), built);
        } else {
            try {
                AUComponentDescriptor(entry.type, entry.subtype, entry.manufacturer, 0, "");
                ADD_FAILURE() << "built";
            } catch (const ConfigurationValidationError& error) {
                EXPECT_EQ(error.kind(), Validation::emptyComponentIdentifier);
            }
            // Decoding must end in the same validation error as the constructor, not in a
            // JsonDecodingError: the text is well-formed and its types are right.
            EXPECT_EQ(validationFailure<AUComponentDescriptor>(json), Validation::emptyComponentIdentifier);
        }
    }
    // Every key is read before the codes are checked.
    EXPECT_EQ(decodingFailure<AUComponentDescriptor>(R"({"type":0,"subtype":1,"manufacturer":1,"version":0})").kind(),
              Kind::keyNotFound);
}

// Changing a label must not make a component look like another one, while a different version
// must.
TEST(AUComponentDescriptor, EqualityAndHashIgnoreTheDisplayNameButNotTheVersion) {
    const AUComponentDescriptor base(1, 2, 3, 4, "Gain");
    struct Case {
        const char* label;
        AUComponentDescriptor other;
        bool equal;
    };
    // Apart from the rotated row, each entry changes one field of base. The rotated row keeps the
    // codes 1, 2 and 3 but moves them, to catch a comparison or hash that ignores position.
    const std::vector<Case> cases = {
        {"other display name", AUComponentDescriptor(1, 2, 3, 4, "Renamed"), true},
        {"empty display name", AUComponentDescriptor(1, 2, 3, 4, ""), true},
        {"other version", AUComponentDescriptor(1, 2, 3, 5, "Gain"), false},
        {"version 0", AUComponentDescriptor(1, 2, 3, 0, "Gain"), false},
        {"other type", AUComponentDescriptor(9, 2, 3, 4, "Gain"), false},
        {"other subtype", AUComponentDescriptor(1, 9, 3, 4, "Gain"), false},
        {"other manufacturer", AUComponentDescriptor(1, 2, 9, 4, "Gain"), false},
        {"codes rotated", AUComponentDescriptor(2, 3, 1, 4, "Gain"), false},
    };
    const std::hash<AUComponentDescriptor> hash;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(base == entry.other, entry.equal);
        // Stricter than std::hash demands, since unequal values may collide in general. It holds
        // for these rows, but a change to the hash function could break it without breaking
        // correctness.
        EXPECT_EQ(hash(base) == hash(entry.other), entry.equal);
        // Checks hash and equality together as a container uses them: a renamed copy collapses
        // into one element, a different component makes two.
        const std::unordered_set<AUComponentDescriptor> set{base, entry.other};
        EXPECT_EQ(set.size(), entry.equal ? 1u : 2u);
    }
    AUComponentDescriptor renamed = base;
    renamed.setDisplayName("New");
    EXPECT_EQ(renamed.displayName(), "New");
    // Renaming leaves the three codes alone, so the identity taken from the descriptor is
    // unchanged.
    EXPECT_EQ(renamed.identity(), AUComponentIdentity(1, 2, 3));
}

TEST(AUComponentDescriptor, JsonFormInFieldOrder) {
    // The two escaped bytes are one accented letter in UTF-8, and the version is the largest
    // 32-bit value. The letter must come out as those bytes, not as a Unicode escape.
    const AUComponentDescriptor descriptor(fourCharCode("aufx"), fourCharCode("gain"), fourCharCode("Brme"),
                                           4294967295u, "Gain \xc3\xa9");
    const std::string json = encodeJson(descriptor);
    EXPECT_EQ(json, "{\"type\":1635083896,\"subtype\":1734437230,\"manufacturer\":1114795365,"
                    "\"version\":4294967295,\"displayName\":\"Gain \xc3\xa9\"}");
    const auto decoded = decodeJson<AUComponentDescriptor>(json);
    EXPECT_EQ(decoded, descriptor);
    // Compared separately because descriptor equality ignores the display name; the line above
    // would pass even if the name were lost.
    EXPECT_EQ(decoded.displayName(), descriptor.displayName());
    // Sorted order puts the keys alphabetically, so displayName moves from last to first; the
    // values are written the same way.
    EXPECT_EQ(encodeJson(descriptor, JsonKeyOrder::sorted),
              "{\"displayName\":\"Gain \xc3\xa9\",\"manufacturer\":1114795365,\"subtype\":1734437230,"
              "\"type\":1635083896,\"version\":4294967295}");
    const JsonDecodingError error = decodingFailure<AUComponentDescriptor>(
        R"({"type":1,"subtype":1,"manufacturer":1,"version":1,"displayName":false})");
    EXPECT_EQ(error.kind(), Kind::typeMismatch);
    EXPECT_EQ(error.codingPath(), (JsonCodingPath{"displayName"}));
}

// MARK: - ConfigurationValidationError

TEST(ConfigurationValidationError, CasesInOrderWithTheirNames) {
    // Must list the names in the order of the enumerators, because the loop turns each index into
    // a case: index 3 has to be tooManyNodes. Inserting or reordering cases fails here, and a case
    // appended at the end needs its name added to be covered.
    const std::vector<const char*> names = {
        "emptyDeviceUID",     "emptyComponentIdentifier", "duplicateNodeID",       "tooManyNodes",
        "tooManyParameters",  "audioUnitStateTooLarge",   "invalidAudioUnitState", "tooManyPipelines",
        "configurationTooLarge", "duplicatePipeline",     "unsupportedSchema",
    };
    for (std::size_t index = 0; index < names.size(); ++index) {
        const ConfigurationValidationError error(static_cast<Validation>(index));
        EXPECT_STREQ(error.what(), names[index]);
        EXPECT_EQ(caseName(error.kind()), names[index]);
    }
    const ConfigurationValidationError a(Validation::tooManyNodes);
    EXPECT_EQ(a, ConfigurationValidationError(Validation::tooManyNodes));
    EXPECT_NE(a, ConfigurationValidationError(Validation::tooManyParameters));
    EXPECT_EQ(std::hash<ConfigurationValidationError>{}(a),
              std::hash<ConfigurationValidationError>{}(ConfigurationValidationError(Validation::tooManyNodes)));
}

}  // namespace
}  // namespace brume
