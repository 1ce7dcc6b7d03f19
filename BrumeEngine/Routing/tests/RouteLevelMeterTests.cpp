// The route level meter on the manual clock: the level scale, the ballistics with their change-only events,
// the 3 s lease with its silent reset, and the input spectrum feed that is enabled by the first spectrum tick
// and disabled when the lease ends.
#include "RoutingTestSupport.hpp"

#include <Routing/RouteLevelMeter.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <utility>
#include <vector>

namespace routingtest {
namespace {

using brume::AudioDirection;
using brume::EngineEventEnvelope;
using brume::MeterFeed;
using brume::RouteLevelMeter;
using brume::RouteLevels;
using brume::RouteSpectrumFeed;
using namespace std::chrono_literals;

// A route whose peaks the test sets; every reading hops onto a queue of its own, as a coordinator's does.
class FakeRoute : public brume::RouteMeterSource {
public:
    // Each route gets a queue of its own, so input and output readings never share one.
    explicit FakeRoute(AudioDirection direction)
        : direction_(direction), queue_(dispatch::Queue::create("test.route-control")) {}

    AudioDirection direction() const noexcept override { return direction_; }

    RouteLevels routeLevels() override {
        // The sync call returns only once the block has run, so capturing the bare this pointer is
        // fine here.
        return queue_->sync([this] {
            // The test thread sets peaks and takes counts without going through the queue, so the
            // queue alone would not protect these fields.
            const std::lock_guard guard{lock_};
            ++levelReads_;
            return peaks_;
        });
    }

    std::shared_ptr<RouteSpectrumFeed> spectrumFeed(bool enabled) override {
        return queue_->sync([this, enabled] {
            const std::lock_guard guard{lock_};
            // Recorded before the feed is looked at, so requests count even when the route has no
            // feed to hand out.
            feedCalls_.push_back(enabled);
            if (feed_) {
                feed_->setEnabled(enabled);
            }
            return feed_;
        });
    }

    void setPeaks(RouteLevels peaks) {
        const std::lock_guard guard{lock_};
        peaks_ = peaks;
    }
    void setFeed(std::shared_ptr<RouteSpectrumFeed> feed) {
        const std::lock_guard guard{lock_};
        feed_ = std::move(feed);
    }
    int takeLevelReads() {
        const std::lock_guard guard{lock_};
        // Taking also resets the count, so each check covers just the ticks since the previous
        // one.
        return std::exchange(levelReads_, 0);
    }
    std::vector<bool> takeFeedCalls() {
        const std::lock_guard guard{lock_};
        return std::exchange(feedCalls_, {});
    }

private:
    AudioDirection direction_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::mutex lock_;
    RouteLevels peaks_{};
    std::shared_ptr<RouteSpectrumFeed> feed_;
    int levelReads_ = 0;
    std::vector<bool> feedCalls_;
};

// The levels payload of one event, copied out so that it can be checked after the envelope is
// gone.
struct LevelEvent {
    AudioDirection direction;
    RouteLevels levels;
};

struct SpectrumEvent {
    AudioDirection direction;
    std::vector<float> levels;
};

// Sorts the meter's events into levels and spectra under a lock, because the handler may run on a
// different thread from the test that takes them.
class MeterLog {
public:
    RouteLevelMeter::Handler handler() {
        // Captures the log by bare pointer, so the log must outlive each meter using this handler.
        // In the fixture it does: the log is a member, the meters are locals of the test bodies.
        return [this](const EngineEventEnvelope& envelope) {
            EXPECT_EQ(envelope.version(), 1u);
            // Serialising is done for its checks alone; the bytes are thrown away.
            EXPECT_NO_THROW(static_cast<void>(envelope.toJsonBytes())) << "every event passes its checks";
            const std::lock_guard guard{lock_};
            // Each payload accessor yields null for events of another kind, so the chain of tests
            // picks the kind, and an event that is neither fails the test.
            if (const auto* level = envelope.event().levelPayload()) {
                levels_.push_back({level->direction, level->levels});
            } else if (const auto* spectrum = envelope.event().spectrumPayload()) {
                spectra_.push_back({spectrum->direction, spectrum->levels});
            } else {
                ADD_FAILURE() << "unexpected event";
            }
        };
    }
    std::vector<LevelEvent> takeLevels() {
        const std::lock_guard guard{lock_};
        return std::exchange(levels_, {});
    }
    std::vector<SpectrumEvent> takeSpectra() {
        const std::lock_guard guard{lock_};
        return std::exchange(spectra_, {});
    }

private:
    std::mutex lock_;
    std::vector<LevelEvent> levels_;
    std::vector<SpectrumEvent> spectra_;
};

class LevelMeter : public RoutingTest {
protected:
    // The manual clock has to be on before makeMeter creates the meter, so that its ticks follow
    // the test's steps.
    void SetUp() override { dispatch::VirtualTime::enable(); }

