// Test controls of capture-device authorisation. Any thread.
#pragma once

#include <AVFoundation/CaptureDeviceAuthorization.hpp>

#include <cstdint>

namespace platform::avfoundation::test {

void setAuthorizationStatus(MediaType mediaType, AuthorizationStatus status);
// What the user answers when a request asks (denies unless set).
void setRequestAnswer(MediaType mediaType, bool granted);
// Requests made since the last reset, and how many of them asked the user.
struct Requests {
    std::uint64_t made = 0;
    std::uint64_t prompted = 0;
    friend bool operator==(const Requests&, const Requests&) = default;
};
Requests requests(MediaType mediaType);
// Waits until every request handler made so far has run.
void waitForHandlers();
// Every status not determined, answers denied, counts zero. One reset for all of AVFoundation's test state
// (InstantiationTestControls.hpp declares the same function).
void reset();

}  // namespace platform::avfoundation::test
