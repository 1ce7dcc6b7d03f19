// How old the microphone's audio is when a recording application receives it, end to end in virtual time:
// the engine role writes the microphone into the input ring in 10 ms blocks of 480 frames whether anyone
// records or not, as the engine's input route does, and the real driver in the simulated audio server serves
// a recorder that starts late. While nobody reads, the ring fills up to its 16,384 frames; the recorder's
// first read must begin at the newest frames, not at that backlog, or it keeps its 341 ms for good.
//
// Each microphone frame m carries the value m + 1 on ring channels 0 and 1 (the 16-to-2 fold copies them),
// so a received block names the frame it starts with; with the device's zero time stamp its sample time
// gives the host time of the read, and the delay is that time less the moment frame m was captured. Last,
// an hour of drift between the two clocks, which nothing compensates, measured.
#include "EngineRole.hpp"

#include <Dispatch/Timer.hpp>
#include <Mach/HostClock.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>

namespace endtoend {
namespace {

using namespace std::chrono_literals;
using hal::Player;
using hal::Recorder;

constexpr double rate = 48000.0;
constexpr std::uint32_t writerFrames = 480;  // the engine's block: 10 ms
constexpr std::uint32_t readerFrames = 512;  // the audio server's I/O cycle

class InputLatency : public VirtualDeviceTest {
protected:
    void SetUp() override {
        VirtualDeviceTest::SetUp();
        ASSERT_EQ(platform::mach::timebaseInfo(), (platform::mach::TimebaseInfo{1, 1}));
        ASSERT_EQ(engine_.attach(device_), 0);
        microphoneStart_ = platform::mach::absoluteTime();
    }

    void TearDown() override {
        if (microphone_) {
            microphone_->cancel();
        }
        VirtualDeviceTest::TearDown();
    }

    // Runs the microphone for `duration` of virtual time: each block goes into the input ring when its last
    // frame has been captured (a timer on the microphone's own queue, so that the blocks and the I/O cycles
    // interleave in time order); what does not fit is dropped, as the engine's writes drop it. The backlog
    // range notes the pending frames each write meets and leaves.
    void runMicrophone(std::chrono::nanoseconds duration) {
        if (!microphone_) {
            planes_.assign(std::size_t{16} * microphoneBlock_, 0.0F);
            microphone_ = dispatch::Timer::create(dispatch::Queue::create("microphone"));
            microphone_->setEventHandler([this] {
                writeBlock();
                microphone_->schedule(dispatch::Time::fromTicks(due(blocksWritten_ + 1)));
            });
            microphone_->schedule(dispatch::Time::fromTicks(due(1)));
            microphone_->resume();
        }
        dispatch::VirtualTime::advance(duration);
    }

    // When block k - 1 is complete.
    std::uint64_t due(std::uint64_t k) const {
        return microphoneStart_ +
               static_cast<std::uint64_t>(std::llround(static_cast<double>(k * microphoneBlock_) * 1e9 / microphoneRate_));
    }

    void writeBlock() {
        for (std::uint32_t i = 0; i < microphoneBlock_; ++i) {
            // Exact in a float up to 2^24 frames, some 349 s: beyond that only the counts matter.
            const auto value = static_cast<float>(blocksWritten_ * microphoneBlock_ + i + 1);
            planes_[i] = value;
            planes_[microphoneBlock_ + i] = value;
        }
        lowestBacklog_ = std::min(lowestBacklog_, engine_.input().availableFrames());
        const auto stored = engine_.input().write(planes_.data(), microphoneBlock_);
        highestBacklog_ = std::max(highestBacklog_, engine_.input().availableFrames());
        framesStored_ += stored;
        framesDropped_ += microphoneBlock_ - stored;
        if (stored < microphoneBlock_ && !firstDrop_) {
            firstDrop_ = due(blocksWritten_ + 1);
        }
        ++blocksWritten_;
    }

    void resetBacklogRange() {
        lowestBacklog_ = ringCapacity;
        highestBacklog_ = 0;
    }

    struct Delays {
        double longestMs = 0.0;
        double shortestMs = 1e9;
        std::size_t blocks = 0;
        std::size_t blocksWithSilence = 0;
    };

