// The component calls over the registry.
#include <AudioToolbox/AudioComponent.hpp>

#include "Registry.hpp"

#include <AudioToolbox/Component.hpp>

namespace platform::audiotoolbox {

using detail::Registry;

// Answers questions about components and makes and disposes of their instances, all through the
// one shared registry. A query looks its handle up first, then checks the caller's output pointer,
// and only then reads the component's record, so a bad handle outranks a null pointer. Creating
// and disposing are also recorded in the registry with their result, which the queries are not.
AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDescription) {
    return inDescription == nullptr ? nullptr : Registry::shared().findNext(inComponent, *inDescription);
}

OSStatus AudioComponentGetDescription(AudioComponent inComponent, AudioComponentDescription* outDescription) {
    const auto component = Registry::shared().component(inComponent);
    if (!component) {
        return status::invalidComponent;
    }
    if (outDescription == nullptr) {
        return status::parameterError;
    }
    // A record can carry a failure for this call; it is returned before anything is written, so
    // the caller's description stays as it was.
    if (component->record.descriptionStatus != status::noError) {
        return component->record.descriptionStatus;
    }
    *outDescription = component->record.description;
    // The mask only has a meaning in a search, so it is cleared whatever the record holds.
    outDescription->componentFlagsMask = 0;
    return status::noError;
}

OSStatus AudioComponentGetVersion(AudioComponent inComponent, std::uint32_t* outVersion) {
    const auto component = Registry::shared().component(inComponent);
    if (!component) {
        return status::invalidComponent;
    }
    if (outVersion == nullptr) {
        return status::parameterError;
    }
    // The version is optional in a record; without one the call fails and leaves the output alone.
    if (!component->record.version) {
        return status::unsupportedOperation;
    }
    *outVersion = *component->record.version;
    return status::noError;
}

OSStatus AudioComponentCopyName(AudioComponent inComponent, cf::StringRef* outName) {
    const auto component = Registry::shared().component(inComponent);
    if (!component) {
        return status::invalidComponent;
    }
    if (outName == nullptr) {
        return status::parameterError;
    }
    // Tested before the missing name, so this flag wins even when the record has a name. Callers
    // can therefore get success together with a null string.
    if (component->record.yieldsNoName) {
        *outName = nullptr;
        return status::noError;
    }
    if (!component->record.name) {
        return status::unsupportedOperation;
    }
    *outName = cf::stringCreateWithUTF8(*component->record.name);
    return status::noError;
}

OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance) {
    // Returns before the registry is involved, so a call with a null output is not recorded.
    if (outInstance == nullptr) {
        return status::parameterError;
    }
    auto& registry = Registry::shared();
    const auto result = registry.newInstance(inComponent, *outInstance);
    // Recorded after the attempt because the handle and the result are only known then; failed
    // attempts are recorded too.
    registry.record({test::UnitCall::Kind::instanceNew, *outInstance, 0, 0, 0, {}, result});
    return result;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance) {
    auto& registry = Registry::shared();
    const auto result = registry.dispose(inInstance);
    // By now the handle may name nothing; this function only passes its value on and must not look
    // through it.
    registry.record({test::UnitCall::Kind::dispose, inInstance, 0, 0, 0, {}, result});
    return result;
}

// Hands out a copy, so changing the result does not change the registered component.
std::optional<ComponentRecord> componentRecord(AudioComponent component) {
    const auto found = Registry::shared().component(component);
    return found ? std::optional{found->record} : std::nullopt;
}

AudioComponent AudioComponentInstanceGetComponent(AudioComponentInstance inInstance) {
    const auto instance = Registry::shared().instance(inInstance);
    return instance ? instance->component.get() : nullptr;
}

}  // namespace platform::audiotoolbox
