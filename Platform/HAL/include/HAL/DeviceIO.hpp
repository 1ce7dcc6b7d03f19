// The I/O of a simulated physical device, as the platform's own I/O clients reach it (the HAL output unit
// of Platform/AudioToolbox, the I/O procedures of process-tap aggregates). Applications never see this:
// they go through those clients.
//
// Each physical device has one real-time I/O thread and one clock on the platform clock (Dispatch's time,
// so manual time drives it). While a participant that keeps the clock running has joined, cycle k of
// `frames` frames runs at anchor + (k + 1) x frames / rate, the rate adjusted by the device's clock drift;
// a new nominal rate re-anchors the clock at the sample where it stands. One cycle, inside the test cycle
// wrapper (test::setIOCycleWrapper), in this order:
//   1. the input stream's block is generated (the device's input signal);
//   2. every input participant receives it;
//   3. the mix is zeroed and every output participant adds its share;
//   4. the mix is handed to every tap participant;
//   5. the mix is appended to the device's output capture.
// A participant that joined without keeping the clock running takes part only while another one keeps it.
// Nothing in a cycle allocates or locks.
#pragma once

#include <HAL/Types.hpp>

#include <cstdint>
#include <memory>

namespace platform::hal {

inline constexpr std::uint32_t maximumDeviceIOFrames = 4096;
inline constexpr std::uint32_t maximumDeviceIOChannels = 32;

// One cycle as its participants see it.
struct DeviceIOCycle {
    // Cycles since the clock (re)started.
    std::uint64_t index;
    std::uint32_t frames;
    // Device sample time of the block's first frame (0 at the clock's start, continuous across a re-anchor).
    double sampleTime;
    // When the cycle is due on the host clock.
    std::uint64_t hostTime;
    // The device's nominal rate.
    double rate;
};

// Something that takes part in a device's cycles. Both calls run on the device's real-time I/O thread,
// inside the cycle wrapper: they must not allocate, lock or wait.
class DeviceIOParticipant {
public:
    virtual ~DeviceIOParticipant() = default;
    // Step 2 (input participants): the captured block, `channels` planes of cycle.frames samples, valid
    // for the call only.
    virtual void deviceInput(const DeviceIOCycle& cycle, const float* const* planes, std::uint32_t channels) noexcept;
    // Step 3 (output participants): add into `channels` planes of cycle.frames samples.
    virtual void deviceOutput(const DeviceIOCycle& cycle, float* const* mix, std::uint32_t channels) noexcept;
    // Step 4 (tap participants): the finished mix, `channels` planes of cycle.frames samples, valid for the
    // call only. Not called for a device without an output stream.
    virtual void deviceTap(const DeviceIOCycle& cycle, const float* const* mix, std::uint32_t channels) noexcept;
};

class DeviceIO {
public:
    enum class Role { input, output, tap };

    // The stream widths (at most 32 each, 0 for no stream), rate and frames per cycle the cycles use.
    struct Format {
        double rate = 0;
        std::uint32_t inputChannels = 0;
        std::uint32_t outputChannels = 0;
        std::uint32_t bufferFrames = 0;
        friend bool operator==(const Format&, const Format&) = default;
    };

    // The I/O of the simulated physical device `device`; null for any other object. Any thread.
    static std::shared_ptr<DeviceIO> of(AudioObjectID device);

    virtual ~DeviceIO() = default;

    virtual AudioObjectID device() const noexcept = 0;
    // False once the device has been removed: its clock has stopped for good.
    virtual bool isPresent() const = 0;
    // Any thread.
    virtual Format format() const = 0;

    // Adds the participant in that role (once per role); the clock starts with the first that keeps it
    // running. 'nope' when the device has been removed. Any thread but the device's I/O thread; not
    // real-time safe.
    OSStatus join(DeviceIOParticipant& participant, Role role) { return join(participant, role, true); }
    virtual OSStatus join(DeviceIOParticipant& participant, Role role, bool keepsClockRunning) = 0;
    // Takes it out; when this returns no cycle calls it any more (a cycle in flight has finished). Called
    // from the participant's own callback it takes effect after that cycle. The clock stops when no
    // participant that keeps it running is left. The participant must leave before it is destroyed.
    virtual void leave(DeviceIOParticipant& participant, Role role) = 0;
};

}  // namespace platform::hal
