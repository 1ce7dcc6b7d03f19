// Process taps, the aggregate devices over them and their I/O procedures (internal).
//
// Every operation runs under the registry's one lock, which the devices' I/O threads never take: starting
// and stopping a procedure join and leave the tapped device's I/O while holding it, so a block must not
// call back into these functions.
#pragma once

#include "Object.hpp"
#include "Server.hpp"

#include <HAL/AggregateDevice.hpp>
#include <HAL/DeviceIO.hpp>
#include <HAL/DeviceIOProc.hpp>
#include <HAL/ProcessTap.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::hal::detail {

class ProcessTapObject final : public LocalObject {
public:
    ProcessTapObject(AudioObjectID id, TapDescription description, std::shared_ptr<DeviceIO> io);

    const TapDescription& description() const noexcept { return description_; }
    const std::shared_ptr<DeviceIO>& io() const noexcept { return io_; }

protected:
    std::optional<LocalValue> value(const AudioObjectPropertyAddress& address) override;

private:
    const TapDescription description_;
    const std::shared_ptr<DeviceIO> io_;
};

// One I/O procedure: a tap participant of the tapped device while started. Its buffers exist from the
// start; a cycle only copies the mix into them and calls the block.
class IOProc final : public DeviceIOParticipant {
public:
    explicit IOProc(AudioDeviceIOBlock block);

    bool started() const noexcept { return io_ != nullptr; }
    // Joins `io` (keeping its clock running or not); leaves it. Under the registry's lock.
    OSStatus start(const std::shared_ptr<DeviceIO>& io, bool keepsClockRunning);
    void stop();

    void deviceTap(const DeviceIOCycle& cycle, const float* const* mix, std::uint32_t channels) noexcept override;

private:
    const AudioDeviceIOBlock block_;
    std::shared_ptr<DeviceIO> io_;
    std::vector<float> interleaved_;
    AudioBufferList input_{};
    AudioBufferList output_{};
};

// The aggregate's one input stream: interleaved float at the tapped device's rate, as wide as it was made.
class AggregateStream final : public LocalObject {
public:
    AggregateStream(AudioObjectID id, AudioObjectID device, std::shared_ptr<DeviceIO> io, std::uint32_t channels)
        : LocalObject(id), device_(device), io_(std::move(io)), channels_(channels) {}

protected:
    std::optional<LocalValue> value(const AudioObjectPropertyAddress& address) override;

private:
    const AudioObjectID device_;
    const std::shared_ptr<DeviceIO> io_;
    const std::uint32_t channels_;
};

class AggregateDevice final : public LocalObject, public DeviceRole {
public:
    AggregateDevice(AudioObjectID id, AudioObjectID stream, std::string uid, std::string name, bool autoStart,
                    std::shared_ptr<ProcessTapObject> tap);

    AudioObjectID deviceID() const noexcept override { return id(); }
    std::string uid() override { return uid_; }
    bool canBeDefault(AudioObjectPropertySelector) override { return false; }

    const std::shared_ptr<AggregateStream>& stream() const noexcept { return stream_; }

    // Under the registry's lock from here on.
    const std::shared_ptr<ProcessTapObject>& tap() const noexcept { return tap_; }
    // The tap went: every procedure stops and none can start again.
    void loseTap();
    AudioDeviceIOProcID addProc(AudioDeviceIOBlock block);
    bool owns(AudioDeviceIOProcID proc) const;
    OSStatus start(AudioDeviceIOProcID proc);
    void stop(AudioDeviceIOProcID proc);
    void destroyProc(AudioDeviceIOProcID proc);
    void stopAll();

protected:
    std::optional<LocalValue> value(const AudioObjectPropertyAddress& address) override;

private:
    const std::string uid_;
    const std::string name_;
    const bool autoStart_;
    const std::uint32_t channels_;
    const std::shared_ptr<DeviceIO> io_;
    std::shared_ptr<ProcessTapObject> tap_;
    std::shared_ptr<AggregateStream> stream_;
    std::vector<std::unique_ptr<IOProc>> procs_;
};

class ProcessTaps {
public:
    static ProcessTaps& shared();

    OSStatus createTap(const TapDescription& description, AudioObjectID& out);
    OSStatus destroyTap(AudioObjectID tap);
    OSStatus createAggregate(cf::DictionaryRef description, AudioObjectID& out);
    OSStatus destroyAggregate(AudioObjectID device);
    OSStatus createProc(AudioObjectID device, AudioDeviceIOBlock block, AudioDeviceIOProcID& out);
    OSStatus destroyProc(AudioObjectID device, AudioDeviceIOProcID proc);
    OSStatus start(AudioObjectID device, AudioDeviceIOProcID proc);
    OSStatus stop(AudioObjectID device, AudioDeviceIOProcID proc);

    void setRefusal(OSStatus refusal);
    // Stops every procedure and forgets every tap and aggregate (the server drops their objects itself).
    void reset();

private:
    ProcessTaps() = default;
    // The aggregate `device` names, or the status for an id that is none.
    OSStatus aggregateLocked(AudioObjectID device, std::shared_ptr<AggregateDevice>& out) const;

    mutable std::mutex lock_;
    OSStatus refusal_ = status::noError;
    std::map<AudioObjectID, std::shared_ptr<ProcessTapObject>> taps_;
    std::map<AudioObjectID, std::shared_ptr<AggregateDevice>> aggregates_;
};

}  // namespace platform::hal::detail
