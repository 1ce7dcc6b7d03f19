// The JSON writer: refusal of what JSON cannot hold, key order, numbers in their shortest form that read back
// unchanged, streamed and tree-built values alike.
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace brume {
namespace {

// Values reach encodeJson by two routes: a type with its own encode method streams itself, while
// toJsonValue and JsonObjectWriter first build a JsonValue tree. The tests compare the resulting
// text, or the coding path of the JsonEncodingError, and where key order matters they run both
// orders. Number tests also send the text back through decodeJson. The randomised test at the end
// hands each value to expectShortestRoundTrip, which uses significantDigits to construct shorter
// decimals and checks that none of them would have done. No state is shared between tests.
TEST(JsonWriter, NonFiniteNumbersAreRefusedWithTheirPath) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        JsonValue value;
        JsonCodingPath path;
    };
    // A path mixes object keys and array indices. The NaN is the second element of its list, so
    // its path ends in 1, and a bad value at the root has an empty path.
    const std::vector<Case> cases = {
        {"NaN at the root", toJsonValue(nan), {}},
        {"float infinity", toJsonValue(std::numeric_limits<float>::infinity()), {}},
        {"negative infinity in an object", JsonObjectWriter().write("a", 1).write("level", -inf).value(), {"level"}},
        {"NaN deep inside",
         JsonObjectWriter().write("node", JsonObjectWriter().write("parameters", std::vector<float>{1.0f, NAN}).value()).value(),
         {"node", "parameters", 1}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.label);
        for (JsonKeyOrder order : {JsonKeyOrder::fieldOrder, JsonKeyOrder::sorted}) {
            try {
                (void)encodeJson(entry.value, order);
                // ADD_FAILURE records the failure and carries on, so the other key order and the
                // remaining cases still run.
                ADD_FAILURE() << "written";
            } catch (const JsonEncodingError& error) {
                EXPECT_EQ(error.codingPath(), entry.path) << error.what();
            }
        }
    }
}

// Streams a level list inside nested objects, out of key order.
struct Levels {
    std::vector<float> values;
    void encode(JsonEncoder& encoder) const {
        encoder.writeObject([&](JsonObjectEncoder& object) {
            // Both levels are out of order: sorting has to move "node" ahead of "zeta" and, inside
            // it, "id" ahead of "parameters".
            object.write("zeta", 1).writeObject("node", [&](JsonObjectEncoder& node) {
                node.write("parameters", values).write("id", "x");
            });
        });
    }
};

TEST(JsonWriter, StreamedValuesAreRefusedWithTheirPath) {
    const Levels levels{{1.0f, NAN}};
    for (JsonKeyOrder order : {JsonKeyOrder::fieldOrder, JsonKeyOrder::sorted}) {
        try {
            (void)encodeJson(levels, order);
            ADD_FAILURE() << "written";
        } catch (const JsonEncodingError& error) {
            // The path must be the same in both key orders, although sorting changes where the
            // list ends up in the text.
            EXPECT_EQ(error.codingPath(), (JsonCodingPath{"node", "parameters", 1})) << error.what();
            EXPECT_EQ(error.debugDescription(), "Unable to encode NaN directly in JSON.");
        }
        // The same value built as a tree first fails alike.
        EXPECT_THROW((void)encodeJson(toJsonValue(levels), order), JsonEncodingError);
    }
    // The byte 0xff occurs nowhere in UTF-8. The refused key still closes the path with its raw
    // bytes, so the error names the exact member.
    try {
        (void)encodeJson(JsonObjectWriter().write("a", JsonObjectWriter().write("b\xff", 1).value()).value());
        FAIL();
    } catch (const JsonEncodingError& error) {
        EXPECT_EQ(error.codingPath(), (JsonCodingPath{"a", "b\xff"}));
        EXPECT_EQ(error.debugDescription(), "Unable to encode a key that is not valid UTF-8.");
    }
}

