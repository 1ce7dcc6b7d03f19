// One loaded driver plug-in (internal): the opened executable, the driver reference, the host interface the
// driver calls back through, and the map between the plug-in's object ids and the server's. `PlugInObject`
// is the server-side face of any object of the plug-in: it forwards every property call to the driver and
// translates the ids in values that carry ids; nothing else of the driver's answer is touched.
#pragma once

#include "Object.hpp"

#include <AudioServerPlugIn/DriverInterface.hpp>
#include <HAL/AudioServer.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace platform::hal::detail {

using audioserverplugin::AudioServerPlugInDriverRef;
using audioserverplugin::AudioServerPlugInFactory;
using audioserverplugin::AudioServerPlugInHostInterface;

class PlugInDevice;

// The plug-in's own object, in its id space.
inline constexpr AudioObjectID plugInObjectID = 1;

// Whether values of `selector` are lists of object ids (translated between the id spaces).
bool carriesObjectIDs(AudioObjectPropertySelector selector) noexcept;

class PlugIn : public std::enable_shared_from_this<PlugIn> {
public:
    // dlopen, factory, QueryInterface, Initialize; nothing is published yet (see publish).
    static std::variant<std::shared_ptr<PlugIn>, PlugInLoadError> load(const std::filesystem::path& bundle);
    // The same from a factory already at hand; `library` (may be null) is closed with the plug-in.
    static std::variant<std::shared_ptr<PlugIn>, PlugInLoadError> adopt(AudioServerPlugInFactory factory,
                                                                         void* library, std::string name);
    // Releases the driver, then closes the library.
    ~PlugIn();
    PlugIn(const PlugIn&) = delete;
    PlugIn& operator=(const PlugIn&) = delete;

    AudioServerPlugInDriverRef driver() const noexcept { return driver_; }
    const std::string& name() const noexcept { return name_; }

    // The server's id for a plug-in id, registering a forwarding object the first time; 0 stays 0.
    AudioObjectID serverID(AudioObjectID plugInID);
    std::optional<AudioObjectID> plugInID(AudioObjectID serverID) const;
    // Rewrites the plug-in ids in the first `size` bytes of a value of `selector` into server ids.
    void translateToServer(AudioObjectPropertySelector selector, void* data, std::uint32_t size);

    // Server queue: reads the plug-in's device list, builds and publishes its devices.
    void publish();
    // Server queue: stops their I/O, withdraws them and unregisters every object of the plug-in.
    void withdraw();
    std::vector<std::shared_ptr<PlugInDevice>> devices() const;

private:
    struct Private {};

public:
    PlugIn(Private, void* library, std::string name);

private:
    // The host interface handed to Initialize; the driver's host pointer leads back here.
    struct Host {
        AudioServerPlugInHostInterface interface;
        PlugIn* owner;
    };
    static OSStatus propertiesChanged(const AudioServerPlugInHostInterface* host, AudioObjectID object,
                                      std::uint32_t count, const AudioObjectPropertyAddress* addresses);
    static OSStatus requestConfigurationChange(const AudioServerPlugInHostInterface* host, AudioObjectID device,
                                               std::uint64_t action, void* changeInfo);
    void handleNotice(AudioObjectID serverObject, std::vector<AudioObjectPropertyAddress> addresses);
    std::shared_ptr<PlugInDevice> deviceForPlugInID(AudioObjectID plugInID) const;

    Host host_;
    void* library_;
    std::string name_;
    AudioServerPlugInDriverRef driver_ = nullptr;

    mutable std::mutex lock_;  // the id maps and the device list
    std::map<AudioObjectID, AudioObjectID> toServer_;
    std::map<AudioObjectID, AudioObjectID> toPlugIn_;
    std::vector<std::shared_ptr<PlugInDevice>> devices_;
};

class PlugInObject : public Object {
public:
    PlugInObject(AudioObjectID serverID, std::shared_ptr<PlugIn> plugIn, AudioObjectID plugInID);

    bool hasProperty(const AudioObjectPropertyAddress& address) override;
    OSStatus isPropertySettable(const AudioObjectPropertyAddress& address, bool& settable) override;
    OSStatus getPropertyDataSize(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                 const void* qualifier, std::uint32_t& size) override;
    OSStatus getPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t& ioSize, void* data) override;
    OSStatus setPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t size, const void* data) override;

    AudioObjectID plugInID() const noexcept { return plugInID_; }
    const std::shared_ptr<PlugIn>& plugIn() const noexcept { return plugIn_; }

protected:
    const std::shared_ptr<PlugIn> plugIn_;
    const AudioObjectID plugInID_;
};

}  // namespace platform::hal::detail
