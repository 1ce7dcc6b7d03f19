// When an input read counts as following on from the previous one: not the first since I/O started, and not
// more than twice its own duration after the previous read, on the host clock.
#include "InputReadClock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brume {
namespace {

struct Step {
    const char* what;
    bool ioStarts;  // the device's first client starts I/O just before this read
    std::uint64_t hostTime;
    std::uint32_t frames;
    double rate;
    bool fresh;
};

void run(platform::mach::TimebaseInfo timebase, const std::vector<Step>& steps) {
    InputReadClock clock{timebase};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.ioStarts) {
            clock.ioStarted();
        }
        EXPECT_EQ(clock.readIsFresh(step.frames, step.rate, step.hostTime), step.fresh);
    }
}

// 512 frames at 48 kHz last 10,666,666.7 ns; twice that is 21,333,333.3 ns.
TEST(InputReadClock, ReadsFollowOnUnlessFirstOrLate) {
    run({1, 1}, {
                    {"the very first read", false, 1'000'000'000, 512, 48000.0, true},
                    {"one duration later", false, 1'010'666'667, 512, 48000.0, false},
                    {"just under twice its duration", false, 1'032'000'000, 512, 48000.0, false},
                    {"just over twice", false, 1'053'333'334, 512, 48000.0, true},
                    {"the same host time again", false, 1'053'333'334, 512, 48000.0, false},
                    {"a host time before the previous read", false, 1'000'000'000, 512, 48000.0, false},
                    {"a longer read may come later", false, 1'150'000'000, 4096, 48000.0, false},
                    {"a higher rate shortens the duration", false, 1'161'000'000, 512, 96000.0, true},
                    {"no rate: only the first-read rule", false, 9'000'000'000, 512, 0.0, false},
                    {"I/O started again", true, 9'000'000'001, 512, 48000.0, true},
                    {"and then follows on", false, 9'010'666'668, 512, 48000.0, false},
                });
}

TEST(InputReadClock, AStartBeforeTheFirstReadIsStillOneFirstRead) {
    run({1, 1}, {
                    {"first read after a start", true, 500, 512, 48000.0, true},
                    {"follows on", false, 10'667'000, 512, 48000.0, false},
                });
}

// Ticks of 125/3 ns: 512,000 ticks are 21.33 ms, just over twice 512 frames at 48 kHz.
TEST(InputReadClock, GapsAreMeasuredThroughTheTimebase) {
    run({125, 3}, {
                      {"first", false, 1'000'000, 512, 48000.0, true},
                      {"511,999 ticks later", false, 1'511'999, 512, 48000.0, false},
                      {"then 512,001 ticks later", false, 2'024'000, 512, 48000.0, true},
                  });
}

}  // namespace
}  // namespace brume