    std::shared_ptr<RouteLevelMeter> makeMeter() {
        auto meter = RouteLevelMeter::create({input_, output_}, log_.handler());
        dispatch::VirtualTime::runUntilIdle();  // the first tick, before any lease
        return meter;
    }

    // Each tick is one step of 50 ms.
    static void ticks(int count) {
        // Advancing in single steps lets a test count ticks: ticks(80) is 4 s in 80 steps.
        for (int i = 0; i < count; ++i) {
            dispatch::VirtualTime::advance(50ms);
        }
    }

    std::shared_ptr<FakeRoute> input_ = std::make_shared<FakeRoute>(AudioDirection::input);
    std::shared_ptr<FakeRoute> output_ = std::make_shared<FakeRoute>(AudioDirection::output);
    MeterLog log_;
};

// The level is 1 + 20·log10(peak) / 60, held between 0 and 1. A peak of 0.1 is -20 dB and gives
// 2/3; 0.001 is -60 dB and gives 0; 0.0001 would be negative and 2.0 above one, so both are
// clamped.
TEST(LevelScale, PeaksMapOntoSixtyDecibelsAndAnythingButAPositiveFiniteNumberIsZero) {
    const struct {
        float peak;
        float level;
    } cases[] = {
        {1.0F, 1.0F},
        {0.1F, 2.0F / 3.0F},
        {0.001F, 0.0F},
        {0.0001F, 0.0F},
        {2.0F, 1.0F},
        {0.0F, 0.0F},
        {-0.5F, 0.0F},
        {std::numeric_limits<float>::quiet_NaN(), 0.0F},
        {std::numeric_limits<float>::infinity(), 0.0F},
        {-std::numeric_limits<float>::infinity(), 0.0F},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(RouteLevelMeter::displayLevel(c.peak), c.level, 1e-5F) << c.peak;
    }
}

// Rising levels are shown in full at the next tick, while falling ones lose 28 percent per tick.
// After 16 ticks the value is 0.72^16, about 0.0052; the next would be about 0.0038, and 0 is sent
// in its place.
TEST_F(LevelMeter, AJumpToFullScaleShowsAtOnceThenDecaysForSixteenTicksToZeroAndFallsSilent) {
    const auto meter = makeMeter();
    input_->setPeaks({1.0F, 0.1F});
    meter->setFeeds({MeterFeed::routeLevels});
    ticks(1);
    auto events = log_.takeLevels();
    ASSERT_EQ(events.size(), 1u) << "the silent output route sends nothing";
    EXPECT_EQ(events[0].direction, AudioDirection::input);
    EXPECT_EQ(events[0].levels.raw, 1.0F);
    EXPECT_NEAR(events[0].levels.post, 0.6667F, 1e-4F);

    input_->setPeaks({});
    // Twenty ticks are three more than the 17 events expected, which leaves room to see the
    // silence that follows the final zero.
    ticks(20);
    events = log_.takeLevels();
    ASSERT_EQ(events.size(), 17u) << "16 decaying values, then one 0, then nothing";
    float expected = 1.0F;
    for (std::size_t i = 0; i < 16; ++i) {
        // Multiplied step by step in float, as the exact comparison needs the same rounding at
        // each step; a power computed in one go could differ in the last bits.
        expected *= 0.72F;
        EXPECT_EQ(events[i].levels.raw, expected) << i;
    }
    EXPECT_NEAR(events[15].levels.raw, 0.0052F, 1e-4F);
    EXPECT_EQ(events[16].levels.raw, 0.0F);
    EXPECT_EQ(events[16].levels.post, 0.0F);
}

// Silence on the wire does not mean the meter is idle: both routes are read on each of the ten
// ticks, and the events are held back because nothing changed.
TEST_F(LevelMeter, SilentRoutesAndASteadyLevelSendNothingOnceTheyHaveSettled) {
    const auto meter = makeMeter();
    meter->setFeeds({MeterFeed::routeLevels});
    ticks(10);
    EXPECT_TRUE(log_.takeLevels().empty());
    EXPECT_EQ(input_->takeLevelReads(), 10);
    EXPECT_EQ(output_->takeLevelReads(), 10);

    output_->setPeaks({1.0F, 1.0F});
    ticks(10);
    // The jump to full scale is the one change; the nine ticks after it show the same value.
    EXPECT_EQ(log_.takeLevels().size(), 1u);
}

TEST_F(LevelMeter, OneLeaseServesThreeSecondsAndItsEndForgetsTheShownLevelsWithoutAnEvent) {
    const auto meter = makeMeter();
    input_->setPeaks({1.0F, 1.0F});
    meter->setFeeds({MeterFeed::routeLevels});
    // Eighty ticks are 4 s, one second past the lease.
    ticks(80);
    const auto reads = input_->takeLevelReads();
    // A 3 s lease holds 60 ticks of 50 ms. The range allows for the tick that falls right on the
    // expiry, which may or may not still be served.
    EXPECT_GE(reads, 59);
    EXPECT_LE(reads, 60);
    EXPECT_EQ(log_.takeLevels().size(), 1u) << "a steady level is sent once, and the lease ends silently";

    // Had the end not reset the shown levels, the same steady level would send nothing now.
    meter->setFeeds({MeterFeed::routeLevels});
    ticks(1);
    EXPECT_EQ(log_.takeLevels().size(), 1u);
}

// Renewals come every 40 ticks, or 2 s, inside the 3 s lease. Four rounds therefore give 160
// readings without a gap, although the run lasts 8 s.
TEST_F(LevelMeter, RenewalsKeepTheFeedRunningAndAnEmptySetOrTheClientsFeedStopsItAtTheNextTick) {
    const auto meter = makeMeter();
    for (int i = 0; i < 4; ++i) {
        meter->setFeeds({MeterFeed::routeLevels});
        ticks(40);
    }
    EXPECT_EQ(input_->takeLevelReads(), 160);

    // An empty set ends the running lease early: about 1 s of it was left, yet the next five ticks
    // read nothing.
    meter->setFeeds({});
    ticks(5);
    EXPECT_EQ(input_->takeLevelReads(), 0);
    meter->setFeeds({MeterFeed::clients});
    ticks(5);
    EXPECT_EQ(input_->takeLevelReads(), 0);
    // The spectrum was never leased, so the route is not even asked to disable its feed.
    EXPECT_TRUE(input_->takeFeedCalls().empty());
}

TEST_F(LevelMeter, AMeterThatIsGoneTicksNoMore) {
    auto meter = makeMeter();
    meter->setFeeds({MeterFeed::routeLevels});
    ticks(2);
    // Drops the test's reference, after which the clock runs on. Pending ticks must neither keep
    // the meter alive nor read the routes.
    meter.reset();
    // Throws away the readings of the two ticks before the reset.
    input_->takeLevelReads();
    ticks(5);
    EXPECT_EQ(input_->takeLevelReads(), 0);
}

// --- the input spectrum

std::vector<float> tone(double hz, std::uint32_t frames) {
    std::vector<float> samples(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // A sine with half of full scale at 48 kHz, the rate the feed is made with. Each call
        // starts at phase zero.
        samples[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * i / 48000.0));
    }
    return samples;
}

void write(RouteSpectrumFeed& feed, const std::vector<float>& samples) {
    // The ring takes one pointer per channel; the feed is mono, so there is a single plane.
    const float* planes[] = {samples.data()};
    feed.ring().write(planes, 1, static_cast<std::uint32_t>(samples.size()));
}

// The input route is there but has no feed set, so it returns null. The meter still asks it on
// each of the ten ticks, always with true, and treats the missing feed as six zero bands.
TEST_F(LevelMeter, WithoutAnInputRouteTheSpectrumStaysSilentAndTheOutputRouteIsNeverAsked) {
    const auto meter = makeMeter();
    meter->setFeeds({MeterFeed::inputSpectrum});
    ticks(10);
    EXPECT_TRUE(log_.takeSpectra().empty()) << "six zeros equal what was shown";
    EXPECT_EQ(input_->takeFeedCalls(), std::vector<bool>(10, true));
    EXPECT_TRUE(output_->takeFeedCalls().empty());
    EXPECT_EQ(input_->takeLevelReads(), 0) << "the levels feed was not leased";
}

TEST_F(LevelMeter, TheSpectrumFeedIsEnabledByTheFirstTickAndDisabledWithItsShownBandsWhenTheLeaseEnds) {
    const auto feed = RouteSpectrumFeed::make(1, 48000);
    ASSERT_NE(feed, nullptr);
    input_->setFeed(feed);
    const auto meter = makeMeter();
    // The tick that makeMeter runs comes before any lease and must leave the feed off.
    EXPECT_FALSE(feed->isEnabled());

    // Audio written while nobody watches is dropped: the first tick drains it and shows zeros.
    feed->ring().setEnabled(true);
    // The ring is switched on by hand just for this write, so that old audio is waiting in it
    // while the feed itself is still disabled.
    write(*feed, tone(1000, 4096));
    feed->ring().setEnabled(false);
    meter->setFeeds({MeterFeed::inputSpectrum});
    // The first tick enables the feed and discards what was waiting. Had the old tone been
    // analysed, a spectrum event would show up below.
    ticks(1);
    EXPECT_TRUE(feed->isEnabled());
    EXPECT_TRUE(log_.takeSpectra().empty());

    // Written after the feed was enabled, so this audio counts, and the next tick analyses it.
    write(*feed, tone(1000, 2048));
    ticks(1);
    auto events = log_.takeSpectra();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].direction, AudioDirection::input);
    ASSERT_EQ(events[0].levels.size(), 6u);
    EXPECT_GT(events[0].levels[2], 0.5F) << "1 kHz lies in the third band";

    // The analysis goes stale and the bands decay to zeros, after which nothing is sent.
    ticks(60);
    events = log_.takeSpectra();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().levels, std::vector<float>(6, 0.0F));
    EXPECT_FALSE(feed->isEnabled()) << "the lease ended";
    const auto calls = input_->takeFeedCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_FALSE(calls.back());
    // While leased, each tick asks with true; the single false comes from the expiry, and later
    // ticks without a lease do not repeat it.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), false), 1) << "disabled once, at the lease's end";

    // A new lease starts from zeros: the same tone is sent again instead of being compared to old bands.
    meter->setFeeds({MeterFeed::inputSpectrum});
    // This tick has to come before the write, because the first tick of a lease drains the ring
    // and would drop the tone.
    ticks(1);
    write(*feed, tone(1000, 2048));
    ticks(1);
    EXPECT_EQ(log_.takeSpectra().size(), 1u);
}

}  // namespace
}  // namespace routingtest
