// TCCAccess: the two functions of the system's private privacy framework that answer and request the
// system audio capture permission. The framework is loaded by path at run time; where it is missing (every
// system but the one it ships with) or lacks a function, that function is none.
#pragma once

#include <CoreFoundation/Dictionary.hpp>
#include <CoreFoundation/String.hpp>

#include <cstdint>
#include <string_view>

namespace brume {

// The functions as the engine calls them: the service name, no options (null), and for the request a
// callback that receives one Boolean, with the context it was given.
using TCCAccessPreflightFunction = std::int32_t (*)(platform::cf::StringRef service,
                                                    platform::cf::DictionaryRef options);
using TCCAccessRequestCallback = void (*)(void* context, bool granted);
using TCCAccessRequestFunction = void (*)(platform::cf::StringRef service, platform::cf::DictionaryRef options,
                                          TCCAccessRequestCallback callback, void* context);

struct TCCAccess {
    static constexpr std::string_view frameworkPath = "/System/Library/PrivateFrameworks/TCC.framework/Versions/A/TCC";
    static constexpr std::string_view audioCaptureService = "kTCCServiceAudioCapture";

    TCCAccessPreflightFunction preflight = nullptr;
    TCCAccessRequestFunction request = nullptr;

    // Opens the library at `path` (lazy binding) and looks both functions up by name; what cannot be found
    // stays none. The handle is kept open for good. Any thread.
    static TCCAccess load(const char* path);
    // The process-wide functions, from frameworkPath: loaded once, on first use, never retried.
    static const TCCAccess& system();
};

}  // namespace brume
