// The public calls of process taps, aggregate devices and I/O procedures, tap descriptions, and the tap
// test control.
#include <HAL/AggregateDevice.hpp>
#include <HAL/DeviceIOProc.hpp>
#include <HAL/ProcessTap.hpp>
#include <HAL/TapTestControls.hpp>

#include "ProcessTaps.hpp"

#include <uuid/uuid.h>

#include <cstring>

namespace platform::hal {

using detail::ProcessTaps;

// Each description built here gets a random UUID of its own, so two made from the same processes,
// device and stream still differ.
TapDescription::TapDescription(std::vector<AudioObjectID> processesToExclude, std::string deviceUID,
                               std::uint32_t stream)
    : excluded_(std::move(processesToExclude)), deviceUID_(std::move(deviceUID)), stream_(stream) {
    uuid_t random{};
    uuid_generate_random(random);
    // `uuid_t` is a plain array and cannot be assigned, hence the memcpy here and in `uuidString`.
    std::memcpy(uuid_.bytes.data(), random, uuid_.bytes.size());
}

std::string TapDescription::uuidString() const {
    uuid_t bytes{};
    std::memcpy(bytes, uuid_.bytes.data(), uuid_.bytes.size());
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens; the terminating zero makes 37.
    char text[37] = {};
    uuid_unparse_upper(bytes, text);
    return text;
}

// Only the pointers are checked here. Everything else about the description is left to
// `ProcessTaps`, whose status is returned unchanged.
OSStatus AudioHardwareCreateProcessTap(const TapDescription* description, AudioObjectID* outTapID) {
    if (description == nullptr || outTapID == nullptr) {
        return status::parameterError;
    }
    return ProcessTaps::shared().createTap(*description, *outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) { return ProcessTaps::shared().destroyTap(tapID); }

OSStatus AudioHardwareCreateAggregateDevice(cf::DictionaryRef description, AudioObjectID* outDeviceID) {
    if (description == nullptr || outDeviceID == nullptr) {
        return status::parameterError;
    }
    return ProcessTaps::shared().createAggregate(description, *outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
    return ProcessTaps::shared().destroyAggregate(deviceID);
}

// Parameters are checked before the queue, so a call with a queue but no block gives
// `parameterError`.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device,
                                            std::shared_ptr<dispatch::Queue> queue, AudioDeviceIOBlock block) {
    if (outIOProcID == nullptr || !block) {
        return status::parameterError;
    }
    // Running the block on a caller's queue is not supported; `queue` must be null.
    if (queue) {
        return status::unsupportedOperation;
    }
    return ProcessTaps::shared().createProc(device, std::move(block), *outIOProcID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
    return ProcessTaps::shared().destroyProc(device, ioProcID);
}

// The device and procedure ids are passed on as they are, so the status for an unknown pair is the
// one `ProcessTaps` gives.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
    return ProcessTaps::shared().start(device, ioProcID);
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
    return ProcessTaps::shared().stop(device, ioProcID);
}

namespace test {

void setProcessTapStatus(OSStatus refusal) { ProcessTaps::shared().setRefusal(refusal); }

}  // namespace test

}  // namespace platform::hal
