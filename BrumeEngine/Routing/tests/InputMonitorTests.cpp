// Input monitoring: the capture queue (its switch, the frame range, narrow chains, a full queue), the
// monitor's render (the backlog rule, copies and the mixer, padding, refused buffer lists), the monitor's
// start and stop order against a recording device factory, the real-time guard over the write and the
// render, and the processed input heard on a simulated output device.
#include "FakeDeviceFactory.hpp"
#include "RoutingTestSupport.hpp"

#include <Routing/AudioCaptureRing.hpp>
#include <Routing/DefaultPhysicalDeviceIOFactory.hpp>
#include <Routing/InputMonitor.hpp>
#include <Routing/InputMonitorBuffer.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>
#include <Routing/RouteCoordinatorError.hpp>

#include <BrumeTest/RealtimeGuard.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

namespace routingtest {
namespace {

using brume::AudioCaptureRing;
using brume::AudioDirection;
using brume::InputMonitor;
using brume::InputMonitorBuffer;
using brume::PhysicalDeviceIOError;
using brume::RouteCoordinatorError;
using namespace std::chrono_literals;

// Sample i of channel c of the test's input: distinct per channel and frame.
float input(std::uint64_t frame, std::uint32_t channel) { return static_cast<float>(channel + 1) * 0.001F * static_cast<float>(frame % 500 + 1); }

// Planes of `frames` samples per channel, starting at frame `first`.
struct Planes {
    // The planes lie one after another in a single vector: with 64 frames, channel 1 starts at
    // index 64. The vector gets its full size before the loop, so the pointers put in the table
    // stay valid. They point into this object, so a copy's table would still refer to the
    // original's samples.
    Planes(std::uint32_t channels, std::uint32_t frames, std::uint64_t first = 0)
        : samples(std::size_t{channels} * frames) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                samples[std::size_t{c} * frames + i] = input(first + i, c);
            }
            table.push_back(samples.data() + std::size_t{c} * frames);
        }
    }
    std::vector<float> samples;
    std::vector<const float*> table;
};

// Writes `frames` frames of the test input into the ring, in blocks of at most 4096.
void fill(AudioCaptureRing& ring, std::uint32_t frames) {
    // Passing done as the first frame keeps the samples continuous across blocks: 8193 frames go
    // in as 4096, 4096 and 1. Whether the ring took a block isn't checked here, so it has to be
    // enabled beforehand and have room.
    for (std::uint32_t done = 0; done < frames;) {
        const auto block = std::min(frames - done, 4096u);
        const Planes planes{ring.channels(), block, done};
        ring.write(planes.table.data(), ring.channels(), block);
        done += block;
    }
}

// An output buffer list of `count` single-channel buffers, each `capacity` samples filled with a marker.
struct OutputBuffers {
    // The list lives in 64-bit words so that its pointers are aligned, with the byte count rounded
    // up to whole words. The marker 9.0 can't be mistaken for test input: even channel 5 peaks at
    // 6 * 0.001 * 500 = 3.0.
    OutputBuffers(std::uint32_t count, std::uint32_t samples, float marker = 9.0F)
        : storage(std::size_t{count} * samples, marker), words((hal::audioBufferListByteCount(count) + 7) / 8),
          capacity(samples) {
        list()->mNumberBuffers = count;
        for (std::uint32_t i = 0; i < count; ++i) {
            list()->mBuffers[i] = {1, samples * 4, storage.data() + std::size_t{i} * samples};
        }
    }
    hal::AudioBufferList* list() { return reinterpret_cast<hal::AudioBufferList*>(words.data()); }
    // Indexes by the original capacity, not by the list's byte sizes, so samples past a render can
    // still be read after the render has shortened those sizes.
    float at(std::uint32_t buffer, std::uint32_t frame) const { return storage[std::size_t{buffer} * capacity + frame]; }
    std::vector<float> storage;
    std::vector<std::uint64_t> words;
    std::uint32_t capacity;
};

// --- The capture queue ---------------------------------------------------------------------------------

