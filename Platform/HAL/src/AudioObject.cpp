// The property functions: argument checks, injected statuses and overridden values here, the answer from
// the object.
#include <HAL/AudioObject.hpp>

#include "Server.hpp"

#include <algorithm>
#include <cstring>

namespace platform::hal {

using detail::Server;
using test::PropertyOperation;

// Answers the property calls on audio objects by handing them to the shared Server. Each function
// first rejects null pointers it cannot work with, then looks for an injected status, which ends
// the call before the object sees it. The two reading calls and the existence check next try an
// overridden value, and only then is the object looked up by id. Injection is keyed by object,
// selector and operation, while an override is keyed by the whole address. Writes are also logged
// with their outcome, and listener calls go to the server instead of the object.
bool AudioObjectHasProperty(AudioObjectID object, const AudioObjectPropertyAddress* address) {
    if (address == nullptr) {
        return false;
    }
    auto& server = Server::shared();
    // This call can only answer true or false, so any injected status, whatever its value, reads
    // as "no such property".
    if (server.injected(object, address->mSelector, PropertyOperation::has)) {
        return false;
    }
    // An override makes the property exist even where the object lacks it or no object has this
    // id, which keeps this answer in step with the size and data calls below.
    if (server.overridden(object, *address)) {
        return true;
    }
    const auto target = server.object(object);
    return target && target->hasProperty(*address);
}

// Overrides are not consulted here: a property with an overridden value is still as settable as
// its object says, and an unknown id gives badObject.
OSStatus AudioObjectIsPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                       bool* outIsSettable) {
    if (address == nullptr || outIsSettable == nullptr) {
        return status::parameterError;
    }
    auto& server = Server::shared();
    if (const auto injected = server.injected(object, address->mSelector, PropertyOperation::isSettable)) {
        return *injected;
    }
    const auto target = server.object(object);
    return target ? target->isPropertySettable(*address, *outIsSettable) : status::badObject;
}

// The size must come from the same source as the data, so the order of injection, override and
// object matches AudioObjectGetPropertyData. An override ignores the qualifier.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* outSize) {
    if (address == nullptr || outSize == nullptr) {
        return status::parameterError;
    }
    auto& server = Server::shared();
    if (const auto injected = server.injected(object, address->mSelector, PropertyOperation::getSize)) {
        return *injected;
    }
    if (const auto bytes = server.overridden(object, *address)) {
        *outSize = static_cast<std::uint32_t>(bytes->size());
        return status::noError;
    }
    const auto target = server.object(object);
    return target ? target->getPropertyDataSize(*address, qualifierSize, qualifier, *outSize) : status::badObject;
}

// On entry ioDataSize holds the room in outData, and on success the number of bytes written. For
// an override that is done here; otherwise the object receives both and does its own checking.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                                    void* outData) {
    if (address == nullptr || ioDataSize == nullptr) {
        return status::parameterError;
    }
    auto& server = Server::shared();
    if (const auto injected = server.injected(object, address->mSelector, PropertyOperation::get)) {
        return *injected;
    }
    if (const auto bytes = server.overridden(object, *address)) {
        // A short buffer truncates the override instead of failing: 4 bytes of room for an 8-byte
        // value copies 4, reports 4 and returns noError.
        const auto count = std::min<std::size_t>(*ioDataSize, bytes->size());
        // A null outData is an error only when there are bytes to copy, so an empty override or
        // zero room succeeds with size 0.
        if (count > 0 && outData == nullptr) {
            return status::parameterError;
        }
        if (count > 0) {
            std::memcpy(outData, bytes->data(), count);
        }
        *ioDataSize = static_cast<std::uint32_t>(count);
        return status::noError;
    }
    const auto target = server.object(object);
    return target ? target->getPropertyData(*address, qualifierSize, qualifier, *ioDataSize, outData)
                  : status::badObject;
}

// Every write that gets past the address check is recorded, including those refused by an injected
// status, by the object or because the id is unknown. An injected status keeps the write from
// reaching the object.
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                                    const void* data) {
    if (address == nullptr) {
        return status::parameterError;
    }
    auto& server = Server::shared();
    // Stands when nothing is injected and no object has this id.
    OSStatus result = status::badObject;
    if (const auto injected = server.injected(object, address->mSelector, PropertyOperation::set)) {
        result = *injected;
    } else if (const auto target = server.object(object)) {
        result = target->setPropertyData(*address, qualifierSize, qualifier, dataSize, data);
    }
    // The record needs its own copy, since the caller's data need not outlive the call. Null data
    // or zero size is logged as an empty value.
    std::vector<std::uint8_t> bytes;
    if (data != nullptr && dataSize > 0) {
        const auto* first = static_cast<const std::uint8_t*>(data);
        bytes.assign(first, first + dataSize);
    }
    server.recordWrite({object, *address, std::move(bytes), result});
    return result;
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                             std::shared_ptr<dispatch::Queue> queue,
                                             AudioObjectPropertyListenerBlock listener) {
    // The listener is held through a pointer to a callable, so both the pointer and the callable
    // behind it must be set.
    if (address == nullptr || !queue || !listener || !*listener) {
        return status::parameterError;
    }
    auto& server = Server::shared();
    // Checked before queue and listener are moved away, so an injected failure registers nothing.
    if (const auto injected = server.injected(object, address->mSelector, PropertyOperation::addListener)) {
        return *injected;
    }
    return server.addListener(object, *address, std::move(queue), std::move(listener));
}

// Only the address is checked here. Queue and listener go on as given, and finding the matching
// registration is left to the server.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                const std::shared_ptr<dispatch::Queue>& queue,
                                                const AudioObjectPropertyListenerBlock& listener) {
    if (address == nullptr) {
        return status::parameterError;
    }
    auto& server = Server::shared();
    if (const auto injected = server.injected(object, address->mSelector, PropertyOperation::removeListener)) {
        return *injected;
    }
    return server.removeListener(object, *address, queue, listener);
}

}  // namespace platform::hal
