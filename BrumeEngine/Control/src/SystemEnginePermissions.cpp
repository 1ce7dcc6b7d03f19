// The microphone through capture-device authorisation, system audio capture through the privacy
// framework when it is there.
#include <Control/SystemEnginePermissions.hpp>

#include <AVFoundation/CaptureDeviceAuthorization.hpp>
#include <AppKit/ApplicationActivation.hpp>
#include <Dispatch/Queue.hpp>

#include <memory>
#include <utility>

namespace brume {

namespace {

namespace av = platform::avfoundation;
namespace cf = platform::cf;

// Restricted counts as denied. The switch has no default, and a status outside the four named ones
// also falls through to notDetermined.
PermissionState microphoneState(av::AuthorizationStatus status) {
    switch (status) {
    case av::AuthorizationStatus::authorized:
        return PermissionState::granted;
    case av::AuthorizationStatus::restricted:
    case av::AuthorizationStatus::denied:
        return PermissionState::denied;
    case av::AuthorizationStatus::notDetermined:
        break;
    }
    return PermissionState::notDetermined;
}

// Only 0 and 1 are decisive; another answer, such as 2, is reported as not yet determined.
PermissionState audioCaptureState(std::int32_t preflight) {
    switch (preflight) {
    case 0:
        return PermissionState::granted;
    case 1:
        return PermissionState::denied;
    default:
        return PermissionState::notDetermined;
    }
}

cf::StringRef audioCaptureService() {
    // Made once and kept: the framework may keep the reference it is given.
    static const auto service = cf::stringCreateWithUTF8(TCCAccess::audioCaptureService);
    return service;
}

// The other end of the context.release() in request(): the unique_ptr takes the heap-allocated
// function back and frees it, so this must run at most once per context. The answer itself is
// dropped, because the completion takes no result; the new state has to be read through
// snapshot().
void requestCompleted(void* context, bool /*granted*/) {
    const std::unique_ptr<std::function<void()>> completion{static_cast<std::function<void()>*>(context)};
    if (*completion) {
        (*completion)();
    }
}

}  // namespace

// An access table held by the object takes precedence over the process-wide one. It is returned by
// value, so request() can capture it in its queued block without keeping this object.
TCCAccess SystemEnginePermissions::access() const { return access_ ? *access_ : TCCAccess::system(); }

PermissionSnapshot SystemEnginePermissions::snapshot() {
    const auto microphone = microphoneState(av::authorizationStatus(av::MediaType::audio));
    const auto tcc = access();
    // Without the preflight function there is nothing to ask, and the state stays undetermined
    // rather than denied.
    const auto audioCapture =
        tcc.preflight == nullptr ? PermissionState::notDetermined : audioCaptureState(tcc.preflight(audioCaptureService(), nullptr));
    return {microphone, audioCapture};
}

void SystemEnginePermissions::request(EnginePermission permission, std::function<void()> completion) {
    const auto tcc = access();
    // Always through the main queue, even from the main thread: the body must run there, after this returns.
    platform::dispatch::Queue::main()->async([permission, tcc, completion = std::move(completion)]() mutable {
        platform::appkit::activateApplication();
        if (permission == EnginePermission::audioCapture) {
            // No question can be put to the user, but the completion still runs so that the caller
            // is not left waiting.
            if (tcc.request == nullptr) {
                if (completion) {
                    completion();
                }
                return;
            }
            // The C callback carries one plain pointer, so the function moves to the heap and
            // release() hands its ownership to requestCompleted.
            auto context = std::make_unique<std::function<void()>>(std::move(completion));
            tcc.request(audioCaptureService(), nullptr, &requestCompleted, context.release());
            return;
        }
        av::requestAccess(av::MediaType::audio, [completion = std::move(completion)](bool /*granted*/) {
            if (completion) {
                completion();
            }
        });
    });
}

}  // namespace brume
