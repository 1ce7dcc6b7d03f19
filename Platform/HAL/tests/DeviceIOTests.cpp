// Physical-device I/O on the manual clock: cycle times, re-anchoring and drift, the order of a cycle, input
// signals, the summed mix and its capture, leaving (also from a callback) and device removal, and a cycle
// that allocates and locks nothing.
#include "HALTestSupport.hpp"

#include <BrumeTest/RealtimeGuard.hpp>

#include <Mach/HostClock.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace haltest {
namespace {

using namespace std::chrono_literals;
using hal::DeviceIO;
using hal::DeviceIOCycle;
using hal::test::PhysicalDeviceDescription;
namespace scope = hal::scope;
namespace signal = hal::test::signal;

// The number of records a probe keeps; later ones are dropped. At 512 frames and 48 kHz this lasts
// about 43 seconds in one role. A probe joined as both input and output uses two records per
// cycle.
constexpr std::size_t maxCycles = 4096;

// Keeps what it saw of each cycle in storage set aside beforehand.
class Probe : public hal::DeviceIOParticipant {
public:
    struct Seen {
        DeviceIOCycle cycle;
        std::uint32_t channels;
        float first;  // first sample of plane 0 (input)
        float last;   // last sample of the last plane (input)
        std::thread::id thread;
        bool output;
    };

    // Reserving here means push_back in note() never has to allocate during a cycle.
    explicit Probe(float value = 0) : value_(value) { seen_.reserve(maxCycles); }

    // Each plane holds one channel. The record takes the first sample of the first plane and the
    // last sample of the last, so the call needs at least one channel and one frame.
    void deviceInput(const DeviceIOCycle& cycle, const float* const* planes, std::uint32_t channels) noexcept override {
        note({cycle, channels, planes[0][0], planes[channels - 1][cycle.frames - 1], std::this_thread::get_id(), false});
        if (copyTo_ != nullptr) {
            std::copy_n(planes[0], cycle.frames, copyTo_);
        }
    }
    // Adds to the mix instead of assigning, because the outputs share it. Channel c gains value_ +
    // c: with 0.25, three channels gain 0.25, 1.25 and 2.25, so a swapped channel shows up.
    void deviceOutput(const DeviceIOCycle& cycle, float* const* mix, std::uint32_t channels) noexcept override {
        note({cycle, channels, 0, 0, std::this_thread::get_id(), true});
        for (std::uint32_t c = 0; c < channels; ++c) {
            for (std::uint32_t i = 0; i < cycle.frames; ++i) {
                mix[c][i] += value_ + static_cast<float>(c);
            }
        }
        if (leaveFrom_) {
            // Called after the mix is filled, so this probe's last cycle is complete. Only the
            // output role is left.
            leaveFrom_->leave(*this, DeviceIO::Role::output);
        }
    }

    std::vector<Seen> seen() {
        const std::lock_guard guard{lock_};
        return seen_;
    }
    // Takes effect from the next input call. Each call writes cycle.frames floats from the start
    // of the destination, so a test must move the pointer between cycles to keep successive
    // blocks.
    void copyInputTo(float* destination) { copyTo_ = destination; }
    void leaveFromCallback(DeviceIO* io) { leaveFrom_ = io; }

private:
    void note(const Seen& seen) noexcept {
        // try_lock: the test reads between cycles, so this never waits.
        if (lock_.try_lock()) {
            // Checking against the capacity keeps the reserved storage in place: a full log drops
            // the record instead of growing.
            if (seen_.size() < seen_.capacity()) {
                seen_.push_back(seen);
            }
            lock_.unlock();
        }
    }

    const float value_;
    std::mutex lock_;
    std::vector<Seen> seen_;
    float* copyTo_ = nullptr;
    DeviceIO* leaveFrom_ = nullptr;
};

// Converts seconds to nanoseconds and then to host ticks through the timebase, dropping the
// fraction. With a 1/1 timebase, 512 frames at 48 kHz become 10666666 ticks.
std::uint64_t ticksOf(long double seconds) {
    const auto base = platform::mach::timebaseInfo();
    return static_cast<std::uint64_t>(seconds * 1e9L * base.denom / base.numer);
}

class DeviceIOTest : public HALTest {
protected:
    void SetUp() override { dispatch::VirtualTime::enable(); }

