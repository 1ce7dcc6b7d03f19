// Process information below the application level: the executable path of a process and the process
// responsible for it (the application that launched a helper, say).
//
// The responsible-process look-up is a function that the platform does not declare; callers look it up by
// its name, "responsibility_get_pid_responsible_for_pid", among the images already loaded. This library
// exports it with the C signature int(int): a simulated process answers its table entry, any other
// process itself.
//
// Simulated processes (RunningApplicationTestControls.hpp) answer from their table entry; every other
// process is asked of the real system.
#pragma once

#include <cstdint>

namespace platform::appkit {

// The executable path of the process, written into `buffer` with a terminating zero when it fits, as the
// platform's process-path call does: the number of path bytes written, or 0 or less when the process has
// no path (gone, not permitted, a simulated process without one) or `size` is 0. A longer path is cut to
// size - 1 bytes. Any thread.
int processPath(std::int32_t processIdentifier, void* buffer, std::uint32_t size);

}  // namespace platform::appkit
