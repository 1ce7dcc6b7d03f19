// The unit calls: handle checks and injected statuses here, the answer from the unit.
#include <AudioToolbox/AudioUnit.hpp>

#include "Registry.hpp"

#include <vector>

namespace platform::audiotoolbox {

using detail::Registry;
using test::UnitCall;
using test::UnitOperation;

namespace {

// Passes unit calls on to the unit behind a handle, after checks that can answer in its place.
// Most calls look the handle up in the registry; setting a property, initialising and starting
// then ask for an injected status, which stops the call before it reaches the unit. Those three,
// together with uninitialising and stopping, are recorded with their result, failures included.
// Reading properties, parameter calls and rendering leave no record. Rendering also skips the
// look-up and relies on the caller for a live handle.
OSStatus recorded(AudioUnit unit, UnitCall::Kind kind, OSStatus status) {
    Registry::shared().record({kind, unit, 0, 0, 0, {}, status});
    return status;
}

// Works out the status without recording it, so that AudioUnitSetProperty has a single place to
// record whichever of these returns was taken.
OSStatus setPropertyAnswer(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope, AudioUnitElement inElement,
                           const void* inData, std::uint32_t inDataSize) {
    auto& registry = Registry::shared();
    const auto instance = registry.instance(inUnit);
    if (!instance) {
        return status::invalidInstance;
    }
    // Matched on property, scope and element together. It comes before the data check, so an
    // injected status outranks a null pointer, and the unit's state stays unchanged.
    if (const auto injected = registry.injected(*instance, UnitOperation::setProperty(inID, inScope, inElement))) {
        return *injected;
    }
    // Null with a size of 0 is let through; the unit decides what that means.
    if (inData == nullptr && inDataSize > 0) {
        return status::parameterError;
    }
    return instance->unit->setProperty(inID, inScope, inElement, inData, inDataSize);
}

OSStatus initializeAnswer(AudioUnit inUnit) {
    auto& registry = Registry::shared();
    const auto instance = registry.instance(inUnit);
    if (!instance) {
        return status::invalidInstance;
    }
    // With an injected status the unit's own initialize never runs, so the unit stays in the state
    // it had before.
    if (const auto injected = registry.injected(*instance, UnitOperation::initialize())) {
        return *injected;
    }
    return instance->unit->initialize();
}

OSStatus startAnswer(AudioUnit inUnit) {
    auto& registry = Registry::shared();
    const auto instance = registry.instance(inUnit);
    if (!instance) {
        return status::invalidInstance;
    }
    if (const auto injected = registry.injected(*instance, UnitOperation::start())) {
        return *injected;
    }
    return instance->unit->start();
}

}  // namespace

OSStatus AudioUnitGetPropertyInfo(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                  AudioUnitElement inElement, std::uint32_t* outDataSize, bool* outWritable) {
    const auto instance = Registry::shared().instance(inUnit);
    if (!instance) {
        return status::invalidInstance;
    }
    // The unit fills local variables, so the caller may pass null for either output, and neither
    // is touched when the unit fails.
    std::uint32_t size = 0;
    bool writable = false;
    const auto result = instance->unit->getPropertyInfo(inID, inScope, inElement, size, writable);
    if (result == status::noError) {
        if (outDataSize != nullptr) {
            *outDataSize = size;
        }
        if (outWritable != nullptr) {
            *outWritable = writable;
        }
    }
    return result;
}

OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, std::uint32_t* ioDataSize) {
    const auto instance = Registry::shared().instance(inUnit);
    if (!instance) {
        return status::invalidInstance;
    }
    // The size is dereferenced in the call below, so a null must be stopped here.
    if (outData == nullptr || ioDataSize == nullptr) {
        return status::parameterError;
    }
    return instance->unit->getProperty(inID, inScope, inElement, outData, *ioDataSize);
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, std::uint32_t inDataSize) {
    const auto result = setPropertyAnswer(inUnit, inID, inScope, inElement, inData, inDataSize);
    std::vector<std::uint8_t> bytes;
    // The bytes are copied because the caller's memory need only last for this call. Null data is
    // recorded as empty whatever its size, so null with size 4 leaves an entry with no bytes.
    if (inData != nullptr && inDataSize > 0) {
        const auto* first = static_cast<const std::uint8_t*>(inData);
        bytes.assign(first, first + inDataSize);
    }
    // Recorded after the answer is known, so refused settings appear in the record along with
    // accepted ones.
    Registry::shared().record({UnitCall::Kind::setProperty, inUnit, inID, inScope, inElement, std::move(bytes), result});
    return result;
}

OSStatus AudioUnitGetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue* outValue) {
    const auto instance = Registry::shared().instance(inUnit);
    if (!instance) {
        return status::invalidInstance;
    }
    if (outValue == nullptr) {
        return status::parameterError;
    }
    return instance->unit->getParameter(inID, inScope, inElement, *outValue);
}

OSStatus AudioUnitSetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue inValue,
                               std::uint32_t inBufferOffsetInFrames) {
    const auto instance = Registry::shared().instance(inUnit);
    if (!instance) {
        return status::invalidInstance;
    }
    // Unlike a property, a parameter change is not recorded and no injected status is asked for.
    return instance->unit->setParameter(inID, inScope, inElement, inValue, inBufferOffsetInFrames);
}

OSStatus AudioUnitInitialize(AudioUnit inUnit) {
    // The argument is evaluated first, so the entry is made once the unit has finished
    // initialising.
    return recorded(inUnit, UnitCall::Kind::initialize, initializeAnswer(inUnit));
}

OSStatus AudioUnitUninitialize(AudioUnit inUnit) {
    const auto instance = Registry::shared().instance(inUnit);
    // No injected status applies here. A bad handle is still recorded, with invalidInstance.
    return recorded(inUnit, UnitCall::Kind::uninitialize,
                    instance ? instance->unit->uninitialize() : status::invalidInstance);
}

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         std::uint32_t inOutputBusNumber, std::uint32_t inNumberFrames, AudioBufferList* ioData) {
    // No look-up here: this runs on real-time threads.
    if (inUnit == nullptr) {
        return status::invalidInstance;
    }
    // An atomic read keeps this path free of locks; relaxed order is enough because only the value
    // itself is used. Zero means nothing is injected.
    if (const auto injected = inUnit->renderStatus.load(std::memory_order_relaxed); injected != status::noError) {
        return injected;
    }
    return inUnit->unit->render(ioActionFlags, inTimeStamp, inOutputBusNumber, inNumberFrames, ioData);
}

OSStatus AudioOutputUnitStart(AudioUnit inUnit) {
    return recorded(inUnit, UnitCall::Kind::start, startAnswer(inUnit));
}

OSStatus AudioOutputUnitStop(AudioUnit inUnit) {
    const auto instance = Registry::shared().instance(inUnit);
    // Like uninitialising, stopping goes straight to the unit without asking for an injected
    // status.
    return recorded(inUnit, UnitCall::Kind::stop, instance ? instance->unit->stop() : status::invalidInstance);
}

}  // namespace platform::audiotoolbox
