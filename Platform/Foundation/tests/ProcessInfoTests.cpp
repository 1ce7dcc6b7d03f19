// The operating system's version: 15.0.0 by default, settable from a test, compared part by part.
#include <Foundation/ProcessInfo.hpp>
#include <Foundation/TestControls.hpp>

#include <gtest/gtest.h>

namespace {

namespace foundation = platform::foundation;
using foundation::OperatingSystemVersion;

// The table checks wanted version 14.2.0 from both sides. 14.10.0 must pass, because minor 10 is
// compared with 2 as a number and not as text, and 13.9.9 must fail although its minor and patch
// numbers are larger, because the major number decides first.
TEST(ProcessInfo, ComparesTheReportedVersionPartByPart) {
    auto& info = foundation::ProcessInfo::processInfo();
    EXPECT_EQ(info.operatingSystemVersion(), (OperatingSystemVersion{15, 0, 0}));
    const OperatingSystemVersion wanted{14, 2, 0};
    struct Case {
        OperatingSystemVersion reported;
        bool atLeast;
    };
    const Case cases[] = {
        {{15, 0, 0}, true}, {{14, 2, 0}, true},  {{14, 2, 1}, true},  {{14, 10, 0}, true},
        {{14, 1, 9}, false}, {{13, 9, 9}, false}, {{14, 0, 0}, false},
    };
    for (const auto& c : cases) {
        foundation::test::setOperatingSystemVersion(c.reported);
        EXPECT_EQ(info.isOperatingSystemAtLeastVersion(wanted), c.atLeast)
            << c.reported.majorVersion << "." << c.reported.minorVersion << "." << c.reported.patchVersion;
    }
    // The reported version outlives this test, so it is put back; a left-over 14.0.0 would break
    // the default check at the top on a repeated run.
    foundation::test::resetOperatingSystemVersion();
    EXPECT_EQ(info.operatingSystemVersion(), (OperatingSystemVersion{15, 0, 0}));
}

}  // namespace
