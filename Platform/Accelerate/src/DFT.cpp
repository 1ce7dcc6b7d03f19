// The DFT over KissFFT. KissFFT works on interleaved complex samples, so a setup keeps two interleaved
// scratch blocks: the split input is packed into one, transformed into the other (KissFFT allocates when
// input and output coincide) and unpacked. Everything is allocated by the setup, nothing by an execution.
#include <Accelerate/DFT.hpp>
#include <Accelerate/TestControls.hpp>

#include <kiss_fft.h>

#include <atomic>
#include <climits>
#include <memory>
#include <new>
#include <vector>

namespace platform::accelerate {

struct DFTSetupObject {
    struct ConfigDelete {
        void operator()(kiss_fft_state* state) const noexcept { kiss_fft_free(state); }
    };
    std::size_t length = 0;
    std::unique_ptr<kiss_fft_state, ConfigDelete> config;
    std::vector<kiss_fft_cpx> input;
    std::vector<kiss_fft_cpx> output;
};

namespace {

std::atomic<int> failingSetups{0};

bool takeInjectedFailure() noexcept {
    int remaining = failingSetups.load();
    while (remaining > 0) {
        if (failingSetups.compare_exchange_weak(remaining, remaining - 1)) {
            return true;
        }
    }
    return false;
}

bool isSupportedLength(std::size_t length) noexcept {
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    while (length % 2 == 0) {
        length /= 2;
    }
    return length == 1 || length == 3 || length == 5 || length == 15;
}

}  // namespace

DFTSetup vDSP_DFT_zop_CreateSetup(DFTSetup, std::size_t length, DFTDirection direction) {
    if (direction != DFTDirection::forward || !isSupportedLength(length) || takeInjectedFailure()) {
        return nullptr;
    }
    try {
        auto setup = std::make_unique<DFTSetupObject>();
        setup->length = length;
        setup->config.reset(kiss_fft_alloc(static_cast<int>(length), 0, nullptr, nullptr));
        if (!setup->config) {
            return nullptr;
        }
        setup->input.resize(length);
        setup->output.resize(length);
        return setup.release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void vDSP_DFT_Execute(DFTSetup setup, const float* inputReal, const float* inputImaginary, float* outputReal,
                      float* outputImaginary) noexcept {
    const std::size_t n = setup->length;
    kiss_fft_cpx* packed = setup->input.data();
    for (std::size_t i = 0; i < n; ++i) {
        packed[i].r = inputReal[i];
        packed[i].i = inputImaginary[i];
    }
    kiss_fft(setup->config.get(), packed, setup->output.data());
    const kiss_fft_cpx* result = setup->output.data();
    for (std::size_t i = 0; i < n; ++i) {
        outputReal[i] = result[i].r;
        outputImaginary[i] = result[i].i;
    }
}

void vDSP_DFT_DestroySetup(DFTSetup setup) noexcept { delete setup; }

namespace test {

void failNextDFTSetups(int count) noexcept { failingSetups.store(count > 0 ? count : 0); }

}  // namespace test
}  // namespace platform::accelerate
