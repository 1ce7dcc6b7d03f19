// The test controls over the registry and the HAL output unit.
#include <AudioToolbox/TestControls.hpp>

#include "HALOutputUnit.hpp"
#include "Registry.hpp"

#include <utility>

namespace platform::audiotoolbox::test {

using detail::Registry;

// Forwards the test-facing functions to the shared registry and the output unit's poison setting.
// A registration object owns one registered component and removes it when destroyed or assigned
// over; moving passes that duty on and leaves the source with null, so removal is asked for once.
ComponentRegistration::~ComponentRegistration() {
    if (component_ != nullptr) {
        Registry::shared().remove(component_);
    }
}

ComponentRegistration::ComponentRegistration(ComponentRegistration&& other) noexcept
    : component_(std::exchange(other.component_, nullptr)) {}

// The component held so far is removed before the new handle is taken over. The self-check
// matters: without it, assigning an object to itself would unregister its own component.
ComponentRegistration& ComponentRegistration::operator=(ComponentRegistration&& other) noexcept {
    if (this != &other) {
        if (component_ != nullptr) {
            Registry::shared().remove(component_);
        }
        component_ = std::exchange(other.component_, nullptr);
    }
    return *this;
}

// Registered as not built in, which is what lets both the returned object and reset() remove it.
ComponentRegistration registerComponent(ComponentRecord record) {
    return ComponentRegistration{Registry::shared().add(std::move(record), false)};
}

void hideComponent(const AudioComponentDescription& description) { Registry::shared().hide(description); }

void showComponent(const AudioComponentDescription& description) { Registry::shared().show(description); }

void injectUnitStatus(const AudioComponentDescription& which, UnitOperation operation, OSStatus injected) {
    Registry::shared().inject(which, nullptr, operation, injected);
}

// Null is ignored, since an injection with neither a unit nor a description could match nothing.
void injectUnitStatus(AudioUnit unit, UnitOperation operation, OSStatus injected) {
    if (unit != nullptr) {
        Registry::shared().inject(std::nullopt, unit, operation, injected);
    }
}

void setRenderPoison(float value) { detail::setRenderPoison(value); }

std::size_t liveInstances() { return Registry::shared().liveInstances(); }

std::vector<InstanceEvent> instanceEvents() { return Registry::shared().events(); }

std::vector<UnitCall> unitCalls() { return Registry::shared().calls(); }

// Poison lives outside the registry, so it is put back to zero separately.
void reset() {
    Registry::shared().reset();
    detail::setRenderPoison(0.0f);
}

}  // namespace platform::audiotoolbox::test
