// The server's registry, the system object 1, listener delivery and the injected statuses.
#include "Server.hpp"

#include "ProcessRegistry.hpp"

#include <HAL/ProcessObjects.hpp>

#include <CoreFoundation/String.hpp>

#include <algorithm>
#include <cstring>

namespace platform::hal::detail {

namespace {

// A wildcard counts on either side: a listener may register with one, and a notice may carry one.
// With neither, the two values must be equal, so a listener on the output scope does not hear a
// change in the global scope.
bool parts(std::uint32_t registered, std::uint32_t changed, std::uint32_t wildcard) noexcept {
    return registered == changed || registered == wildcard || changed == wildcard;
}

bool matches(const AudioObjectPropertyAddress& registered, const AudioObjectPropertyAddress& changed) noexcept {
    return parts(registered.mSelector, changed.mSelector, selectorWildcard) &&
           parts(registered.mScope, changed.mScope, scopeWildcard) &&
           parts(registered.mElement, changed.mElement, elementWildcard);
}

bool isDefaultSelector(AudioObjectPropertySelector selector) noexcept {
    return std::find(std::begin(defaultSelectors), std::end(defaultSelectors), selector) != std::end(defaultSelectors);
}

// The system object: the device list, UID translation and the defaults.
class SystemObject final : public LocalObject {
public:
    explicit SystemObject(Server& server) : LocalObject(systemObject), server_(server) {}

    // UID translation is taken out here because it reads the caller's buffer as well as filling
    // it, while `value` sees only the address. The call to `value` serves as the scope and element
    // check; an address it rejects goes on to the base class like any other.
    OSStatus getPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t& ioSize, void* data) override {
        if (address.mSelector == property::translateUIDToDevice && value(address)) {
            return translate(ioSize, data);
        }
        return LocalObject::getPropertyData(address, qualifierSize, qualifier, ioSize, data);
    }

protected:
    std::optional<LocalValue> value(const AudioObjectPropertyAddress& address) override {
        if (address.mScope != scope::global || address.mElement != mainElement) {
            return std::nullopt;
        }
        switch (address.mSelector) {
        case property::baseClass:
            return LocalValue::word(objectClass::object);
        case property::objectClass:
            return LocalValue::word(objectClass::system);
        case property::devices:
            return LocalValue::ids(server_.deviceIDs());
        case property::processObjectList:
            return LocalValue::ids(ProcessRegistry::shared().processObjects());
        // The zeroed record stands for the size of the answer only. The look-up itself needs the
        // caller's record and happens in `translate`.
        case property::translateUIDToDevice: {
            LocalValue record;
            record.bytes.resize(sizeof(AudioValueTranslation));
            return record;
        }
        case property::defaultOutputDevice:
        case property::defaultSystemOutputDevice:
        case property::defaultInputDevice:
            return LocalValue::word(server_.defaultDevice(address.mSelector));
        default:
            return std::nullopt;
        }
    }

    bool settable(const AudioObjectPropertyAddress& address) override { return isDefaultSelector(address.mSelector); }

