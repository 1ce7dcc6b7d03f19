// The discrete Fourier transform the analysers call: a forward complex DFT on split real and imaginary
// arrays, made once for one length and then executed any number of times.
//
// Executing allocates nothing, takes no lock and may run on a real-time thread. A setup holds its own
// scratch, so one setup executes on one thread at a time. The transform is unnormalised:
// X[k] = sum over n of x[n] e^(-2 pi i k n / N). Lengths are f x 2^k with f one of 1, 3, 5 or 15; other
// lengths, like a setup the system cannot make, give no setup.
#pragma once

#include <cstddef>

namespace platform::accelerate {

enum class DFTDirection { forward, inverse };

struct DFTSetupObject;
using DFTSetup = DFTSetupObject*;

// Any thread. `previous` may be a setup whose tables the new one could share; the stand-in shares none and
// leaves it alone. Only the forward direction is offered: an inverse request gives no setup.
DFTSetup vDSP_DFT_zop_CreateSetup(DFTSetup previous, std::size_t length, DFTDirection direction);

// Real-time safe. Reads `length` floats from each input and writes `length` to each output; an output may
// be one of the inputs.
void vDSP_DFT_Execute(DFTSetup setup, const float* inputReal, const float* inputImaginary, float* outputReal,
                      float* outputImaginary) noexcept;

// Any thread; null does nothing.
void vDSP_DFT_DestroySetup(DFTSetup setup) noexcept;

}  // namespace platform::accelerate
