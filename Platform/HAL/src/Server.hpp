// The one simulated audio server of the process (internal): the object registry and id space, the list of
// published devices and the three defaults, the listener registrations and notice delivery, the injected
// statuses, the loaded plug-ins and the server's own serial queue.
//
// Locks: the registry lock, the listener lock and the injection lock are each held only for short reads
// and updates and never while calling an object, a driver or a queue; an object's own lock (a plug-in's id
// map) may be held while taking these, never the other way round.
#pragma once

#include "Object.hpp"

#include <HAL/AudioObject.hpp>
#include <HAL/TestControls.hpp>

#include <Dispatch/Queue.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace platform::hal::detail {

class PlugIn;

// What the system object needs of a device, whoever answers its properties.
class DeviceRole {
public:
    virtual ~DeviceRole() = default;
    virtual AudioObjectID deviceID() const noexcept = 0;
    // The device's UID; empty when it cannot be read.
    virtual std::string uid() = 0;
    // Whether the device may become the default named by `selector` ('dOut', 'sOut' or 'dIn ').
    virtual bool canBeDefault(AudioObjectPropertySelector selector) = 0;
};

class Server {
public:
    static Server& shared();

    // The server's own serial queue: configuration changes and driver notices run here.
    const std::shared_ptr<dispatch::Queue>& queue() const noexcept { return queue_; }

    AudioObjectID allocateID();
    void addObject(std::shared_ptr<Object> object);
    void removeObject(AudioObjectID id);
    std::shared_ptr<Object> object(AudioObjectID id) const;

    // Devices in 'dev#' order. Publishing notifies 'dev#' and fills an empty default the device can take;
    // withdrawing moves the defaults it held.
    void publishDevice(std::shared_ptr<DeviceRole> device);
    void withdrawDevice(AudioObjectID id);
    std::vector<std::shared_ptr<DeviceRole>> devices() const;
    std::vector<AudioObjectID> deviceIDs() const;

    AudioObjectID defaultDevice(AudioObjectPropertySelector selector) const;
    OSStatus setDefaultDevice(AudioObjectPropertySelector selector, AudioObjectID device);

    OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         std::shared_ptr<dispatch::Queue> queue, AudioObjectPropertyListenerBlock block);
    OSStatus removeListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                            const std::shared_ptr<dispatch::Queue>& queue, const AudioObjectPropertyListenerBlock& block);
    // Hands every listener of `object` that matches one of `addresses` one asynchronous call on its queue.
    void notify(AudioObjectID object, const std::vector<AudioObjectPropertyAddress>& addresses);

    void inject(AudioObjectID object, AudioObjectPropertySelector selector, test::PropertyOperation operation,
                OSStatus injected);
    void clearInjection(AudioObjectID object, AudioObjectPropertySelector selector, test::PropertyOperation operation);
    std::optional<OSStatus> injected(AudioObjectID object, AudioObjectPropertySelector selector,
                                     test::PropertyOperation operation) const;

    void overrideValue(AudioObjectID object, const AudioObjectPropertyAddress& address, std::vector<std::uint8_t> bytes);
    void clearOverride(AudioObjectID object, const AudioObjectPropertyAddress& address);
    // The bytes that replace the value at exactly this address, if any.
    std::optional<std::vector<std::uint8_t>> overridden(AudioObjectID object,
                                                        const AudioObjectPropertyAddress& address) const;

    void recordWrite(test::PropertyWrite write);
    std::vector<test::PropertyWrite> writes() const;
    std::vector<AudioObjectPropertyAddress> listenerAddresses(AudioObjectID object) const;

    void addPlugIn(std::shared_ptr<PlugIn> plugIn);
    std::vector<std::shared_ptr<PlugIn>> takePlugIns();

    void setCycleWrapper(test::IOCycleWrapper wrapper);
    test::IOCycleWrapper cycleWrapper() const;

    // Everything but the system object and the plug-ins goes (the caller unloads those first).
    void resetState();

private:
    Server();

    struct Listener {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        std::shared_ptr<dispatch::Queue> queue;
        AudioObjectPropertyListenerBlock block;
    };

    void notifyDefaultsChanged(const std::vector<AudioObjectPropertySelector>& selectors);

    const std::shared_ptr<dispatch::Queue> queue_;

    mutable std::mutex registryLock_;
    AudioObjectID nextID_;
    std::map<AudioObjectID, std::shared_ptr<Object>> objects_;
    std::vector<std::shared_ptr<DeviceRole>> devices_;
    std::map<AudioObjectPropertySelector, AudioObjectID> defaults_;
    std::vector<std::shared_ptr<PlugIn>> plugIns_;
    test::IOCycleWrapper cycleWrapper_;

    mutable std::mutex listenerLock_;
    std::vector<Listener> listeners_;

    mutable std::mutex injectionLock_;
    std::map<std::tuple<AudioObjectID, AudioObjectPropertySelector, test::PropertyOperation>, OSStatus> injections_;
    std::map<std::tuple<AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope, AudioObjectPropertyElement>,
             std::vector<std::uint8_t>>
        overrides_;
    std::vector<test::PropertyWrite> writes_;
};

// The three default-device selectors, in the order they are reported.
inline constexpr AudioObjectPropertySelector defaultSelectors[] = {
    property::defaultOutputDevice, property::defaultSystemOutputDevice, property::defaultInputDevice};

}  // namespace platform::hal::detail