TEST(JsonWriter, StreamedAndTreeBuiltValuesWriteTheSameBytes) {
    // A float with a short decimal, a zero whose sign must survive, the largest float and the
    // smallest subnormal one.
    const Levels levels{{0.1f, -0.0f, 3.4028235e38f, 1e-45f}};
    EXPECT_EQ(encodeJson(levels), R"({"zeta":1,"node":{"parameters":[0.1,-0.0,3.4028235e+38,1e-45],"id":"x"}})");
    EXPECT_EQ(encodeJson(levels, JsonKeyOrder::sorted),
              R"({"node":{"id":"x","parameters":[0.1,-0.0,3.4028235e+38,1e-45]},"zeta":1})");
    for (JsonKeyOrder order : {JsonKeyOrder::fieldOrder, JsonKeyOrder::sorted}) {
        EXPECT_EQ(encodeJson(toJsonValue(levels), order), encodeJson(levels, order));
    }
    // Streamed into a JsonObjectWriter, and a JsonValue streamed into an encoder.
    JsonObjectWriter outer;
    // Written with "b" first, so the sorted text has to swap the members. The expected string is
    // pieced together from sorted encodings because sorting also reaches into nested values.
    outer.write("b", levels).write("a", std::vector<Levels>{levels});
    const std::string expected = R"({"a":[)" + encodeJson(levels, JsonKeyOrder::sorted) + R"(],"b":)" +
                                 encodeJson(levels, JsonKeyOrder::sorted) + "}";
    EXPECT_EQ(encodeJson(outer.value(), JsonKeyOrder::sorted), expected);
}

TEST(JsonWriter, SortedObjectsKeepTheLastValueOfARepeatedKey) {
    struct Twice {
        void encode(JsonEncoder& encoder) const {
            // The "a" between the two "b" writes makes the position visible as well as the value:
            // sorted text starts with "a", while the tree keeps "b" where it was first written.
            encoder.writeObject([](JsonObjectEncoder& object) { object.write("b", 1).write("a", 2).write("b", 3); });
        }
    };
    EXPECT_EQ(encodeJson(Twice{}, JsonKeyOrder::sorted), R"({"a":2,"b":3})");
    EXPECT_EQ(encodeJson(toJsonValue(Twice{})), R"({"b":3,"a":2})");  // a JsonObjectWriter replaces in place
}

TEST(JsonWriter, TextThatIsNotUtf8IsRefused) {
    // 0xc3 opens a two-byte sequence and needs a continuation byte from 0x80 to 0xbf; 0x28 is a
    // plain parenthesis.
    EXPECT_THROW((void)encodeJson(JsonObjectWriter().write("name", std::string("\xc3\x28")).value()), JsonEncodingError);
    EXPECT_THROW((void)encodeJson(toJsonValue(std::string("\xed\xa0\x80"))), JsonEncodingError);  // a surrogate
    EXPECT_EQ(encodeJson(toJsonValue(std::string("Caf\xc3\xa9"))), "\"Caf\xc3\xa9\"");
}

TEST(JsonWriter, KeysInFieldOrderOrSortedAtEveryLevel) {
    JsonObjectWriter inner;
    inner.write("zeta", 1).write("alpha", 2);
    JsonObjectWriter outer;
    // The same object sits directly under a key and inside a list, so sorting must pass through
    // arrays too.
    outer.write("version", 2).write("command", inner.value()).write("list", std::vector<JsonValue>{inner.value()});
    EXPECT_EQ(encodeJson(outer.value()),
              R"({"version":2,"command":{"zeta":1,"alpha":2},"list":[{"zeta":1,"alpha":2}]})");
    EXPECT_EQ(encodeJson(outer.value(), JsonKeyOrder::sorted),
              R"({"command":{"alpha":2,"zeta":1},"list":[{"alpha":2,"zeta":1}],"version":2})");
}

TEST(JsonWriter, AbsentOptionalsLeaveTheirKeyOut) {
    JsonObjectWriter object;
    // An empty optional writes no member at all, not a null.
    object.writeIfPresent("missing", std::optional<double>{}).writeIfPresent("rate", std::optional<double>{48000.0});
    EXPECT_EQ(encodeJson(object.value()), R"({"rate":48000.0})");
}

