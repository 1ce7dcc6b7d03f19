// English decimal text: grouping, at most three fraction digits, half-to-even rounding on the shortest
// decimal form, and the non-finite values.
#include <Foundation/DecimalText.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace platform::foundation {
namespace {

TEST(DecimalText, EnglishGroupingAndRounding) {
    const std::pair<double, const char*> cases[] = {
        {44100.0, "44,100"},
        {22050.0, "22,050"},
        {48000.0, "48,000"},
        {44100.5, "44,100.5"},
        {192000.0, "192,000"},
        {999.0, "999"},
        {1000.0, "1,000"},
        {1234567.0, "1,234,567"},
        {0.0, "0"},
        {0.125, "0.125"},
        {0.1, "0.1"},
        {1234.5678, "1,234.568"},
        {0.0005, "0"},          // a tie: down to the even 0
        {0.0015, "0.002"},      // a tie: up to the even 2
        {0.0025, "0.002"},
        {0.00251, "0.003"},
        {999.9995, "1,000"},    // carries into a new group
        {-1234.5, "-1,234.5"},
        {-0.0001, "0"},
        {1e21, "1,000,000,000,000,000,000,000"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "\u221E"},
        {-std::numeric_limits<double>::infinity(), "-\u221E"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(localizedDecimalString(value), expected) << value;
    }
}

}  // namespace
}  // namespace platform::foundation
