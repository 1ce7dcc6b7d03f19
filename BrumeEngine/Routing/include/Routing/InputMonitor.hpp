// InputMonitor: plays the processed input on a physical output device through an output I/O of its own,
// beside the output route's. It opens that I/O through the device factory with its buffer's render as the
// render handler, and switches the capture queue on once it plays, off when it stops.
//
// start and stop run on the input coordinator's control queue, one at a time.
#pragma once

#include <Routing/InputMonitorBuffer.hpp>
#include <Routing/PhysicalDeviceIO.hpp>
#include <Routing/PhysicalDeviceIOFactory.hpp>

#include <BrumeCore/AudioStreamFormat.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brume {

class InputMonitor {
public:
    // `format` is the monitor's processing format; its rate is replaced at each start.
    InputMonitor(std::shared_ptr<InputMonitorBuffer> buffer, const AudioStreamFormat& format,
                 std::shared_ptr<PhysicalDeviceIOFactory> factory);
    // Stops first.
    ~InputMonitor();
    InputMonitor(const InputMonitor&) = delete;
    InputMonitor& operator=(const InputMonitor&) = delete;

    // Plays on the output device with that UID at that rate; nothing to do when it already does. The new
    // I/O is opened before the previous one stops and started after, so a failure before that point leaves
    // the previous monitor playing; a failed start leaves the monitor stopped. Throws
    // RouteCoordinatorError::virtualEndpointLoop for a virtual endpoint, PhysicalDeviceIOError for the
    // device's format (unsupportedFormat also for a width outside 1 to 32), the open and the start.
    void start(const std::string& outputUID, double sampleRate);
    // Switches the capture off and closes the I/O; a stopped monitor stays as it is.
    void stop();

    const std::shared_ptr<InputMonitorBuffer>& buffer() const noexcept { return buffer_; }
    const AudioStreamFormat& format() const noexcept { return format_; }
    const std::shared_ptr<PhysicalDeviceIO>& io() const noexcept { return io_; }
    const std::optional<std::string>& outputUID() const noexcept { return outputUID_; }
    const std::optional<double>& sampleRate() const noexcept { return sampleRate_; }

private:
    std::shared_ptr<InputMonitorBuffer> buffer_;
    AudioStreamFormat format_;
    std::shared_ptr<PhysicalDeviceIOFactory> factory_;
    std::shared_ptr<PhysicalDeviceIO> io_;
    std::optional<std::string> outputUID_;
    std::optional<double> sampleRate_;
};

}  // namespace brume
