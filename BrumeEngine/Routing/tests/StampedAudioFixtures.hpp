// Shared by the output route's end-to-end tests that follow single frames from an application to a physical
// device: a player whose every frame carries the virtual device's sample time it was played at, a log of the
// application's I/O cycles on the host clock, a tap on the physical device that decodes what each of its
// cycles played (and how much the output ring still held), and a fixture with the real driver bundle in the
// simulated audio server, every device cycle inside the real-time guard.
#pragma once

#include "DriverHostedTransport.hpp"
#include "RoutingTestSupport.hpp"

#include <Routing/CoreAudioDriverTransportControl.hpp>
#include <Routing/DefaultPhysicalDeviceIOFactory.hpp>
#include <Routing/PassthroughRouteChain.hpp>
#include <Routing/RouteCoordinator.hpp>
#include <Routing/SharedAudioTransportOwner.hpp>

#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeTest/RealtimeGuard.hpp>

#include <HAL/DeviceIO.hpp>
#include <Mach/HostClock.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace routingtest::stamped {

using brume::AudioDirection;
using brume::AudioStreamFormat;
using brume::RouteCoordinator;
using brume::RouteSessionState;


// Stamps wrap after 2^24 frames (349 s at 48 kHz).
constexpr std::uint32_t stampMask = (1u << 24) - 1;

// A 12-bit value as an odd multiple of 1/8192 less a half: exact in a float, never 0 (silence).
constexpr float code12(std::uint32_t value) noexcept {
    return static_cast<float>(2 * (value & 4095u) + 1) * (1.0f / 8192.0f) - 0.5f;
}

// Channel 0 carries the low 12 bits of the frame's stamp, channel 1 the high 12; every further channel a
// value of its own, so that a swapped or lost channel shows.
constexpr float stampSample(std::uint64_t stamp, std::uint32_t channel) noexcept {
    if (channel == 0) {
        return code12(static_cast<std::uint32_t>(stamp));
    }
    if (channel == 1) {
        return code12(static_cast<std::uint32_t>(stamp >> 12));
    }
    return code12(static_cast<std::uint32_t>(stamp + 977u * channel));
}

inline std::optional<std::uint32_t> decode12(float sample) noexcept {
    const float scaled = (sample + 0.5f) * 8192.0f;
    const auto odd = static_cast<std::int64_t>(std::lround(scaled));
    if (static_cast<float>(odd) != scaled || odd % 2 == 0 || odd < 1 || odd > 8191) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>((odd - 1) / 2);
}

// One application cycle: the virtual device's sample time of its first frame and when it ran.
struct AppCycle {
    double sampleTime;
    std::uint64_t hostTime;
};

// The player's render: stamps and logs its cycles into storage set aside up front.
class StampedPlayer {
public:
    explicit StampedPlayer(std::size_t capacity = 1u << 17) : cycles_(capacity) {}

