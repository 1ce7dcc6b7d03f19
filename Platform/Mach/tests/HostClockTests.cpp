/*
 * Checks the host clock in real time, in manual time and with a non-unit time base. The clock's
 * state belongs to the whole process, so the fixture resets it after each test.
 */
#include <Mach/HostClock.hpp>

#include <gtest/gtest.h>

namespace mach = platform::mach;

class HostClock : public ::testing::Test {
protected:
    void TearDown() override { mach::resetClock(); }
};

TEST_F(HostClock, RealTimeIsMonotonic) {
    const auto first = mach::absoluteTime();
    const auto second = mach::absoluteTime();
    EXPECT_EQ(mach::clockMode(), mach::ClockMode::realTime);
    EXPECT_LE(first, second);
}

TEST_F(HostClock, ManualTimeMovesOnlyWhenAdvanced) {
    mach::setManualTime(1000);
    EXPECT_EQ(mach::absoluteTime(), 1000u);
    EXPECT_EQ(mach::absoluteTime(), 1000u);
    mach::advanceManualTime(24);
    EXPECT_EQ(mach::absoluteTime(), 1024u);
}

TEST_F(HostClock, NonUnitTimebaseConverts) {
    mach::setTimebase({125, 3});
    EXPECT_EQ(mach::timebaseInfo(), (mach::TimebaseInfo{125, 3}));
    EXPECT_EQ(mach::ticksToNanoseconds(24), 1000u);
    // 1,000,000,000 * 3 / 125 = 24,000,000 exactly, so rounding down plays no part here.
    EXPECT_EQ(mach::nanosecondsToTicks(1'000'000'000), 24'000'000u);
    mach::setTimebase({0, 3});  // refused
    EXPECT_EQ(mach::timebaseInfo(), (mach::TimebaseInfo{125, 3}));
}