    // Adds the device and returns its I/O object, which the caller shares. Tests then join probes
    // to it directly.
    static std::shared_ptr<DeviceIO> add(const PhysicalDeviceDescription& description) {
        const auto device = hal::test::addPhysicalDevice(description);
        EXPECT_NE(device, hal::unknownObject);
        return DeviceIO::of(device);
    }
};

TEST_F(DeviceIOTest, CyclesFollowTheDeviceClock) {
    PhysicalDeviceDescription description{"test.out", "Out", "Maker"};
    description.setClockDriftPPM(250);
    const auto io = add(description);
    ASSERT_TRUE(io);
    EXPECT_FALSE(DeviceIO::of(hal::systemObject)) << "only physical devices have this I/O";
    EXPECT_EQ(io->format(), (DeviceIO::Format{48000, 0, 2, 512}));

    Probe probe;
    const auto start = dispatch::Time::now().ticks();
    ASSERT_EQ(io->join(probe, DeviceIO::Role::output), 0);
    dispatch::VirtualTime::advance(1s);
    auto seen = probe.seen();
    // Cycle k is due one buffer after the block it starts: (k + 1) x 512 frames at 48 kHz + 250 ppm.
    const long double rate = 48000.0L * (1 + 250e-6L);
    // With the drift the device runs at 48012 frames per second; 48012 / 512 = 93.77, so 93 cycles
    // are complete after one second.
    ASSERT_EQ(seen.size(), 93u);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].cycle.index, k);
        EXPECT_EQ(seen[k].cycle.frames, 512u);
        EXPECT_EQ(seen[k].cycle.sampleTime, 512.0 * static_cast<double>(k));
        // Worked out from the start for each k, not from the previous cycle, so rounding must not
        // build up over the run.
        EXPECT_EQ(seen[k].cycle.hostTime, start + ticksOf((k + 1) * 512.0L / rate)) << k;
        EXPECT_EQ(seen[k].thread, seen[0].thread);
        EXPECT_TRUE(seen[k].output);
    }
    EXPECT_NE(seen[0].thread, std::this_thread::get_id());

    // A new rate re-anchors where the clock stands; the sample time goes on.
    const auto changedAt = dispatch::Time::now().ticks();
    ASSERT_TRUE(hal::test::setDeviceNominalRate("test.out", 96000));
    dispatch::VirtualTime::advance(100ms);
    seen = probe.seen();
    const long double fast = 96000.0L * (1 + 250e-6L);
    ASSERT_GT(seen.size(), 93u + 10);
    // The index starts again at the new anchor, while the sample time carries on from the 93
    // blocks already done, at 47616.
    EXPECT_EQ(seen[93].cycle.index, 0u);
    EXPECT_EQ(seen[93].cycle.sampleTime, 93 * 512.0);
    // The cycle reports the nominal rate; the drift shows only in the host times.
    EXPECT_EQ(seen[93].cycle.rate, 96000.0);
    // The second cycle at the new rate lies two buffers after the change itself, not after the
    // last cycle at the old rate.
    EXPECT_EQ(seen[94].cycle.hostTime, changedAt + ticksOf(2 * 512.0L / fast));
}

