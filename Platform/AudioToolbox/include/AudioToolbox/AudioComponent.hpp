// The component registry calls: find components by description, read what they are, make and dispose of
// instances. Components are searched in registration order, the built-in ones first.
//
// All functions: any thread, not real-time safe (they take the registry's lock and may allocate). A stale
// or foreign handle is refused with a status, never followed.
#pragma once

#include <AudioToolbox/Types.hpp>

#include <CoreFoundation/String.hpp>

namespace platform::audiotoolbox {

// The first component after `inComponent` (null: from the start) that matches `inDescription`: a zero
// type, subtype or manufacturer matches any, and flags are compared under the description's mask. Hidden
// components (test::hideComponent) are skipped. Null when none is left, or for a null description.
AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDescription);

// The component's description (its flags as registered, mask 0), or the status its record names.
OSStatus AudioComponentGetDescription(AudioComponent inComponent, AudioComponentDescription* outDescription);
OSStatus AudioComponentGetVersion(AudioComponent inComponent, std::uint32_t* outVersion);
// A new string the caller releases.
OSStatus AudioComponentCopyName(AudioComponent inComponent, cf::StringRef* outName);

// A new instance; on a non-zero status *outInstance is null. A record may also answer 0 with no instance.
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
// Stops and uninitialises the instance first, then frees it: no callback of it runs afterwards.
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);
// The component an instance was made from.
AudioComponent AudioComponentInstanceGetComponent(AudioComponentInstance inInstance);

}  // namespace platform::audiotoolbox