TEST(JsonWriter, NumbersReadBackUnchanged) {
    const std::vector<float> floats = {0.1f, -0.0f, 1.0f / 3.0f, std::numeric_limits<float>::max(),
                                       std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                                       -123456.789f, 16777216.0f};
    for (float value : floats) {
        const std::string text = encodeJson(toJsonValue(value));
        // Bits are compared because == would accept 0.0 for -0.0.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(decodeJson<float>(text)), std::bit_cast<std::uint32_t>(value)) << text;
    }
    // Widened to double, the same value would need 0.10000000149011612, so the tree has to
    // remember that it was given a float.
    EXPECT_EQ(encodeJson(toJsonValue(0.1f)), "0.1");  // shortest form, not the double's digits
    const std::vector<double> doubles = {0.1, -0.0, 1e308, 5e-324, 48000.0, 44100.5};
    for (double value : doubles) {
        const std::string text = encodeJson(toJsonValue(value));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(decodeJson<double>(text)), std::bit_cast<std::uint64_t>(value)) << text;
    }
    // This lies above the int64 range and has no exact double; a detour through double would give
    // 18446744073709551616.
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(encodeJson(toJsonValue(big)), "18446744073709551615");
    EXPECT_EQ(decodeJson<std::uint64_t>(encodeJson(toJsonValue(big))), big);
    // The magnitude is one more than the largest int64, so negating it in that type before
    // printing would overflow.
    EXPECT_EQ(encodeJson(toJsonValue(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(JsonWriter, TextWithEscapesReadsBack) {
    // The nul is appended as a char, since inside the literal it would end the text handed to
    // std::string.
    const std::string text = std::string("quote \" backslash \\ newline \n tab \t nul ") + '\0' + " end \x7f";
    EXPECT_EQ(decodeJson<std::string>(encodeJson(toJsonValue(text))), text);
    // Every byte below 0x20, the two escaped printables, DEL, '/' and multibyte text, escaped as the file always
    // had them.
    std::string all;
    for (int byte = 0; byte < 0x20; ++byte) {
        all.push_back(static_cast<char>(byte));
    }
    // The space after \x7f is needed: C, a and f are hex digits and would otherwise be read as
    // part of the escape.
    all += "\"\\/\x7f Caf\xc3\xa9 \xf0\x9f\x8e\xb5";
    // The library's own dump is the reference, for a string value here and for a key below.
    EXPECT_EQ(encodeJson(all), nlohmann::json(all).dump());
    EXPECT_EQ(encodeJson(JsonObjectWriter().write(all, 1).value()), (nlohmann::json{{all, 1}}.dump()));
}

// Layout of the configuration file's numbers: plain while the point lies within 15 digits, else d.ddde+XX.
TEST(JsonWriter, NumbersAreWrittenInTheFileLayout) {
    // The edges of the plain layout: 123456789012345.0 has 15 digits before the point and stays
    // plain, 1e15 has 16 and switches; 0.0001 is plain, 1e-5 is not. Exponents have at least two
    // digits.
    const std::vector<std::pair<double, const char*>> doubles = {
        {48000.0, "48000.0"}, {0.001, "0.001"}, {0.0001, "0.0001"}, {1e-5, "1e-05"}, {1.234e-5, "1.234e-05"},
        {1e23, "1e+23"},  // the shortest form, not 9.999999999999999e+22
        {1e15, "1e+15"}, {123456789012345.0, "123456789012345.0"}, {1234567890123456.0, "1.234567890123456e+15"},
        {1.5e300, "1.5e+300"}, {5e-324, "5e-324"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {-2.5, "-2.5"},
    };
    for (const auto& [value, text] : doubles) {
        EXPECT_EQ(encodeJson(value), text);
        EXPECT_EQ(encodeJson(toJsonValue(value)), text);
    }
    // 123456792 is written as 123456790.0: floats of this size are 8 apart, so eight digits,
    // 12345679, already identify it and a zero fills the last place.
    const std::vector<std::pair<float, const char*>> floats = {
        {0.1f, "0.1"}, {16777216.0f, "16777216.0"}, {123456792.0f, "123456790.0"}, {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"}, {-0.0f, "-0.0"},
    };
    for (const auto& [value, text] : floats) {
        EXPECT_EQ(encodeJson(value), text);
        EXPECT_EQ(encodeJson(toJsonValue(value)), text);
    }
}

// Significant digits of a written number: its digits without leading and trailing zeros.
std::string significantDigits(const std::string& text) {
    std::string digits;
    for (char c : text) {
        // Digits of the exponent say nothing about precision and must not be counted.
        if (c == 'e') {
            break;
        }
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        }
    }
    // "48000.0" gives 480000 and ends as 48. For a zero nothing but zeros is found, npos erases
    // the whole string, and the result is empty.
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
}

// The written text reads back bit for bit, and no decimal with one significant digit fewer does: the nearest
// ones of that length, below and above, both read as another value.
template <typename Float, typename Bits>
void expectShortestRoundTrip(Float value) {
    const std::string text = encodeJson(value);
    ASSERT_EQ(std::bit_cast<Bits>(decodeJson<Float>(text)), std::bit_cast<Bits>(value)) << text;
    const auto digits = static_cast<int>(significantDigits(text).size());
    // One digit cannot be shortened, and a zero has none; below this point the precision digits -
    // 2 is at least 0.
    if (digits <= 1) {
        return;
    }
    char rounded[64];
    // Precision counts the digits after the point, so this prints digits - 1 in total. For 0.125,
    // three digits, it gives 1.2e-01.
    std::snprintf(rounded, sizeof rounded, "%.*e", digits - 2, static_cast<double>(value));
    const std::string mantissa = significantDigits(std::string(rounded, std::strchr(rounded, 'e')));
    // Moves the point behind the last digit: 1.2e-01 becomes 12 with exponent -1 - 1 = -2, so the
    // candidates are 11e-2, 12e-2 and 13e-2.
    const int exponent = std::atoi(std::strchr(rounded, 'e') + 1) - (digits - 2);
    std::uint64_t nearest = 0;
    std::from_chars(mantissa.data(), mantissa.data() + mantissa.size(), nearest);
    // The mantissa lost its trailing zeros above; put them back as a scale.
    const int dropped = digits - 1 - static_cast<int>(mantissa.size());
    // For 1.04 the print is 1.0e+00 and the mantissa just 1; one digit was dropped, so it becomes
    // 10 again, matching the exponent -1.
    for (int i = 0; i < dropped; ++i) {
        nearest *= 10;
    }
    for (std::uint64_t candidate : {nearest - 1, nearest, nearest + 1}) {
        const std::string shorter =
            (std::signbit(value) ? "-" : "") + std::to_string(candidate) + "e" + std::to_string(exponent);
        Float back{};
        const auto read = std::from_chars(shorter.data(), shorter.data() + shorter.size(), back);
        // A candidate that overflows the type sets an error code and counts as not reading back,
        // which happens near the largest values.
        EXPECT_FALSE(read.ec == std::errc{} && std::bit_cast<Bits>(back) == std::bit_cast<Bits>(value))
            << text << " could be " << shorter;
    }
}

TEST(JsonWriter, RandomNumbersAreWrittenShortestAndReadBackBitIdentical) {
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 5000; ++i) {
        double value = 0;
        do {
            // Random bits spread over all magnitudes, subnormals included; patterns that are
            // infinity or NaN are drawn again because the writer refuses them.
            value = std::bit_cast<double>(random());
        } while (!std::isfinite(value));
        expectShortestRoundTrip<double, std::uint64_t>(value);
        float single = 0;
        do {
            single = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
        } while (!std::isfinite(single));
        expectShortestRoundTrip<float, std::uint32_t>(single);
        // Values of everyday size, where the plain layout is used.
        expectShortestRoundTrip<float, std::uint32_t>(static_cast<float>(random() % 2000000) / 1000.0f);
        // An ASSERT inside the helper leaves only the helper, so the loop has to stop itself after
        // the first bad value.
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace brume