TEST_F(DeviceIOTest, OneCycleGivesInputThenSumsTheOutputsIntoTheCapture) {
    PhysicalDeviceDescription description{"test.duplex", "Duplex", "Maker"};
    description.setStreamBuffers(scope::input, {24, 16});  // 40 channels; I/O carries 32
    description.setOutputChannels(3);
    description.setInputSignal(signal::testSignal());
    // Counted in samples: room for two blocks of 512 frames with three channels.
    description.setOutputCaptureCapacity(3 * 512 * 2);
    const auto io = add(description);
    EXPECT_EQ(io->format(), (DeviceIO::Format{48000, 32, 3, 512}));

    Probe input;
    Probe first{0.25f};
    Probe second{0.5f};
    ASSERT_EQ(io->join(first, DeviceIO::Role::output), 0);
    ASSERT_EQ(io->join(input, DeviceIO::Role::input), 0);
    ASSERT_EQ(io->join(second, DeviceIO::Role::output), 0);
    ASSERT_EQ(io->join(second, DeviceIO::Role::output), 0) << "joining twice is joining once";
    dispatch::VirtualTime::advance(40ms);  // three cycles

    const auto in = input.seen();
    ASSERT_EQ(in.size(), 3u);
    for (std::size_t k = 0; k < in.size(); ++k) {
        EXPECT_EQ(in[k].channels, 32u);
        EXPECT_EQ(in[k].first, hal::testSignalSample(512 * k, 0));
        // Sample 511 of channel 31 is the far corner of the block, so this checks both the channel
        // limit and the block length.
        EXPECT_EQ(in[k].last, hal::testSignalSample(512 * k + 511, 31));
        EXPECT_EQ(in[k].cycle.hostTime, first.seen()[k].cycle.hostTime);
    }
    // Three calls, not six: the repeated join did not add the probe a second time.
    EXPECT_EQ(second.seen().size(), 3u);

    const auto capture = hal::test::deviceOutputCapture("test.duplex");
    ASSERT_TRUE(capture);
    // The received counts include the third block, although only the first two fit into the
    // capture.
    EXPECT_EQ(capture->blocksReceived, 3u);
    EXPECT_EQ(capture->framesReceived, 3u * 512);
    ASSERT_EQ(capture->blocks.size(), 2u) << "kept up to the capacity";
    // The second block starts at sample time 512, and its samples begin at offset 1536, right
    // after the first block's 3 x 512.
    EXPECT_EQ(capture->blocks[1], (hal::CaptureBlock{512, 512, 3, 3 * 512}));
    // Interleaved mix: channel c carries 0.75 + 2c from the two outputs.
    for (std::size_t i = 0; i < capture->samples.size(); ++i) {
        // The exact comparison works because 0.75, 2.75 and 4.75 and the values summed to reach
        // them have exact float forms.
        ASSERT_EQ(capture->samples[i], 0.75f + 2.0f * static_cast<float>(i % 3)) << i;
    }
}

TEST_F(DeviceIOTest, InputSignalsGiveTheirSamples) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        hal::test::InputSignal signal;
        double rate;
        std::function<float(std::uint64_t)> expected;
    };
    // Each case pairs a signal with a formula for sample n, counted from the first cycle. Infinity
    // can sit in this table because it compares equal to itself.
    const Case cases[] = {
        {"none", nullptr, 48000, [](std::uint64_t) { return 0.0f; }},
        {"silence", signal::silence(), 48000, [](std::uint64_t) { return 0.0f; }},
        {"sine", signal::sine(1000, 0.5f), 44100,
         [](std::uint64_t n) {
             return 0.5f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 1000.0 * static_cast<double>(n) / 44100.0));
         }},
        {"impulse", signal::impulse(700), 48000, [](std::uint64_t n) { return n == 700 ? 1.0f : 0.0f; }},
        {"infinity", signal::constant(-inf), 48000, [inf](std::uint64_t) { return -inf; }},
    };
    for (const auto& c : cases) {
        PhysicalDeviceDescription description{"test.mic", "Mic", "Maker"};
        description.setInputChannels(1);
        description.setOutputChannels(0);
        description.setNominalRate(c.rate);
        description.setInputSignal(c.signal);
        const auto io = add(description);
        std::vector<float> block(4096 * 2);
        Probe probe;
        ASSERT_EQ(io->join(probe, DeviceIO::Role::input), 0);
        probe.copyInputTo(block.data());
        // Each 12 ms step runs exactly one cycle at either rate: a block takes 10.67 ms at 48 kHz
        // and 11.61 ms at 44.1 kHz, so the second is due by 23.22 ms and the third after 24 ms.
        dispatch::VirtualTime::advance(12ms);  // the first cycle
        probe.copyInputTo(block.data() + 512);
        dispatch::VirtualTime::advance(12ms);  // the second
        // The probe ends with this round of the loop, so it has to leave before it is destroyed.
        io->leave(probe, DeviceIO::Role::input);
        ASSERT_EQ(probe.seen().size(), 2u) << c.name;
        // Covers both blocks. The impulse at 700 is sample 188 of the second block, so it appears
        // in the right place only if the signal's position carries over.
        for (std::uint64_t n = 0; n < 1024; ++n) {
            ASSERT_EQ(block[n], c.expected(n)) << c.name << " at " << n;
        }
        // The next round adds a device with the same UID, so this one has to go first.
        hal::test::removePhysicalDevice("test.mic");
    }
    // NaN compares unequal to itself: checked apart.
    PhysicalDeviceDescription description{"test.nan", "Mic", "Maker"};
    // With two channels, first comes from plane 0 and last from plane 1, so the check below sees
    // both.
    description.setInputChannels(2);
    description.setInputSignal(signal::constant(std::numeric_limits<float>::quiet_NaN()));
    const auto io = add(description);
    Probe probe;
    io->join(probe, DeviceIO::Role::input);
    dispatch::VirtualTime::advance(11ms);
    ASSERT_EQ(probe.seen().size(), 1u);
    EXPECT_TRUE(std::isnan(probe.seen()[0].first) && std::isnan(probe.seen()[0].last));
    io->leave(probe, DeviceIO::Role::input);
}

