// The JSON reader: malformed input with the kind and path of each failure, exact numbers, optional
// keys, nesting bound.
#include <BrumeCore/JsonReader.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brume {
namespace {

using Kind = JsonDecodingError::Case;

// A small codec shaped like the system's: required and optional keys, a nested object, an array,
// and a check of its own.
struct Sample {
    std::uint32_t count = 0;
    std::string name;
    std::optional<double> rate;
    std::vector<float> levels;
    std::int64_t offset = 0;

    // Members are read in a fixed order and the first failure ends the decoding. A text with two
    // bad members would therefore report the one read first, whatever its place in the text, so
    // each malformed case below holds a single fault.
    static Sample decode(const JsonValueReader& reader) {
        const JsonKeyedReader object = reader.object();
        Sample sample;
        sample.count = object.require<std::uint32_t>("count");
        sample.name = object.require<std::string>("name");
        if (sample.name.empty()) {
            // The error is made from the reader of the name value, which is how its path comes to
            // be name rather than the enclosing object.
            throw object.value("name").dataCorruptedError("Empty name");
        }
        // A missing key and a null both give nullopt, but a present value of the wrong type still
        // throws.
        sample.rate = object.optional<double>("rate");
        sample.levels = object.require<std::vector<float>>("levels");
        // Reading through the nested reader extends the path, so a failure is reported at nested,
        // then offset.
        sample.offset = object.nestedObject("nested").require<std::int64_t>("offset");
        return sample;
    }
};

// Builds that many arrays one inside the other with the innermost empty: a depth of 3 gives
// [[[]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Malformed {
    const char* label;
    std::string text;
    Kind kind;
    // The keys and array indexes leading to the fault; empty when the text as a whole or its root
    // value is at fault.
    JsonCodingPath path;
};

// Everything around a valid base document: {"count":1,"name":"n","levels":[],"nested":{"offset":0}}
std::string with(const std::string& members) { return "{" + members + "}"; }
// These fragments carry no comma at either end, so each use has to supply its own separators.
const std::string kLevels = R"("levels":[])";
const std::string kNested = R"("nested":{"offset":0})";
// The valid members other than count. It is built from the two constants above and must stay below
// them, since constants in one file are initialized in order of definition. Cases that damage
// name, levels or nested spell out the members instead: a repeated key keeps its last value, so
// appending this would replace the damaged member with a good one.
const std::string kRest = R"("name":"n",)" + kLevels + "," + kNested;

