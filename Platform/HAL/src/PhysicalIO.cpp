// A physical device's clock, its participants and the cycle.
#include "PhysicalIO.hpp"

#include "PhysicalDevice.hpp"
#include "Server.hpp"

#include <Mach/HostClock.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::hal {

// A participant is called back only for the roles it joined with, so it can leave the other
// callbacks at these empty defaults.
void DeviceIOParticipant::deviceInput(const DeviceIOCycle&, const float* const*, std::uint32_t) noexcept {}
void DeviceIOParticipant::deviceOutput(const DeviceIOCycle&, float* const*, std::uint32_t) noexcept {}
void DeviceIOParticipant::deviceTap(const DeviceIOCycle&, const float* const*, std::uint32_t) noexcept {}

std::shared_ptr<DeviceIO> DeviceIO::of(AudioObjectID device) {
    // The cast yields null both for an id the server doesn't know and for an object of another
    // kind, so callers get nullptr in either case.
    const auto physical = std::dynamic_pointer_cast<detail::PhysicalDevice>(detail::Server::shared().object(device));
    return physical ? physical->io() : nullptr;
}

}  // namespace platform::hal

namespace platform::hal::detail {

namespace {

constexpr std::uint64_t digestStart = 0xcbf29ce484222325u;
constexpr std::uint64_t digestPrime = 0x100000001b3u;

// Xor first, then multiply, with unsigned wrap-around at 64 bits. The order of the words therefore
// matters: the same samples in another order give another digest.
inline std::uint64_t mix(std::uint64_t digest, std::uint32_t word) noexcept { return (digest ^ word) * digestPrime; }

}  // namespace

PhysicalIO::PhysicalIO(AudioObjectID device, const test::PhysicalDeviceDescription& description, const Format& format)
    : device_(device),
      queue_(dispatch::Queue::create("platform.hal.device-io." + description.uid(), dispatch::Queue::Thread::own)),
      signal_(description.inputSignal()),
      driftPPM_(description.clockDriftPPM()),
      bufferFrames_(description.ioBufferFrames()),
      format_(format),
      input_(std::size_t{maximumDeviceIOChannels} * maximumDeviceIOFrames, 0.0f),
      mix_(std::size_t{maximumDeviceIOChannels} * maximumDeviceIOFrames, 0.0f) {
    // The description's buffer size wins over whatever the caller put into the format, so the
    // format reported to clients and the cycle length agree.
    format_.bufferFrames = bufferFrames_;
    for (std::uint32_t c = 0; c < maximumDeviceIOChannels; ++c) {
        // One flat block is cut into planes of fixed stride: channel 2 starts at 2 *
        // maximumDeviceIOFrames however short the cycle is. The pointers stay valid because input_
        // and mix_ are not resized after construction.
        inputPlanes_[c] = input_.data() + std::size_t{c} * maximumDeviceIOFrames;
        mixPlanes_[c] = mix_.data() + std::size_t{c} * maximumDeviceIOFrames;
    }
    const auto capacity = description.outputCaptureCapacity();
    // The capacity counts samples, not frames. With a capacity of 0, record() is not called at
    // all, so the counters stay at zero and the digest at its start value.
    capturing_ = capacity > 0;
    capture_.samples.assign(capacity, 0.0f);
    capture_.blocks.reserve(std::min<std::size_t>(capacity, 1u << 16));
    capture_.digest = digestStart;
}

// The timer's handler holds a bare this, so the clock has to stop on the I/O queue before the
// members go away.
PhysicalIO::~PhysicalIO() { shutdown(); }

bool PhysicalIO::isPresent() const {
    return onIOThread([this] { return present_; });
}

DeviceIO::Format PhysicalIO::format() const {
    return onIOThread([this] { return format_; });
}

OSStatus PhysicalIO::join(DeviceIOParticipant& participant, Role role, bool keepsClockRunning) {
    return onIOThread([&]() -> OSStatus {
        if (!present_) {
            return status::illegalOperation;
        }
        // A participant is identified together with its role, so one object may join as input and
        // as output. Joining twice in the same role succeeds but changes nothing: the first call's
        // keepsClockRunning stays in force.
        const bool joined = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
            return entry.participant == &participant && entry.role == role;
        });
        if (joined) {
            return status::noError;
        }
        // Taken before the entry is added, otherwise the newcomer would count itself. The clock
        // starts only on the step from nobody wanting it to somebody wanting it, and its sample
        // time then begins at 0.
        const bool wasIdle = !clockWanted();
        entries_.push_back({&participant, role, keepsClockRunning});
        if (wasIdle && keepsClockRunning) {
            startClock(false);
        }
        return status::noError;
    });
}

