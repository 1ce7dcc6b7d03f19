// How a component is made: the record the registry keeps for it and the contract its instances implement.
// The built-in components (the HAL output unit and the effects of EffectComponents.hpp) are records like
// any other; tests register theirs through test::registerComponent.
#pragma once

#include <AudioToolbox/Types.hpp>

#include <Dispatch/Time.hpp>

#include <cstdint>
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

// How an asynchronous instantiation of the component (AVFoundation's AVAudioUnit::instantiate) ends.
struct AsynchronousInstantiation {
    enum class Outcome {
        unit,          // the unit, no error
        errorOnly,     // no unit, an error
        unitAndError,  // both
        nothing,       // neither
        never,         // the completion is never called (it is dropped unrun)
    };
    Outcome outcome = Outcome::unit;
    // How long after the request the completion runs (on the platform clock); zero: at once.
    dispatch::Duration delay{0};
    // Where it runs: the main queue, or the stand-in's own instantiation queue (never the caller's thread).
    bool onMainQueue = false;
    // The error's code, for errorOnly and unitAndError; any 64-bit value, as the platform's errors carry.
    std::int64_t errorCode = -1;

    static AsynchronousInstantiation immediate() { return {}; }
    // Late: on the main queue, as a plug-in that finishes loading on its main thread does.
    static AsynchronousInstantiation after(dispatch::Duration delay) { return {Outcome::unit, delay, true, -1}; }
    static AsynchronousInstantiation never() { return {Outcome::never, {}, false, -1}; }
    static AsynchronousInstantiation errorOnly(std::int64_t code) { return {Outcome::errorOnly, {}, false, code}; }
    static AsynchronousInstantiation unitAndError(std::int64_t code) {
        return {Outcome::unitAndError, {}, false, code};
    }
    static AsynchronousInstantiation nothing() { return {Outcome::nothing, {}, false, -1}; }
};

// A component as registered.
struct ComponentRecord {
    // Type, subtype, manufacturer and flags (the mask is not used).
    AudioComponentDescription description{};
    // None: GetVersion fails.
    std::optional<std::uint32_t> version;
    // None: CopyName fails.
    std::optional<std::string> name;
    // CopyName answers 0 but gives no string (whatever `name` says).
    bool yieldsNoName = false;
    // What GetDescription answers; on a non-zero status it fills nothing.
    OSStatus descriptionStatus = status::noError;
    // What InstanceNew answers; on a non-zero status no instance is made.
    OSStatus instanceStatus = status::noError;
    // InstanceNew answers 0 and gives no instance.
    bool succeedsWithoutInstance = false;
    // Makes the instance's behaviour; none (or a null result) makes InstanceNew fail with invalidComponent.
    UnitFactory factory;
    // How AVFoundation's asynchronous instantiation of it ends.
    AsynchronousInstantiation asynchronous;
};

// The record `component` was registered with; none for a handle that is not (or no longer) registered.
// Any thread. For the stand-in's own AVFoundation, which instantiates through the same registry.
std::optional<ComponentRecord> componentRecord(AudioComponent component);

}  // namespace platform::audiotoolbox
