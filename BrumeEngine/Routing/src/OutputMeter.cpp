// The output meter's selections, its tick with the shared meter ballistics, and its events.
#include <Routing/OutputMeter.hpp>

#include <Routing/OutputAudioTap.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>

#include <Foundation/ProcessInfo.hpp>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace brume {

namespace dispatch = platform::dispatch;

// Shows the levels of one selected output device as a stream of events. A selection is passed to
// the meter's queue, where the old capture ends, a new one is made and a timer starts; each tick
// reads the analyser, applies the decay and sends an event. Selections and ticks share that queue,
// so the levels, capture and timer need no lock. The capture comes from a replaceable factory, by
// default an audio tap.
std::shared_ptr<OutputMeter> OutputMeter::create(Handler handler) {
    return create(std::move(handler), [](const std::string& deviceUID) -> std::shared_ptr<OutputAudioCapturing> {
        return std::make_shared<OutputAudioTap>(deviceUID);
    });
}

std::shared_ptr<OutputMeter> OutputMeter::create(Handler handler, CaptureFactory captures) {
    // Shared ownership is required, since the queued blocks and the timer get their weak
    // references from weak_from_this().
    return std::make_shared<OutputMeter>(Private{}, std::move(handler), std::move(captures));
}

OutputMeter::OutputMeter(Private, Handler handler, CaptureFactory captures)
    : queue_(dispatch::Queue::create(std::string(queueLabel))),
      handler_(std::move(handler)),
      captures_(std::move(captures)) {}

// The blocks hold the meter weakly, so none can be using it by now, whichever thread drops the
// last reference.
OutputMeter::~OutputMeter() { stopCapture(); }

void OutputMeter::select(std::optional<std::string> deviceUID) {
    queue_->async([weak = weak_from_this(), deviceUID = std::move(deviceUID)] {
        if (const auto meter = weak.lock()) {
            meter->apply(deviceUID);
        }
    });
}

void OutputMeter::apply(const std::optional<std::string>& deviceUID) {
    if (deviceUID == selectedUID_) {
        return;
    }
    stopCapture();
    selectedUID_ = deviceUID;
    // Zero levels go out at once, so the old device's bars do not linger if the new one is refused
    // or none is selected.
    levels_ = {};
    send(std::nullopt);
    if (!deviceUID) {
        return;
    }
    if (!platform::foundation::ProcessInfo::processInfo().isOperatingSystemAtLeastVersion({14, 2, 0})) {
        send(std::string(systemTooOldIssue));
        return;
    }
    // A refused device keeps its selection, so the same UID is not tried again until another comes in.
    try {
        capture_ = captures_(*deviceUID);
    } catch (const PhysicalDeviceIOError& error) {
        send(std::string(unavailableIssuePrefix) + error.description());
        return;
    } catch (const std::exception& error) {
        send(std::string(unavailableIssuePrefix) + error.what());
        return;
    }
    // A factory may also return null without throwing; then there is no timer and no issue to
    // report.
    if (!capture_) {
        return;
    }
    timer_ = dispatch::Timer::create(queue_);
    // A strong reference here would form a cycle, as the meter owns the timer and the timer its
    // handler.
    timer_->setEventHandler([weak = weak_from_this()] {
        if (const auto meter = weak.lock()) {
            meter->tick();
        }
    });
    timer_->schedule(dispatch::Time::now(), tickInterval, tickLeeway);
    timer_->resume();
}

void OutputMeter::tick() {
    if (!capture_) {
        return;
    }
    // Once blocks stop arriving, the analyser reports zeros, and the bars then sink through the
    // decay below.
    const auto fresh = capture_->spectrum().currentLevels(dispatch::Time::now().uptimeNanoseconds());
    for (std::size_t i = 0; i < levels_.size(); ++i) {
        // Rises show at once, falls are gradual: with a decay of 0.9, a bar at 0.8 and a fresh
        // level of 0.5, the bar goes to 0.72. Below the floor it snaps to 0, as multiplying alone
        // would leave a long tail.
        const float shown = std::max(fresh[i], levels_[i] * decay);
        levels_[i] = shown < floor ? 0.0F : shown;
    }
    send(std::nullopt);
}

void OutputMeter::send(std::optional<std::string> issue) const {
    if (handler_) {
        handler_(EngineEventEnvelope(EngineEventEnvelope::currentVersion,
                                     EngineEvent::outputMeter(std::vector<float>(levels_.begin(), levels_.end()),
                                                              std::move(issue))));
    }
}

void OutputMeter::stopCapture() {
    if (timer_) {
        // The timer goes first, so that no further ticks are scheduled for a capture that is being
        // taken down.
        timer_->cancel();
        timer_.reset();
    }
    if (capture_) {
        capture_->stop();
        capture_.reset();
    }
}

}  // namespace brume