// Once this returns, the participant is not called again in that role: from another thread the
// sync waits for a running cycle to end, and from inside a callback the cleared pointer is skipped
// by the loops in performCycle(). It also works after shutdown().
void PhysicalIO::leave(DeviceIOParticipant& participant, Role role) {
    onIOThread([&] {
        for (auto& entry : entries_) {
            if (entry.participant == &participant && entry.role == role) {
                entry.participant = nullptr;
            }
        }
        if (inCycle_) {
            prunePending_ = true;  // from a callback: the cycle in flight still walks the list
        } else {
            prune();
        }
    });
}

void PhysicalIO::prune() noexcept {
    std::erase_if(entries_, [](const Entry& entry) { return entry.participant == nullptr; });
    prunePending_ = false;
    // Participants that don't keep the clock running may remain in the list. They get no more
    // cycles until someone who does keep it running joins.
    if (!clockWanted()) {
        stopClock();
    }
}

bool PhysicalIO::clockWanted() const noexcept {
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const Entry& entry) { return entry.participant != nullptr && entry.keepsClock; });
}

void PhysicalIO::configure(double rate, std::uint32_t inputChannels, std::uint32_t outputChannels) {
    onIOThread([&] {
        const bool newRate = rate != format_.rate;
        format_.rate = rate;
        format_.inputChannels = std::min(inputChannels, maximumDeviceIOChannels);
        format_.outputChannels = std::min(outputChannels, maximumDeviceIOChannels);
        // A change of width alone takes effect with the next cycle and leaves the timer as it is.
        // Only a new rate moves the due times and so needs a new anchor.
        if (newRate && timer_) {
            startClock(true);
        }
    });
}

void PhysicalIO::shutdown() {
    onIOThread([this] {
        present_ = false;
        stopClock();
    });
}

// Runs between cycles, or within one if called from a callback, where the current block is not yet
// recorded. Only the used part of the samples is copied, while the counters and the digest cover
// everything received, including blocks that no longer fitted.
RecorderCapture PhysicalIO::capture() const {
    return onIOThread([this] {
        RecorderCapture copy;
        const auto used = static_cast<std::ptrdiff_t>(captureUsed_);
        copy.samples.assign(capture_.samples.begin(), capture_.samples.begin() + used);
        copy.blocks = capture_.blocks;
        copy.framesReceived = capture_.framesReceived;
        copy.blocksReceived = capture_.blocksReceived;
        copy.digest = capture_.digest;
        return copy;
    });
}

// --- the clock

std::uint64_t PhysicalIO::hostTimeOf(std::uint64_t cycle) const noexcept {
    const auto base = mach::timebaseInfo();
    // A cycle is due at the end of its buffer, hence cycle + 1: with 512 frames at 48000 Hz, cycle
    // 0 is due about 10.67 ms after the anchor and cycle 1 about 21.33 ms. Computing from the
    // anchor each time keeps rounding errors from adding up.
    const long double frames = static_cast<long double>(cycle + 1) * bufferFrames_;
    const long double ticks = frames * 1e9L / static_cast<long double>(clockRate_) * base.denom / base.numer;
    return anchorHostTime_ + static_cast<std::uint64_t>(ticks);
}

