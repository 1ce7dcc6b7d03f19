// A stand-in for the privacy framework's two functions, loaded by path like the framework. What the
// preflight answers is set through FakeTCC_setPreflight; a request records its service and answers its
// callback at once, with the Boolean set through FakeTCC_setGranted.
#include <Control/TCCAccess.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace {

std::atomic<std::int32_t> preflightAnswer{2};
std::atomic<bool> grantedAnswer{false};
std::atomic<int> requests{0};

bool isAudioCapture(platform::cf::StringRef service) {
    return platform::cf::stringGetUTF8(service) == brume::TCCAccess::audioCaptureService;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t TCCAccessPreflight(platform::cf::StringRef service,
                                                                        platform::cf::DictionaryRef options);
__attribute__((visibility("default"))) void TCCAccessRequest(platform::cf::StringRef service,
                                                             platform::cf::DictionaryRef options,
                                                             brume::TCCAccessRequestCallback callback, void* context);
__attribute__((visibility("default"))) void FakeTCC_setPreflight(std::int32_t answer);
__attribute__((visibility("default"))) void FakeTCC_setGranted(bool granted);
__attribute__((visibility("default"))) int FakeTCC_requests();

std::int32_t TCCAccessPreflight(platform::cf::StringRef service, platform::cf::DictionaryRef options) {
    if (!isAudioCapture(service) || options != nullptr) {
        return -1;
    }
    return preflightAnswer.load();
}

void TCCAccessRequest(platform::cf::StringRef service, platform::cf::DictionaryRef options,
                      brume::TCCAccessRequestCallback callback, void* context) {
    if (isAudioCapture(service) && options == nullptr) {
        ++requests;
    }
    callback(context, grantedAnswer.load());
}

void FakeTCC_setPreflight(std::int32_t answer) { preflightAnswer = answer; }
void FakeTCC_setGranted(bool granted) { grantedAnswer = granted; }
int FakeTCC_requests() { return requests.load(); }

}  // extern "C"