TEST(JsonReader, MalformedInputsFailWithKindAndPath) {
    // Syntax faults are dataCorrupted with an empty path, because they end the parse before any
    // member is read; the codec's own check gives the same kind but with a path. NUL characters
    // are added through std::string(1, '\0') because a string built from a plain literal would
    // stop at the first NUL and lose the very part under test.
    const std::vector<Malformed> cases = {
        {"empty text", "", Kind::dataCorrupted, {}},
        {"unterminated object", "{", Kind::dataCorrupted, {}},
        {"trailing text", with(R"("count":1,)" + kRest) + " x", Kind::dataCorrupted, {}},
        {"two documents", "{} {}", Kind::dataCorrupted, {}},
        {"single quotes", "{'count':1}", Kind::dataCorrupted, {}},
        {"comment", "{} // note", Kind::dataCorrupted, {}},
        {"NaN literal", with(R"("count":NaN,)" + kRest), Kind::dataCorrupted, {}},
        {"Infinity literal", with(R"("count":Infinity,)" + kRest), Kind::dataCorrupted, {}},
        {"leading zero", with(R"("count":01,)" + kRest), Kind::dataCorrupted, {}},
        {"invalid UTF-8", with(R"("count":1,"name":")" + std::string("\xff\xfe") + "\"," + kLevels + "," + kNested),
         Kind::dataCorrupted, {}},
        {"lone surrogate escape", with(R"("count":1,"name":"\ud800",)" + kLevels + "," + kNested),
         Kind::dataCorrupted, {}},
        {"raw control character", with(R"("count":1,"name":")" + std::string("a\nb") + "\"," + kLevels + "," + kNested),
         Kind::dataCorrupted, {}},
        {"too deep", nested(kMaximumJsonDepth + 1), Kind::dataCorrupted, {}},
        {"root is an array", "[]", Kind::typeMismatch, {}},
        {"root is null", "null", Kind::valueNotFound, {}},
        {"missing key", with(kRest), Kind::keyNotFound, {"count"}},
        {"null value", with(R"("count":null,)" + kRest), Kind::valueNotFound, {"count"}},
        {"string for number", with(R"("count":"1",)" + kRest), Kind::typeMismatch, {"count"}},
        {"boolean for number", with(R"("count":true,)" + kRest), Kind::typeMismatch, {"count"}},
        {"fraction", with(R"("count":2.5,)" + kRest), Kind::typeMismatch, {"count"}},
        {"negative unsigned", with(R"("count":-1,)" + kRest), Kind::typeMismatch, {"count"}},
        {"above 32 bits", with(R"("count":4294967296,)" + kRest), Kind::typeMismatch, {"count"}},
        {"number for string", with(R"("count":1,"name":5,)" + kLevels + "," + kNested), Kind::typeMismatch, {"name"}},
        {"codec's own check", with(R"("count":1,"name":"",)" + kLevels + "," + kNested), Kind::dataCorrupted, {"name"}},
        {"optional of wrong type", with(R"("count":1,"rate":"fast",)" + kRest), Kind::typeMismatch, {"rate"}},
        // The lexer reads a NUL as the end of the text; whatever follows must not be dropped.
        {"NUL after a value", with(R"("count":1,)" + kRest) + std::string(1, '\0'), Kind::dataCorrupted, {}},
        {"NUL before garbage", with(R"("count":1,)" + kRest) + std::string(1, '\0') + "garbage", Kind::dataCorrupted,
         {}},
        {"NUL between documents", with(R"("count":1,)" + kRest) + std::string(1, '\0') + with(R"("count":2,)" + kRest),
         Kind::dataCorrupted, {}},
        {"NUL inside a string", with(R"("count":1,"name":"a)" + std::string(1, '\0') + "b\"," + kLevels + "," + kNested),
         Kind::dataCorrupted, {}},
        // Numbers beyond the double range are values no type holds.
        {"double overflow", with(R"("count":1,"rate":1e400,)" + kRest), Kind::typeMismatch, {"rate"}},
        {"huge exponent", with(R"("count":1e999999999999,)" + kRest), Kind::typeMismatch, {"count"}},
        {"negative overflow in an array", with(R"("count":1,"name":"n","levels":[-1e400],)" + kNested),
         Kind::typeMismatch, {"levels", 0}},
        {"object for array", with(R"("count":1,"name":"n","levels":{},)" + kNested), Kind::typeMismatch, {"levels"}},
        {"bad element", with(R"("count":1,"name":"n","levels":[1,"x"],)" + kNested), Kind::typeMismatch,
         {"levels", 1}},
        {"null element", with(R"("count":1,"name":"n","levels":[null],)" + kNested), Kind::valueNotFound,
         {"levels", 0}},
        {"float overflow", with(R"("count":1,"name":"n","levels":[0.5,1e39],)" + kNested), Kind::typeMismatch,
         {"levels", 1}},
        {"nested key missing", with(R"("count":1,"name":"n",)" + kLevels + R"(,"nested":{})"), Kind::keyNotFound,
         {"nested", "offset"}},
        {"nested above 63 bits", with(R"("count":1,"name":"n",)" + kLevels + R"(,"nested":{"offset":9223372036854775808})"),
         Kind::typeMismatch, {"nested", "offset"}},
        {"nested is null", with(R"("count":1,"name":"n",)" + kLevels + R"(,"nested":null)"), Kind::valueNotFound,
         {"nested"}},
    };
    for (const Malformed& entry : cases) {
        SCOPED_TRACE(entry.label);
        try {
            (void)decodeJson<Sample>(entry.text);
            // Non-fatal, so one text that decodes by mistake does not hide the results of the rows
            // after it.
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodingError& error) {
            // The full error text is added to the failure message, to show which fault was
            // actually found.
            EXPECT_EQ(error.kind(), entry.kind) << error.what();
            EXPECT_EQ(error.codingPath(), entry.path) << error.what();
            EXPECT_FALSE(error.debugDescription().empty());
        }
    }
}

