// Starting and stopping the monitor's output I/O, in the order that keeps a working monitor playing until
// its replacement is ready.
#include <Routing/InputMonitor.hpp>

#include <Routing/PhysicalDeviceIOError.hpp>
#include <Routing/RouteCoordinatorError.hpp>

#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>

#include <utility>

namespace brume {

namespace {

// Plays the monitor buffer on a chosen output device. A start checks and opens a new I/O first,
// stops the old one, empties the ring and only then starts the new one. The ring accepts capture
// only while an I/O is running to read it. Stopping closes that gate before it takes the I/O down.
bool usableWidth(std::uint32_t channels) noexcept { return channels >= 1 && channels <= 32; }

}  // namespace

InputMonitor::InputMonitor(std::shared_ptr<InputMonitorBuffer> buffer, const AudioStreamFormat& format,
                           std::shared_ptr<PhysicalDeviceIOFactory> factory)
    : buffer_(std::move(buffer)), format_(format), factory_(std::move(factory)) {}

InputMonitor::~InputMonitor() { stop(); }

void InputMonitor::start(const std::string& outputUID, double sampleRate) {
    // Both values are empty after a stop or a failed start, so a repeated request is skipped only
    // while that monitor is running.
    if (outputUID_ == outputUID && sampleRate_ == sampleRate) {
        return;
    }
    // Monitoring into a virtual endpoint would feed the monitor's sound back into the routing.
    if (BrumeVirtualEndpointUIDs::all().contains(outputUID)) {
        throw RouteCoordinatorError::virtualEndpointLoop();
    }
    const AudioStreamFormat device = factory_->discoverFormat(outputUID, AudioDirection::output);
    if (!usableWidth(format_.channels()) || !usableWidth(device.channels())) {
        throw PhysicalDeviceIOError::unsupportedFormat();
    }
    auto io = factory_->makeRenderIO(
        AudioDirection::output,
        [buffer = buffer_](platform::hal::AudioBufferList* buffers, std::uint32_t frames) {
            return buffer->render(buffers, frames);
        },
        nullptr, nullptr);
    // The width is the monitor's and not the device's: a mono monitor on a stereo device opens
    // with one channel.
    const AudioStreamFormat format(sampleRate, format_.channels(), format_.interleaved(), format_.sampleRepresentation());
    try {
        io->open(outputUID, AudioDirection::output, format);
    } catch (...) {
        io->close();
        throw;
    }
    // Up to here a failure leaves the previous monitor playing. From here on it is gone, and a
    // failed start leaves none.
    stop();
    // Nothing reads the queue now: the capture is off and the previous I/O has stopped.
    buffer_->ring().drain();
    try {
        io->start();
    } catch (...) {
        io->stop();
        io->close();
        throw;
    }
    io_ = std::move(io);
    outputUID_ = outputUID;
    sampleRate_ = sampleRate;
    // Enabled last, so that no frames pile up before the new I/O reads them.
    buffer_->ring().setEnabled(true);
}

void InputMonitor::stop() {
    if (buffer_) {
        buffer_->ring().setEnabled(false);
    }
    if (io_) {
        io_->stop();
        io_->close();
    }
    io_.reset();
    outputUID_.reset();
    sampleRate_.reset();
}

}  // namespace brume
