// The unit calls: handle checks and injected statuses here, the answer from the unit.
#include <AudioToolbox/AudioUnit.hpp>

#include "Registry.hpp"

namespace platform::audiotoolbox {

using detail::Registry;
using test::UnitOperation;

OSStatus AudioUnitGetPropertyInfo(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                  AudioUnitElement inElement, std::uint32_t* outDataSize, bool* outWritable) {
    const auto instance = Registry::shared().instance(inUnit);
    if (!instance) {
        return status::invalidInstance;
    }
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
    if (outData == nullptr || ioDataSize == nullptr) {
        return status::parameterError;
    }
    return instance->unit->getProperty(inID, inScope, inElement, outData, *ioDataSize);
}

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, std::uint32_t inDataSize) {
    auto& registry = Registry::shared();
    const auto instance = registry.instance(inUnit);
    if (!instance) {
        return status::invalidInstance;
    }
    if (const auto injected = registry.injected(*instance, UnitOperation::setProperty(inID, inScope, inElement))) {
        return *injected;
    }
    if (inData == nullptr && inDataSize > 0) {
        return status::parameterError;
    }
    return instance->unit->setProperty(inID, inScope, inElement, inData, inDataSize);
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
    return instance->unit->setParameter(inID, inScope, inElement, inValue, inBufferOffsetInFrames);
}

OSStatus AudioUnitInitialize(AudioUnit inUnit) {
    auto& registry = Registry::shared();
    const auto instance = registry.instance(inUnit);
    if (!instance) {
        return status::invalidInstance;
    }
    if (const auto injected = registry.injected(*instance, UnitOperation::initialize())) {
        return *injected;
    }
    return instance->unit->initialize();
}

OSStatus AudioUnitUninitialize(AudioUnit inUnit) {
    const auto instance = Registry::shared().instance(inUnit);
    return instance ? instance->unit->uninitialize() : status::invalidInstance;
}

OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         std::uint32_t inOutputBusNumber, std::uint32_t inNumberFrames, AudioBufferList* ioData) {
    // No look-up here: this runs on real-time threads.
    if (inUnit == nullptr) {
        return status::invalidInstance;
    }
    if (const auto injected = inUnit->renderStatus.load(std::memory_order_relaxed); injected != status::noError) {
        return injected;
    }
    return inUnit->unit->render(ioActionFlags, inTimeStamp, inOutputBusNumber, inNumberFrames, ioData);
}

OSStatus AudioOutputUnitStart(AudioUnit inUnit) {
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

OSStatus AudioOutputUnitStop(AudioUnit inUnit) {
    const auto instance = Registry::shared().instance(inUnit);
    return instance ? instance->unit->stop() : status::invalidInstance;
}

}  // namespace platform::audiotoolbox
