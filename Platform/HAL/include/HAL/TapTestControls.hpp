// What a test may do to process taps that an application could not. Any thread. hal::test::reset() also
// destroys every tap and aggregate device and clears the status below.
#pragma once

#include <HAL/Types.hpp>

namespace platform::hal::test {

// From now on every AudioHardwareCreateProcessTap fails with `refusal` (the user's privacy setting says
// no); 0 lets them through again.
void setProcessTapStatus(OSStatus refusal);

}  // namespace platform::hal::test