    // The size must be exactly that of one object id. The id is copied out with memcpy because
    // `data` is untyped and need not be aligned; whether that device may be the default is decided
    // by `setDefaultDevice`, whose status is passed on.
    OSStatus write(const AudioObjectPropertyAddress& address, std::uint32_t size, const void* data) override {
        if (size != sizeof(AudioObjectID)) {
            return status::badPropertySize;
        }
        AudioObjectID device = unknownObject;
        std::memcpy(&device, data, sizeof device);
        return server_.setDefaultDevice(address.mSelector, device);
    }

private:
    // 'duid': the record points at the caller's string reference and at the id to fill in; an unknown UID
    // gives id 0 with success, as the engine's look-up expects.
    OSStatus translate(std::uint32_t& ioSize, void* data) {
        if (ioSize < sizeof(AudioValueTranslation)) {
            return status::badPropertySize;
        }
        if (data == nullptr) {
            return status::parameterError;
        }
        AudioValueTranslation record{};
        std::memcpy(&record, data, sizeof record);
        // The input must be exactly one string reference. The output may be larger than an id, but
        // only the bytes of one id are written to it.
        if (record.mInputDataSize != sizeof(cf::StringRef) || record.mOutputDataSize < sizeof(AudioObjectID)) {
            return status::badPropertySize;
        }
        if (record.mInputData == nullptr || record.mOutputData == nullptr) {
            return status::parameterError;
        }
        cf::StringRef uid = nullptr;
        std::memcpy(&uid, record.mInputData, sizeof uid);
        AudioObjectID found = unknownObject;
        if (cf::getTypeID(uid) == cf::stringGetTypeID()) {
            const auto wanted = cf::stringGetUTF8(uid);
            // `devices()` returns a copy, so `uid()` is called without the registry lock. A device
            // whose UID cannot be read reports an empty one, so an empty wanted UID must not be
            // compared, or it would match that device.
            for (const auto& device : server_.devices()) {
                if (!wanted.empty() && device->uid() == wanted) {
                    found = device->deviceID();
                    break;
                }
            }
        }
        // The answer goes to the memory the record points at; the record in `data` stays as the
        // caller wrote it. A caller that passed a larger buffer gets `ioSize` cut down to the size
        // of the record.
        std::memcpy(record.mOutputData, &found, sizeof found);
        ioSize = sizeof(AudioValueTranslation);
        return status::noError;
    }

    Server& server_;
};

}  // namespace

Server& Server::shared() {
    // Never destroyed: I/O threads and queued notices may still reach it while the process exits.
    static auto* server = new Server;
    return *server;
}

// Ids from `allocateID` start at 64, which keeps them clear of the system object's fixed id 1. The
// system object is entered without the lock, as no other thread can reach the server before its
// constructor returns.
Server::Server() : queue_(dispatch::Queue::create("platform.hal.server")), nextID_(64) {
    objects_.emplace(systemObject, std::make_shared<SystemObject>(*this));
}

// Only reserves a number: the first call gives 64, the next 65, and nothing is registered until
// `addObject`. The counter also runs on through `resetState`, so an id kept from before a reset
// does not come to name a new object.
AudioObjectID Server::allocateID() {
    const std::lock_guard guard{registryLock_};
    return nextID_++;
}

// An object added under an id already in the map takes the place of the earlier one.
void Server::addObject(std::shared_ptr<Object> object) {
    const std::lock_guard guard{registryLock_};
    const auto id = object->id();
    objects_[id] = std::move(object);
}

void Server::removeObject(AudioObjectID id) {
    std::shared_ptr<Object> removed;
    {
        const std::lock_guard guard{registryLock_};
        // The system object must stay: `resetState` fetches it with `at`, which throws if the
        // entry is gone. An id that is not registered is ignored.
        if (id == systemObject) {
            return;
        }
        if (const auto found = objects_.find(id); found != objects_.end()) {
            removed = std::move(found->second);
            objects_.erase(found);
        }
    }
    // `removed` goes here, outside the lock: its teardown may reach the registry again.
}

// The caller shares ownership, so the object stays alive while in use even if another thread
// removes it from the registry meanwhile. An unknown id gives null.
std::shared_ptr<Object> Server::object(AudioObjectID id) const {
    const std::lock_guard guard{registryLock_};
    const auto found = objects_.find(id);
    return found == objects_.end() ? nullptr : found->second;
}

// The device enters the list before its notice goes out, so a listener that reads the list in
// response finds it. Defaults are filled afterwards and announced in one further notice. For
// example, a device that can take only the two output defaults, published while all three are
// empty, fills those two and leaves the input default at 0.
void Server::publishDevice(std::shared_ptr<DeviceRole> device) {
    {
        const std::lock_guard guard{registryLock_};
        devices_.push_back(device);
    }
    notify(systemObject, {{property::devices, scope::global, mainElement}});
    std::vector<AudioObjectPropertySelector> filled;
    for (const auto selector : defaultSelectors) {
        // Both questions are asked without holding the registry lock, because `canBeDefault` calls
        // into the device and the lock is not recursive: `defaultDevice` takes it itself.
        if (defaultDevice(selector) != unknownObject || !device->canBeDefault(selector)) {
            continue;
        }
        const std::lock_guard guard{registryLock_};
        auto& current = defaults_[selector];
        // Checked again under the lock, since another thread may have set this default after the
        // first look. A selector with no entry yet is created here as 0, which equals
        // `unknownObject` and so counts as empty.
        if (current == unknownObject) {
            current = device->deviceID();
            filled.push_back(selector);
        }
    }
    notifyDefaultsChanged(filled);
}