// Finds the first cycle whose due time lies strictly after hostTime. With 512 frames at 48000 Hz
// and a time 15 ms past the anchor, 720 frames have gone by, 720 / 512 rounds down to 1, and cycle
// 1, due at 21.33 ms, is the answer.
std::uint64_t PhysicalIO::cycleAfter(std::uint64_t hostTime) const noexcept {
    if (hostTime < anchorHostTime_) {
        return 0;
    }
    const auto base = mach::timebaseInfo();
    const long double ticks = static_cast<long double>(hostTime - anchorHostTime_);
    const long double frames = ticks * base.numer / base.denom * static_cast<long double>(clockRate_) / 1e9L;
    auto cycle = static_cast<std::uint64_t>(std::floor(frames / bufferFrames_));
    // The float estimate may be one off either way; the due times decide.
    while (cycle > 0 && hostTimeOf(cycle - 1) > hostTime) {
        --cycle;
    }
    // A cycle due at exactly hostTime counts as past, which is why this comparison includes
    // equality and the one above does not.
    while (hostTimeOf(cycle) <= hostTime) {
        ++cycle;
    }
    return cycle;
}

void PhysicalIO::startClock(bool continueSampleTime) {
    // Re-anchoring keeps the sample time where the next cycle would have started.
    const double sampleTime =
        continueSampleTime && timer_ ? anchorSampleTime_ + static_cast<double>(cycleIndex_) * bufferFrames_ : 0.0;
    // Must come after the sample time is worked out, since that calculation still looks at the old
    // timer_.
    stopClock();
    if (!present_ || !std::isfinite(format_.rate) || !(format_.rate > 0)) {
        return;  // no rate, no clock
    }
    // Drift changes only the pace in host time: 48000 Hz with 100 ppm runs at 48004.8 frames per
    // second, while participants are still told the nominal 48000.
    clockRate_ = format_.rate * (1.0 + driftPPM_ * 1e-6);
    anchorHostTime_ = mach::absoluteTime();
    anchorSampleTime_ = sampleTime;
    cycleIndex_ = 0;
    // Fetched once per start, so a wrapper set while the clock runs is used from the next start
    // on.
    wrapper_ = Server::shared().cycleWrapper();
    timer_ = dispatch::Timer::create(queue_);
    const auto epoch = epoch_;
    timer_->setEventHandler([this, epoch] { cycle(epoch); });
    scheduleCycle();
    timer_->resume();
}

void PhysicalIO::stopClock() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    // A handler of the cancelled timer that still gets to run carries the old epoch, and cycle()
    // turns it away.
    ++epoch_;
}

void PhysicalIO::scheduleCycle() { timer_->schedule(dispatch::Time::fromTicks(hostTimeOf(cycleIndex_))); }

void PhysicalIO::cycle(std::uint64_t epoch) {
    if (epoch != epoch_ || !timer_) {
        return;
    }
    // While this is set, leave() only marks entries, because performCycle() is walking the list. A
    // wrapper therefore has to run the body before it returns.
    inCycle_ = true;
    if (wrapper_) {
        wrapper_(&PhysicalIO::cycleBody, this);
    } else {
        performCycle();
    }
    inCycle_ = false;
    if (prunePending_) {
        prune();
        if (!timer_) {
            return;
        }
    }
    // Late in real time: go on with the cycle that is due rather than run a burst.
    const auto due = cycleAfter(mach::absoluteTime());
    // due - 1 is the latest cycle already due. If cycle 4 ends on time, due is 5 and the next is
    // max(5, 4) = 5. If it ends after cycle 9 was due, due is 10 and the next is max(5, 9) = 9:
    // cycles 5 to 8 are skipped and the sample time jumps with them.
    cycleIndex_ = std::max(cycleIndex_ + 1, due > 0 ? due - 1 : 0);
    scheduleCycle();
}

void PhysicalIO::cycleBody(void* io) { static_cast<PhysicalIO*>(io)->performCycle(); }

