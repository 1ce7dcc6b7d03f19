// What a simulated physical device is made of: identity, stream buffers per direction, rates and how a
// rate switch behaves, the preferred layouts and stereo pairs, the output volume and mute, the I/O buffer
// size, the clock's drift, the input signal and how much of the output mix is kept.
//
// Every field has a default, so a description names only what a test cares about. Values are taken raw:
// a volume of 1.7 reads back as 1.7, a layout as exactly the labels given.
#pragma once

#include <HAL/Types.hpp>

#include <Dispatch/Time.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform::hal::test {

// Fills `frames` samples of each of `channels` planes for the block that starts at `sampleTime` on a
// device running at `rate`. Runs on the device's real-time I/O thread: it must not allocate, lock or wait.
using InputSignal = std::function<void(float* const* planes, std::uint32_t channels, std::uint32_t frames,
                                       double sampleTime, double rate)>;

namespace signal {
InputSignal silence();
// amplitude x sin(2 pi hz t), t counted in device samples from the clock's start; the same on every channel.
InputSignal sine(double hz, float amplitude);
// The per-channel ramp of testSignalSample (ClientApplication.hpp), frame = device sample time.
InputSignal testSignal();
// 1 at device sample `frame` on every channel, 0 elsewhere.
InputSignal impulse(std::uint64_t frame);
// `value` everywhere (NaN and infinities included).
InputSignal constant(float value);
}  // namespace signal

// How a device takes a write of 'nsrt' to an offered rate. A refusal is an injected status.
class RateSwitch {
public:
    enum class Kind { immediate, delayed, never };

    static RateSwitch immediate() noexcept { return RateSwitch{Kind::immediate, dispatch::Duration::zero()}; }
    // The write answers 0 at once; the rate and its notices follow `delay` later on the platform clock.
    static RateSwitch after(dispatch::Duration delay) noexcept { return RateSwitch{Kind::delayed, delay}; }
    // The write answers 0 and the rate stays as it was.
    static RateSwitch never() noexcept { return RateSwitch{Kind::never, dispatch::Duration::zero()}; }

    Kind kind() const noexcept { return kind_; }
    dispatch::Duration delay() const noexcept { return delay_; }
    friend bool operator==(const RateSwitch&, const RateSwitch&) = default;

private:
    RateSwitch(Kind kind, dispatch::Duration delay) noexcept : kind_(kind), delay_(delay) {}
    Kind kind_;
    dispatch::Duration delay_;
};

// A preferred channel layout ('srnd'): tag, bitmap and one description per label (flags and coordinates 0).
struct ChannelLayoutValue {
    std::uint32_t tag = 0;
    std::uint32_t bitmap = 0;
    std::vector<std::uint32_t> labels;
    friend bool operator==(const ChannelLayoutValue&, const ChannelLayoutValue&) = default;
};

// A device control on the output scope: its value and whether a client may set it.
template <class T>
struct DeviceControl {
    bool settable = true;
    T value{};
    friend bool operator==(const DeviceControl&, const DeviceControl&) = default;
};

class PhysicalDeviceDescription {
public:
    PhysicalDeviceDescription(std::string uid, std::string name, std::string manufacturer)
        : uid_(std::move(uid)), name_(std::move(name)), manufacturer_(std::move(manufacturer)) {}

