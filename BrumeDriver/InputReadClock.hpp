// InputReadClock: tells, by the host clock alone, whether an input read follows on from the previous one.
//
// The driver's I/O entry points receive no cycle times, so a read counts as contiguous with the previous one
// unless it is the first since I/O started or comes more than twice its own duration (its frames at the
// nominal rate) after the previous read. A read that is not contiguous belongs to a recording that starts
// now, and must not begin with the backlog that piled up in the input ring while nobody read it: the device
// has its transport skip that backlog first.
#pragma once

#include <Mach/HostClock.hpp>

#include <atomic>
#include <cstdint>

namespace brume {

class InputReadClock {
public:
    explicit InputReadClock(platform::mach::TimebaseInfo timebase) noexcept;
    InputReadClock(const InputReadClock&) = delete;
    InputReadClock& operator=(const InputReadClock&) = delete;

    // Any thread, real-time safe: I/O started (the device's first client); the next read begins a new run.
    void ioStarted() noexcept { starts_.fetch_add(1, std::memory_order_relaxed); }

    // The reading thread only (the real-time I/O thread), real-time safe, once per read: whether a read of
    // `frames` frames at `sampleRate` Hz made at host time `hostTime` is not contiguous with the previous
    // one. It becomes the previous read. A host time before the previous read's, or a rate that is not
    // above 0, leaves only the first-read rule.
    bool readIsFresh(std::uint32_t frames, double sampleRate, std::uint64_t hostTime) noexcept;

private:
    std::atomic<std::uint64_t> starts_{0};
    const double nanosecondsPerTick_;
    // The reading thread's own.
    std::uint64_t startsSeen_ = 0;
    bool hasPrevious_ = false;
    std::uint64_t previousHostTime_ = 0;
};

}  // namespace brume
