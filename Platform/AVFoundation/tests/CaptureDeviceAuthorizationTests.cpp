// Capture-device authorisation: a request prompts only while the status is not determined, the answer
// becomes the status, and the handler runs once, off the caller's thread.
#include <AVFoundation/CaptureDeviceAuthorization.hpp>
#include <AVFoundation/CaptureDeviceTestControls.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

namespace av = platform::avfoundation;
using av::AuthorizationStatus;
using av::MediaType;

class CaptureDeviceAuthorization : public ::testing::Test {
protected:
    void TearDown() override { av::test::reset(); }
};

TEST_F(CaptureDeviceAuthorization, ARequestAsksOnlyWhileNotDetermined) {
    EXPECT_EQ(av::authorizationStatus(MediaType::audio), AuthorizationStatus::notDetermined);
    av::test::setRequestAnswer(MediaType::audio, true);

    std::atomic<int> calls{0};
    std::atomic<bool> lastGranted{false};
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    const auto handler = [&](bool granted) {
        lastGranted = granted;
        onCaller = onCaller || std::this_thread::get_id() == caller;
        ++calls;
    };
    av::requestAccess(MediaType::audio, handler);
    av::test::waitForHandlers();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(lastGranted);
    EXPECT_FALSE(onCaller);
    EXPECT_EQ(av::authorizationStatus(MediaType::audio), AuthorizationStatus::authorized);
    EXPECT_EQ(av::authorizationStatus(MediaType::video), AuthorizationStatus::notDetermined) << "per media type";

    // Decided: answered with the status, no prompt, whatever the answer would be now.
    av::test::setAuthorizationStatus(MediaType::audio, AuthorizationStatus::restricted);
    av::requestAccess(MediaType::audio, handler);
    av::test::waitForHandlers();
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(lastGranted);
    EXPECT_EQ(av::test::requests(MediaType::audio), (av::test::Requests{2, 1}));
}

}  // namespace
