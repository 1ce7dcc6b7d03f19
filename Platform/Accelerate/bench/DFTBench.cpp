// The 2048-point forward DFT through the stand-in (split arrays packed for KissFFT and unpacked) against the
// same KissFFT transform called directly on interleaved data (baseline).
#include <Accelerate/DFT.hpp>

#include <benchmark/benchmark.h>

#include <kiss_fft.h>

#include <cmath>
#include <vector>

namespace {

using namespace platform::accelerate;

// Both benchmarks transform the same sine of this length and do their allocation outside the timed
// loop. The difference between them is thus mainly the cost of packing and unpacking the split
// arrays.
constexpr int length = 2048;

void BaselineKissFFT(benchmark::State& state) {
    // The 0 selects the forward transform; with null for the memory arguments KissFFT allocates
    // the state itself, hence the free at the end.
    kiss_fft_cfg config = kiss_fft_alloc(length, 0, nullptr, nullptr);
    std::vector<kiss_fft_cpx> input(length), output(length);
    for (int i = 0; i < length; ++i) {
        input[static_cast<std::size_t>(i)] = {std::sin(0.01F * static_cast<float>(i)), 0.0F};
    }
    for (auto _ : state) {
        kiss_fft(config, input.data(), output.data());
        // Together with the clobber, keeps the compiler from dropping a transform whose result is
        // not read.
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    kiss_fft_free(config);
}
BENCHMARK(BaselineKissFFT);

void StandInDFT(benchmark::State& state) {
    // 2048 is 2^11, a length the setup accepts.
    const DFTSetup setup = vDSP_DFT_zop_CreateSetup(nullptr, length, DFTDirection::forward);
    std::vector<float> re(length), im(length, 0.0F), outRe(length), outIm(length);
    for (int i = 0; i < length; ++i) {
        re[static_cast<std::size_t>(i)] = std::sin(0.01F * static_cast<float>(i));
    }
    for (auto _ : state) {
        vDSP_DFT_Execute(setup, re.data(), im.data(), outRe.data(), outIm.data());
        benchmark::DoNotOptimize(outRe.data());
        benchmark::DoNotOptimize(outIm.data());
        benchmark::ClobberMemory();
    }
    vDSP_DFT_DestroySetup(setup);
}
BENCHMARK(StandInDFT);

}  // namespace

BENCHMARK_MAIN();
