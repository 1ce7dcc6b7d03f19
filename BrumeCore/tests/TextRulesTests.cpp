#include <BrumeCore/TextRules.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

using namespace brume::text;

namespace {

std::string repeated(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

}  // namespace

TEST(TextRules, CountsAndCutsUserPerceivedCharacters) {
    struct Row {
        std::string text;
        std::size_t count;
    } rows[] = {
        {"", 0},
        {"Rock", 4},
        {"a\r\nb", 3},                                          // CR LF is one character
        {"e\xCC\x81", 1},                                       // e + combining acute
        {repeated("e\xCC\x81", 80), 80},
        {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},   // woman, ZWJ, laptop
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xAE", 2},  // two regional indicators, then one
        {"\xFF" "a\xC3", 3},                                    // invalid bytes count one each
    };
    for (const auto& row : rows) {
        EXPECT_EQ(characterCount(row.text), row.count) << row.text;
        // Every bound cuts where the next character begins: the prefix keeps exactly the bound, one more
        // byte starts another character.
        for (std::size_t bound = 0; bound <= row.count + 1; ++bound) {
            const std::size_t length = characterPrefixLength(row.text, bound);
            const std::string_view text = row.text;
            EXPECT_EQ(characterCount(text.substr(0, length)), std::min(bound, row.count)) << row.text << bound;
            if (bound < row.count) {
                EXPECT_EQ(characterCount(text.substr(0, length + 1)), bound + 1) << row.text << bound;
            } else {
                EXPECT_EQ(length, row.text.size()) << row.text << bound;
            }
        }
    }
}

TEST(TextRules, TrimsWhiteSpaceAndLineBreaksAtBothEnds) {
    struct Row {
        std::string text;
        std::string trimmed;
    } rows[] = {
        {"  Rock  ", "Rock"},
        {"\t\n\v\f\r Rock\r\n", "Rock"},
        {"\xC2\x85Rock\xC2\xA0", "Rock"},                            // NEL, no-break space
        {"\xE3\x80\x80Rock\xE2\x80\xA8\xE2\x80\xA9", "Rock"},        // ideographic space, line and paragraph separator
        {"Hard  Rock", "Hard  Rock"},                                 // inside stays
        {"\xE2\x80\x8BRock", "\xE2\x80\x8BRock"},                     // zero-width space is format, not Z
        {" \t ", ""},
        {"", ""},
        {" \xFF ", "\xFF"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(trimmingWhitespaceAndNewlines(row.text), row.trimmed) << row.text;
    }
}

TEST(TextRules, LowercasesWithoutLocale) {
    EXPECT_EQ(lowercased("Rock ROCK"), "rock rock");
    EXPECT_EQ(lowercased("\xC3\x84RGER"), "\xC3\xA4rger");                      // Ä
    EXPECT_EQ(lowercased("\xCE\xA3\xCE\x9F\xCE\xA6"), "\xCF\x83\xCE\xBF\xCF\x86");  // Greek, no final-sigma context
    EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");                             // I with dot above: full mapping
    EXPECT_EQ(lowercased("I"), "i");                                            // not the Turkish dotless i
    EXPECT_EQ(lowercased("A\xFF"), "a\xFF");
}

TEST(TextRules, ComparesByCanonicalEquivalence) {
    const std::string composed = "Caf\xC3\xA9";
    const std::string decomposed = "Cafe\xCC\x81";
    EXPECT_TRUE(canonicallyEqual(composed, decomposed));
    EXPECT_EQ(canonicalForm(decomposed), composed);
    EXPECT_FALSE(canonicallyEqual(composed, "Cafe"));
    EXPECT_FALSE(canonicallyEqual("rock", "Rock"));
    // Reordered combining marks of different classes are equivalent.
    EXPECT_TRUE(canonicallyEqual("a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81"));
    // Compatibility equivalents are not canonical ones: the "fi" ligature stays different.
    EXPECT_FALSE(canonicallyEqual("\xEF\xAC\x81", "fi"));
    EXPECT_TRUE(canonicallyEqual("\xFF", "\xFF"));
    EXPECT_FALSE(canonicallyEqual("\xFF", "\xFE"));
}
