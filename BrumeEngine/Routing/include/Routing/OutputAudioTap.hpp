// OutputAudioTap: the output visualizer's capture. A private process tap on stream 0 of an output device
// (excluding no process, muting nothing), wrapped in a private aggregate device whose I/O procedure runs on
// the device's real-time I/O thread and hands each tapped block to a six-band analyser sized from the tap's
// format. The aggregate's UID starts with the visualizer prefix, so the device lists never show it.
//
// Made and stopped on the output meter's queue (any thread but the audio server's and the devices' I/O
// threads); the I/O procedure allocates nothing.
#pragma once

#include <Routing/OutputAudioCapturing.hpp>
#include <Routing/OutputSpectrum.hpp>

#include <CoreFoundation/Dictionary.hpp>
#include <Dispatch/Queue.hpp>
#include <HAL/AggregateDevice.hpp>
#include <HAL/DeviceIOProc.hpp>
#include <HAL/ProcessTap.hpp>
#include <HAL/Types.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brume {

class OutputAudioTap final : public OutputAudioCapturing {
public:
    static constexpr std::string_view tapName = "Brume Output Visualizer";
    static constexpr std::string_view aggregateDeviceName = "Brume Visualizer";

    // The platform calls a capture is built with; the defaults are the real ones. Tests replace one to see
    // what it was given or to make that step fail. Tearing down always uses the real calls.
    struct Calls {
        std::function<platform::hal::OSStatus(const platform::hal::TapDescription* description,
                                              platform::hal::AudioObjectID* tapID)>
            createProcessTap = platform::hal::AudioHardwareCreateProcessTap;
        // Reads the tap's format ('tfmt').
        std::function<platform::hal::OSStatus(platform::hal::AudioObjectID object,
                                              const platform::hal::AudioObjectPropertyAddress* address,
                                              std::uint32_t* ioDataSize, void* data)>
            getPropertyData = defaultGetPropertyData;
        std::function<platform::hal::OSStatus(platform::cf::DictionaryRef description,
                                              platform::hal::AudioObjectID* deviceID)>
            createAggregateDevice = platform::hal::AudioHardwareCreateAggregateDevice;
        std::function<platform::hal::OSStatus(platform::hal::AudioDeviceIOProcID* ioProc,
                                              platform::hal::AudioObjectID device,
                                              std::shared_ptr<platform::dispatch::Queue> queue,
                                              platform::hal::AudioDeviceIOBlock block)>
            createIOProc = platform::hal::AudioDeviceCreateIOProcIDWithBlock;
        std::function<platform::hal::OSStatus(platform::hal::AudioObjectID device,
                                              platform::hal::AudioDeviceIOProcID ioProc)>
            start = platform::hal::AudioDeviceStart;

        static platform::hal::OSStatus defaultGetPropertyData(platform::hal::AudioObjectID object,
                                                              const platform::hal::AudioObjectPropertyAddress* address,
                                                              std::uint32_t* ioDataSize, void* data);
    };

    // Taps the output device with this UID and starts the capture. Throws PhysicalDeviceIOError:
    // audioUnit(status) when the tap, its format read, the aggregate device, its I/O procedure or the start
    // is refused; unsupportedFormat for a tap format other than 32-bit float linear PCM or an analyser
    // that cannot be built for it. Whatever was created before a failure is destroyed again.
    explicit OutputAudioTap(const std::string& deviceUID);
    OutputAudioTap(const std::string& deviceUID, const Calls& calls);
    // Stops.
    ~OutputAudioTap() override;
    OutputAudioTap(const OutputAudioTap&) = delete;
    OutputAudioTap& operator=(const OutputAudioTap&) = delete;

    const OutputSpectrum& spectrum() const noexcept override { return *spectrum_; }
    // Stops and destroys the I/O procedure, then the aggregate device, then the tap, each only while it
    // exists. Returns once the I/O procedure no longer runs.
    void stop() override;

    // 0 once destroyed.
    platform::hal::AudioObjectID tapID() const noexcept { return tapID_; }
    platform::hal::AudioObjectID deviceID() const noexcept { return deviceID_; }

private:
    std::unique_ptr<OutputSpectrum> spectrum_;
    platform::hal::AudioObjectID tapID_ = 0;
    platform::hal::AudioObjectID deviceID_ = 0;
    platform::hal::AudioDeviceIOProcID ioProc_ = nullptr;
};

}  // namespace brume
