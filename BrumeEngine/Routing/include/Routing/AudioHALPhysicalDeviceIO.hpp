// AudioHALPhysicalDeviceIO: a PhysicalDeviceIO over one instance of the platform's HAL output unit ('auou',
// 'ahal', 'appl'), bound to one device for one direction. Output pulls blocks from the render handler and
// plays them; input renders the captured block into its own buffers and hands them to the render handler.
//
// The object also carries the engine's listeners: on the system object for the device list and the default
// device of its notification direction (from construction to destruction), and on the opened device for its
// rate and stream configuration (from open to close). Every listener and handler call runs on
// `notificationQueue`, and only while the object exists; handlers hop to their owner's queue themselves.
//
// open, start, stop, close and the output controls run on the caller's queue, one call at a time.
#pragma once

#include <Routing/PhysicalDeviceIO.hpp>
#include <Routing/PropertyListenerRegistration.hpp>
#include <Routing/RenderHandlerBox.hpp>

#include <AudioToolbox/Types.hpp>
#include <Dispatch/Queue.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brume {

class AudioHALPhysicalDeviceIO final : public PhysicalDeviceIO, public std::enable_shared_from_this<AudioHALPhysicalDeviceIO> {
public:
    // Installs the system listeners for the handlers given (absent handlers install nothing) and, with a
    // default-device handler, queues the delivery of the current default device. Nothing is opened.
    static std::shared_ptr<AudioHALPhysicalDeviceIO> create(RenderHandler renderHandler, AudioDirection notificationDirection,
                                                            std::shared_ptr<platform::dispatch::Queue> notificationQueue,
                                                            DevicesHandler devicesHandler,
                                                            DefaultDeviceHandler defaultDeviceHandler,
                                                            FormatHandler formatHandler);

    // Closes the object, then removes the system listeners.
    ~AudioHALPhysicalDeviceIO() override;
    AudioHALPhysicalDeviceIO(const AudioHALPhysicalDeviceIO&) = delete;
    AudioHALPhysicalDeviceIO& operator=(const AudioHALPhysicalDeviceIO&) = delete;

    // Throws alreadyOpen, unsupportedFormat (the format), deviceNotFound (the UID), audioUnit(-50) (no
    // output unit), audioUnit(status) (a unit step), or the input channel count's errors. A failure leaves
    // the object closed with nothing behind: no unit, no callback context, no device listener.
    void open(const std::string& uid, AudioDirection direction, const AudioStreamFormat& format) override;
    void start() override;
    void stop() override;
    // Stops and disposes of the unit and removes the device listeners; the system listeners stay.
    void close() override;
    SharedOutputControlState readOutputControls() override;
    bool writeOutputControls(const SharedOutputControlState& state) override;

    // The state, for the caller's queue.
    platform::audiotoolbox::AudioUnit audioUnit() const noexcept { return audioUnit_; }
    platform::hal::AudioObjectID deviceID() const noexcept { return deviceID_; }
    std::optional<AudioDirection> direction() const;
    const std::optional<AudioStreamFormat>& format() const noexcept { return format_; }
    const std::shared_ptr<platform::dispatch::Queue>& notificationQueue() const noexcept { return notificationQueue_; }
    AudioDirection notificationDirection() const noexcept { return notificationDirection_; }
    bool listenerInstalled() const noexcept { return listenerInstalled_; }
    const std::vector<PropertyListenerRegistration>& deviceListeners() const noexcept { return deviceListeners_; }
    const std::vector<PropertyListenerRegistration>& systemListeners() const noexcept { return systemListeners_; }
    const std::shared_ptr<RenderHandlerBox>& renderContext() const noexcept { return renderContext_; }
    std::string currentUID() const;

private:
    struct Private {};

public:
    AudioHALPhysicalDeviceIO(Private, RenderHandler renderHandler, AudioDirection notificationDirection,
                             std::shared_ptr<platform::dispatch::Queue> notificationQueue, DevicesHandler devicesHandler,
                             DefaultDeviceHandler defaultDeviceHandler, FormatHandler formatHandler);

private:
    void installSystemListeners();
    void addSystemListener(const platform::hal::AudioObjectPropertyAddress& address,
                           const platform::hal::AudioObjectPropertyListenerBlock& listener);
    void installDeviceListeners(platform::hal::AudioObjectID device, AudioDirection direction);
    static void deliverDefaultDevice(const std::weak_ptr<AudioHALPhysicalDeviceIO>& weak);
    void formatChanged();

    platform::audiotoolbox::AudioUnit audioUnit_ = nullptr;
    platform::hal::AudioObjectID deviceID_ = 0;
    std::optional<AudioStreamFormat> format_;
    RenderHandler renderHandler_;
    std::shared_ptr<platform::dispatch::Queue> notificationQueue_;
    DevicesHandler devicesHandler_;
    DefaultDeviceHandler defaultDeviceHandler_;
    FormatHandler formatHandler_;
    AudioDirection notificationDirection_;
    bool listenerInstalled_ = false;
    std::vector<PropertyListenerRegistration> deviceListeners_;
    std::vector<PropertyListenerRegistration> systemListeners_;
    std::shared_ptr<RenderHandlerBox> renderContext_;

    // What a format notice reads on the notification queue while open and close run on the caller's.
    mutable std::mutex noticeLock_;
    std::optional<AudioDirection> direction_;
    std::string currentUID_;
};

}  // namespace brume
