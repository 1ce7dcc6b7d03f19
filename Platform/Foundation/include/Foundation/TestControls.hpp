// Test controls of the Foundation stand-in. Any thread.
#pragma once

#include <Foundation/ProcessInfo.hpp>

#include <filesystem>
#include <optional>

namespace platform::foundation::test {

// Empties the standard user defaults and stops keeping them in a file.
void resetUserDefaults();

// Keeps the standard user defaults in `file` from now on: its dictionary replaces what they held (a missing
// file leaves them empty, to be written at the first change). False, with the defaults emptied and no file
// kept, when the file exists but is not a property list whose root is a dictionary. None stops keeping a
// file and leaves the values as they are.
bool setUserDefaultsFile(std::optional<std::filesystem::path> file);

// The operating system's version that ProcessInfo reports from now on; reset: back to 15.0.0.
void setOperatingSystemVersion(const OperatingSystemVersion& version);
void resetOperatingSystemVersion();

}  // namespace platform::foundation::test
