// OutputMeter: the output visualizer. It follows the output route's device: each selection tears down the
// capture of the previous one, sends one all-zero outputMeter event and, on a system that has process taps,
// taps the new device; while a capture runs, a 50 ms timer smooths its six bands (each shown value the
// larger of the new one and 0.72 times the last, 0 below 0.005) and sends an event on every tick, changed or
// not. A device that cannot be tapped is reported once in the event's issue text and not tried again until
// another selection comes in.
//
// All state lives on the meter's own serial queue; select only schedules work there, holding the meter
// weakly. The handler is called on that queue.
#pragma once

#include <Routing/OutputAudioCapturing.hpp>
#include <Routing/OutputSpectrum.hpp>

#include <Protocol/EngineEventEnvelope.hpp>

#include <Dispatch/Queue.hpp>
#include <Dispatch/Time.hpp>
#include <Dispatch/Timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brume {

class OutputMeter : public std::enable_shared_from_this<OutputMeter> {
public:
    static constexpr std::string_view queueLabel = "com.northfen.Brume.output-meter";
    static constexpr std::chrono::milliseconds tickInterval{50};
    static constexpr std::chrono::milliseconds tickLeeway{5};
    static constexpr float decay = 0.72F;
    static constexpr float floor = 0.005F;
    static constexpr std::string_view systemTooOldIssue = "The output visualizer requires macOS 14.2 or later.";
    static constexpr std::string_view unavailableIssuePrefix =
        "Output visualizer unavailable. Allow Brume Engine to capture system audio in System Settings. ";

    using Handler = std::function<void(const EngineEventEnvelope&)>;
    // Starts a capture of the device with this UID, or throws (PhysicalDeviceIOError, whose description
    // goes into the issue text). Runs on the meter's queue.
    using CaptureFactory = std::function<std::shared_ptr<OutputAudioCapturing>(const std::string& deviceUID)>;

    // Idle, no timer yet. The first form taps devices with OutputAudioTap. Any thread.
    static std::shared_ptr<OutputMeter> create(Handler handler);
    static std::shared_ptr<OutputMeter> create(Handler handler, CaptureFactory captures);

    // Cancels the timer and stops the capture.
    ~OutputMeter();
    OutputMeter(const OutputMeter&) = delete;
    OutputMeter& operator=(const OutputMeter&) = delete;

    // Returns at once; the selection is applied on the meter's queue. A UID equal to the last selected one
    // (both none included) changes nothing. Any thread.
    void select(std::optional<std::string> deviceUID);

    const std::shared_ptr<platform::dispatch::Queue>& queue() const noexcept { return queue_; }

private:
    struct Private {};

public:
    OutputMeter(Private, Handler handler, CaptureFactory captures);

private:
    void apply(const std::optional<std::string>& deviceUID);
    void tick();
    void send(std::optional<std::string> issue) const;
    void stopCapture();

    std::shared_ptr<platform::dispatch::Queue> queue_;
    Handler handler_;
    CaptureFactory captures_;
    std::shared_ptr<OutputAudioCapturing> capture_;
    std::shared_ptr<platform::dispatch::Timer> timer_;
    // None at first, so selecting none first changes nothing.
    std::optional<std::string> selectedUID_;
    OutputSpectrum::Levels levels_{};
};

}  // namespace brume
