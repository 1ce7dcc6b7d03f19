// The time stamp that render callbacks and I/O procedures receive: 64 bytes, of which only the fields whose
// flag is set mean anything. Shared by the HAL's I/O procedures and the Audio Toolbox's units.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::hal {

struct AudioTimeStamp {
    double mSampleTime;
    std::uint64_t mHostTime;
    double mRateScalar;
    std::uint64_t mWordClockTime;
    std::uint8_t mSMPTETime[24];
    std::uint32_t mFlags;
    std::uint32_t mReserved;
};
static_assert(sizeof(AudioTimeStamp) == 64);
static_assert(offsetof(AudioTimeStamp, mHostTime) == 8);
static_assert(offsetof(AudioTimeStamp, mSMPTETime) == 32);
static_assert(offsetof(AudioTimeStamp, mFlags) == 56);

namespace timeStampFlags {
inline constexpr std::uint32_t sampleTimeValid = 1u << 0;
inline constexpr std::uint32_t hostTimeValid = 1u << 1;
}  // namespace timeStampFlags

}  // namespace platform::hal
