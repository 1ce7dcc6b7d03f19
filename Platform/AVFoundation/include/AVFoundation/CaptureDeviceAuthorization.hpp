// Capture-device authorisation: whether this process may record from a kind of capture device (the
// microphone for audio), and the request that asks the user. Here the user is a test: the status and the
// answer to the next prompt are set through CaptureDeviceTestControls.hpp.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::avfoundation {

enum class MediaType : std::uint8_t { audio, video };

// The platform's status values. A status is carried as its raw value, so values the platform may add
// later pass through unchanged.
enum class AuthorizationStatus : std::int64_t { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// Any thread; never prompts.
AuthorizationStatus authorizationStatus(MediaType mediaType);

// Asks the user when the status is not determined (the answer then becomes the status); otherwise answers
// with the current status at once, without asking. `handler` receives whether access is granted, once, on
// a thread of the platform's (never inside this call). Any thread.
void requestAccess(MediaType mediaType, std::function<void(bool granted)> handler);

}  // namespace platform::avfoundation
