// What a test may do to asynchronous instantiation and view-controller requests: read the requests made, and
// drop what is still to come.
// Any thread.
#pragma once

#include <AudioToolbox/Types.hpp>

#include <cstdint>
#include <thread>
#include <vector>

namespace platform::avfoundation::test {

struct InstantiationRequest {
    audiotoolbox::AudioComponentDescription description;
    std::uint32_t options;
    std::thread::id thread;
    bool onMainThread;
};

// Every AVAudioUnit::instantiate since the last reset, in order.
std::vector<InstantiationRequest> instantiationRequests();

struct ViewControllerRequestRecord {
    audiotoolbox::AudioComponentDescription component;
    std::thread::id thread;
    bool onMainThread;
};

// Every AUAudioUnit::requestViewController since the last reset, in order.
std::vector<ViewControllerRequestRecord> viewControllerRequests();

// Completions that have not run yet (instantiations and view-controller requests) are dropped unrun; the
// request log empties. One reset for all of AVFoundation's test state (CaptureDeviceTestControls.hpp
// declares the same function).
void reset();

}  // namespace platform::avfoundation::test