TEST(JsonReader, ValidSampleDecodesAndIgnoresUnknownKeys) {
    // The number 1e400 is refused when a codec reads it, as the malformed cases show, but here it
    // sits under an unknown key and must not matter. Range is thus checked on reading, not while
    // parsing. Unknown keys inside the nested object are skipped too.
    const Sample sample = decodeJson<Sample>(
        R"({"extra":{"deep":[1,2,{"x":null}],"huge":1e400},"nested":{"offset":-7,"more":true},"levels":[0.5,2],)"
        R"("name":"n","count":3,"rate":null,"tiny":-1e-99999})");
    EXPECT_EQ(sample.count, 3u);
    EXPECT_EQ(sample.name, "n");
    // The key is present with a null, which an optional read treats like an absent key.
    EXPECT_EQ(sample.rate, std::nullopt);
    // Both numbers are exact in binary, so comparing floats for equality is sound here.
    EXPECT_EQ(sample.levels, (std::vector<float>{0.5f, 2.0f}));
    EXPECT_EQ(sample.offset, -7);
}

TEST(JsonReader, ErrorTextsNameKindPathAndParserMessage) {
    try {
        (void)decodeJson<Sample>(with(R"("count":1,"name":"n","levels":[1,"x"],)" + kNested));
        FAIL();
    } catch (const JsonDecodingError& error) {
        EXPECT_EQ(error.debugDescription(), "Expected to decode Float but found a string instead.");
        // The text parsed correctly, so there is no parser message to pass on; compare the
        // unterminated object further down.
        EXPECT_EQ(error.underlyingError(), std::nullopt);
        // Joins kind, path and description into one line; an array index appears in brackets after
        // its key, here levels[1].
        EXPECT_STREQ(error.what(),
                     "typeMismatch(codingPath: levels[1], debugDescription: \"Expected to decode Float but found a "
                     "string instead.\")");
    }
    try {
        (void)decodeJson<Sample>(with(kRest));
        FAIL();
    } catch (const JsonDecodingError& error) {
        EXPECT_EQ(error.debugDescription(), "No value associated with key \"count\".");
    }
    try {
        (void)JsonDocument::parse("{");
        FAIL();
    } catch (const JsonDecodingError& error) {
        EXPECT_EQ(error.debugDescription(), "The given data was not valid JSON.");
        // Matches the wording of the JSON library's own message, so a library update that
        // rephrases it will fail this check although the reader still works.
        EXPECT_EQ(error.underlyingError(), "[json.exception.parse_error.101] parse error at line 1, column 2: syntax "
                                           "error while parsing object key - unexpected end of input; expected string "
                                           "literal");
    }
    try {
        (void)decodeJson<Sample>(with(R"("count":1e400,)" + kRest));
        FAIL();
    } catch (const JsonDecodingError& error) {
        // A number too large for a double is quoted as it was spelled in the text. The 1e39 below
        // fits a double and comes out reformatted, as 1e+39.
        EXPECT_EQ(error.debugDescription(), "Parsed JSON number <1e400> does not fit in UInt32.");
    }
    // A plain number is a complete document, so a scalar type can be decoded directly from the
    // root.
    try {
        (void)decodeJson<float>("1e39");
        FAIL();
    } catch (const JsonDecodingError& error) {
        EXPECT_EQ(error.debugDescription(), "Parsed JSON number <1e+39> does not fit in Float.");
    }
}