    // The delay of every block received from `from` on whose first sample is audio: from the capture of its
    // first frame to the read. Blocks with silence in them are counted apart.
    Delays delays(const hal::RecorderCapture& capture, std::size_t from) const {
        const auto stamp = hal::test::zeroTimeStamp(device_);
        EXPECT_TRUE(stamp.has_value());
        Delays result;
        for (std::size_t b = from; b < capture.blocks.size(); ++b) {
            const auto& block = capture.blocks[b];
            const float first = capture.samples[block.offset];
            bool silent = false;
            for (std::uint32_t i = 0; i < block.frames; ++i) {
                silent = silent || capture.samples[block.offset + std::size_t{i} * block.channels] == 0.0F;
            }
            result.blocksWithSilence += silent ? 1 : 0;
            if (first == 0.0F) {
                continue;
            }
            const double frame = static_cast<double>(first) - 1.0;
            // The cycle that read the block runs at the host time of its input sample time plus one buffer.
            const double readHost = static_cast<double>(stamp->hostTime) +
                                    (block.sampleTime + block.frames - stamp->sampleTime) * 1e9 / rate;
            const double capturedHost = static_cast<double>(microphoneStart_) + frame * 1e9 / rate;
            const double delayMs = (readHost - capturedHost) / 1e6;
            result.longestMs = std::max(result.longestMs, delayMs);
            result.shortestMs = std::min(result.shortestMs, delayMs);
            ++result.blocks;
        }
        return result;
    }

    static constexpr std::uint32_t ringCapacity = brume::BoundedAudioRing::capacity;

