// The JSON writer: refusal of what JSON cannot hold, key order, numbers that read back unchanged.
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace brume {
namespace {

TEST(JsonWriter, NonFiniteNumbersAreRefusedWithTheirPath) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        JsonValue value;
        JsonCodingPath path;
    };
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
                ADD_FAILURE() << "written";
            } catch (const JsonEncodingError& error) {
                EXPECT_EQ(error.codingPath(), entry.path) << error.what();
            }
        }
    }
}

TEST(JsonWriter, TextThatIsNotUtf8IsRefused) {
    EXPECT_THROW((void)encodeJson(JsonObjectWriter().write("name", std::string("\xc3\x28")).value()), JsonEncodingError);
    EXPECT_THROW((void)encodeJson(toJsonValue(std::string("\xed\xa0\x80"))), JsonEncodingError);  // a surrogate
    EXPECT_EQ(encodeJson(toJsonValue(std::string("Caf\xc3\xa9"))), "\"Caf\xc3\xa9\"");
}

TEST(JsonWriter, KeysInFieldOrderOrSortedAtEveryLevel) {
    JsonObjectWriter inner;
    inner.write("zeta", 1).write("alpha", 2);
    JsonObjectWriter outer;
    outer.write("version", 2).write("command", inner.value()).write("list", std::vector<JsonValue>{inner.value()});
    EXPECT_EQ(encodeJson(outer.value()),
              R"({"version":2,"command":{"zeta":1,"alpha":2},"list":[{"zeta":1,"alpha":2}]})");
    EXPECT_EQ(encodeJson(outer.value(), JsonKeyOrder::sorted),
              R"({"command":{"alpha":2,"zeta":1},"list":[{"alpha":2,"zeta":1}],"version":2})");
}

TEST(JsonWriter, AbsentOptionalsLeaveTheirKeyOut) {
    JsonObjectWriter object;
    object.writeIfPresent("missing", std::optional<double>{}).writeIfPresent("rate", std::optional<double>{48000.0});
    EXPECT_EQ(encodeJson(object.value()), R"({"rate":48000.0})");
}

TEST(JsonWriter, NumbersReadBackUnchanged) {
    const std::vector<float> floats = {0.1f, -0.0f, 1.0f / 3.0f, std::numeric_limits<float>::max(),
                                       std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                                       -123456.789f, 16777216.0f};
    for (float value : floats) {
        const std::string text = encodeJson(toJsonValue(value));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(decodeJson<float>(text)), std::bit_cast<std::uint32_t>(value)) << text;
    }
    EXPECT_EQ(encodeJson(toJsonValue(0.1f)), "0.1");  // shortest form, not the double's digits
    const std::vector<double> doubles = {0.1, -0.0, 1e308, 5e-324, 48000.0, 44100.5};
    for (double value : doubles) {
        const std::string text = encodeJson(toJsonValue(value));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(decodeJson<double>(text)), std::bit_cast<std::uint64_t>(value)) << text;
    }
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(encodeJson(toJsonValue(big)), "18446744073709551615");
    EXPECT_EQ(decodeJson<std::uint64_t>(encodeJson(toJsonValue(big))), big);
    EXPECT_EQ(encodeJson(toJsonValue(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(JsonWriter, TextWithEscapesReadsBack) {
    const std::string text = std::string("quote \" backslash \\ newline \n tab \t nul ") + '\0' + " end \x7f";
    EXPECT_EQ(decodeJson<std::string>(encodeJson(toJsonValue(text))), text);
}

}  // namespace
}  // namespace brume