// Takes the device off the list and hands its defaults to others, but leaves its entry in the
// object registry; that needs a separate `removeObject`. With devices 64, 65 and 66, where 64 is
// the default output and 65 cannot be, withdrawing 64 makes 66 the default.
void Server::withdrawDevice(AudioObjectID id) {
    std::vector<std::shared_ptr<DeviceRole>> remaining;
    std::vector<AudioObjectPropertySelector> vacated;
    {
        const std::lock_guard guard{registryLock_};
        // The list and the defaults change under one hold of the lock, so no reader finds a
        // default that names a device already off the list. `remaining` is copied after the erase,
        // which keeps the withdrawn device from being chosen again.
        std::erase_if(devices_, [id](const auto& device) { return device->deviceID() == id; });
        remaining = devices_;
        for (const auto selector : defaultSelectors) {
            if (auto& current = defaults_[selector]; current == id) {
                current = unknownObject;
                vacated.push_back(selector);
            }
        }
    }
    notify(systemObject, {{property::devices, scope::global, mainElement}});
    for (const auto selector : vacated) {
        for (const auto& device : remaining) {
            if (device->canBeDefault(selector)) {
                const std::lock_guard guard{registryLock_};
                auto& current = defaults_[selector];
                // A default that another thread has set in the meantime is kept. The search ends
                // at the first capable device either way.
                if (current == unknownObject) {
                    current = device->deviceID();
                }
                break;
            }
        }
    }
    // A vacated default is announced even when no remaining device could take it, since its value
    // has then changed to 0.
    notifyDefaultsChanged(vacated);
}

// Returns a copy in publishing order, so that callers can go through it and call the devices
// without the lock. A device withdrawn meanwhile stays alive, and still appears, in that copy.
std::vector<std::shared_ptr<DeviceRole>> Server::devices() const {
    const std::lock_guard guard{registryLock_};
    return devices_;
}

std::vector<AudioObjectID> Server::deviceIDs() const {
    const std::lock_guard guard{registryLock_};
    std::vector<AudioObjectID> ids;
    ids.reserve(devices_.size());
    for (const auto& device : devices_) {
        ids.push_back(device->deviceID());
    }
    return ids;
}

// A selector that was never set and one that was vacated read the same, as `unknownObject`. The
// look-up uses `find` because `[]` would insert an entry, which a const method cannot do.
AudioObjectID Server::defaultDevice(AudioObjectPropertySelector selector) const {
    const std::lock_guard guard{registryLock_};
    const auto found = defaults_.find(selector);
    return found == defaults_.end() ? unknownObject : found->second;
}

OSStatus Server::setDefaultDevice(AudioObjectPropertySelector selector, AudioObjectID device) {
    std::shared_ptr<DeviceRole> role;
    for (const auto& candidate : devices()) {
        if (candidate->deviceID() == device) {
            role = candidate;
        }
    }
    // Only a published device can be chosen, so passing `unknownObject` does not clear a default;
    // it is refused like an unknown id.
    if (!role || !role->canBeDefault(selector)) {
        return status::illegalOperation;
    }
    {
        const std::lock_guard guard{registryLock_};
        auto& current = defaults_[selector];
        // Choosing the device that is already the default succeeds without a notice, so listeners
        // hear real changes only.
        if (current == device) {
            return status::noError;
        }
        current = device;
    }
    notifyDefaultsChanged({selector});
    return status::noError;
}

// All changed defaults go out in one `notify` call, so a block listening to several of them is
// called once with the whole list rather than once for each.
void Server::notifyDefaultsChanged(const std::vector<AudioObjectPropertySelector>& selectors) {
    std::vector<AudioObjectPropertyAddress> addresses;
    for (const auto selector : selectors) {
        addresses.push_back({selector, scope::global, mainElement});
    }
    if (!addresses.empty()) {
        notify(systemObject, addresses);
    }
}

