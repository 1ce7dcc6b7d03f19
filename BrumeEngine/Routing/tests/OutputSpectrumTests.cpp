// The six-band analyser and the input route's spectrum feed: the level table of known sines, the band
// edges, a NaN channel, staleness on the manual clock, buffer lists that are ignored, construction
// failures, the feed's widths and its enabling after a pause, the analysis against an independent direct
// DFT of the same windowed block, and the real-time guard over the feed path.
#include "RoutingTestSupport.hpp"

#include <Routing/OutputSpectrum.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>
#include <Routing/RouteSpectrumFeed.hpp>

#include <Accelerate/TestControls.hpp>
#include <BrumeTest/RealtimeGuard.hpp>
#include <Dispatch/Time.hpp>

#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

namespace routingtest {
namespace {

using brume::OutputSpectrum;
using brume::RouteSpectrumFeed;
using Levels = OutputSpectrum::Levels;
using namespace std::chrono_literals;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// amplitude x sin(2 pi hz n / rate) for n from `first`.
std::vector<float> sine(double hz, double amplitude, double rate, std::size_t frames, std::size_t first = 0) {
    std::vector<float> samples(frames);
    for (std::size_t n = 0; n < frames; ++n) {
        samples[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(first + n) / rate));
    }
    return samples;
}

// A buffer list over caller-owned channels: one single-channel buffer per plane, or one interleaved buffer.
class BufferList {
public:
    static BufferList planar(std::vector<std::vector<float>*> planes) {
        BufferList list(static_cast<std::uint32_t>(planes.size()));
        for (std::size_t c = 0; c < planes.size(); ++c) {
            list.get()->mBuffers[c] = {1, static_cast<std::uint32_t>(planes[c]->size() * 4), planes[c]->data()};
        }
        return list;
    }
    static BufferList interleaved(std::vector<float>& samples, std::uint32_t channels) {
        BufferList list(1);
        list.get()->mBuffers[0] = {channels, static_cast<std::uint32_t>(samples.size() * 4), samples.data()};
        return list;
    }
    hal::AudioBufferList* get() { return reinterpret_cast<hal::AudioBufferList*>(words_.data()); }

private:
    explicit BufferList(std::uint32_t buffers) : words_((hal::audioBufferListByteCount(buffers) + 7) / 8) {
        get()->mNumberBuffers = buffers;
    }
    std::vector<std::uint64_t> words_;
};

std::uint64_t now() { return platform::dispatch::Time::now().uptimeNanoseconds(); }

// Analyses one mono block and returns its levels.
Levels monoLevels(std::vector<float> block, double rate = 48000) {
    OutputSpectrum spectrum{1, rate};
    auto list = BufferList::planar({&block});
    spectrum.process(list.get());
    return spectrum.currentLevels(now());
}

void expectLevels(const Levels& actual, const Levels& expected, float tolerance) {
    for (std::size_t b = 0; b < 6; ++b) {
        EXPECT_NEAR(actual[b], expected[b], tolerance) << "band " << b;
    }
}

class Spectrum : public RoutingTest {
protected:
    void SetUp() override { dispatch::VirtualTime::enable(); }
};

TEST_F(Spectrum, KnownSinesGiveTheirBandLevels) {
    const struct {
        const char* name;
        std::vector<float> block;
        Levels levels;
    } cases[] = {
        // 1500 Hz is bin 64 exactly: band amplitude 0.5, -6.02 dB.
        {"full scale 1500 Hz", sine(1500, 1.0, 48000, 2048), {0, 0, 0, 0.8996F, 0, 0}},
        {"amplitude 0.1", sine(1500, 0.1, 48000, 2048), {0, 0, 0, 0.5663F, 0, 0}},
        {"silence", std::vector<float>(2048, 0.0F), {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectLevels(monoLevels(c.block), c.levels, 5e-5F);
    }
    // Beyond full scale is clamped to full scale first.
    const auto clipped = monoLevels(sine(1500, 8.0, 48000, 2048));
    EXPECT_GT(clipped[3], 0.8996F);
    EXPECT_LE(clipped[3], 1.0F);
    // Silence is exactly zero, once analysed.
    EXPECT_EQ(monoLevels(std::vector<float>(2048, 0.0F)), Levels{});
}

TEST_F(Spectrum, BandEdgesFollowTheBinFrequencies) {
    // At 44.1 kHz, bin 1 (21.5 Hz) is in the lowest band and bin 1023 (22.03 kHz) in the highest.
    const auto low = monoLevels(sine(44100.0 / 2048, 1.0, 44100, 2048), 44100);
    EXPECT_GT(low[0], 0.8F);
    EXPECT_EQ(std::max_element(low.begin(), low.end()) - low.begin(), 0);
    const auto high = monoLevels(sine(1023 * 44100.0 / 2048, 1.0, 44100, 2048), 44100);
    EXPECT_GT(high[5], 0.8F);
    EXPECT_EQ(std::max_element(high.begin(), high.end()) - high.begin(), 5);
    // A bin exactly on an edge belongs to the band above it: at 256 kHz bin 1 is 125 Hz, so nothing is
    // left below 125 Hz at all.
    const auto edge = monoLevels(sine(125, 1.0, 256000, 2048), 256000);
    EXPECT_EQ(edge[0], 0.0F);
    EXPECT_GT(edge[1], 0.8F);
}

TEST_F(Spectrum, ANaNChannelIsAnalysedAsSilence) {
    const auto right = sine(3000, 0.5, 48000, 2048);
    std::vector<float> withNaN(2 * 2048);
    std::vector<float> withZero(2 * 2048);
    for (std::size_t i = 0; i < 2048; ++i) {
        withNaN[2 * i] = nan;
        withNaN[2 * i + 1] = withZero[2 * i + 1] = right[i];
    }
    OutputSpectrum a{2, 48000};
    OutputSpectrum b{2, 48000};
    auto listA = BufferList::interleaved(withNaN, 2);
    auto listB = BufferList::interleaved(withZero, 2);
    a.process(listA.get());
    b.process(listB.get());
    const auto levels = a.currentLevels(now());
    EXPECT_EQ(levels, b.currentLevels(now()));
    EXPECT_GT(levels[4], 0.0F);
}

TEST_F(Spectrum, AnAnalysisGoesStaleAfter250Milliseconds) {
    OutputSpectrum spectrum{1, 48000};
    auto block = sine(1500, 1.0, 48000, 2048);
    auto first = std::vector<float>(block.begin(), block.begin() + 1000);
    auto rest = std::vector<float>(block.begin() + 1000, block.end());
    auto firstList = BufferList::planar({&first});
    auto restList = BufferList::planar({&rest});
    spectrum.process(firstList.get());
    EXPECT_EQ(spectrum.currentLevels(now()), Levels{}) << "no analysis before a full block";
    spectrum.process(restList.get());
    const auto analysed = now();
    EXPECT_GT(spectrum.currentLevels(analysed)[3], 0.89F);
    EXPECT_GT(spectrum.currentLevels(analysed + 249'999'999)[3], 0.89F);
    EXPECT_EQ(spectrum.currentLevels(analysed + 250'000'000), Levels{});
    EXPECT_EQ(spectrum.currentLevels(analysed - 1), Levels{}) << "an analysis from the future";
    dispatch::VirtualTime::advance(250ms);
    EXPECT_EQ(spectrum.currentLevels(now()), Levels{});
}

TEST_F(Spectrum, ListsThatDoNotFitAreIgnored) {
    // Loud noise in every refused list; the accepted silence after them must analyse as silence, which it
    // would not if any refused samples had entered the block.
    std::vector<float> loud(2 * 4097);
    for (std::size_t i = 0; i < loud.size(); ++i) {
        loud[i] = (i * 7919 % 2000) / 1000.0F - 1.0F;
    }
    std::vector<float> loudMono(4096, 0.9F);
    std::vector<float> shortPlane(100, 0.9F);
    OutputSpectrum stereo{2, 48000};
    const std::function<BufferList()> refused[] = {
        [&] { return BufferList::interleaved(loud, 2); },          // 4097 frames
        [&] { return BufferList::planar({&loudMono}); },           // one buffer for two channels
        [&] { return BufferList::planar({&loudMono, &shortPlane}); },  // the second buffer is short
        [&] {
            auto list = BufferList::planar({&loudMono, &loudMono});
            list.get()->mBuffers[1].mData = nullptr;
            return list;
        },
        [&] {
            auto list = BufferList::planar({&loudMono, &loudMono});
            list.get()->mBuffers[0].mDataByteSize = 0;
            return list;
        },
        [&] {
            auto list = BufferList::interleaved(loud, 2);
            list.get()->mBuffers[0].mDataByteSize = 4;  // less than one frame
            return list;
        },
        [&] {
            auto list = BufferList::interleaved(loud, 2);
            list.get()->mNumberBuffers = 0;
            return list;
        },
    };
    for (const auto& make : refused) {
        auto list = make();
        stereo.process(list.get());
    }
    stereo.process(nullptr);
    std::vector<float> silence(2 * 2048, 0.0F);
    auto accepted = BufferList::interleaved(silence, 2);
    stereo.process(accepted.get());
    EXPECT_EQ(stereo.currentLevels(now()), Levels{});
    // The same silence split so that the block completes only with its last frame: still nothing before.
    OutputSpectrum again{2, 48000};
    std::vector<float> most(2 * 2047, 0.0F);
    auto mostList = BufferList::interleaved(most, 2);
    again.process(mostList.get());
    EXPECT_EQ(again.currentLevels(now()), Levels{});
}

TEST_F(Spectrum, ConstructionRefusesWhatCannotBeAnalysed) {
    for (const double rate : {0.0, -48000.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_THROW(OutputSpectrum(2, rate), brume::PhysicalDeviceIOError) << rate;
    }
    try {
        OutputSpectrum none{0, 48000};
        ADD_FAILURE() << "no channels";
    } catch (const brume::PhysicalDeviceIOError& error) {
        EXPECT_EQ(error, brume::PhysicalDeviceIOError::unsupportedFormat());
    }
    platform::accelerate::test::failNextDFTSetups(1);
    EXPECT_THROW(OutputSpectrum(2, 48000), brume::PhysicalDeviceIOError);
    EXPECT_EQ(OutputSpectrum(6, 48000).channels(), 2u);
    const OutputSpectrum mono{1, 48000};
    EXPECT_EQ(mono.window().front(), 0.0F);
    EXPECT_EQ(mono.window().back(), 0.0F);
}

// The analysis done again in double precision, straight from the definitions: the symmetric Hann window,
// a direct DFT, bins 1 to 1023 summed per band by their frequency, the level scale.
Levels reference(const std::vector<std::vector<float>>& channels, double rate) {
    constexpr std::size_t n = 2048;
    const double edges[] = {125, 350, 1000, 2800, 8000};
    double powers[6] = {};
    for (const auto& samples : channels) {
        std::vector<double> windowed(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / (n - 1));
            windowed[i] = static_cast<double>(static_cast<float>(w) * samples[i]);
        }
        for (std::size_t j = 1; j < n / 2; ++j) {
            std::complex<double> sum{};
            for (std::size_t i = 0; i < n; ++i) {
                sum += windowed[i] * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(j * i % n) / n);
            }
            const double frequency = static_cast<double>(j) * rate / n;
            std::size_t band = 0;
            while (band < 5 && edges[band] <= frequency) {
                ++band;
            }
            powers[band] += std::norm(sum);
        }
    }
    Levels levels{};
    for (std::size_t b = 0; b < 6; ++b) {
        const double amplitude = std::sqrt(powers[b] * 8.0 / (3.0 * static_cast<double>(channels.size()) * n * n));
        const double decibels = 20 * std::log10(std::max(amplitude, 1.17549435e-38));
        levels[b] = static_cast<float>(std::clamp((decibels + 60) / 60, 0.0, 1.0));
    }
    return levels;
}

TEST_F(Spectrum, MatchesADirectTransformOfTheSameWindowedBlock) {
    // Two channels of mixed tones off the bin centres plus a little noise, fed in odd-sized pieces.
    std::vector<std::vector<float>> channels(2, std::vector<float>(2048));
    for (std::size_t i = 0; i < 2048; ++i) {
        const double t = static_cast<double>(i) / 48000;
        const double noise = static_cast<double>((i * 2654435761u) % 1000) / 1000.0 - 0.5;
        const auto tone = [t](double hz, double amplitude) { return amplitude * std::sin(2 * std::numbers::pi * hz * t); };
        channels[0][i] = static_cast<float>(tone(97.3, 0.3) + tone(2222.2, 0.2) + tone(5123.4, 0.2) + 0.01 * noise);
        channels[1][i] = static_cast<float>(tone(611.0, 0.3) + tone(12345.6, 0.25) + tone(250.7, 0.1) + 0.02 * noise);
    }
    OutputSpectrum spectrum{2, 48000};
    for (std::size_t start = 0; start < 2048;) {
        const std::size_t piece = std::min<std::size_t>(700, 2048 - start);
        std::vector<float> left(channels[0].begin() + static_cast<std::ptrdiff_t>(start),
                                channels[0].begin() + static_cast<std::ptrdiff_t>(start + piece));
        std::vector<float> right(channels[1].begin() + static_cast<std::ptrdiff_t>(start),
                                 channels[1].begin() + static_cast<std::ptrdiff_t>(start + piece));
        auto list = BufferList::planar({&left, &right});
        spectrum.process(list.get());
        start += piece;
    }
    const auto expected = reference(channels, 48000);
    const auto actual = spectrum.currentLevels(now());
    for (std::size_t b = 0; b < 6; ++b) {
        EXPECT_NEAR(actual[b], expected[b], 1e-5) << "band " << b;
        EXPECT_GT(expected[b], 0.1F) << "every band carries something";
    }
}

// --- The input route's feed ---------------------------------------------------------------------------

TEST_F(Spectrum, FeedsTakeTheFirstOneOrTwoChainChannels) {
    EXPECT_EQ(RouteSpectrumFeed::make(0, 48000), nullptr);
    EXPECT_EQ(RouteSpectrumFeed::make(2, 0), nullptr);
    platform::accelerate::test::failNextDFTSetups(1);
    EXPECT_EQ(RouteSpectrumFeed::make(2, 48000), nullptr);
    EXPECT_EQ(RouteSpectrumFeed::make(1, 48000)->channels(), 1u);
    const auto six = RouteSpectrumFeed::make(6, 48000);
    ASSERT_NE(six, nullptr);
    EXPECT_EQ(six->channels(), 2u);
    EXPECT_EQ(six->ring().channels(), 2u);
    EXPECT_EQ(six->spectrum().channels(), 2u);
    EXPECT_FALSE(six->isEnabled());

    // Six chain planes: the feed hears the first two only (silence on channels 3 to 6 changes nothing).
    six->setEnabled(true);
    const auto tone = sine(1500, 1.0, 48000, 2048);
    const std::vector<float> quiet(2048, 0.0F);
    std::vector<const float*> planes{tone.data(), tone.data(), quiet.data(), quiet.data(), quiet.data(), quiet.data()};
    six->ring().write(planes.data(), 6, 2048);
    expectLevels(six->levels(), {0, 0, 0, 0.8996F, 0, 0}, 5e-5F);
}

TEST_F(Spectrum, AFeedEnabledAfterAPauseShowsZerosUntilAFreshBlock) {
    const auto feed = RouteSpectrumFeed::make(1, 48000);
    const auto tone = sine(1500, 1.0, 48000, 4096);
    const std::vector<float> quiet(4096, 0.0F);
    const float* toneTable[] = {tone.data()};
    const float* quietTable[] = {quiet.data()};

    feed->ring().write(toneTable, 1, 2048);
    EXPECT_EQ(feed->levels(), Levels{}) << "disabled: nothing gathered";
    feed->setEnabled(true);
    feed->ring().write(toneTable, 1, 2048);
    EXPECT_GT(feed->levels()[3], 0.89F);
    feed->ring().write(toneTable, 1, 1024);  // gathered, then left pending across the pause
    feed->setEnabled(false);
    feed->setEnabled(false);
    feed->ring().write(toneTable, 1, 1024);
    EXPECT_EQ(feed->ring().ring().availableFrames(), 1024u);

    feed->setEnabled(true);
    EXPECT_EQ(feed->ring().ring().availableFrames(), 0u) << "what was gathered before is dropped";
    EXPECT_EQ(feed->levels(), Levels{}) << "the last analysis is forgotten";
    feed->ring().write(quietTable, 1, 1024);
    EXPECT_EQ(feed->levels(), Levels{});
    feed->setEnabled(true);  // enabling again changes nothing
    feed->ring().write(toneTable, 1, 1024);
    const auto fresh = feed->levels();
    EXPECT_GT(fresh[3], 0.0F) << "a fresh block of half silence, half tone";
    EXPECT_LT(fresh[3], 0.89F);
}

TEST_F(Spectrum, TheFeedPathIsRealtimeSafe) {
    const auto feed = RouteSpectrumFeed::make(2, 48000);
    feed->setEnabled(true);
    const auto tone = sine(700, 0.5, 48000, 4096);
    const float* planes[] = {tone.data(), tone.data()};
    Levels levels{};
    for (int round = 0; round < 4; ++round) {
        EXPECT_REALTIME_SAFE(feed->ring().write(planes, 2, 4096));  // the input route's render thread
        EXPECT_REALTIME_SAFE(levels = feed->levels());               // the route meter's queue
    }
    EXPECT_GT(levels[2], 0.5F);
    OutputSpectrum direct{2, 48000};
    std::vector<float> interleaved(2 * 4096, 0.25F);
    auto list = BufferList::interleaved(interleaved, 2);
    EXPECT_REALTIME_SAFE(direct.process(list.get()));
    EXPECT_REALTIME_SAFE(levels = direct.currentLevels(now()));
}

}  // namespace
}  // namespace routingtest
