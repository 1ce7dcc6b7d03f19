// The I/O of one simulated physical device (internal): its own-thread queue, its clock and the cycle.
//
// Everything but the constructor runs on the device's I/O queue (callers reach it through sync), so a
// cycle never overlaps a join, a leave or a reconfiguration and needs no lock. Input planes, the mix and
// the capture storage exist beforehand: the cycle allocates nothing.
#pragma once

#include <HAL/ClientApplication.hpp>
#include <HAL/DeviceIO.hpp>
#include <HAL/PhysicalDeviceDescription.hpp>
#include <HAL/TestControls.hpp>

#include <Dispatch/Queue.hpp>
#include <Dispatch/Timer.hpp>

#include <array>
#include <vector>

namespace platform::hal::detail {

class PhysicalIO final : public DeviceIO {
public:
    PhysicalIO(AudioObjectID device, const test::PhysicalDeviceDescription& description, const Format& format);
    ~PhysicalIO() override;

    AudioObjectID device() const noexcept override { return device_; }
    bool isPresent() const override;
    Format format() const override;
    using DeviceIO::join;
    OSStatus join(DeviceIOParticipant& participant, Role role, bool keepsClockRunning) override;
    void leave(DeviceIOParticipant& participant, Role role) override;

    // The device's widths or rate changed; a new rate re-anchors a running clock. Any thread.
    void configure(double rate, std::uint32_t inputChannels, std::uint32_t outputChannels);
    // The device is gone: the clock stops for good; participants may still leave.
    void shutdown();
    // What the output played so far.
    RecorderCapture capture() const;

private:
    struct Entry {
        DeviceIOParticipant* participant;
        Role role;
        bool keepsClock;
    };

    template <class F>
    auto onIOThread(F&& work) const {
        if (queue_->isCurrent()) {
            return work();
        }
        return queue_->sync(std::forward<F>(work));
    }

    void startClock(bool continueSampleTime);
    void stopClock();
    void scheduleCycle();
    void cycle(std::uint64_t epoch);
    static void cycleBody(void* io);
    void performCycle() noexcept;
    // Step 4: the tap participants take the mix.
    void handOffToTaps(const DeviceIOCycle& cycle, const float* const* mix, std::uint32_t channels) noexcept;
    // Whether a participant that keeps the clock running is still there.
    bool clockWanted() const noexcept;
    void record(std::uint32_t frames, std::uint32_t channels, double sampleTime) noexcept;
    void prune() noexcept;
    std::uint64_t hostTimeOf(std::uint64_t cycle) const noexcept;
    std::uint64_t cycleAfter(std::uint64_t hostTime) const noexcept;

    const AudioObjectID device_;
    const std::shared_ptr<dispatch::Queue> queue_;
    const test::InputSignal signal_;
    const double driftPPM_;
    const std::uint32_t bufferFrames_;

    // I/O thread only from here on.
    Format format_;
    bool present_ = true;
    std::vector<Entry> entries_;
    bool inCycle_ = false;
    bool prunePending_ = false;
    test::IOCycleWrapper wrapper_;
    std::shared_ptr<dispatch::Timer> timer_;
    std::uint64_t epoch_ = 0;
    double clockRate_ = 0;
    std::uint64_t anchorHostTime_ = 0;
    double anchorSampleTime_ = 0;
    std::uint64_t cycleIndex_ = 0;
    std::vector<float> input_;
    std::vector<float> mix_;
    std::array<float*, maximumDeviceIOChannels> inputPlanes_{};
    std::array<float*, maximumDeviceIOChannels> mixPlanes_{};
    RecorderCapture capture_;
    std::size_t captureUsed_ = 0;
    bool capturing_ = false;
};

}  // namespace platform::hal::detail
