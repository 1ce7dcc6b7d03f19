// PhysicalDeviceIO: one physical device opened for one direction, as route coordinators and the input
// monitor use it, and the handlers such an object calls. Obtained from a PhysicalDeviceIOFactory.
//
// Calling order on one object: open, start, any number of readOutputControls/writeOutputControls, then
// stop/close; a closed object may be opened again. These run on the caller's queue; the object is not safe
// for concurrent calls.
#pragma once

#include <BrumeCore/AudioDeviceIdentity.hpp>
#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/AudioStreamFormat.hpp>
#include <BrumeCore/SharedOutputControlState.hpp>

#include <HAL/Types.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brume {

class PhysicalDeviceIO {
public:
    // Called on the device's real-time I/O thread with the block to fill (output) or the captured block
    // (input), and its frame count; no buffer list for a frame count outside 1 to 4096. Must not allocate,
    // lock or wait. Its status goes back to the platform.
    using RenderHandler = std::function<platform::hal::OSStatus(platform::hal::AudioBufferList* buffers, std::uint32_t frames)>;
    // The devices of the I/O's notification direction after the device list changed.
    using DevicesHandler = std::function<void(const std::vector<AudioDeviceIdentity>& devices)>;
    // The system default device of the notification direction: once after construction, then on each change.
    using DefaultDeviceHandler = std::function<void(const AudioDeviceIdentity& device)>;
    // The opened device's format, read afresh after its rate or stream configuration changed (absent when
    // it cannot be read).
    using FormatHandler = std::function<void(const std::string& uid, const std::optional<AudioStreamFormat>& format)>;

    virtual ~PhysicalDeviceIO() = default;

    // Binds the device to this object for `direction` at `format` (non-interleaved float32, 1 to 32
    // channels, a processing rate); afterwards it is ready but silent. Throws PhysicalDeviceIOError.
    virtual void open(const std::string& uid, AudioDirection direction, const AudioStreamFormat& format) = 0;
    // Throws notOpen before open, audioUnit(status) when the device does not start.
    virtual void start() = 0;
    // Synchronous: once it returns no render handler call runs. Nothing when not open.
    virtual void stop() = 0;
    virtual void close() = 0;
    // The opened output device's volume and mute; unavailable otherwise.
    virtual SharedOutputControlState readOutputControls() = 0;
    // Writes the settable ones to the opened output device; false when one was refused or nothing is open.
    virtual bool writeOutputControls(const SharedOutputControlState& state) = 0;
};

}  // namespace brume