TEST(JsonReader, NestingUpToTheBoundParses) {
    // Exactly at the bound the text is accepted; the too deep row of the malformed cases adds one
    // level and is refused.
    const JsonDocument document = JsonDocument::parse(nested(kMaximumJsonDepth));
    EXPECT_EQ(document.root().array().count(), 1u);
    // The bound counts objects and arrays alike.
    std::string mixed;
    // Opens objects at even levels and arrays at odd ones. With a bound of 4 the finished text
    // would be {"a":[{"a":[0]}]}.
    for (std::size_t i = 0; i < kMaximumJsonDepth; ++i) {
        mixed += (i % 2 == 0) ? R"({"a":)" : "[";
    }
    // A value is needed to make the innermost container valid, and being a scalar it adds no
    // level.
    mixed += "0";
    // Closes in reverse order, so each bracket matches its opening one. The index is tested before
    // it is decremented, so the body sees the bound minus 1 down to 0; a test for >= 0 would never
    // end with an unsigned index.
    for (std::size_t i = kMaximumJsonDepth; i-- > 0;) {
        mixed += (i % 2 == 0) ? "}" : "]";
    }
    EXPECT_NO_THROW((void)JsonDocument::parse(mixed));
    // A single extra array around the same text exceeds the bound.
    EXPECT_THROW((void)JsonDocument::parse("[" + mixed + "]"), JsonDecodingError);
}

TEST(JsonReader, HostileNestingIsRefusedWithoutExhaustingTheStack) {
    // Far deeper than any stack could recurse through.
    EXPECT_THROW((void)JsonDocument::parse(std::string(2'000'000, '[')), JsonDecodingError);
    // Unlike the text above, this one is properly closed, so its depth is the sole reason to
    // refuse it.
    EXPECT_THROW((void)JsonDocument::parse(nested(1'000'000)), JsonDecodingError);
}

// Gives the decoded value, or nullopt when the type refuses the text. A refusal of another kind
// than typeMismatch is recorded as a failure, so an empty column in the tables below always stands
// for a type mismatch.
template <typename T>
std::optional<T> readAs(const std::string& text) {
    try {
        return decodeJson<T>(text);
    } catch (const JsonDecodingError& error) {
        EXPECT_EQ(error.kind(), Kind::typeMismatch) << text;
        return std::nullopt;
    }
}

