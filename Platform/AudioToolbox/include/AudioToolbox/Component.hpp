// How a component is made: the record the registry keeps for it and the contract its instances implement.
// The built-in components (the HAL output unit) are records like any other; tests and later built-ins
// register theirs through test::registerComponent.
#pragma once

#include <AudioToolbox/Types.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::audiotoolbox {

// One instance's behaviour. The registry has already checked the handle and applied injected statuses;
// every call but render comes from a non-real-time thread, one at a time for a given instance as the
// platform's callers promise.
class UnitBase {
public:
    virtual ~UnitBase() = default;

    virtual OSStatus getPropertyInfo(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                     std::uint32_t& size, bool& writable) = 0;
    virtual OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                                 std::uint32_t& size) = 0;
    virtual OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                                 const void* data, std::uint32_t size) = 0;
    virtual OSStatus getParameter(AudioUnitParameterID, AudioUnitScope, AudioUnitElement, AudioUnitParameterValue&) {
        return status::invalidParameter;
    }
    virtual OSStatus setParameter(AudioUnitParameterID, AudioUnitScope, AudioUnitElement, AudioUnitParameterValue,
                                  std::uint32_t) {
        return status::invalidParameter;
    }
    virtual OSStatus initialize() = 0;
    virtual OSStatus uninitialize() = 0;
    // Real-time: must not allocate, lock or wait.
    virtual OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, std::uint32_t bus,
                            std::uint32_t frames, AudioBufferList* data) noexcept = 0;
    // Output units.
    virtual OSStatus start() { return status::unsupportedOperation; }
    virtual OSStatus stop() { return status::unsupportedOperation; }
};

using UnitFactory = std::function<std::unique_ptr<UnitBase>()>;

// A component as registered.
struct ComponentRecord {
    // Type, subtype, manufacturer and flags (the mask is not used).
    AudioComponentDescription description{};
    // None: GetVersion fails.
    std::optional<std::uint32_t> version;
    // None: CopyName fails.
    std::optional<std::string> name;
    // What GetDescription answers; on a non-zero status it fills nothing.
    OSStatus descriptionStatus = status::noError;
    // What InstanceNew answers; on a non-zero status no instance is made.
    OSStatus instanceStatus = status::noError;
    // InstanceNew answers 0 and gives no instance.
    bool succeedsWithoutInstance = false;
    // Makes the instance's behaviour; none (or a null result) makes InstanceNew fail with invalidComponent.
    UnitFactory factory;
};

}  // namespace platform::audiotoolbox
