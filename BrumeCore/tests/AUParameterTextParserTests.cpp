/*
 * Feeds text to the parameter parser and checks either the exact float it returns or the kind of
 * error it throws. The tables cover accepted spellings, refused ones and the edges of the float
 * range, and the last test repeats two cases under a locale with a decimal comma. That test
 * changes the locale of the whole process and has to put it back.
 */
#include <BrumeCore/AUParameterTextParser.hpp>

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

using brume::AUParameterTextError;
namespace Parser = brume::AUParameterTextParser;

namespace {

// Gives nullopt when parse accepts the text, so an unexpected success shows up as a mismatch with
// the expected case.
std::optional<AUParameterTextError::Case> errorOf(const std::string& text) {
    try {
        Parser::parse(text);
    } catch (const AUParameterTextError& error) {
        return error.kind();
    }
    return std::nullopt;
}

}  // namespace

TEST(AUParameterTextParser, ReadsOneNumber) {
    const std::pair<std::string, float> rows[] = {
        {" 0.5", 0.5f}, {" 0.5\n", 0.5f}, {"0x1p-1", 0.5f}, {"+2", 2.0f}, {"-1e3", -1000.0f}, {".25", 0.25f},
        {"\xC2\xA0" "7\xE2\x80\xA8", 7.0f},  // Unicode blanks are trimmed too
        {"1e-50", 0.0f},                   // total underflow reads as 0
    };
    for (const auto& [text, value] : rows) {
        EXPECT_EQ(Parser::parse(text), value) << text;
    }
}

TEST(AUParameterTextParser, RefusesWithTheCaseThatApplies) {
    using Case = AUParameterTextError::Case;
    // The row with an embedded NUL passes its length explicitly, because a plain literal would be
    // cut to "1" and parse.
    const std::pair<std::string, Case> rows[] = {
        {"", Case::empty},          {"  \t\n", Case::empty},    {"1,5", Case::invalid},
        {"0.5 dB", Case::invalid},  {"abc", Case::invalid},     {"0.5dB", Case::invalid},
        {"1 2", Case::invalid},     {std::string("1\0", 2), Case::invalid},
        {"inf", Case::nonFinite},   {"-Infinity", Case::nonFinite}, {"NaN", Case::nonFinite},
        {"nan(0x1)", Case::nonFinite}, {"1e39", Case::nonFinite},  // beyond the float range
    };
    for (const auto& [text, expected] : rows) {
        EXPECT_EQ(errorOf(text), expected) << text;
    }
}

TEST(AUParameterTextParser, IgnoresTheProcessLocale) {
    // A locale with a decimal comma, when the machine has one; the C syntax holds either way.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // A failed setlocale leaves the locale unchanged, so skipping here needs no restore.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "no de_DE locale installed";
    }
    EXPECT_EQ(Parser::parse("0.5"), 0.5f);
    EXPECT_EQ(errorOf("0,5"), AUParameterTextError::Case::invalid);
    std::setlocale(LC_NUMERIC, previous.c_str());
}
