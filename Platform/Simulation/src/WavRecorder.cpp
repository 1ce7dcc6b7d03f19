// The device tap and the file writer.
#include "WavRecorder.hpp"

#include <Simulation/SimulatedSystem.hpp>

#include <sndfile.h>

#include <algorithm>
#include <chrono>

namespace platform::simulation::detail {

namespace {

// At 48000 frames per second this is 192000 frames, or 384000 floats in stereo.
constexpr double ringSeconds = 4.0;
// About 2400 frames gather per pass at 48000, a small part of the ring.
constexpr auto drainInterval = std::chrono::milliseconds(50);

SNDFILE* sound(void* file) { return static_cast<SNDFILE*>(file); }

}  // namespace

WavRecorder::WavRecorder(hal::AudioObjectID device, std::uint32_t channels, double rate,
                         const std::filesystem::path& file)
    : io_(hal::DeviceIO::of(device)), channels_(channels) {
    if (!io_ || channels == 0) {
        throw SimulationError("wavFile: device " + std::to_string(device) + " has no output to record");
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    file_ = sf_open(file.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) {
        throw SimulationError("wavFile: " + file.string() + ": " + sf_strerror(nullptr));
    }
    sf_command(sound(file_), SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    capacityFrames_ = static_cast<std::uint64_t>(rate * ringSeconds);
    ring_.assign(capacityFrames_ * channels, 0.0F);
    writer_ = std::thread([this] { drain(); });
    // A throwing constructor runs no destructor, and destroying a joinable thread ends the
    // process, so the writer is stopped and the file closed by hand here.
    if (io_->join(*this, hal::DeviceIO::Role::tap, false) != 0) {
        {
            const std::lock_guard guard{lock_};
            stopping_ = true;
        }
        wake_.notify_all();
        writer_.join();
        sf_close(sound(file_));
        throw SimulationError("wavFile: the device's I/O refused the recorder");
    }
}

WavRecorder::~WavRecorder() {
    // The order matters: leave the device, let the writer make its last pass, and close the file
    // only after the join, since drain() writes through it.
    io_->leave(*this, hal::DeviceIO::Role::tap);
    {
        const std::lock_guard guard{lock_};
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
    sf_close(sound(file_));
}

void WavRecorder::deviceTap(const hal::DeviceIOCycle& cycle, const float* const* mix,
                            std::uint32_t channels) noexcept {
    const auto written = written_.load(std::memory_order_relaxed);
    const auto read = read_.load(std::memory_order_acquire);
    // With a capacity of 192000, written 200000 and read 10000, there is room for 2000 frames, and
    // the next goes to slot 8000.
    const auto room = capacityFrames_ - (written - read);
    const auto frames = std::min<std::uint64_t>(cycle.frames, room);
    for (std::uint64_t i = 0; i < frames; ++i) {
        float* frame = ring_.data() + ((written + i) % capacityFrames_) * channels_;
        for (std::uint32_t c = 0; c < channels_; ++c) {
            frame[c] = c < channels ? mix[c][i] : 0.0F;
        }
    }
    // Published after the samples are in place; drain() pairs this with its acquire load.
    written_.store(written + frames, std::memory_order_release);
    if (frames < cycle.frames) {
        dropped_.fetch_add(cycle.frames - frames, std::memory_order_relaxed);
    }
}

void WavRecorder::drain() {
    for (;;) {
        bool last = false;
        {
            std::unique_lock guard{lock_};
            // The tap never signals, which keeps the I/O thread off the lock; only stopping ends
            // the wait early.
            wake_.wait_for(guard, drainInterval, [this] { return stopping_; });
            // Taken before draining, so a stop is followed by one full pass.
            last = stopping_;
        }
        auto read = read_.load(std::memory_order_relaxed);
        const auto written = written_.load(std::memory_order_acquire);
        while (read < written) {
            const auto start = read % capacityFrames_;
            // Stops at the ring's end: read 190000 and written 195000 give 2000 frames, then 3000
            // from slot 0.
            const auto count = std::min(written - read, capacityFrames_ - start);
            sf_writef_float(sound(file_), ring_.data() + start * channels_, static_cast<sf_count_t>(count));
            read += count;
            read_.store(read, std::memory_order_release);
        }
        if (last) {
            return;
        }
    }
}

}  // namespace platform::simulation::detail