TEST(JsonReader, IntegersReadExactly) {
    constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
    // Named because the value cannot be written as a literal: the minus sign is applied after
    // 9223372036854775808, which is already too large for a signed 64-bit integer.
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    // One text with the expected result for each of four integer types; an empty entry means that
    // the type must refuse it.
    struct Case {
        const char* text;
        std::optional<std::uint32_t> u32;
        std::optional<std::uint64_t> u64;
        std::optional<std::int32_t> i32;
        std::optional<std::int64_t> i64;
    };
    // What counts is the exact value, not the spelling: 200e-2 is 2 and is accepted, 1e-1 is not
    // whole and is refused by all four types. 9007199254740993 is 2^53 + 1, which a double cannot
    // hold and would turn into 9007199254740992, so the rows with a fraction or exponent show that
    // integers are not read through a double.
    const std::vector<Case> cases = {
        {"0", 0, 0, 0, 0},
        {"2", 2, 2, 2, 2},
        {"2.0", 2, 2, 2, 2},
        {"2e0", 2, 2, 2, 2},
        {"0.2e1", 2, 2, 2, 2},
        {"200e-2", 2, 2, 2, 2},
        {"-0.0", 0, 0, 0, 0},
        {"2.5", {}, {}, {}, {}},
        {"1e-1", {}, {}, {}, {}},
        // Too small for a double, so they parse as zero; still not integers.
        {"1e-400", {}, {}, {}, {}},
        {"-1e-400", {}, {}, {}, {}},
        {"-1", {}, {}, -1, -1},
        {"-1.0", {}, {}, -1, -1},
        {"true", {}, {}, {}, {}},
        {"4294967295", 4294967295u, 4294967295u, {}, 4294967295},
        {"4294967296", {}, 4294967296u, {}, 4294967296},
        {"2147483647", 2147483647u, 2147483647u, 2147483647, 2147483647},
        {"-2147483648", {}, {}, -2147483647 - 1, -2147483648LL},
        {"-2147483649", {}, {}, {}, -2147483649LL},
        // Beyond 2^53 every digit survives, whatever the spelling.
        {"9007199254740993", {}, 9007199254740993u, {}, 9007199254740993},
        {"9007199254740993.0", {}, 9007199254740993u, {}, 9007199254740993},
        {"9.007199254740993e15", {}, 9007199254740993u, {}, 9007199254740993},
        {"18446744073709551615", {}, u64max, {}, {}},
        {"1.8446744073709551615e19", {}, u64max, {}, {}},
        {"18446744073709551616", {}, {}, {}, {}},
        {"1e20", {}, {}, {}, {}},
        {"-9223372036854775808", {}, {}, {}, i64min},
        {"-9223372036854775808.0", {}, {}, {}, i64min},
        {"-9223372036854775809", {}, {}, {}, {}},
        {"9223372036854775808", {}, 9223372036854775808u, {}, {}},
    };
    // The same text is read four times, so the target type alone decides: 4294967295 suits three
    // of the types and exceeds the signed 32-bit one.
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.text);
        EXPECT_EQ(readAs<std::uint32_t>(entry.text), entry.u32);
        EXPECT_EQ(readAs<std::uint64_t>(entry.text), entry.u64);
        EXPECT_EQ(readAs<std::int32_t>(entry.text), entry.i32);
        EXPECT_EQ(readAs<std::int64_t>(entry.text), entry.i64);
    }
}

TEST(JsonReader, FloatsRefuseResultsOutOfRange) {
    // Expected results for both floating-point types; an empty entry means refusal.
    struct Case {
        std::string text;
        std::optional<float> f32;
        std::optional<double> f64;
    };
    const float floatMax = std::numeric_limits<float>::max();
    // Overflow is refused but loss of precision is not. Thus 1e-50 becomes 0 as a float, and
    // 16777217, which is 2^24 + 1, lies midway between two floats and ties to 16777216. The long
    // row adds a digit far beyond double precision to 1 + 2^-24: the double loses that digit, the
    // float must still take it into account.
    const std::vector<Case> cases = {
        {"0.1", 0.1f, 0.1},
        {"2", 2.0f, 2.0},
        {"-2.5", -2.5f, -2.5},
        {"1e39", {}, 1e39},
        {"-1e39", {}, -1e39},
        {"3.4028235e38", floatMax, 3.4028235e38},  // rounds to the largest float
        {"3.4028236e38", {}, 3.4028236e38},        // rounds past it
        {"1e-50", 0.0f, 1e-50},
        {"1e-400", 0.0f, 0.0},
        {"1.7976931348623157e308", {}, std::numeric_limits<double>::max()},
        {"16777217", 16777216.0f, 16777217.0},
        // Just above the midpoint between 1 and the next float: rounded once, from the text, it goes up; rounded
        // through the double (exactly the midpoint) it would tie to 1.
        {"1.000000059604644775390625" + std::string(56, '0') + "1", 1.00000012f, 1.0000000596046448},
        {"-1.000000059604644775390625" + std::string(56, '0') + "1", -1.00000012f, -1.0000000596046448},
        {"1.000000059604644775390625", 1.0f, 1.0000000596046448},  // the midpoint itself ties to even
        {"1e400", {}, {}},
        {"-1e400", {}, {}},
        {"18446744073709551615", 18446744073709551616.0f, 18446744073709551616.0},
        {"\"1\"", {}, {}},
        {"false", {}, {}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.text);
        // Compared without a tolerance, because the rows are about the last bit of the rounding.
        EXPECT_EQ(readAs<float>(entry.text), entry.f32);
        EXPECT_EQ(readAs<double>(entry.text), entry.f64);
    }
    // Zero and negative zero compare equal, so the table cannot tell them apart and the sign is
    // checked by itself. The text -0 looks like an integer, and reading it through one would lose
    // the sign; -1e-400 must keep its sign while underflowing to zero.
    EXPECT_TRUE(std::signbit(decodeJson<double>("-0.0")));
    EXPECT_TRUE(std::signbit(decodeJson<float>("-0.0")));
    EXPECT_TRUE(std::signbit(decodeJson<double>("-0")));
    EXPECT_TRUE(std::signbit(decodeJson<double>("-1e-400")));
    EXPECT_FALSE(std::signbit(decodeJson<double>("0")));
}