TEST_F(DeviceIOTest, LeavingAndRemovalStopTheCycles) {
    const auto io = add(PhysicalDeviceDescription{"test.out", "Out", "Maker"});
    Probe probe;
    Probe other;
    ASSERT_EQ(io->join(probe, DeviceIO::Role::output), 0);
    ASSERT_EQ(io->join(other, DeviceIO::Role::output), 0);
    dispatch::VirtualTime::advance(11ms);
    io->leave(probe, DeviceIO::Role::output);
    dispatch::VirtualTime::advance(100ms);
    EXPECT_EQ(probe.seen().size(), 1u);
    // One cycle leaves the other output's clock running: 111 ms after the start, ten cycles are
    // due in all.
    EXPECT_EQ(other.seen().size(), 10u);

    // From inside its own callback: that cycle finishes, no later one calls it.
    other.leaveFromCallback(io.get());
    dispatch::VirtualTime::advance(100ms);
    EXPECT_EQ(other.seen().size(), 11u);

    // Rejoining restarts the clock from sample 0.
    Probe again;
    // Nobody is joined at this point, so this join starts the cycles anew and the first is due one
    // buffer later.
    ASSERT_EQ(io->join(again, DeviceIO::Role::output), 0);
    dispatch::VirtualTime::advance(11ms);
    ASSERT_EQ(again.seen().size(), 1u);
    EXPECT_EQ(again.seen()[0].cycle.sampleTime, 0.0);

    // A removed device: no more cycles, leaving still works, joining does not.
    ASSERT_TRUE(hal::test::removePhysicalDevice("test.out"));
    dispatch::VirtualTime::advance(100ms);
    EXPECT_EQ(again.seen().size(), 1u);
    EXPECT_FALSE(io->isPresent());
    Probe late;
    EXPECT_EQ(io->join(late, DeviceIO::Role::output), hal::status::illegalOperation);
    // The shared pointer keeps the I/O object alive after removal, so a participant can still
    // leave in the usual way.
    io->leave(again, DeviceIO::Role::output);
    EXPECT_TRUE(hal::test::deviceOutputCapture("test.out").has_value()) << "readable after removal";
}

TEST_F(DeviceIOTest, CyclesAllocateAndLockNothing) {
    std::atomic<std::size_t> cycles{0};
    std::atomic<std::size_t> dirty{0};
    hal::test::setIOCycleWrapper([&](void (*cycle)(void*), void* context) {
        brume::test::RealtimeScope scope;
        cycle(context);
        if (!scope.clean()) {
            ++dirty;
        }
        ++cycles;
    });
    PhysicalDeviceDescription description{"test.duplex", "Duplex", "Maker"};
    description.setInputChannels(2);
    description.setInputSignal(signal::sine(440, 0.5f));
    // Room for 96000 samples; the 93 stereo blocks need 95232, so every measured cycle also stores
    // its block in the capture.
    description.setOutputCaptureCapacity(48000 * 2);
    const auto io = add(description);
    Probe input;
    Probe output{0.5f};
    io->join(input, DeviceIO::Role::input);
    io->join(output, DeviceIO::Role::output);
    dispatch::VirtualTime::advance(1s);
    // Both probes leave before the end of the test destroys them and the counters the wrapper
    // refers to.
    io->leave(input, DeviceIO::Role::input);
    io->leave(output, DeviceIO::Role::output);
    // 48000 / 512 = 93.75, so 93 cycles. Input and output share a cycle; separate ones would give
    // 186.
    EXPECT_EQ(cycles.load(), 93u);
    EXPECT_EQ(dirty.load(), 0u);
}

}  // namespace
}  // namespace haltest
