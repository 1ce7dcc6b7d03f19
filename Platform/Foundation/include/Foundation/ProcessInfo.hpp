// What the process knows about the system it runs on: here, the operating system's version, which is
// 15.0.0 unless a test sets another (test::setOperatingSystemVersion). Any thread.
#pragma once

#include <compare>
#include <cstdint>

namespace platform::foundation {

struct OperatingSystemVersion {
    std::int64_t majorVersion = 0;
    std::int64_t minorVersion = 0;
    std::int64_t patchVersion = 0;
    friend auto operator<=>(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

class ProcessInfo {
public:
    static ProcessInfo& processInfo();

    ProcessInfo(const ProcessInfo&) = delete;
    ProcessInfo& operator=(const ProcessInfo&) = delete;

    OperatingSystemVersion operatingSystemVersion() const noexcept;
    // Compares major, then minor, then patch.
    bool isOperatingSystemAtLeastVersion(const OperatingSystemVersion& version) const noexcept;

private:
    ProcessInfo() = default;
};

}  // namespace platform::foundation