TEST(AudioCaptureRing, WritesOnlyWhileEnabledAndWithinTheFrameRange) {
    // The accepted width is 1 to 32 channels; anything outside gives a null pointer rather than an
    // exception.
    EXPECT_EQ(AudioCaptureRing::make(0), nullptr);
    EXPECT_EQ(AudioCaptureRing::make(33), nullptr);
    ASSERT_NE(AudioCaptureRing::make(32), nullptr);
    const auto ring = AudioCaptureRing::make(2);
    ASSERT_NE(ring, nullptr);
    // One frame more than a write may carry, so the 4097-frame call below is refused for its count
    // and not for want of data.
    const Planes planes{2, 4097};
    EXPECT_FALSE(ring->isEnabled());
    ring->write(planes.table.data(), 2, 512);
    EXPECT_EQ(ring->ring().availableFrames(), 0u) << "disabled";
    ring->setEnabled(true);
    // Each of these four calls breaks one rule while the ring is enabled: no frames, one frame too
    // many, no channels, no plane table.
    ring->write(planes.table.data(), 2, 0);
    ring->write(planes.table.data(), 2, 4097);
    ring->write(planes.table.data(), 0, 512);
    ring->write(nullptr, 2, 512);
    EXPECT_EQ(ring->ring().availableFrames(), 0u);
    // The largest block accepted, which also shows that the refused calls left the ring usable.
    ring->write(planes.table.data(), 2, 4096);
    EXPECT_EQ(ring->ring().availableFrames(), 4096u);
    ring->drain();
    EXPECT_EQ(ring->ring().availableFrames(), 0u);
}

TEST(AudioCaptureRing, ANarrowChainRepeatsItsLastPlaneAndNothingBeyondIsRead) {
    const auto ring = AudioCaptureRing::make(3);
    ring->setEnabled(true);
    const Planes mono{1, 64};
    // Exactly one plane in the table: reading a second would run past it.
    const std::array<const float*, 1> table{mono.table[0]};
    ring->write(table.data(), 1, 64);
    std::vector<float> out(3 * 64);
    // The ring returns planes laid end to end, so channel c starts at c * 64. All three must hold
    // the single plane that was written.
    ASSERT_EQ(ring->ring().read(out.data(), 64), 64u);
    for (std::uint32_t c = 0; c < 3; ++c) {
        for (std::uint32_t i = 0; i < 64; ++i) {
            ASSERT_EQ(out[c * 64 + i], input(i, 0)) << c;
        }
    }
    // A wider chain gives its first planes.
    const Planes wide{6, 64};
    // The read above emptied the queue, so the next one starts with this block. Index 2 * 64 + 5
    // is frame 5 of the third plane, where the input is 3 * 0.001 * 6 = 0.018.
    ring->write(wide.table.data(), 6, 64);
    ASSERT_EQ(ring->ring().read(out.data(), 64), 64u);
    EXPECT_EQ(out[2 * 64 + 5], input(5, 2));
}

TEST(AudioCaptureRing, AFullQueueDropsTheNewestAndKeepsWhatIsUnread) {
    const auto ring = AudioCaptureRing::make(1);
    ring->setEnabled(true);
    // Four blocks of 4096 fill the queue to its last frame.
    fill(*ring, 16384);
    // Starting at frame 7 makes this block differ from the queued audio: had it overwritten the
    // front, out[0] would be 0.008 instead of 0.001.
    const Planes later{1, 4096, 7};
    ring->write(later.table.data(), 1, 4096);
    EXPECT_EQ(ring->ring().availableFrames(), 16384u);
    std::vector<float> out(4096);
    ASSERT_EQ(ring->ring().read(out.data(), 4096), 4096u);
    EXPECT_EQ(out[0], input(0, 0));
    EXPECT_EQ(out[4095], input(4095, 0));
}

// --- The monitor's render ------------------------------------------------------------------------------

TEST(InputMonitorBuffer, TheBacklogRuleDropsWhatTheRenderCannotCatchUpWith) {
    const struct {
        std::uint32_t pending;
        std::uint32_t frames;
        bool drained;
    } cases[] = {
        {3000, 512, true}, {2000, 512, false}, {2048, 512, false}, {2049, 1023, true},
        {2048, 1024, false}, {2049, 1024, true}, {8192, 4096, false}, {8193, 4096, true},
    };
    // The cases fit one limit, the larger of 2048 frames and twice the render. For 1023 frames
    // twice the render is 2046, so 2048 applies and 2049 pending is too much; for 4096 frames the
    // limit is 8192, and 8193 is the first count to be dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pending << " pending, " << c.frames << " frames");
        InputMonitorBuffer buffer{2};
        buffer.ring().setEnabled(true);
        fill(buffer.ring(), c.pending);
        OutputBuffers out{2, c.frames};
        ASSERT_EQ(buffer.render(out.list(), c.frames), 0);
        // A drained render plays nothing at all, so its whole output must be zero.
        const std::uint32_t played = c.drained ? 0 : c.frames;
        // Exceeding the limit empties the queue instead of trimming it to the limit. Otherwise
        // only the rendered frames leave: 2000 pending and 512 rendered leaves 1488.
        EXPECT_EQ(buffer.ring().ring().availableFrames(), c.drained ? 0 : c.pending - c.frames);
        for (std::uint32_t i = 0; i < c.frames; ++i) {
            ASSERT_EQ(out.at(0, i), i < played ? input(i, 0) : 0.0F) << i;
            ASSERT_EQ(out.at(1, i), i < played ? input(i, 1) : 0.0F) << i;
        }
    }
}

