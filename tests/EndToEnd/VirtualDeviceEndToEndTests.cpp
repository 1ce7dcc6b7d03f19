// The virtual device end to end: the real driver bundle loaded by the simulated audio server, seen through
// the HAL as the engine will see it, played into and recorded from by simulated applications, attached to
// the engine role's shared regions, and reconfigured through its properties.
#include "EngineRole.hpp"

#include <BrumeCore/ChannelMixer.hpp>
#include <BrumeTest/RealtimeGuard.hpp>

#include <atomic>
#include <chrono>

namespace endtoend {
namespace {

namespace property = hal::property;
namespace scope = hal::scope;
using namespace std::chrono_literals;
using hal::Player;
using hal::Recorder;

constexpr std::uint32_t volumeScalar = fourCC("lcsv");
constexpr std::uint32_t volumeDecibels = fourCC("lcdv");
constexpr std::uint32_t muteValue = fourCC("bcvl");
// 512-frame cycles at 48 kHz in 100 ms: the first one buffer after the start.
constexpr std::uint32_t framesIn100ms = 9 * 512;

// Nothing here touches the manual clock setting, so the tests move time themselves through
// VirtualTime::advance, and cycle counts can be checked exactly.
class VirtualDevice : public VirtualDeviceTest {};

TEST_F(VirtualDevice, AppearsAndReadsAsTheDriverAnswers) {
    const auto devices = readIDs(hal::systemObject, address(property::devices));
    EXPECT_EQ(devices, (std::vector{device_}));
    EXPECT_EQ(readString(device_, address(property::name)), "Brume");
    EXPECT_EQ(readString(device_, address(property::manufacturer)), "Brume");
    EXPECT_EQ(readString(device_, address(property::deviceUID)), virtualDeviceUID);
    EXPECT_EQ(read<double>(device_, address(property::nominalSampleRate)).value, 48000.0);

    const auto input = stream(scope::input);
    const auto output = stream(scope::output);
    EXPECT_EQ(readIDs(device_, address(property::streams)), (std::vector{input, output}));
    EXPECT_EQ(readString(input, address(property::name)), "Processed Input");
    EXPECT_EQ(readString(output, address(property::name)), "Processed Output");
    EXPECT_EQ(read<AudioObjectID>(output, address(property::owner)).value, device_);
    // The fields after the format code read: flags 9 (float 1 + packed 8), 8 bytes per packet, 1
    // frame per packet, 8 bytes per frame, 2 channels, 32 bits, reserved 0. Eight bytes are two
    // channels of four-byte floats, so another width changes both byte counts as well.
    const hal::AudioStreamBasicDescription stereo{48000.0, fourCC("lpcm"), 9, 8, 1, 8, 2, 32, 0};
    EXPECT_EQ(format(scope::output), stereo);
    EXPECT_EQ(read<hal::AudioStreamBasicDescription>(input, address(property::virtualFormat)).value, stereo);

    std::uint32_t size = 0;
    const auto rates = address(property::availableNominalSampleRates);
    // The size is asked for first, because the number of ranges follows from it. The same variable
    // then goes into the read as the buffer's capacity.
    ASSERT_EQ(hal::AudioObjectGetPropertyDataSize(device_, &rates, 0, nullptr, &size), 0);
    std::vector<hal::AudioValueRange> ranges(size / sizeof(hal::AudioValueRange));
    ASSERT_EQ(hal::AudioObjectGetPropertyData(device_, &rates, 0, nullptr, &size, ranges.data()), 0);
    ASSERT_EQ(ranges.size(), 6u);
    // Each end of the list is a range whose minimum equals its maximum, which is how a single
    // discrete rate is expressed.
    EXPECT_EQ(ranges.front(), (hal::AudioValueRange{44100.0, 44100.0}));
    EXPECT_EQ(ranges.back(), (hal::AudioValueRange{192000.0, 192000.0}));

    // Derived by the server from the streams' current formats.
    EXPECT_EQ(streamConfiguration(device_, scope::input), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(streamConfiguration(device_, scope::output), (std::vector<std::uint32_t>{2}));
    // The driver's own refusals arrive unchanged: reading 'qmtr' is refused after the size checks.
    std::array<std::uint8_t, 24> pair{};
    // size still holds the byte count of the rate list, so it has to be set to this buffer's
    // capacity before the next read.
    size = sizeof pair;
    const auto transport = address(transportProperty);
    EXPECT_EQ(hal::AudioObjectGetPropertyData(device_, &transport, 0, nullptr, &size, pair.data()),
              hal::status::illegalOperation);
    // The refused read leaves the size as it was passed in.
    EXPECT_EQ(size, 24u);
}

TEST_F(VirtualDevice, PlaysIntoTheOutputRingBySpeakerAndRecordsFromTheInputRing) {
    // The engine role attaches before the player starts, so that the cycles write into the ring it
    // reads from.
    const EngineRole engine;
    ASSERT_EQ(engine.attach(device_), 0);
    auto player = Player::create(device_, 2, hal::testSignal());
    ASSERT_EQ(player->start(), 0);
    dispatch::VirtualTime::advance(100ms);
    ASSERT_EQ(player->stop(), 0);

    // Left and right land in the ring's left and right channels; the other 14 stay silent.
    std::vector<float> planes(std::size_t{ringLayout.channels()} * framesIn100ms, 1.0f);
    // The planes lie one after another, so channel c starts at c * 4608. The buffer was filled
    // with 1.0 beforehand, so a zero found in channels 2 to 15 was written by the read and is not
    // left over from the allocation.
    ASSERT_EQ(engine.output().read(planes.data(), framesIn100ms), framesIn100ms);
    // Nothing is left over, so the nine cycles delivered exactly 4608 frames.
    EXPECT_EQ(engine.output().availableFrames(), 0u);
    for (std::uint32_t frame = 0; frame < framesIn100ms; ++frame) {
        ASSERT_EQ(planes[frame], hal::testSignalSample(frame, 0));
        ASSERT_EQ(planes[framesIn100ms + frame], hal::testSignalSample(frame, 1));
        for (std::uint32_t channel = 2; channel < 16; ++channel) {
            ASSERT_EQ(planes[std::size_t{channel} * framesIn100ms + frame], 0.0f);
        }
    }

    // What the engine writes into the input ring while a recorder reads reaches it folded to the input
    // stream's width. (A recorder that starts late begins at the newest frames: InputLatencyTests.)
    constexpr std::uint32_t written = 2048;
    // Sixteen planes of 2048 frames hold one ramp that repeats every 977 samples. As 2048 is no
    // multiple of 977, neighbouring planes begin at different values: plane 0 at step 0, plane 1
    // at step 94 (2048 - 2 * 977). A swapped or shifted channel therefore shows up in the
    // comparison.
    std::vector<float> source(std::size_t{16} * written);
    for (std::size_t i = 0; i < source.size(); ++i) {
        source[i] = static_cast<float>(i % 977) / 977.0f - 0.25f;
    }
    auto recorder = Recorder::create(device_, 1u << 16);
    ASSERT_EQ(recorder->start(), 0);
    // A 512-frame cycle lasts 10.67 ms at 48 kHz, so 11 ms is just enough for the recorder's first
    // one.
    dispatch::VirtualTime::advance(11ms);
    // The frame count before the write marks where the written frames will begin in the capture.
    // That holds because no cycle runs between this line and the write while the manual clock
    // stands still.
    const auto start = recorder->capture().framesReceived;
    ASSERT_GT(start, 0u);
    ASSERT_EQ(engine.input().write(source.data(), written), written);
    // 2048 frames need four cycles of 512, about 42.7 ms, which this step covers.
    dispatch::VirtualTime::advance(50ms);
    const auto capture = recorder->capture();
    ASSERT_GE(capture.framesReceived, start + written);
    EXPECT_EQ(capture.blocks.front().channels, 2u);

    // The expected signal comes from running the same source through ChannelMixer directly, 16
    // planes to 2, so the samples can be compared for exact equality and no tolerance is needed.
    std::vector<const float*> sources;
    for (std::size_t c = 0; c < 16; ++c) {
        sources.push_back(source.data() + c * written);
    }
    std::vector<float> folded(std::size_t{2} * written);
    std::vector<float*> dests{folded.data(), folded.data() + written};
    brume::ChannelMixer::mixPlanes(sources, 16, dests, 2, written);
    for (std::uint32_t frame = 0; frame < written; ++frame) {
        // The capture is interleaved while the mixer's result is planar: frame f, channel c is at
        // (start + f) * 2 + c on one side and at c * 2048 + f on the other.
        ASSERT_EQ(capture.samples[(start + frame) * 2], folded[frame]) << frame;
        ASSERT_EQ(capture.samples[(start + frame) * 2 + 1], folded[written + frame]) << frame;
    }
    // Then the ring runs dry and the recorder hears silence.
    EXPECT_EQ(capture.samples[(start + written) * 2], 0.0f);

    // At the ring's own width the recorder receives the ring's channels as they are.
    ASSERT_EQ(setWidth(scope::input, 16), 0);
    // The same buffer is now read as 16 planes of 512 frames, because the planes passed to write
    // lie as far apart as its frame count. That is why the check below indexes the source with
    // channel * 512, not channel * 2048.
    ASSERT_EQ(engine.input().write(source.data(), 512), 512u);
    // The number of blocks so far is also the index of the first block recorded after the write.
    const auto before = recorder->capture().blocks.size();
    dispatch::VirtualTime::advance(11ms);
    const auto wide = recorder->capture();
    ASSERT_GT(wide.blocks.size(), before);
    const auto& block = wide.blocks[before];
    ASSERT_EQ(block.channels, 16u);
    for (std::uint32_t frame = 0; frame < 512; ++frame) {
        for (std::uint32_t channel = 0; channel < 16; ++channel) {
            // Earlier blocks are two channels wide, so a position in the samples can't be computed
            // from a frame number alone. The block's own offset gives its start, and inside it the
            // stride is 16.
            ASSERT_EQ(wide.samples[block.offset + std::size_t{frame} * 16 + channel],
                      source[std::size_t{channel} * 512 + frame]);
        }
    }
}

TEST_F(VirtualDevice, AChannelCountWriteEndsInAPerformedChangeAndAStreamConfigurationNotice) {
    NoticeLog log;
    // Both listeners are in place before the change. The comparisons below are with whole lists,
    // so a repeated notice would fail them just as a missing one would.
    log.listen(device_, address(property::streamConfiguration, scope::output));
    log.listen(stream(scope::output), address(property::virtualFormat));
    ASSERT_EQ(setWidth(scope::output, 6), 0);
    EXPECT_EQ(format(scope::output).mChannelsPerFrame, 6u);
    EXPECT_EQ(streamConfiguration(device_, scope::output), (std::vector<std::uint32_t>{6}));
    EXPECT_EQ(log.heard(device_), (std::vector{address(property::streamConfiguration, scope::output)}));
    EXPECT_EQ(log.heard(stream(scope::output)), (std::vector{address(property::virtualFormat)}));

    // A running player's next cycles are 6 wide; its two channels still land by speaker.
    const EngineRole engine;
    ASSERT_EQ(engine.attach(device_), 0);
    auto player = Player::create(device_, 2, hal::testSignal());
    ASSERT_EQ(player->start(), 0);
    dispatch::VirtualTime::advance(100ms);
    // The ring keeps its 16 planes whatever the stream's width, so the buffer is sized for 16
    // although the stream now has 6 channels.
    std::vector<float> planes(std::size_t{16} * framesIn100ms);
    ASSERT_EQ(engine.output().read(planes.data(), framesIn100ms), framesIn100ms);
    // Frame 7 stands for the rest: plane 1 carries the player's second channel, and plane 4,
    // inside the stream's width but not fed by the player, stays silent.
    EXPECT_EQ(planes[framesIn100ms + 7], hal::testSignalSample(7, 1));
    EXPECT_EQ(planes[std::size_t{4} * framesIn100ms + 7], 0.0f);
}

TEST_F(VirtualDevice, ARateWriteEndsInANewTimeLineAndARateNotice) {
    NoticeLog log;
    log.listen(device_, address(property::nominalSampleRate));
    EXPECT_EQ(hal::test::zeroTimeStamp(device_)->seed, 1u);
    ASSERT_EQ(write(device_, address(property::nominalSampleRate), 96000.0), 0);
    EXPECT_EQ(log.heard(device_), (std::vector{address(property::nominalSampleRate)}));
    EXPECT_EQ(read<double>(device_, address(property::nominalSampleRate)).value, 96000.0);
    // The seed has moved from 1 to 2, which tells clients that time stamps taken before the rate
    // change belong to another time line and can't be compared with new ones.
    EXPECT_EQ(hal::test::zeroTimeStamp(device_)->seed, 2u);
    EXPECT_EQ(format(scope::output).mSampleRate, 96000.0);

    // The cycles follow: 100 ms at 96 kHz is 18 cycles of 512 frames.
    auto player = Player::create(device_, 2, hal::testSignal());
    ASSERT_EQ(player->start(), 0);
    dispatch::VirtualTime::advance(100ms);
    EXPECT_EQ(player->framesPlayed(), 18u * 512);
}

TEST_F(VirtualDevice, PublishedControlsAppearAndAClientsVolumeLandsInTheRingHeader) {
    const EngineRole engine;
    ASSERT_EQ(engine.attach(device_), 0);
    // Work that attaching left queued in the server has to finish first, or the empty control list
    // below would prove little.
    hal::server::waitUntilIdle();
    EXPECT_TRUE(readIDs(device_, address(property::controlList)).empty());
    NoticeLog log;
    log.listen(device_, address(property::controlList));
    ASSERT_EQ(engine.publishOutputControls(device_, brume::SharedOutputControlState{true, true, 0.8f, false}), 0);
    EXPECT_TRUE(contains(log.heard(device_), address(property::controlList)));

    const auto controls = readIDs(device_, address(property::controlList, scope::output));
    ASSERT_EQ(controls.size(), 2u) << "objects 6 and 7, under ids of the server's own";
    // The order matters: the list gives the volume control first and the mute control second, and
    // the class checks below confirm it.
    const auto volume = controls[0];
    const auto mute = controls[1];
    EXPECT_EQ(read<std::uint32_t>(volume, address(property::objectClass)).value, fourCC("vlme"));
    EXPECT_EQ(read<std::uint32_t>(mute, address(property::objectClass)).value, fourCC("mute"));
    EXPECT_EQ(readString(volume, address(property::name)), "Output Volume");
    EXPECT_EQ(read<float>(volume, address(volumeScalar)).value, 0.8f);

    NoticeLog volumeLog;
    // The wildcard selector catches whatever the volume control announces, so the single notice
    // checked below is the complete set.
    volumeLog.listen(volume, {hal::selectorWildcard, scope::global, hal::mainElement});
    // Taken before the client's write, so that the write can be shown to raise the generation by
    // exactly one.
    const auto generation = engine.output().outputControlGeneration();
    ASSERT_EQ(write(volume, address(volumeScalar), 0.25f), 0);
    EXPECT_EQ(engine.output().outputControls().volume(), 0.25f);
    EXPECT_EQ(engine.output().outputControlGeneration(), generation + 1);
    const auto notices = volumeLog.notices();
    ASSERT_EQ(notices.size(), 1u);
    // One write changes the scalar and the decibel reading together, and both addresses arrive in
    // the same notice.
    EXPECT_EQ(notices[0].addresses, (std::vector{address(volumeScalar), address(volumeDecibels)}));
    ASSERT_EQ(write(mute, address(muteValue), std::uint32_t{1}), 0);
    EXPECT_TRUE(engine.output().outputControls().isMuted());

    // Withdrawn by the engine: both controls go again.
    ASSERT_EQ(engine.publishOutputControls(device_, brume::SharedOutputControlState::unavailable), 0);
    hal::server::waitUntilIdle();
    EXPECT_TRUE(readIDs(device_, address(property::controlList)).empty());
    // The id from before the withdrawal no longer answers, so a client has to read the control
    // list again after a change.
    EXPECT_EQ(read<float>(volume, address(volumeScalar)).status, hal::status::unknownProperty);
}

// One scenario from a fresh virtual time: the engine role loops the output ring back into the input ring
// between steps, with a width change halfway; what the recorder receives is the capture.
hal::RecorderCapture loopbackScenario() {
    // There is no fixture around this function, so it switches virtual time on before loading the
    // driver, and it resets the server before switching virtual time off again.
    dispatch::VirtualTime::enable();
    EXPECT_FALSE(hal::server::loadPlugIn(driverBundle).has_value());
    const auto device = deviceForUID(virtualDeviceUID);
    hal::RecorderCapture capture;
    {
        // The inner block ends the lives of recorder, player and engine role before the server is
        // reset. The capture is copied out beforehand because it has to outlive them.
        const EngineRole engine;
        engine.attach(device);
        auto player = Player::create(device, 2, hal::testSignal());
        auto recorder = Recorder::create(device, 1u << 18);
        player->start();
        recorder->start();
        std::vector<float> planes(std::size_t{16} * 16384);
        for (int step = 0; step < 40; ++step) {
            dispatch::VirtualTime::advance(25ms);
            // Each 25 ms step brings about 1200 frames, far below the 16384 each plane can hold.
            // The read packs the planes as tightly as the frames it asked for, which is the
            // spacing the write expects.
            const auto frames = engine.output().read(planes.data(), engine.output().availableFrames());
            engine.input().write(planes.data(), frames);
            if (step == 20) {
                const auto input = readIDs(device, address(property::streams, scope::input)).front();
                auto format = read<hal::AudioStreamBasicDescription>(input, address(property::physicalFormat)).value;
                format.mChannelsPerFrame = 6;
                write(input, address(property::physicalFormat), format);
                // The width change has to be complete before the clock moves on, so that it falls
                // between the same two cycles in both runs.
                hal::server::waitUntilIdle();
            }
        }
        capture = recorder->capture();
    }
    hal::test::reset();
    dispatch::VirtualTime::disable();
    return capture;
}

TEST(VirtualDeviceRuns, TwoManualClockRunsGiveBitIdenticalCaptures) {
    const auto first = loopbackScenario();
    const auto second = loopbackScenario();
    // Forty steps of 25 ms make one second, which holds 93 whole cycles of 512 frames at 48 kHz.
    EXPECT_GT(first.blocksReceived, 90u);
    EXPECT_EQ(first.blocks.back().channels, 6u);
    // Two silent captures would also be equal, so at least one sample must differ from zero.
    bool heardSomething = false;
    for (const auto sample : first.samples) {
        heardSomething = heardSomething || sample != 0.0f;
    }
    EXPECT_TRUE(heardSomething);
    EXPECT_EQ(first, second);
}

// Counts what the cycles do inside the real-time scope from now on.
struct CycleAudit {
    std::atomic<std::size_t> cycles{0};
    std::atomic<std::size_t> allocations{0};
    std::atomic<std::size_t> locks{0};

    CycleAudit() {
        // The wrapper keeps a pointer to this object, so the audit must outlive the cycles it
        // counts. The scope encloses the cycle, and its totals are read while it is still open.
        hal::test::setIOCycleWrapper([this](void (*cycle)(void*), void* context) {
            brume::test::RealtimeScope realtime;
            cycle(context);
            allocations += realtime.allocations();
            locks += realtime.locks();
            ++cycles;
        });
    }
};

TEST_F(VirtualDevice, CyclesAllocateAndLockNothing) {
    // Declared ahead of the player and the recorder, the audit is destroyed after them.
    CycleAudit audit;
    const EngineRole engine;
    ASSERT_EQ(engine.attach(device_), 0);
    auto player = Player::create(device_, 2, hal::testSignal());
    auto recorder = Recorder::create(device_, 1u << 16);
    ASSERT_EQ(player->start(), 0);
    ASSERT_EQ(recorder->start(), 0);
    dispatch::VirtualTime::advance(1s);
    // 48000 / 512 = 93.75, so 93 cycles are complete after one second. Player and recorder share
    // them: the count is per device cycle, not per client.
    EXPECT_EQ(audit.cycles.load(), 93u);
    EXPECT_EQ(audit.allocations.load(), 0u);
    EXPECT_EQ(audit.locks.load(), 0u);
}

TEST_F(VirtualDevice, AnHourOfPlaybackRunsOnTheManualClock) {
    CycleAudit audit;
    // With 4096-frame buffers the hour takes 42187 cycles, where 512-frame buffers would need
    // 337500.
    ASSERT_TRUE(hal::test::setIOBufferFrameSize(device_, 4096));
    // Silence into the driver's own ring: the hour is about the clock.
    auto player = Player::create(device_, 2, [](float*, std::uint32_t, std::uint32_t, double) {});
    ASSERT_EQ(player->start(), 0);
    dispatch::VirtualTime::advance(3600s);
    // 48000 x 3600 / 4096 = 42187.5 cycles: the next one is still ahead.
    EXPECT_EQ(player->framesPlayed(), 42187ull * 4096);
    EXPECT_EQ(audit.cycles.load(), 42187u);
    EXPECT_EQ(audit.allocations.load(), 0u);
}

}  // namespace
}  // namespace endtoend
