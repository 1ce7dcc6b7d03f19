// The property interface of the hardware object model: every object (the system object 1, devices, streams,
// controls, plug-ins) is asked by (selector, scope, element) and answers with bytes and a 32-bit status.
//
// Devices published by a loaded plug-in are asked through the plug-in: the stand-in translates object ids
// between its own id space and the plug-in's (both ways, in property values that carry ids too) and
// otherwise hands the driver's sizes, bytes and statuses through unchanged. Properties the platform itself
// answers for such a device (the stream configuration 'slay') are derived here.
//
// Listener blocks are called asynchronously on the queue they were added with, never inside the call that
// changed the property; one call carries every address of one notice that the block listens to.
//
// All functions: any thread, not real-time safe (they take the stand-in's locks and may allocate).
#pragma once

#include <HAL/Types.hpp>

#include <Dispatch/Queue.hpp>

#include <functional>
#include <memory>

namespace platform::hal {

using PropertyListener = std::function<void(std::uint32_t addressCount, const AudioObjectPropertyAddress* addresses)>;
// A listener block's identity is the object it points to: removing takes the same pointer (and queue).
using AudioObjectPropertyListenerBlock = std::shared_ptr<const PropertyListener>;

inline AudioObjectPropertyListenerBlock makeListenerBlock(PropertyListener listener) {
    return std::make_shared<const PropertyListener>(std::move(listener));
}

// False for a missing address or object.
bool AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address);

OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       bool* outIsSettable);

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* outSize);

// `ioDataSize` holds the buffer's size on the way in and the bytes written on the way out.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                                    void* outData);

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                    const void* data);

// The block runs on `queue` for every notice about `address` of `object` (wildcards allowed).
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             std::shared_ptr<dispatch::Queue> queue,
                                             AudioObjectPropertyListenerBlock listener);

// Takes the same object, address, queue and block that were added; 'nope' when no such registration exists.
// A call already handed to the queue may still run.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                const std::shared_ptr<dispatch::Queue>& queue,
                                                const AudioObjectPropertyListenerBlock& listener);

}  // namespace platform::hal
