// The component registry (internal): components in registration order (built-ins first), live instances,
// hidden descriptions, injected statuses and the instance log. One lock, held only for short look-ups and
// updates, never while a unit is called.
#pragma once

#include <AudioToolbox/Component.hpp>
#include <AudioToolbox/TestControls.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::audiotoolbox::detail {

struct Component {
    ComponentRecord record;
    bool builtIn = false;
};

struct Instance {
    std::shared_ptr<Component> component;
    std::unique_ptr<UnitBase> unit;
    // Read by AudioUnitRender on the real-time thread: an injected render status, 0 for none.
    std::atomic<OSStatus> renderStatus{0};
};

class Registry {
public:
    static Registry& shared();

    AudioComponent add(ComponentRecord record, bool builtIn);
    void remove(AudioComponent component);
    AudioComponent findNext(AudioComponent after, const AudioComponentDescription& description) const;
    std::shared_ptr<Component> component(AudioComponent handle) const;
    std::shared_ptr<Instance> instance(AudioComponentInstance handle) const;

    OSStatus newInstance(AudioComponent handle, AudioComponentInstance& out);
    OSStatus dispose(AudioComponentInstance handle);

    void hide(const AudioComponentDescription& description);
    void show(const AudioComponentDescription& description);
    void inject(std::optional<AudioComponentDescription> which, AudioUnit unit, test::UnitOperation operation,
                OSStatus injected);
    // The status injected for this operation on this instance (or its component), if any.
    std::optional<OSStatus> injected(const Instance& instance, const test::UnitOperation& operation) const;

    std::size_t liveInstances() const;
    std::vector<test::InstanceEvent> events() const;
    void record(test::UnitCall call);
    std::vector<test::UnitCall> calls() const;
    void reset();

private:
    Registry();

    struct Injection {
        std::optional<AudioComponentDescription> which;
        AudioUnit unit;
        test::UnitOperation operation;
        OSStatus status;
    };

    std::optional<OSStatus> injectedLocked(const Component& component, AudioUnit unit,
                                           const test::UnitOperation& operation) const;
    void note(test::InstanceEvent::Kind kind, const Component& component);

    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Component>> components_;
    std::map<AudioComponentInstance, std::shared_ptr<Instance>> instances_;
    std::vector<AudioComponentDescription> hidden_;
    std::vector<Injection> injections_;
    std::vector<test::InstanceEvent> events_;
    std::vector<test::UnitCall> calls_;
};

// Whether `description` (zero fields and the flags mask as a search) matches `component`'s.
bool matches(const AudioComponentDescription& search, const AudioComponentDescription& component) noexcept;

// The built-in components, registered once when the registry is made.
std::vector<ComponentRecord> builtInComponents();

}  // namespace platform::audiotoolbox::detail
