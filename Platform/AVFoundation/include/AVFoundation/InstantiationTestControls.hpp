// What a test may do to asynchronous instantiation: read the requests made, and drop what is still to come.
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

// Completions that have not run yet are dropped unrun; the request log empties.
void reset();

}  // namespace platform::avfoundation::test
