// I/O procedures on aggregate devices: a block that receives each I/O cycle of the tapped device, on that
// device's real-time I/O thread, right after its mix is complete (DeviceIO.hpp, step 4). Its input list is
// one interleaved buffer of the tapped device's output width and the cycle's frames; its output list has
// no buffers. The time stamps carry the cycle's sample and host times.
//
// The block must not allocate, lock or wait. Stop (and Destroy) return only once the block is not running
// and will not run again; called from inside the block they take effect after that cycle.
// All functions: any thread but the server's queue; not real-time safe.
#pragma once

#include <HAL/TimeStamp.hpp>
#include <HAL/Types.hpp>

#include <Dispatch/Queue.hpp>

#include <functional>
#include <memory>

namespace platform::hal {

using AudioDeviceIOBlock =
    std::function<void(const AudioTimeStamp* now, const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                       AudioBufferList* outputData, const AudioTimeStamp* outputTime)>;

namespace detail {
class IOProc;
}
using AudioDeviceIOProcID = detail::IOProc*;

// `queue` must be null (the block runs on the I/O thread itself; 'unop' otherwise). parameterError for a
// null result pointer or an empty block, '!obj' for an unknown device, 'nope' for a device that is not an
// aggregate made here.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device,
                                            std::shared_ptr<dispatch::Queue> queue, AudioDeviceIOBlock block);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID);
// 'nope' when the procedure is not the device's, or its tap or tapped device is gone. Starting a started
// procedure, or stopping a stopped one, does nothing.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID);

}  // namespace platform::hal