    hal::PlayerRenderFunction render() {
        return [this](float* interleaved, std::uint32_t frames, std::uint32_t channels, double sampleTime) {
            const auto first = static_cast<std::uint64_t>(sampleTime);
            for (std::uint32_t i = 0; i < frames; ++i) {
                for (std::uint32_t c = 0; c < channels; ++c) {
                    interleaved[std::size_t{i} * channels + c] = stampSample(first + i, c);
                }
            }
            const auto n = count_.load(std::memory_order_relaxed);
            if (n < cycles_.size()) {
                cycles_[n] = {sampleTime, platform::mach::absoluteTime()};
                count_.store(n + 1, std::memory_order_release);
            }
            played_.store(played_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
        };
    }

    // When the cycle that played `stamp` ran; none when no logged cycle did.
    std::optional<std::uint64_t> hostTimeOf(std::uint64_t stamp, std::uint32_t framesPerCycle) const {
        const auto n = count_.load(std::memory_order_acquire);
        const auto end = cycles_.begin() + static_cast<std::ptrdiff_t>(n);
        const auto after = std::upper_bound(cycles_.begin(), end, static_cast<double>(stamp),
                                            [](double s, const AppCycle& cycle) { return s < cycle.sampleTime; });
        if (after == cycles_.begin()) {
            return std::nullopt;
        }
        const auto& cycle = *(after - 1);
        if (static_cast<double>(stamp) >= cycle.sampleTime + framesPerCycle) {
            return std::nullopt;
        }
        return cycle.hostTime;
    }
    std::uint64_t framesPlayed() const { return played_.load(std::memory_order_acquire); }

private:
    std::vector<AppCycle> cycles_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::uint64_t> played_{0};
};

// What one cycle of the physical device played.
struct TapCycle {
    std::uint64_t hostTime;
    std::uint32_t frames;
    // The stamp of the first frame that carried one.
    std::optional<std::uint32_t> firstStamp;
    // Frames without a stamp (silence), frames whose other channels do not match their stamp.
    std::uint32_t silentFrames;
    std::uint32_t corruptFrames;
    // Frames with any sample other than 0 (stamped or not: converted audio counts too).
    std::uint32_t audibleFrames;
    // Stamps skipped since the previous stamped frame (frames that never played), and steps backwards.
    std::uint32_t missingFrames;
    std::uint32_t backwardSteps;
    // What the output ring still held after the cycle.
    std::uint32_t backlog;
};

// Sits on a physical device as a tap participant (it never keeps the clock running itself).
class SpeakerTap final : public hal::DeviceIOParticipant {
public:
    SpeakerTap(AudioObjectID device, std::shared_ptr<brume::BoundedAudioRing> ring, std::size_t capacity = 1u << 17)
        : io_(hal::DeviceIO::of(device)), ring_(std::move(ring)), cycles_(capacity) {
        EXPECT_NE(io_, nullptr);
        if (io_) {
            EXPECT_EQ(io_->join(*this, hal::DeviceIO::Role::tap, false), 0);
        }
    }
    ~SpeakerTap() override {
        if (io_) {
            io_->leave(*this, hal::DeviceIO::Role::tap);
        }
    }
    SpeakerTap(const SpeakerTap&) = delete;
    SpeakerTap& operator=(const SpeakerTap&) = delete;

    void deviceTap(const hal::DeviceIOCycle& cycle, const float* const* mix, std::uint32_t channels) noexcept override {
        TapCycle record{cycle.hostTime, cycle.frames, std::nullopt, 0, 0, 0, 0, 0, 0};
        for (std::uint32_t i = 0; i < cycle.frames; ++i) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                if (mix[c][i] != 0.0f) {
                    ++record.audibleFrames;
                    break;
                }
            }
            const auto low = channels > 1 ? decode12(mix[0][i]) : std::nullopt;
            const auto high = channels > 1 ? decode12(mix[1][i]) : std::nullopt;
            if (!low || !high) {
                ++record.silentFrames;
                continue;
            }
            const std::uint32_t stamp = *low | (*high << 12);
            for (std::uint32_t c = 2; c < channels; ++c) {
                if (mix[c][i] != stampSample(stamp, c)) {
                    ++record.corruptFrames;
                    break;
                }
            }
            if (!record.firstStamp) {
                record.firstStamp = stamp;
            }
            if (last_) {
                const std::uint32_t step = (stamp - *last_) & stampMask;
                if (step == 0 || step > stampMask / 2) {
                    ++record.backwardSteps;
                } else {
                    record.missingFrames += step - 1;
                }
            }
            last_ = stamp;
        }
        record.backlog = ring_ ? ring_->availableFrames() : 0;
        const auto n = count_.load(std::memory_order_relaxed);
        if (n < cycles_.size()) {
            cycles_[n] = record;
            count_.store(n + 1, std::memory_order_release);
        }
    }

    std::size_t size() const { return count_.load(std::memory_order_acquire); }
    std::vector<TapCycle> cycles(std::size_t from = 0) const {
        const auto n = size();
        return from >= n ? std::vector<TapCycle>{}
                         : std::vector<TapCycle>(cycles_.begin() + static_cast<std::ptrdiff_t>(from),
                                                 cycles_.begin() + static_cast<std::ptrdiff_t>(n));
    }

private:
    std::shared_ptr<hal::DeviceIO> io_;
    std::shared_ptr<brume::BoundedAudioRing> ring_;
    std::vector<TapCycle> cycles_;
    std::atomic<std::size_t> count_{0};
    std::optional<std::uint32_t> last_;
};

// Sums over tap cycles.
struct TapTotals {
    std::uint64_t cycles = 0;
    std::uint64_t frames = 0;
    std::uint64_t silentFrames = 0;
    std::uint64_t corruptFrames = 0;
    std::uint64_t audibleFrames = 0;
    std::uint64_t missingFrames = 0;
    std::uint64_t backwardSteps = 0;
    std::uint32_t lowestBacklog = brume::BoundedAudioRing::capacity;
    std::uint32_t highestBacklog = 0;
};