// The object must be registered at the time of the call. Repeated registrations are kept as
// separate entries: the same block added twice still gets one call per notice, but needs two
// removals before it falls silent.
OSStatus Server::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::shared_ptr<dispatch::Queue> queue, AudioObjectPropertyListenerBlock block) {
    if (!this->object(object)) {
        return status::badObject;
    }
    const std::lock_guard guard{listenerLock_};
    listeners_.push_back({object, address, std::move(queue), std::move(block)});
    return status::noError;
}

// Object, address, queue and block must all equal those given to `addListener`, and one call takes
// out one entry. Calls already queued hold their own reference to the block, so it may still run
// after this returns.
OSStatus Server::removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                const std::shared_ptr<dispatch::Queue>& queue,
                                const AudioObjectPropertyListenerBlock& block) {
    Listener removed{};
    {
        const std::lock_guard guard{listenerLock_};
        const auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& listener) {
            return listener.object == object && listener.address == address && listener.queue == queue &&
                   listener.block == block;
        });
        if (found == listeners_.end()) {
            return status::illegalOperation;
        }
        // Moved out so that the block and queue are released after the lock is dropped; destroying
        // what a block captured may lead back into the server.
        removed = std::move(*found);
        listeners_.erase(found);
    }
    return status::noError;
}

// Works in two steps: it collects the calls under the listener lock, then queues them without it,
// so that a block or queue can add or remove listeners without deadlock. If one block on one queue
// is registered for the default output and again with wildcards, a notice of default output and
// input gives it one call with two addresses.
void Server::notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses) {
    struct Delivery {
        std::shared_ptr<dispatch::Queue> queue;
        AudioObjectPropertyListenerBlock block;
        std::vector<AudioObjectPropertyAddress> addresses;
    };
    std::vector<Delivery> deliveries;
    {
        const std::lock_guard guard{listenerLock_};
        for (const auto& listener : listeners_) {
            if (listener.object != object) {
                continue;
            }
            // One block on one queue hears a notice once, with every address it listens to.
            auto delivery = std::find_if(deliveries.begin(), deliveries.end(), [&](const Delivery& d) {
                return d.queue == listener.queue && d.block == listener.block;
            });
            for (const auto& changed : addresses) {
                if (!matches(listener.address, changed)) {
                    continue;
                }
                // The entry is made at the first match, so a listener that matches nothing gets no
                // empty call. `push_back` may move the elements, hence the iterator is taken
                // afresh.
                if (delivery == deliveries.end()) {
                    deliveries.push_back({listener.queue, listener.block, {}});
                    delivery = std::prev(deliveries.end());
                }
                if (std::find(delivery->addresses.begin(), delivery->addresses.end(), changed) ==
                    delivery->addresses.end()) {
                    // The block receives the address that changed, not the wildcard it registered
                    // with.
                    delivery->addresses.push_back(changed);
                }
            }
        }
    }
    for (auto& delivery : deliveries) {
        // The closure owns the addresses, so the pointer handed to the block is good until the
        // block returns. A listener that needs them longer must copy them.
        delivery.queue->async([block = std::move(delivery.block), changed = std::move(delivery.addresses)] {
            (*block)(static_cast<std::uint32_t>(changed.size()), changed.data());
        });
    }
}

// The key has no scope or element, so one status covers the selector in all of them. A second
// injection for the same key replaces the first.
void Server::inject(AudioObjectID object, AudioObjectPropertySelector selector, test::PropertyOperation operation,
                    OSStatus injected) {
    const std::lock_guard guard{injectionLock_};
    injections_[{object, selector, operation}] = injected;
}

void Server::clearInjection(AudioObjectID object, AudioObjectPropertySelector selector,
                            test::PropertyOperation operation) {
    const std::lock_guard guard{injectionLock_};
    injections_.erase({object, selector, operation});
}

// An injected `noError` is still a value, distinct from the empty result that means nothing was
// injected. Callers must test the optional itself, not the status in it.
std::optional<OSStatus> Server::injected(AudioObjectID object, AudioObjectPropertySelector selector,
                                         test::PropertyOperation operation) const {
    const std::lock_guard guard{injectionLock_};
    if (injections_.empty()) {
        return std::nullopt;
    }
    const auto found = injections_.find({object, selector, operation});
    return found == injections_.end() ? std::nullopt : std::optional{found->second};
}