    EngineRole engine_;
    std::uint64_t microphoneStart_ = 0;
    std::uint32_t microphoneBlock_ = writerFrames;
    double microphoneRate_ = rate;
    std::uint64_t blocksWritten_ = 0;
    std::uint64_t framesStored_ = 0;
    std::uint64_t framesDropped_ = 0;
    std::uint32_t lowestBacklog_ = ringCapacity;
    std::uint32_t highestBacklog_ = 0;
    std::optional<std::uint64_t> firstDrop_;  // host time
    std::vector<float> planes_;
    std::shared_ptr<dispatch::Timer> microphone_;
};

// Two of the reader's blocks and one of the writer's.
constexpr double boundMs = (2.0 * readerFrames + writerFrames) * 1000.0 / rate;
// The first 200 ms of a recording may still have short reads while reader and writer settle into phase.
constexpr std::size_t settlingBlocks = 19;

void report(const char* scenario, double longestMs, double shortestMs) {
    testing::Test::RecordProperty(std::string{scenario} + "LongestDelayMs", std::to_string(longestMs));
    testing::Test::RecordProperty(std::string{scenario} + "ShortestDelayMs", std::to_string(shortestMs));
}

TEST_F(InputLatency, ARecorderThatIsTheFirstClientStartsAtTheNewestFrames) {
    runMicrophone(2s);
    ASSERT_EQ(engine_.input().availableFrames(), 16384u) << "the backlog a plain read would begin with";
    auto recorder = Recorder::create(device_, 1u << 20);
    ASSERT_EQ(recorder->start(), 0);
    runMicrophone(1s);
    const auto delay = delays(recorder->capture(), settlingBlocks);
    report("firstClient", delay.longestMs, delay.shortestMs);
    EXPECT_GT(delay.blocks, 60u);
    EXPECT_LE(delay.longestMs, boundMs);
    EXPECT_EQ(delay.blocksWithSilence, 0u) << "settled: every read finds a whole block";
}

TEST_F(InputLatency, ARecorderThatJoinsAPlayingDeviceStartsAtTheNewestFrames) {
    auto player = Player::create(device_, 2, hal::testSignal());
    ASSERT_EQ(player->start(), 0);
    runMicrophone(2s);
    ASSERT_EQ(engine_.input().availableFrames(), 16384u);
    auto recorder = Recorder::create(device_, 1u << 20);
    ASSERT_EQ(recorder->start(), 0);
    runMicrophone(1s);
    const auto delay = delays(recorder->capture(), settlingBlocks);
    report("joiningPlayer", delay.longestMs, delay.shortestMs);
    EXPECT_GT(delay.blocks, 60u);
    EXPECT_LE(delay.longestMs, boundMs);
    EXPECT_EQ(delay.blocksWithSilence, 0u);
}

// The player keeps I/O running while nobody records: the recorder's return comes long after its last read.
TEST_F(InputLatency, ARecorderThatStopsAndStartsAgainStartsAtTheNewestFramesEachTime) {
    auto player = Player::create(device_, 2, hal::testSignal());
    ASSERT_EQ(player->start(), 0);
    auto recorder = Recorder::create(device_, 1u << 20);
    ASSERT_EQ(recorder->start(), 0);
    runMicrophone(1s);
    const auto first = delays(recorder->capture(), settlingBlocks);
    ASSERT_EQ(recorder->stop(), 0);
    const auto blocksBefore = recorder->capture().blocks.size();
    runMicrophone(2s);
    ASSERT_EQ(engine_.input().availableFrames(), 16384u);
    ASSERT_EQ(recorder->start(), 0);
    runMicrophone(1s);
    const auto again = delays(recorder->capture(), blocksBefore + settlingBlocks);
    report("firstRecording", first.longestMs, first.shortestMs);
    report("recordingAgain", again.longestMs, again.shortestMs);
    EXPECT_LE(first.longestMs, boundMs);
    EXPECT_GT(again.blocks, 60u);
    EXPECT_LE(again.longestMs, boundMs);
    EXPECT_EQ(again.blocksWithSilence, 0u);
}

// Drift between the microphone's device and the virtual device is not compensated. Over an hour the backlog
// creeps by 4.8 frames a second at 100 ppm: a faster microphone fills the ring until the engine's writes
// drop (and the delay has grown to the ring's 341 ms); a slower one drains it, and now and then a read comes
// up short. Reads of 4096 frames against blocks of 100 ms keep the hour short.
class InputDrift : public InputLatency, public testing::WithParamInterface<int> {};

TEST_P(InputDrift, AnHourMovesTheBacklogAsFarAsTheRingAllows) {
    const int ppm = GetParam();
    microphoneBlock_ = 4800;
    microphoneRate_ = rate * (1.0 + ppm * 1e-6);
    ASSERT_TRUE(hal::test::setIOBufferFrameSize(device_, 4096));
    auto recorder = Recorder::create(device_, 1u << 16);
    ASSERT_EQ(recorder->start(), 0);
    dispatch::VirtualTime::advance(100ms);  // the first read finds the ring empty: nothing to skip
    runMicrophone(1s);
    resetBacklogRange();
    runMicrophone(3600s);
    const auto received = recorder->capture().framesReceived;
    const std::uint64_t consumed = framesStored_ - engine_.input().availableFrames();
    // Every frame the recorder received came from the ring or is the silence of a short read.
    ASSERT_GE(received, consumed);
    const auto silenced = received - consumed;
    const auto name = std::string{ppm > 0 ? "plus" : "minus"} + std::to_string(std::abs(ppm)) + "ppm";
    RecordProperty(name + "Underruns", std::to_string(silenced));
    RecordProperty(name + "Overruns", std::to_string(framesDropped_));
    RecordProperty(name + "LowestBacklog", std::to_string(lowestBacklog_));
    RecordProperty(name + "HighestBacklog", std::to_string(highestBacklog_));
    if (ppm > 0) {
        ASSERT_TRUE(firstDrop_.has_value()) << "the ring runs full";
        const auto minutes = static_cast<double>(*firstDrop_ - microphoneStart_) / 60e9;
        RecordProperty(name + "FirstDropMinutes", std::to_string(minutes));
        EXPECT_EQ(highestBacklog_, ringCapacity);
        EXPECT_GT(framesDropped_, 0u);
    } else {
        EXPECT_EQ(framesDropped_, 0u);
        EXPECT_GT(silenced, 0u) << "the ring runs dry now and then";
        EXPECT_LE(highestBacklog_, 2u * 4800u + 4096u);
    }
}

INSTANTIATE_TEST_SUITE_P(InputLatency, InputDrift, testing::Values(100, -100),
                         [](const testing::TestParamInfo<int>& run) {
                             return run.param > 0 ? std::string{"Plus100ppm"} : std::string{"Minus100ppm"};
                         });

}  // namespace
}  // namespace endtoend