TEST(InputMonitorBuffer, MatchingWidthsCopyOthersGoThroughTheMixerAndTheRestIsSilence) {
    const struct {
        std::uint32_t buffers;
        std::function<float(std::uint32_t buffer, std::uint32_t frame)> expected;
    } cases[] = {
        {2, [](std::uint32_t b, std::uint32_t i) { return input(i, b); }},
        {4, [](std::uint32_t b, std::uint32_t i) { return b < 2 ? input(i, b) : 0.0F; }},
        {1, [](std::uint32_t, std::uint32_t i) { return (input(i, 0) + input(i, 1)) * 0.5F; }},
    };
    // The queue has two channels throughout. Two or more buffers get them unchanged and any
    // further buffers are silent; a single buffer gets their average, so frame 0 is (0.001 +
    // 0.002) * 0.5 = 0.0015.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.buffers << " buffers");
        InputMonitorBuffer buffer{2};
        buffer.ring().setEnabled(true);
        // Fewer frames than the render asks for, so the last 212 of the 512 have to be padded with
        // zeros.
        fill(buffer.ring(), 300);
        // Buffers larger than the render: their sizes come back as the render's.
        OutputBuffers out{c.buffers, 1024};
        // Starts at a value that would fail the check below, so a render that never assigned it
        // can't pass.
        std::int32_t status = -1;
        EXPECT_REALTIME_SAFE(status = buffer.render(out.list(), 512));
        ASSERT_EQ(status, 0);
        for (std::uint32_t b = 0; b < c.buffers; ++b) {
            // The buffers came in at 1024 * 4 = 4096 bytes and must come back as 2048, which tells
            // the caller how much is valid.
            EXPECT_EQ(out.list()->mBuffers[b].mDataByteSize, 512u * 4);
            for (std::uint32_t i = 0; i < 512; ++i) {
                ASSERT_EQ(out.at(b, i), i < 300 ? c.expected(b, i) : 0.0F) << "buffer " << b << " frame " << i;
            }
            EXPECT_EQ(out.at(b, 512), 9.0F) << "nothing past the render";
        }
    }
}

TEST(InputMonitorBuffer, ADisabledQueuePlaysSilence) {
    InputMonitorBuffer buffer{2};
    buffer.ring().setEnabled(true);
    // The queue takes audio only while enabled, so it is filled first and switched off afterwards.
    fill(buffer.ring(), 512);
    buffer.ring().setEnabled(false);
    OutputBuffers out{2, 512};
    // A disabled queue is not an error: the status is 0 and the output is zeroed over its marker.
    // The 512 queued frames stay, since switching off does not drain them.
    ASSERT_EQ(buffer.render(out.list(), 512), 0);
    EXPECT_EQ(out.at(0, 0), 0.0F);
    EXPECT_EQ(buffer.ring().ring().availableFrames(), 512u);
}

