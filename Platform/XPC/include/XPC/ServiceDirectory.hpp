// Where service sockets live: one directory per user, owned by the user, mode 0700, not a link, created
// on first use. The first of these that is set names it: setServiceDirectory (tests), the environment
// variable PLATFORM_XPC_SERVICE_DIR (the platform's configuration, for a process started by a test),
// $XDG_RUNTIME_DIR/platform-xpc, /tmp/platform-xpc-<uid>. A directory that fails the check is refused,
// never repaired. Sockets are bound by path; the abstract namespace is never used.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::xpc {

inline constexpr std::string_view serviceDirectoryVariable = "PLATFORM_XPC_SERVICE_DIR";

// Any thread. Listeners and connections made afterwards use the new directory.
void setServiceDirectory(std::optional<std::filesystem::path> directory);
std::filesystem::path serviceDirectory();

}  // namespace platform::xpc