TEST(JsonReader, OptionalKeysTellMissingNullAndPresentApart) {
    const JsonDocument document = JsonDocument::parse(R"({"present":5,"null":null})");
    const JsonKeyedReader object = document.root().object();
    EXPECT_EQ(object.optional<std::uint32_t>("present"), 5u);
    EXPECT_EQ(object.optional<std::uint32_t>("null"), std::nullopt);
    EXPECT_EQ(object.optional<std::uint32_t>("missing"), std::nullopt);
    // Optional reads give nullopt for both null and missing, so a codec that has to distinguish
    // them needs contains.
    EXPECT_TRUE(object.contains("null"));
    EXPECT_FALSE(object.contains("missing"));
    EXPECT_TRUE(object.value("null").isNull());
    // The keys come back sorted, not in the order of the text, where present stands first.
    EXPECT_EQ(object.keys(), (std::vector<std::string>{"null", "present"}));
    // Requiring an optional type demands the key but allows a null value; the next line shows that
    // a missing key still throws.
    EXPECT_EQ(object.require<std::optional<std::uint32_t>>("null"), std::nullopt);
    EXPECT_THROW((void)object.require<std::optional<std::uint32_t>>("missing"), JsonDecodingError);
}

TEST(JsonReader, ArrayReaderWalksWithIndexPathsAndFailsPastTheEnd) {
    const JsonDocument document = JsonDocument::parse(R"({"pairs":[[1,2],[3]]})");
    JsonArrayReader pairs = document.root().object().nestedArray("pairs");
    EXPECT_EQ(pairs.count(), 2u);
    // Taking an array moves the outer reader on, so the second call below yields the next pair.
    // Both inner readers keep their own position.
    JsonArrayReader first = pairs.nextArray();
    EXPECT_EQ(first.codingPath(), (JsonCodingPath{"pairs", 0}));
    EXPECT_EQ(first.next<int>(), 1);
    EXPECT_EQ(first.next<int>(), 2);
    EXPECT_TRUE(first.isAtEnd());
    JsonArrayReader second = pairs.nextArray();
    EXPECT_EQ(second.next<int>(), 3);
    try {
        (void)second.next<int>();
        FAIL();
    } catch (const JsonDecodingError& error) {
        EXPECT_EQ(error.kind(), Kind::valueNotFound);
        // The failed read reports the index the absent element would have had: the second pair
        // holds one number, so the path ends in 1, 1.
        EXPECT_EQ(error.codingPath(), (JsonCodingPath{"pairs", 1, 1}));
        EXPECT_EQ(describe(error.codingPath()), "pairs[1][1]");
    }
    // Both pairs were taken, so the outer reader is at its end, regardless of the failed read
    // inside the second.
    EXPECT_TRUE(pairs.isAtEnd());
}

TEST(JsonReader, RepeatedKeyKeepsTheLastValue) {
    EXPECT_EQ(JsonDocument::parse(R"({"a":1,"a":2})").root().object().require<int>("a"), 2);
}