TEST(InputMonitorBuffer, RefusedListsAndFrameCountsTouchNothing) {
    // The same 1 to 32 channel range as the ring, but here a bad width throws because a
    // constructor can't return null.
    EXPECT_THROW(InputMonitorBuffer{0}, std::invalid_argument);
    EXPECT_THROW(InputMonitorBuffer{33}, std::invalid_argument);
    const struct {
        const char* name;
        std::uint32_t frames;
        std::function<void(OutputBuffers&)> spoil;
    } cases[] = {
        {"no frames", 0, {}},
        {"4097 frames", 4097, {}},
        {"no buffers", 512, [](OutputBuffers& out) { out.list()->mNumberBuffers = 0; }},
        {"33 buffers", 512, [](OutputBuffers& out) { out.list()->mNumberBuffers = 33; }},
        {"a buffer without data", 512, [](OutputBuffers& out) { out.list()->mBuffers[1].mData = nullptr; }},
        {"a short buffer", 512, [](OutputBuffers& out) { out.list()->mBuffers[1].mDataByteSize = 511 * 4; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputMonitorBuffer buffer{2};
        buffer.ring().setEnabled(true);
        fill(buffer.ring(), 3000);  // enough to be drained by a render that went ahead
        // 4100 samples would hold even the 4097-frame render, so that case is refused for its
        // count alone. In the 33-buffer case the list has storage for just two entries, so the
        // count must be rejected before the entries are walked.
        OutputBuffers out{2, 4100};
        if (c.spoil) {
            c.spoil(out);
        }
        // Taken after the list is spoiled, so the deliberately short size is part of what must
        // come back unchanged.
        const auto sizes = std::pair{out.list()->mBuffers[0].mDataByteSize, out.list()->mBuffers[1].mDataByteSize};
        EXPECT_EQ(buffer.render(out.list(), c.frames), -50);
        // Each sample must still be the marker. A refusal found at the second buffer must not have
        // written the first one already, so validation has to finish before any output.
        EXPECT_EQ(std::count(out.storage.begin(), out.storage.end(), 9.0F), static_cast<std::ptrdiff_t>(out.storage.size()));
        EXPECT_EQ(sizes, std::pair(out.list()->mBuffers[0].mDataByteSize, out.list()->mBuffers[1].mDataByteSize));
        // 3000 pending frames exceed the backlog limit for 512, so an unchanged count shows that
        // the refusal comes before the backlog rule.
        EXPECT_EQ(buffer.ring().ring().availableFrames(), 3000u);
    }
    InputMonitorBuffer buffer{2};
    EXPECT_EQ(buffer.render(nullptr, 512), -50);
}

TEST(AudioCaptureRing, WriteAndDrainAreRealtimeSafe) {
    const auto ring = AudioCaptureRing::make(2);
    ring->setEnabled(true);
    const Planes planes{2, 4096};
    EXPECT_REALTIME_SAFE(ring->write(planes.table.data(), 2, 4096));
    // The one-channel write covers the path that repeats the last plane, which must not allocate
    // or lock either.
    EXPECT_REALTIME_SAFE(ring->write(planes.table.data(), 1, 4096));
    EXPECT_REALTIME_SAFE(ring->drain());
    EXPECT_EQ(ring->ring().availableFrames(), 0u);
}

// --- Starting and stopping -----------------------------------------------------------------------------

class Monitor : public ::testing::Test {
protected:
    // 33 and 0 channels sit just outside the accepted range on either side. "unplugged" is
    // deliberately absent from the table, so looking it up fails.
    Monitor() {
        factory_->formats.emplace("speakers", FakeDeviceFactory::format(2));
        factory_->formats.emplace("headphones", FakeDeviceFactory::format(2));
        factory_->formats.emplace("wide", FakeDeviceFactory::format(33));
        factory_->formats.emplace("none", FakeDeviceFactory::format(0));
    }

    std::vector<std::string> log() const { return *factory_->log; }
    // Turns both error types into text so that one comparison serves either. No value means the
    // start succeeded; an exception of another type escapes and fails the test.
    std::optional<std::string> errorOf(const std::string& uid, double rate) {
        try {
            monitor_->start(uid, rate);
        } catch (const PhysicalDeviceIOError& error) {
            return error.what();
        } catch (const RouteCoordinatorError& error) {
            return error.what();
        }
        return std::nullopt;
    }

    // monitor_ is built from buffer_ and factory_, so it must be declared after them. The log
    // belongs to the factory and is still there when a test destroys the monitor early.
    std::shared_ptr<FakeDeviceFactory> factory_ = std::make_shared<FakeDeviceFactory>();
    std::shared_ptr<InputMonitorBuffer> buffer_ = std::make_shared<InputMonitorBuffer>(2);
    std::unique_ptr<InputMonitor> monitor_ =
        std::make_unique<InputMonitor>(buffer_, FakeDeviceFactory::format(2), factory_);
};

TEST_F(Monitor, OpensTheNewIOBeforeClosingTheOldAndNothingTwice) {
    // Leaves 1000 stale frames in a disabled queue, so the start has something to discard.
    buffer_->ring().setEnabled(true);
    fill(buffer_->ring(), 1000);
    buffer_->ring().setEnabled(false);
    monitor_->start("speakers", 48000);
    EXPECT_EQ(log(), (std::vector<std::string>{"discover speakers", "make#1", "open#1 speakers 48000 2", "start#1"}));
    EXPECT_TRUE(buffer_->ring().isEnabled());
    EXPECT_EQ(buffer_->ring().ring().availableFrames(), 0u) << "old audio is not played";
    EXPECT_EQ(monitor_->outputUID(), "speakers");
    EXPECT_EQ(monitor_->sampleRate(), 48000.0);
    // The render handler is the buffer's render.
    OutputBuffers out{2, 512};
    // The queue is empty by now, so this renders silence and succeeds; the null list below gets
    // the buffer's own refusal code.
    EXPECT_EQ(factory_->made[0]->render()(out.list(), 512), 0);
    EXPECT_EQ(factory_->made[0]->render()(nullptr, 512), -50);

    monitor_->start("speakers", 48000);
    EXPECT_EQ(log().size(), 4u) << "the same device and rate open nothing";

    factory_->log->clear();
    // A new rate on the same device still needs a new I/O. It is opened while the first one plays,
    // but started only after the first is stopped and closed, so the two don't run together.
    monitor_->start("speakers", 96000);
    EXPECT_EQ(log(), (std::vector<std::string>{"discover speakers", "make#2", "open#2 speakers 96000 2", "stop#1",
                                               "close#1", "start#2"}));
    EXPECT_EQ(monitor_->sampleRate(), 96000.0);

    factory_->log->clear();
    monitor_->stop();
    EXPECT_EQ(log(), (std::vector<std::string>{"stop#2", "close#2"}));
    EXPECT_FALSE(buffer_->ring().isEnabled());
    EXPECT_EQ(monitor_->io(), nullptr);
    EXPECT_EQ(monitor_->outputUID(), std::nullopt);
    EXPECT_EQ(monitor_->sampleRate(), std::nullopt);
    monitor_->stop();
    EXPECT_EQ(log().size(), 2u) << "stopping a stopped monitor does nothing";

    // The third device made, hence #3 below. Clearing the log after the start leaves only what the
    // destructor does.
    monitor_->start("headphones", 44100);
    factory_->log->clear();
    monitor_.reset();
    EXPECT_EQ(log(), (std::vector<std::string>{"stop#3", "close#3"})) << "destroying stops";
}

TEST_F(Monitor, RefusalsBeforeTheOpenLeaveThePreviousMonitorPlaying) {
    monitor_->start("speakers", 48000);
    factory_->log->clear();
    // Playing the monitor into one of the engine's own endpoints would loop, so these are refused
    // by UID before the factory is asked anything.
    for (const auto& uid : brume::BrumeVirtualEndpointUIDs::all()) {
        EXPECT_EQ(errorOf(uid, 48000), "virtualEndpointLoop") << uid;
    }
    EXPECT_TRUE(log().empty()) << "a virtual endpoint is not even looked at";
    EXPECT_EQ(errorOf("unplugged", 48000), "deviceNotFound");
    EXPECT_EQ(errorOf("wide", 48000), "unsupportedFormat");
    EXPECT_EQ(errorOf("none", 48000), "unsupportedFormat");
    // Applies to the next device made. The first three refusals end at discovery, so that is #2,
    // made for the headphones.
    factory_->nextOpenFailure = PhysicalDeviceIOError::audioUnit(-10851);
    EXPECT_EQ(errorOf("headphones", 48000), "audioUnit(-10851)");
    // The device whose open failed is closed but not stopped, since it never started. No "stop#1"
    // appears: the old device is touched only after the new one has opened.
    EXPECT_EQ(log(), (std::vector<std::string>{"discover unplugged", "discover wide", "discover none",
                                               "discover headphones", "make#2", "open#2 headphones 48000 2",
                                               "close#2"}));
    EXPECT_EQ(monitor_->outputUID(), "speakers");
    EXPECT_EQ(monitor_->io(), factory_->made[0]);
    EXPECT_TRUE(buffer_->ring().isEnabled());

    // A monitor format out of range is refused as well.
    InputMonitor wide{std::make_shared<InputMonitorBuffer>(2), FakeDeviceFactory::format(40), factory_};
    // "speakers" itself is a valid two-channel device, so the refusal can only come from the
    // monitor's own 40-channel format.
    EXPECT_THROW(wide.start("speakers", 48000), PhysicalDeviceIOError);
}

TEST_F(Monitor, AFailedStartLeavesTheMonitorStopped) {
    monitor_->start("speakers", 48000);
    factory_->log->clear();
    // Unlike a failed open, this failure comes after the old device has been stopped and closed,
    // so there is no previous monitor left to keep. The new device is then stopped and closed too,
    // and the queue is switched off.
    factory_->nextStartFailure = PhysicalDeviceIOError::audioUnit(-66);
    EXPECT_EQ(errorOf("headphones", 48000), "audioUnit(-66)");
    EXPECT_EQ(log(), (std::vector<std::string>{"discover headphones", "make#2", "open#2 headphones 48000 2", "stop#1",
                                               "close#1", "start#2", "stop#2", "close#2"}));
    EXPECT_EQ(monitor_->io(), nullptr);
    EXPECT_EQ(monitor_->outputUID(), std::nullopt);
    EXPECT_FALSE(buffer_->ring().isEnabled());
    // The same device can be tried again.
    monitor_->start("speakers", 48000);
    EXPECT_EQ(monitor_->outputUID(), "speakers");
}

// --- On a simulated device ------------------------------------------------------------------------------

class MonitorOnDevice : public RoutingTest {};

TEST_F(MonitorOnDevice, TheProcessedInputIsHeardOnTheOutputDeviceInsideTheRealtimeGuard) {
    dispatch::VirtualTime::enable();
    auto description = device("speakers", 0, 2);
    description.setOutputCaptureCapacity(2 * 48000);
    add(description);
    std::atomic<std::size_t> dirty{0};
    std::atomic<std::size_t> cycles{0};
    // Each cycle gets its own guard scope, and the verdict is read before that scope ends, so one
    // bad cycle is counted without affecting the others.
    hal::test::setIOCycleWrapper([&](void (*cycle)(void*), void* context) {
        brume::test::RealtimeScope scope;
        cycle(context);
        dirty += scope.clean() ? 0 : 1;
        ++cycles;
    });
    const auto buffer = std::make_shared<InputMonitorBuffer>(2);
    InputMonitor monitor{buffer, FakeDeviceFactory::format(2), std::make_shared<brume::DefaultPhysicalDeviceIOFactory>()};
    monitor.start("speakers", 48000);
    dispatch::VirtualTime::advance(20ms);  // a few silent cycles before the input route writes
    // The input route writes one 512-frame block per cycle, as a mono chain.
    for (std::uint64_t block = 0; block < 8; ++block) {
        // One plane goes into a two-channel ring, which repeats it, so both device channels are
        // later compared with channel 0. Offsetting by block * 512 makes the eight blocks one
        // continuous signal.
        const Planes chain{1, 512, block * 512};
        EXPECT_REALTIME_SAFE(buffer->ring().write(chain.table.data(), 1, 512));
        // 512 frames at 48000 Hz last about 10.667 ms, so the device consumes audio at the pace it
        // is written and the backlog stays small.
        dispatch::VirtualTime::advance(std::chrono::microseconds(10'667));
    }
    monitor.stop();

    const auto capture = hal::test::deviceOutputCapture("speakers");
    ASSERT_TRUE(capture.has_value());
    const auto& samples = capture->samples;
    // The first non-silent frame starts the written blocks, on both channels.
    const auto first = std::find_if(samples.begin(), samples.end(), [](float s) { return s != 0.0F; });
    ASSERT_NE(first, samples.end());
    // The test input is never zero, its smallest sample being 0.001, so the first non-zero sample
    // is frame 0 of the first block. The capture is interleaved stereo, and halving the index
    // gives the frame.
    const auto start = static_cast<std::size_t>(first - samples.begin()) / 2;
    // Makes sure all 4096 written frames were captured before the loop indexes them.
    ASSERT_GE(samples.size() / 2, start + 8 * 512);
    // Counted rather than asserted one by one, so a shifted or broken signal reports one number
    // out of 8192 comparisons. Exact equality is right because matching widths are copied without
    // arithmetic.
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < 8 * 512; ++i) {
        mismatches += samples[2 * (start + i)] != input(i, 0) ? 1 : 0;
        mismatches += samples[2 * (start + i) + 1] != input(i, 0) ? 1 : 0;
    }
    EXPECT_EQ(mismatches, 0u);
    // Without this, a count of zero dirty cycles could also mean that no cycle ran inside the
    // guard.
    EXPECT_GT(cycles.load(), 8u);
    EXPECT_EQ(dirty.load(), 0u);
}

}  // namespace
}  // namespace routingtest
