// One six-band analysis of a 2048-frame stereo block (gathering, window, transform, band sums, levels)
// against the two transforms alone, called directly on the same block already windowed (baseline).
#include <Routing/OutputSpectrum.hpp>

#include <Accelerate/DFT.hpp>
#include <Accelerate/Vector.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

namespace accelerate = platform::accelerate;
namespace hal = platform::hal;

constexpr std::size_t length = brume::OutputSpectrum::blockLength;

// Fills frames as left/right pairs, with a different tone on each side: at 48 kHz, 0.031 radians
// per frame is about 237 Hz and 0.17 about 1.3 kHz.
std::vector<float> stereoBlock() {
    std::vector<float> interleaved(2 * length);
    for (std::size_t i = 0; i < length; ++i) {
        interleaved[2 * i] = 0.5F * std::sin(0.031F * static_cast<float>(i));
        interleaved[2 * i + 1] = 0.4F * std::sin(0.17F * static_cast<float>(i));
    }
    return interleaved;
}

void BaselineWindowedDFT(benchmark::State& state) {
    const accelerate::DFTSetup setup = accelerate::vDSP_DFT_zop_CreateSetup(nullptr, length, accelerate::DFTDirection::forward);
    // Serves only as the source of the window, so the baseline's input is weighted with the same
    // coefficients the analysis uses.
    const brume::OutputSpectrum spectrum{2, 48000};
    const auto block = stereoBlock();
    std::vector<std::vector<float>> windowed(2, std::vector<float>(length));
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < length; ++i) {
            // Splits the pairs into one plane per channel: frame 3 of channel 1 comes from sample
            // 7.
            windowed[c][i] = block[2 * i + c] * spectrum.window()[i];
        }
    }
    // The signal is real, so the imaginary input stays zero; both channels' transforms overwrite
    // the same re and im.
    std::vector<float> imaginary(length, 0.0F), re(length), im(length);
    for (auto _ : state) {
        for (const auto& channel : windowed) {
            accelerate::vDSP_DFT_Execute(setup, channel.data(), imaginary.data(), re.data(), im.data());
            benchmark::DoNotOptimize(re.data());
            benchmark::DoNotOptimize(im.data());
        }
        benchmark::ClobberMemory();
    }
    accelerate::vDSP_DFT_DestroySetup(setup);
}
BENCHMARK(BaselineWindowedDFT);

void SpectrumAnalysis(benchmark::State& state) {
    brume::OutputSpectrum spectrum{2, 48000};
    auto block = stereoBlock();
    // One interleaved buffer of 2048 * 2 * 4 = 16384 bytes that points into block, which must
    // therefore stay alive and unresized during the loop.
    hal::AudioBufferList list{1, {{2, static_cast<std::uint32_t>(block.size() * 4), block.data()}}};
    for (auto _ : state) {
        spectrum.process(&list);  // exactly one full block: one analysis
        benchmark::ClobberMemory();
    }
    // Read once after the loop, so fetching the levels adds nothing to the measured time.
    benchmark::DoNotOptimize(spectrum.currentLevels(0));
}
BENCHMARK(SpectrumAnalysis);

}  // namespace

BENCHMARK_MAIN();
