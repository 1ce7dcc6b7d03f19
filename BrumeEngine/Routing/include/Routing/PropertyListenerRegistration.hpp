// PropertyListenerRegistration: one listener block as it was added to a HAL object, kept so that it can be
// removed again with the same address, queue and block.
#pragma once

#include <HAL/AudioObject.hpp>

namespace brume {

struct PropertyListenerRegistration {
    platform::hal::AudioObjectPropertyAddress address;
    platform::hal::AudioObjectPropertyListenerBlock listener;
};

}  // namespace brume