    const std::string& uid() const noexcept { return uid_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& manufacturer() const noexcept { return manufacturer_; }

    // The buffers of the stream configuration ('slay') of `scope` ('inpt' or 'outp'), channels per buffer;
    // empty means no stream that way. The stream's width is their sum; I/O carries at most 32 channels.
    const std::vector<std::uint32_t>& streamBuffers(AudioObjectPropertyScope scope) const {
        return buffers_[index(scope)];
    }
    void setStreamBuffers(AudioObjectPropertyScope scope, std::vector<std::uint32_t> buffers) {
        buffers_[index(scope)] = std::move(buffers);
    }
    // One buffer of that many channels (0: no stream).
    std::uint32_t inputChannels() const noexcept { return sum(buffers_[0]); }
    void setInputChannels(std::uint32_t channels) { buffers_[0] = single(channels); }
    std::uint32_t outputChannels() const noexcept { return sum(buffers_[1]); }
    void setOutputChannels(std::uint32_t channels) { buffers_[1] = single(channels); }

    double nominalRate() const noexcept { return nominalRate_; }
    void setNominalRate(double rate) noexcept { nominalRate_ = rate; }
    const std::vector<AudioValueRange>& availableRates() const noexcept { return availableRates_; }
    void setAvailableRates(std::vector<AudioValueRange> rates) { availableRates_ = std::move(rates); }
    const RateSwitch& rateSwitch() const noexcept { return rateSwitch_; }
    void setRateSwitch(RateSwitch rateSwitch) noexcept { rateSwitch_ = rateSwitch; }

    // 'srnd' of `scope`; none: the device has no such property.
    const std::optional<ChannelLayoutValue>& preferredLayout(AudioObjectPropertyScope scope) const {
        return layouts_[index(scope)];
    }
    void setPreferredLayout(AudioObjectPropertyScope scope, std::optional<ChannelLayoutValue> layout) {
        layouts_[index(scope)] = std::move(layout);
    }
    // 'dch2' of `scope` (1-based channel numbers); none: the device has no such property.
    const std::optional<std::pair<std::uint32_t, std::uint32_t>>& preferredStereoPair(
        AudioObjectPropertyScope scope) const {
        return stereoPairs_[index(scope)];
    }
    void setPreferredStereoPair(AudioObjectPropertyScope scope,
                                std::optional<std::pair<std::uint32_t, std::uint32_t>> pair) {
        stereoPairs_[index(scope)] = pair;
    }

    // 'vmvc' (32-bit float) and 'mute' (unsigned 32-bit) on 'outp', element 0; none: no such control.
    const std::optional<DeviceControl<float>>& volume() const noexcept { return volume_; }
    void setVolume(std::optional<DeviceControl<float>> volume) noexcept { volume_ = volume; }
    const std::optional<DeviceControl<std::uint32_t>>& mute() const noexcept { return mute_; }
    void setMute(std::optional<DeviceControl<std::uint32_t>> mute) noexcept { mute_ = mute; }

    // Frames per I/O cycle, 1 to 4096.
    std::uint32_t ioBufferFrames() const noexcept { return ioBufferFrames_; }
    void setIOBufferFrames(std::uint32_t frames) noexcept { ioBufferFrames_ = frames; }
    // How far the device's clock runs from its nominal rate, in parts per million (positive: faster).
    double clockDriftPPM() const noexcept { return clockDriftPPM_; }
    void setClockDriftPPM(double ppm) noexcept { clockDriftPPM_ = ppm; }

    // What the input stream delivers (silence unless set).
    const InputSignal& inputSignal() const noexcept { return inputSignal_; }
    void setInputSignal(InputSignal signal) { inputSignal_ = std::move(signal); }
    // Samples of the output mix kept for deviceOutputCapture (its counts and digest cover every cycle);
    // 0: the output is not captured at all.
    std::size_t outputCaptureCapacity() const noexcept { return outputCaptureCapacity_; }
    void setOutputCaptureCapacity(std::size_t samples) noexcept { outputCaptureCapacity_ = samples; }

private:
    static std::size_t index(AudioObjectPropertyScope which) {
        if (which == scope::input) {
            return 0;
        }
        if (which == scope::output) {
            return 1;
        }
        throw std::invalid_argument("a stream scope is 'inpt' or 'outp'");
    }
    static std::uint32_t sum(const std::vector<std::uint32_t>& buffers) noexcept {
        std::uint32_t total = 0;
        for (const auto channels : buffers) {
            total += channels;
        }
        return total;
    }
    static std::vector<std::uint32_t> single(std::uint32_t channels) {
        return channels > 0 ? std::vector<std::uint32_t>{channels} : std::vector<std::uint32_t>{};
    }

    std::string uid_;
    std::string name_;
    std::string manufacturer_;
    std::vector<std::uint32_t> buffers_[2] = {{}, {2}};
    double nominalRate_ = 48000.0;
    std::vector<AudioValueRange> availableRates_{{44100.0, 44100.0}, {48000.0, 48000.0}, {96000.0, 96000.0}};
    RateSwitch rateSwitch_ = RateSwitch::immediate();
    std::optional<ChannelLayoutValue> layouts_[2];
    std::optional<std::pair<std::uint32_t, std::uint32_t>> stereoPairs_[2];
    std::optional<DeviceControl<float>> volume_;
    std::optional<DeviceControl<std::uint32_t>> mute_;
    std::uint32_t ioBufferFrames_ = 512;
    double clockDriftPPM_ = 0;
    InputSignal inputSignal_;
    std::size_t outputCaptureCapacity_ = 0;
};

}  // namespace platform::hal::test
