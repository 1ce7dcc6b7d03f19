// WavRecorder (internal): keeps what a simulated physical device plays in a 32-bit float WAV file. It taps
// the device's finished mix on the device's I/O thread into a ring set aside beforehand (what does not
// fit is dropped and counted), and a writer thread of its own drains the ring into the file. The header is
// rewritten after every write, so the file is whole even when the process is killed.
#pragma once

#include <HAL/DeviceIO.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::simulation::detail {

class WavRecorder final : public hal::DeviceIOParticipant {
public:
    // Opens (truncates) the file for `channels` channels at `rate` and joins the device's I/O as a tap
    // that does not keep its clock running. Throws SimulationError.
    WavRecorder(hal::AudioObjectID device, std::uint32_t channels, double rate, const std::filesystem::path& file);
    // Leaves the device, drains what is left and closes the file.
    ~WavRecorder() override;
    WavRecorder(const WavRecorder&) = delete;
    WavRecorder& operator=(const WavRecorder&) = delete;

    // Device I/O thread.
    void deviceTap(const hal::DeviceIOCycle& cycle, const float* const* mix, std::uint32_t channels) noexcept override;

    std::uint64_t droppedFrames() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    void drain();

    std::shared_ptr<hal::DeviceIO> io_;
    std::uint32_t channels_;
    void* file_ = nullptr;  // SNDFILE*
    // Interleaved frames; positions count frames and only grow.
    std::vector<float> ring_;
    std::uint64_t capacityFrames_;
    std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by lock_
    std::thread writer_;
};

}  // namespace platform::simulation::detail
