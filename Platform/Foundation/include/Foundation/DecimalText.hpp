// Numbers as the platform's default decimal format shows them in English: "," between groups of three
// digits, "." before at most three fraction digits, rounded half to even on the shortest decimal form of
// the value, no trailing zeros ("44,100", "22,050", "44,100.5", "0.125", "1,234.568"). A value that
// rounds to zero shows "0"; NaN shows "NaN" and infinities "∞" and "-∞".
#pragma once

#include <string>

namespace platform::foundation {

// Any thread.
std::string localizedDecimalString(double value);

}  // namespace platform::foundation
