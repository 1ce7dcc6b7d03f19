// Test controls of the vector stand-in.
#pragma once

namespace platform::accelerate::test {

// The next `count` DFT setups fail as if the system could not make them (0 clears). Any thread.
void failNextDFTSetups(int count = 1) noexcept;

}  // namespace platform::accelerate::test