void PhysicalIO::performCycle() noexcept {
    const DeviceIOCycle cycle{cycleIndex_, bufferFrames_,
                              anchorSampleTime_ + static_cast<double>(cycleIndex_) * bufferFrames_,
                              hostTimeOf(cycleIndex_), format_.rate};
    const auto frames = cycle.frames;

    // 1 and 2: the input block and the input participants.
    const auto inputWidth = format_.inputChannels;
    bool inputMade = false;
    // Walks by index and copies the entry because a callback may join, and the push_back can move
    // the vector's storage.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto entry = entries_[i];
        if (entry.participant == nullptr || entry.role != Role::input || inputWidth == 0) {
            continue;
        }
        // The input block is made at most once per cycle, for the first input participant, and
        // shared by the rest. Without an input participant the signal is not called.
        if (!inputMade) {
            if (signal_) {
                signal_(inputPlanes_.data(), inputWidth, frames, cycle.sampleTime, cycle.rate);
            } else {
                for (std::uint32_t c = 0; c < inputWidth; ++c) {
                    std::fill_n(inputPlanes_[c], frames, 0.0f);
                }
            }
            inputMade = true;
        }
        entry.participant->deviceInput(cycle, inputPlanes_.data(), inputWidth);
    }

    // 3: the output mix.
    const auto outputWidth = format_.outputChannels;
    // With no output channels there is no mix, so taps and the recording get nothing in this cycle
    // either.
    if (outputWidth == 0) {
        return;
    }
    for (std::uint32_t c = 0; c < outputWidth; ++c) {
        std::fill_n(mixPlanes_[c], frames, 0.0f);
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto entry = entries_[i];
        if (entry.participant != nullptr && entry.role == Role::output) {
            // The output participants receive the same planes one after another, so one that
            // overwrites instead of adding wipes out what those before it contributed.
            entry.participant->deviceOutput(cycle, mixPlanes_.data(), outputWidth);
        }
    }

    // 4 and 5.
    handOffToTaps(cycle, mixPlanes_.data(), outputWidth);
    if (capturing_) {
        record(frames, outputWidth, cycle.sampleTime);
    }
}

void PhysicalIO::handOffToTaps(const DeviceIOCycle& cycle, const float* const* mix, std::uint32_t channels) noexcept {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const auto entry = entries_[i];
        if (entry.participant != nullptr && entry.role == Role::tap) {
            entry.participant->deviceTap(cycle, mix, channels);
        }
    }
}

void PhysicalIO::record(std::uint32_t frames, std::uint32_t channels, double sampleTime) noexcept {
    capture_.framesReceived += frames;
    ++capture_.blocksReceived;
    // Width and length go in ahead of the samples, so the same samples split into other blocks
    // give a different digest.
    auto digest = mix(mix(capture_.digest, channels), frames);
    // A block is kept whole or not at all. With a capacity of 1000 samples, a stereo block of 512
    // frames needs 1024 and is not stored, yet it still counts in the totals and the digest.
    const std::size_t count = std::size_t{frames} * channels;
    // Storage was set aside at creation: keep what fits, never grow.
    const bool keep =
        captureUsed_ + count <= capture_.samples.size() && capture_.blocks.size() < capture_.blocks.capacity();
    float* const kept = capture_.samples.data() + captureUsed_;
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            const float sample = mixPlanes_[c][i];
            std::uint32_t bits = 0;
            std::memcpy(&bits, &sample, sizeof bits);
            digest = mix(digest, bits);
            if (keep) {
                // Planar to interleaved: in stereo, frame 3 of channel 1 lands at 3 * 2 + 1 = 7.
                kept[std::size_t{i} * channels + c] = sample;
            }
        }
    }
    capture_.digest = digest;
    if (keep) {
        capture_.blocks.push_back({sampleTime, frames, channels, captureUsed_});
        captureUsed_ += count;
    }
}

}  // namespace platform::hal::detail
