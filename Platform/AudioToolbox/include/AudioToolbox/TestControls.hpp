// What a test may do to the Audio Toolbox stand-in that an application could not: register components of
// its own, hide one from searches, make a unit operation answer a chosen status, choose what the HAL output
// unit fills client buffers with before each render callback, watch instances come and go, and put
// everything back as it was.
//
// All functions: any thread but a real-time one.
#pragma once

#include <AudioToolbox/Component.hpp>
#include <AudioToolbox/Types.hpp>

#include <cstddef>
#include <thread>
#include <vector>

namespace platform::audiotoolbox::test {

// A registered component; unregistered when this goes (or at reset). Its handle stays valid until then.
class ComponentRegistration {
public:
    ComponentRegistration() noexcept = default;
    ~ComponentRegistration();
    ComponentRegistration(ComponentRegistration&& other) noexcept;
    ComponentRegistration& operator=(ComponentRegistration&& other) noexcept;
    ComponentRegistration(const ComponentRegistration&) = delete;
    ComponentRegistration& operator=(const ComponentRegistration&) = delete;

    AudioComponent component() const noexcept { return component_; }

private:
    friend ComponentRegistration registerComponent(ComponentRecord record);
    explicit ComponentRegistration(AudioComponent component) noexcept : component_(component) {}
    AudioComponent component_ = nullptr;
};

// Adds the record after every component registered so far.
ComponentRegistration registerComponent(ComponentRecord record);

// AudioComponentFindNext skips components with exactly this type, subtype and manufacturer.
void hideComponent(const AudioComponentDescription& description);
void showComponent(const AudioComponentDescription& description);

// A unit operation that can be made to answer a chosen status.
struct UnitOperation {
    enum class Kind { instanceNew, setProperty, initialize, start, render };
    Kind kind;
    // For setProperty: exactly this id, scope and element.
    AudioUnitPropertyID property = 0;
    AudioUnitScope scope = 0;
    AudioUnitElement element = 0;

    static UnitOperation instanceNew() noexcept { return {Kind::instanceNew}; }
    static UnitOperation setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element) noexcept {
        return {Kind::setProperty, id, scope, element};
    }
    static UnitOperation initialize() noexcept { return {Kind::initialize}; }
    static UnitOperation start() noexcept { return {Kind::start}; }
    static UnitOperation render() noexcept { return {Kind::render}; }
    friend bool operator==(const UnitOperation&, const UnitOperation&) = default;
};

// From now on `operation` on units of the components matching `which` (a zero type, subtype or
// manufacturer matches any) answers `injected` without reaching the unit. 0 removes the injection.
void injectUnitStatus(const AudioComponentDescription& which, UnitOperation operation, OSStatus injected);
// The same for one live unit.
void injectUnitStatus(AudioUnit unit, UnitOperation operation, OSStatus injected);

// What the HAL output unit writes into every client buffer before each render callback (0 unless set), so
// that a callback that answers 0 without writing is heard.
void setRenderPoison(float value);

// Instances made and not yet disposed.
std::size_t liveInstances();
// Every instance made and disposed since the last reset, in order, with the thread that did it.
struct InstanceEvent {
    enum class Kind { created, disposed };
    Kind kind;
    AudioComponentDescription component;
    std::thread::id thread;
    bool onMainThread;
};
std::vector<InstanceEvent> instanceEvents();

// Every instance made and every unit call a client made since the last reset (renders aside), in order, with
// the status it answered; the first 65536 are kept.
struct UnitCall {
    enum class Kind { instanceNew, setProperty, initialize, uninitialize, start, stop, dispose };
    Kind kind;
    // The instance called (made, for instanceNew; null when none was made).
    AudioUnit unit = nullptr;
    // For setProperty: the address and the bytes handed in.
    AudioUnitPropertyID property = 0;
    AudioUnitScope scope = 0;
    AudioUnitElement element = 0;
    std::vector<std::uint8_t> data;
    OSStatus status = 0;
    friend bool operator==(const UnitCall&, const UnitCall&) = default;
};
std::vector<UnitCall> unitCalls();

// Disposes every live instance, unregisters the test's components, shows hidden ones, clears injections,
// events and calls, and sets the render poison back to 0.
void reset();

}  // namespace platform::audiotoolbox::test
