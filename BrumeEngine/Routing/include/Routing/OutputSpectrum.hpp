// OutputSpectrum: the six-band analyser behind the output visualizer and the input route's spectrum. It
// gathers blocks of 2048 samples per channel (at most two channels) from buffer lists of any size, and
// for each full block runs a Hann-windowed 2048-point DFT per channel and sums the bins 1 to 1023 into six
// bands split at 125, 350, 1000, 2800 and 8000 Hz; a band's level maps the amplitude of its summed power,
// averaged over the channels, from -60 dB to 0 dB onto 0 to 1.
//
// process and reset run on one thread at a time (a tap's real-time I/O thread, or the route meter's queue)
// and allocate nothing; currentLevels reads the bands through atomics from any thread and may see the bands
// of two consecutive analyses mixed.
#pragma once

#include <BrumeCore/SharedAudioCounter.hpp>

#include <Accelerate/DFT.hpp>
#include <HAL/Types.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brume {

class OutputSpectrum {
public:
    static constexpr std::size_t blockLength = 2048;
    static constexpr std::size_t bandCount = 6;
    static constexpr std::uint32_t maximumChannels = 2;
    static constexpr std::uint32_t maximumFrames = 4096;
    static constexpr std::array<double, bandCount - 1> bandEdges{125, 350, 1000, 2800, 8000};
    static constexpr float levelRangeDecibels = 60;
    // An analysis older than this reads as silence.
    static constexpr std::uint64_t stalenessNanoseconds = 250'000'000;

    using Levels = std::array<float, bandCount>;

    // min(channels, 2) channels at `sampleRate`. Throws PhysicalDeviceIOError::unsupportedFormat for no
    // channels, a rate that is not finite and positive, or a transform the platform cannot set up.
    OutputSpectrum(std::uint32_t channels, double sampleRate);
    ~OutputSpectrum();
    OutputSpectrum(const OutputSpectrum&) = delete;
    OutputSpectrum& operator=(const OutputSpectrum&) = delete;

    // Real-time safe. Takes the analyser's channels from the list: one buffer per channel when the first
    // buffer holds one channel, else one interleaved buffer. A list that does not fit (too few channels,
    // no data, short buffers, more than 4096 frames) is ignored without a report. Samples are clamped to
    // -1 to 1; a non-finite one counts as 0.
    void process(const platform::hal::AudioBufferList* list) noexcept;

    // The bands of the last analysis, or six zeros when there was none, or it lies 250 ms or more before
    // `nowNanoseconds` (monotonic uptime), or after it. Any thread.
    Levels currentLevels(std::uint64_t nowNanoseconds) const noexcept;

    // Forgets the block being gathered and the last analysis, so that zeros show until the next full block.
    // The processing thread's, or while it is held.
    void reset() noexcept;

    std::uint32_t channels() const noexcept { return channels_; }
    double sampleRate() const noexcept { return sampleRate_; }
    // The symmetric Hann window the analysis uses (both ends 0).
    const std::vector<float>& window() const noexcept { return window_; }

private:
    void analyse() noexcept;

    std::uint32_t channels_;
    double sampleRate_;
    platform::accelerate::DFTSetup transform_ = nullptr;
    std::vector<float> samples_;  // channels x 2048, the block being filled
    std::vector<float> window_;
    std::vector<float> work_;
    std::vector<float> imaginary_;
    std::vector<float> realResult_;
    std::vector<float> imaginaryResult_;
    std::array<float, bandCount> powers_{};
    float scale_;
    std::array<SharedAudioCounter, bandCount> levels_{SharedAudioCounter{std::uint64_t{0}}, SharedAudioCounter{std::uint64_t{0}},
                                                      SharedAudioCounter{std::uint64_t{0}}, SharedAudioCounter{std::uint64_t{0}},
                                                      SharedAudioCounter{std::uint64_t{0}}, SharedAudioCounter{std::uint64_t{0}}};
    SharedAudioCounter lastFrame_{std::uint64_t{0}};
    std::size_t filled_ = 0;
};

}  // namespace brume
