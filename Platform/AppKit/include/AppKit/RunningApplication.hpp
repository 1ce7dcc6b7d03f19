// Running applications: what the platform knows of the application a process belongs to (its bundle
// identifier and localized name). On this platform only the simulated processes of the test table
// (RunningApplicationTestControls.hpp) are applications; any other process has none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::appkit {

struct RunningApplication {
    std::int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> localizedName;
    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// The running application with that process id, or none. Any thread.
std::optional<RunningApplication> runningApplication(std::int32_t processIdentifier);

}  // namespace platform::appkit