// Objects beyond a handful of members are looked up through a sorted index: the same answers, the same paths.
TEST(JsonReader, LargeObjectsFindEveryKeyOnceWithItsPath) {
    // Runs the same expectations on a small and a large object, so the way a key is found cannot
    // change the outcome.
    for (const int members : {3, 40}) {
        SCOPED_TRACE(members);
        std::string text = R"({"list":[{)";
        // Writes the keys in descending order, so the sorted result further down cannot come from
        // the order of the text. Each member ends in a comma because two more always follow.
        for (int i = members; i-- > 0;) {
            text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        }
        // Repeats k1 with a value of another type and adds an empty key, which is valid JSON.
        text += R"("k1":"again","":true}]})";
        const JsonDocument document = JsonDocument::parse(text);
        // The readers in the middle of this chain are gone after this line, yet the object must
        // still report its full path, list[0], in the failures below.
        const JsonKeyedReader object = document.root().object().nestedArray("list").nextObject();
        const std::vector<std::string> keys = object.keys();
        // The repeated k1 counts once and the empty key adds one: 3 members give k0, k1, k2 and
        // the empty key, 4 in all.
        ASSERT_EQ(keys.size(), static_cast<std::size_t>(members) + 1);
        // Ordered as text, not by number: with 40 members k10 comes before k2.
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        EXPECT_EQ(keys.front(), "");
        EXPECT_EQ(object.require<int>("k0"), 0);
        EXPECT_EQ(object.require<int>("k2"), 2);
        EXPECT_EQ(object.require<std::string>("k1"), "again");
        EXPECT_TRUE(object.require<bool>(""));
        // A prefix of existing keys and, below, an extension of k0: a lookup must match the whole
        // key.
        EXPECT_FALSE(object.contains("k"));
        EXPECT_FALSE(object.contains("k00"));
        try {
            (void)object.require<std::string>("k2");
            FAIL();
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(describe(error.codingPath()), "list[0].k2");
        }
        try {
            (void)object.require<int>("missing");
            FAIL();
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), Kind::keyNotFound);
            EXPECT_EQ(describe(error.codingPath()), "list[0].missing");
        }
    }
}

// A view reads the unescaped text where the document keeps it, and refuses what a string read refuses, alike.
TEST(JsonReader, StringViewsReadInPlaceAndFailAsStringsDo) {
    const JsonDocument document = JsonDocument::parse(R"({"a":"t\u00e9\"x","n":1,"z":null})");
    const JsonKeyedReader object = document.root().object();
    // The document stores the text with its escapes already resolved, and the view points into
    // that storage. A view must therefore not be used after the document is gone.
    EXPECT_EQ(object.require<std::string_view>("a"), "t\xC3\xA9\"x");
    EXPECT_EQ(object.optional<std::string_view>("z"), std::nullopt);
    // One key for each way to fail: wrong type, null and missing.
    for (const char* key : {"n", "z", "missing"}) {
        SCOPED_TRACE(key);
        // Runs a read and returns its error as a value, so that the errors of two reads can be
        // compared as a whole.
        const auto failure = [&](auto read) -> std::optional<JsonDecodingError> {
            try {
                read();
            } catch (const JsonDecodingError& error) {
                return error;
            }
            return std::nullopt;
        };
        const auto asView = failure([&] { (void)object.require<std::string_view>(key); });
        // Two reads that both succeeded would give two empty results and compare equal, so the
        // first must be known to have failed before the comparison means anything.
        ASSERT_TRUE(asView.has_value());
        EXPECT_EQ(asView, failure([&] { (void)object.require<std::string>(key); }));
    }
}

TEST(JsonReader, ReadersSurviveAMoveOfTheDocument) {
    JsonDocument document = JsonDocument::parse(R"({"a":"text"})");
    // Taken before the move on purpose: the reader must refer to the parsed content, which moves
    // along, and not to the document variable it was obtained from.
    const JsonValueReader root = document.root();
    const JsonDocument moved = std::move(document);
    // Reads through the old reader while the new owner is alive; the line below reaches the same
    // text from the new document.
    EXPECT_EQ(root.object().require<std::string>("a"), "text");
    EXPECT_EQ(moved.root().object().require<std::string>("a"), "text");
}

}  // namespace
}  // namespace brume
