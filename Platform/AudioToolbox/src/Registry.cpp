// The registry, its instances and its injections.
#include "Registry.hpp"

#include "BuiltInEffects.hpp"
#include "HALOutputUnit.hpp"

#include <Dispatch/Queue.hpp>

#include <algorithm>
#include <iterator>

namespace platform::audiotoolbox::detail {

namespace {

// Keeps the known components and the instances made from them behind one mutex, and hands out raw
// pointers as handles that later calls look up again. A component is found with findNext, made
// into an instance by newInstance and taken down by dispose, with creation and disposal both
// logged through note. Injected statuses live in one list searched by injectedLocked; those for
// rendering are also copied into each instance's atomic, so the two must be kept in step.
// Factories and unit methods run outside the lock, since the mutex is not recursive.
bool sameCodes(const AudioComponentDescription& a, const AudioComponentDescription& b) noexcept {
    return a.componentType == b.componentType && a.componentSubType == b.componentSubType &&
           a.componentManufacturer == b.componentManufacturer;
}

// Zero in the search accepts any value, but zero in the component is an ordinary value that only
// zero or an equal search field matches.
bool field(std::uint32_t wanted, std::uint32_t actual) noexcept { return wanted == 0 || wanted == actual; }

}  // namespace

// The mask picks which flag bits count, and those must be equal on both sides. With mask 2 and
// search flags 2, component flags 3 match because 3 & 2 is 2, while flags 1 do not. A zero mask
// ignores the flags altogether.
bool matches(const AudioComponentDescription& search, const AudioComponentDescription& component) noexcept {
    return field(search.componentType, component.componentType) &&
           field(search.componentSubType, component.componentSubType) &&
           field(search.componentManufacturer, component.componentManufacturer) &&
           (component.componentFlags & search.componentFlagsMask) == (search.componentFlags & search.componentFlagsMask);
}

std::vector<ComponentRecord> builtInComponents() {
    auto effects = builtInEffectRecords();
    std::vector<ComponentRecord> records;
    // One more than the effects, for the output unit, which goes in first and so is found ahead of
    // them by a broad search.
    records.reserve(effects.size() + 1);
    records.push_back(halOutputUnitRecord());
    std::move(effects.begin(), effects.end(), std::back_inserter(records));
    return records;
}

Registry& Registry::shared() {
    // Never destroyed: instances may still be disposed while the process exits.
    static auto* registry = new Registry;
    return *registry;
}

// Takes no lock, because shared() hands the object out only once construction has finished.
Registry::Registry() {
    for (auto& record : builtInComponents()) {
        components_.push_back(std::make_shared<Component>(Component{std::move(record), true}));
    }
}

AudioComponent Registry::add(ComponentRecord record, bool builtIn) {
    auto component = std::make_shared<Component>(Component{std::move(record), builtIn});
    const std::lock_guard guard{lock_};
    components_.push_back(component);
    return component.get();
}

// Built-in components are refused silently, as are unknown handles. Live instances hold their own
// reference to the component, so removal only ends look-ups and new instances.
void Registry::remove(AudioComponent handle) {
    // Declared before the guard so that it is destroyed after the guard. If this was the last
    // reference, the record and its factory are then released with the lock already free.
    std::shared_ptr<Component> removed;
    const std::lock_guard guard{lock_};
    const auto found = std::find_if(components_.begin(), components_.end(), [&](const auto& c) {
        return c.get() == handle && !c->builtIn;
    });
    if (found != components_.end()) {
        removed = std::move(*found);
        components_.erase(found);
    }
}

// Walks on from the entry after the given handle, or from the start for null; feeding each result
// back in enumerates the matches in registration order.
AudioComponent Registry::findNext(AudioComponent after, const AudioComponentDescription& description) const {
    const std::lock_guard guard{lock_};
    auto from = components_.begin();
    if (after != nullptr) {
        from = std::find_if(components_.begin(), components_.end(),
                            [&](const auto& c) { return c.get() == after; });
        if (from == components_.end()) {
            return nullptr;  // a handle we do not know: nothing comes after it
        }
        ++from;
    }
    for (auto it = from; it != components_.end(); ++it) {
        const auto& own = (*it)->record.description;
        // Hiding compares the three codes exactly, so a zero in a hidden description is no
        // wildcard here. A hidden component is skipped as a result but still serves as the
        // starting point.
        const bool hidden = std::any_of(hidden_.begin(), hidden_.end(),
                                        [&](const auto& h) { return sameCodes(h, own); });
        if (!hidden && matches(description, own)) {
            return it->get();
        }
    }
    return nullptr;
}

// The handle is compared by address and not dereferenced, so one that has been removed may be
// passed. The returned reference keeps the component alive after the lock is released.
std::shared_ptr<Component> Registry::component(AudioComponent handle) const {
    const std::lock_guard guard{lock_};
    for (const auto& c : components_) {
        if (c.get() == handle) {
            return c;
        }
    }
    return nullptr;
}

std::shared_ptr<Instance> Registry::instance(AudioComponentInstance handle) const {
    const std::lock_guard guard{lock_};
    const auto found = instances_.find(handle);
    return found == instances_.end() ? nullptr : found->second;
}

// The checks run in a fixed order: unknown handle, injected status, the record's own status, then
// success without an instance. In that last case the caller gets noError and a null handle.
OSStatus Registry::newInstance(AudioComponent handle, AudioComponentInstance& out) {
    out = nullptr;
    const auto owner = component(handle);
    if (!owner) {
        return status::invalidComponent;
    }
    {
        const std::lock_guard guard{lock_};
        // Null is passed for the unit because none exists yet, so only injections made by
        // description can apply.
        if (const auto injected = injectedLocked(*owner, nullptr, test::UnitOperation::instanceNew())) {
            return *injected;
        }
    }
    const auto& record = owner->record;
    if (record.instanceStatus != status::noError) {
        return record.instanceStatus;
    }
    if (record.succeedsWithoutInstance) {
        return status::noError;
    }
    auto unit = record.factory ? record.factory() : nullptr;
    if (!unit) {
        return status::invalidComponent;
    }
    auto instance = std::make_shared<Instance>();
    instance->component = owner;
    instance->unit = std::move(unit);
    // The raw pointer is taken before the shared pointer is moved into the map, and becomes the
    // caller's handle.
    const auto created = instance.get();
    {
        const std::lock_guard guard{lock_};
        // Reading the render injection and inserting the instance share one lock hold. Otherwise
        // an inject call falling between them would miss this instance, which would keep the old
        // status.
        if (const auto render = injectedLocked(*owner, nullptr, test::UnitOperation::render())) {
            instance->renderStatus.store(*render, std::memory_order_relaxed);
        }
        instances_.emplace(created, std::move(instance));
        note(test::InstanceEvent::Kind::created, *owner);
    }
    out = created;
    return status::noError;
}

// The instance leaves the map first, so a second call with the same handle gets invalidInstance
// and the teardown runs once.
OSStatus Registry::dispose(AudioComponentInstance handle) {
    std::shared_ptr<Instance> disposed;
    {
        const std::lock_guard guard{lock_};
        const auto found = instances_.find(handle);
        if (found == instances_.end()) {
            return status::invalidInstance;
        }
        disposed = std::move(found->second);
        instances_.erase(found);
        // Injections are keyed by address, and a later instance could be allocated at the same one
        // and inherit them.
        std::erase_if(injections_, [&](const Injection& i) { return i.unit == handle; });
        note(test::InstanceEvent::Kind::disposed, *disposed->component);
    }
    // Outside the lock: stopping waits for the unit's device cycle.
    disposed->unit->stop();
    // The unit is stopped before its resources are released, and destroyed only after both.
    disposed->unit->uninitialize();
    disposed->unit.reset();
    return status::noError;
}

void Registry::hide(const AudioComponentDescription& description) {
    const std::lock_guard guard{lock_};
    hidden_.push_back(description);
}

// Removes each entry with these codes, so one call undoes repeated hides of the same description.
void Registry::show(const AudioComponentDescription& description) {
    const std::lock_guard guard{lock_};
    std::erase_if(hidden_, [&](const auto& h) { return sameCodes(h, description); });
}

// At most one injection is kept per target and operation: the old one is dropped first, and
// noError adds nothing, which makes it the way to clear one.
void Registry::inject(std::optional<AudioComponentDescription> which, AudioUnit unit, test::UnitOperation operation,
                      OSStatus injected) {
    const std::lock_guard guard{lock_};
    std::erase_if(injections_, [&](const Injection& i) {
        return i.unit == unit && i.operation == operation && i.which.has_value() == which.has_value() &&
               (!which || sameCodes(*i.which, *which));
    });
    if (injected != status::noError) {
        injections_.push_back({which, unit, operation, injected});
    }
    // Render statuses are read without the lock: hand them to the instances they concern.
    if (operation.kind == test::UnitOperation::Kind::render) {
        for (const auto& [handle, instance] : instances_) {
            // Looked up afresh rather than storing the new status directly: clearing a unit's own
            // injection must bring back its component's, and a component's must not override a
            // unit's.
            const auto status = injectedLocked(*instance->component, handle, operation);
            instance->renderStatus.store(status.value_or(status::noError), std::memory_order_relaxed);
        }
    }
}

std::optional<OSStatus> Registry::injected(const Instance& instance, const test::UnitOperation& operation) const {
    const std::lock_guard guard{lock_};
    // The cast only makes the pointer comparable with the stored handles, which are non-const.
    const auto handle = const_cast<Instance*>(&instance);
    return injectedLocked(*instance.component, handle, operation);
}

// The caller must hold lock_. A unit's own injection returns at once; among those by description
// the last match wins. If a broad one gives -1 and a later exact one -2, the result is -2.
std::optional<OSStatus> Registry::injectedLocked(const Component& component, AudioUnit unit,
                                                 const test::UnitOperation& operation) const {
    // One unit's own injection wins over its component's.
    std::optional<OSStatus> found;
    for (const auto& injection : injections_) {
        if (!(injection.operation == operation)) {
            continue;
        }
        if (injection.unit != nullptr && injection.unit == unit) {
            return injection.status;
        }
        if (injection.which) {
            AudioComponentDescription search = *injection.which;
            // Flags are cleared so that only the three codes decide, with zero codes still acting
            // as wildcards.
            search.componentFlags = 0;
            search.componentFlagsMask = 0;
            if (matches(search, component.record.description)) {
                found = injection.status;
            }
        }
    }
    return found;
}

// The caller must hold lock_ and be on the thread that creates or disposes the instance, since
// that thread's identity is what gets logged.
void Registry::note(test::InstanceEvent::Kind kind, const Component& component) {
    auto description = component.record.description;
    description.componentFlagsMask = 0;
    events_.push_back({kind, description, std::this_thread::get_id(), dispatch::isMainThread()});
}

std::size_t Registry::liveInstances() const {
    const std::lock_guard guard{lock_};
    return instances_.size();
}

std::vector<test::InstanceEvent> Registry::events() const {
    const std::lock_guard guard{lock_};
    return events_;
}

// Instances go first, while their components are still registered, and the logs are cleared last,
// which also drops the disposal events made here.
void Registry::reset() {
    // Handles are copied because dispose takes the lock itself and erases from the map being
    // walked.
    std::vector<AudioComponentInstance> live;
    {
        const std::lock_guard guard{lock_};
        for (const auto& [handle, instance] : instances_) {
            live.push_back(handle);
        }
    }
    for (const auto handle : live) {
        dispose(handle);
    }
    // Outlives the guard, so the components are released after the lock is. Moving them out leaves
    // null entries, which the erase below then drops.
    std::vector<std::shared_ptr<Component>> removed;
    const std::lock_guard guard{lock_};
    for (auto& component : components_) {
        if (!component->builtIn) {
            removed.push_back(std::move(component));
        }
    }
    std::erase_if(components_, [](const auto& c) { return c == nullptr; });
    hidden_.clear();
    injections_.clear();
    events_.clear();
    calls_.clear();
}

void Registry::record(test::UnitCall call) {
    // Bounded, so that a long-running process does not grow without end.
    constexpr std::size_t kept = 1u << 16;
    const std::lock_guard guard{lock_};
    // Once 65536 calls are held, further ones are dropped, so the log keeps the earliest calls and
    // not the latest.
    if (calls_.size() < kept) {
        calls_.push_back(std::move(call));
    }
}

std::vector<test::UnitCall> Registry::calls() const {
    const std::lock_guard guard{lock_};
    return calls_;
}

}  // namespace platform::audiotoolbox::detail
