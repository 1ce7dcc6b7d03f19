// Bringing this process's application to the front, so that a system prompt it causes is shown in front
// of other applications. Headless here: an activation only counts (RunningApplicationTestControls.hpp).
#pragma once

namespace platform::appkit {

// Activates the shared application. Main thread, as on the platform.
void activateApplication();

}  // namespace platform::appkit