inline TapTotals totals(const std::vector<TapCycle>& cycles) {
    TapTotals sum;
    for (const auto& cycle : cycles) {
        ++sum.cycles;
        sum.frames += cycle.frames;
        sum.silentFrames += cycle.silentFrames;
        sum.corruptFrames += cycle.corruptFrames;
        sum.audibleFrames += cycle.audibleFrames;
        sum.missingFrames += cycle.missingFrames;
        sum.backwardSteps += cycle.backwardSteps;
        sum.lowestBacklog = std::min(sum.lowestBacklog, cycle.backlog);
        sum.highestBacklog = std::max(sum.highestBacklog, cycle.backlog);
    }
    return sum;
}

// Application-to-device delays in frames at `rate`: from the application cycle that played a block's first
// stamped frame to the device cycle that played it.
struct Delays {
    std::int64_t shortest = INT64_MAX;
    std::int64_t longest = INT64_MIN;
    std::size_t measured = 0;
};

inline Delays delays(const std::vector<TapCycle>& cycles, const StampedPlayer& player, std::uint32_t appFrames,
                     double rate) {
    Delays result;
    for (const auto& cycle : cycles) {
        if (!cycle.firstStamp) {
            continue;
        }
        const auto played = player.hostTimeOf(*cycle.firstStamp, appFrames);
        if (!played) {
            continue;
        }
        const auto ns = static_cast<double>(platform::mach::ticksToNanoseconds(cycle.hostTime)) -
                        static_cast<double>(platform::mach::ticksToNanoseconds(*played));
        const auto frames = static_cast<std::int64_t>(std::llround(ns * rate / 1e9));
        result.shortest = std::min(result.shortest, frames);
        result.longest = std::max(result.longest, frames);
        ++result.measured;
    }
    return result;
}

class PassThroughChains final : public brume::RouteChainFactory {
public:
    std::shared_ptr<brume::RouteChain> makeChain(const brume::DevicePipelineConfiguration&,
                                                 const AudioStreamFormat& format) override {
        return std::make_shared<brume::PassthroughRouteChain>(format.channels());
    }
};

inline const AudioStreamFormat stereo48k(48000, 2, false, brume::AudioSampleRepresentation::float32);

inline brume::RouteTransaction outputTransaction(const std::string& uid, bool bypassed = false,
                                                 const AudioStreamFormat& format = stereo48k) {
    return brume::RouteTransaction(
        brume::DevicePipelineConfiguration(AudioDirection::output, brume::AudioDeviceIdentity(uid, uid + " name", "M"),
                                           bypassed, {}),
        brume::RouteCapabilities(format, format.channels(), uid, AudioDirection::output, {}));
}

class StampedEndToEnd : public RoutingTest, protected brume::test::DriverHostedTransport {
protected:
    void SetUp() override {
        dispatch::VirtualTime::enable();
        ASSERT_NO_FATAL_FAILURE(startDriverTransport());
    }
    void TearDown() override {
        taps_.clear();
        if (coordinator_) {
            coordinator_->setSessionState(RouteSessionState::inactive);
            coordinator_.reset();
        }
        stopDriverTransport();
        RoutingTest::TearDown();
    }

    // An output coordinator over the real factory and the shared transport, its session active.
    void startSession() {
        coordinator_ = RouteCoordinator::create(
            AudioDirection::output, stereo48k,
            {.chainFactory = std::make_shared<PassThroughChains>(), .deviceFactory = factory_, .transportOwner = owner_});
        coordinator_->setSessionState(RouteSessionState::active);
        dispatch::VirtualTime::runUntilIdle();
    }

    SpeakerTap& tap(AudioObjectID device) {
        taps_.push_back(std::make_unique<SpeakerTap>(device, ring()));
        return *taps_.back();
    }
    const std::shared_ptr<brume::BoundedAudioRing>& ring() const { return owner_->transport()->outputRing(); }

    std::shared_ptr<brume::DefaultPhysicalDeviceIOFactory> factory_ = std::make_shared<brume::DefaultPhysicalDeviceIOFactory>();
    std::shared_ptr<RouteCoordinator> coordinator_;
    std::vector<std::unique_ptr<SpeakerTap>> taps_;
};

}  // namespace routingtest::stamped