// Unlike an injected status, an override is bound to the full address, and a wildcard in it is
// stored as a plain value that matches only itself.
void Server::overrideValue(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::vector<std::uint8_t> bytes) {
    const std::lock_guard guard{injectionLock_};
    overrides_[{object, address.mSelector, address.mScope, address.mElement}] = std::move(bytes);
}

void Server::clearOverride(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    const std::lock_guard guard{injectionLock_};
    overrides_.erase({object, address.mSelector, address.mScope, address.mElement});
}

// Returns a copy, so the bytes stay valid if the override is changed or cleared afterwards. An
// override of zero bytes is still an override and gives a non-empty optional.
std::optional<std::vector<std::uint8_t>> Server::overridden(AudioObjectID object,
                                                            const AudioObjectPropertyAddress& address) const {
    const std::lock_guard guard{injectionLock_};
    if (overrides_.empty()) {
        return std::nullopt;
    }
    const auto found = overrides_.find({object, address.mSelector, address.mScope, address.mElement});
    return found == overrides_.end() ? std::nullopt : std::optional{found->second};
}

void Server::addPlugIn(std::shared_ptr<PlugIn> plugIn) {
    const std::lock_guard guard{registryLock_};
    plugIns_.push_back(std::move(plugIn));
}

// Empties the list and passes ownership to the caller in one step, so two callers cannot both
// receive the same plug-in and the caller can unload them without the registry lock.
std::vector<std::shared_ptr<PlugIn>> Server::takePlugIns() {
    const std::lock_guard guard{registryLock_};
    return std::exchange(plugIns_, {});
}

void Server::setCycleWrapper(test::IOCycleWrapper wrapper) {
    const std::lock_guard guard{registryLock_};
    cycleWrapper_ = std::move(wrapper);
}

// Returned by value so that it can be called without the registry lock. It is empty until one is
// set and again after `resetState`.
test::IOCycleWrapper Server::cycleWrapper() const {
    const std::lock_guard guard{registryLock_};
    return cycleWrapper_;
}

// The old contents are moved into locals and destroyed at the end, outside the locks, because
// their teardown may call the server. The three locks are taken one after the other, never nested.
// No notices are sent.
void Server::resetState() {
    std::map<AudioObjectID, std::shared_ptr<Object>> objects;
    std::vector<std::shared_ptr<DeviceRole>> devices;
    std::vector<Listener> listeners;
    {
        const std::lock_guard guard{registryLock_};
        // The same system object is put back before the lock is released, so no look-up finds it
        // missing.
        auto system = objects_.at(systemObject);
        objects = std::exchange(objects_, {});
        objects_.emplace(systemObject, std::move(system));
        devices = std::exchange(devices_, {});
        defaults_.clear();
        cycleWrapper_ = nullptr;
    }
    {
        const std::lock_guard guard{listenerLock_};
        listeners = std::exchange(listeners_, {});
    }
    // Declared after the three locals and so destroyed before them: this lock too is free when the
    // old objects, devices and listeners go.
    const std::lock_guard guard{injectionLock_};
    injections_.clear();
    overrides_.clear();
    writes_.clear();
}

void Server::recordWrite(test::PropertyWrite write) {
    // Bounded, so that a long-running process does not grow without end.
    constexpr std::size_t kept = 1u << 16;
    const std::lock_guard guard{injectionLock_};
    // The first 65536 writes are kept and later ones dropped, so the record shows the start of a
    // long run, not its end.
    if (writes_.size() < kept) {
        writes_.push_back(std::move(write));
    }
}

std::vector<test::PropertyWrite> Server::writes() const {
    const std::lock_guard guard{injectionLock_};
    return writes_;
}

// Addresses come in order of registration, as registered: wildcards are not expanded and repeated
// registrations appear repeatedly.
std::vector<AudioObjectPropertyAddress> Server::listenerAddresses(AudioObjectID object) const {
    std::vector<AudioObjectPropertyAddress> addresses;
    const std::lock_guard guard{listenerLock_};
    for (const auto& listener : listeners_) {
        if (listener.object == object) {
            addresses.push_back(listener.address);
        }
    }
    return addresses;
}

}  // namespace platform::hal::detail
