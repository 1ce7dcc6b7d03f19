// The operating system's version, as the stand-in reports it.
#include <Foundation/ProcessInfo.hpp>
#include <Foundation/TestControls.hpp>

#include <mutex>

namespace platform::foundation {

namespace {

// Holds one reported system version for the whole process behind a mutex, starting from this
// constant; tests replace it and put it back, and version checks compare against whatever is
// current.
constexpr OperatingSystemVersion standard{15, 0, 0};

std::mutex versionLock;
OperatingSystemVersion reportedVersion = standard;

}  // namespace

ProcessInfo& ProcessInfo::processInfo() {
    static ProcessInfo info;
    return info;
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() const noexcept {
    const std::lock_guard guard{versionLock};
    return reportedVersion;
}

bool ProcessInfo::isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version) const noexcept {
    // Reads through the locking getter, so this must not hold versionLock itself. An equal version
    // passes.
    return operatingSystemVersion() >= version;
}

namespace test {

void setOperatingSystemVersion(const OperatingSystemVersion& reported) {
    const std::lock_guard guard{versionLock};
    reportedVersion = reported;
}

void resetOperatingSystemVersion() { setOperatingSystemVersion(standard); }

}  // namespace test

}  // namespace platform::foundation
