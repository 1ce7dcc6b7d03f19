// The built-in input signals of simulated physical devices. Each computes its samples from the device
// sample time alone, so that two runs on the manual clock give the same bits.
#include <HAL/ClientApplication.hpp>
#include <HAL/PhysicalDeviceDescription.hpp>

#include <cmath>
#include <numbers>

namespace platform::hal::test::signal {

namespace {

template <class Sample>
InputSignal perFrame(Sample sample) {
    return [sample](float* const* planes, std::uint32_t channels, std::uint32_t frames, double sampleTime, double rate) {
        const auto first = static_cast<std::uint64_t>(sampleTime);
        for (std::uint32_t c = 0; c < channels; ++c) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                planes[c][i] = sample(first + i, c, rate);
            }
        }
    };
}

}  // namespace

InputSignal silence() { return constant(0.0f); }

InputSignal sine(double hz, float amplitude) {
    return perFrame([hz, amplitude](std::uint64_t frame, std::uint32_t, double rate) {
        return amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(frame) / rate));
    });
}

InputSignal testSignal() {
    return perFrame([](std::uint64_t frame, std::uint32_t channel, double) { return testSignalSample(frame, channel); });
}

InputSignal impulse(std::uint64_t at) {
    return perFrame([at](std::uint64_t frame, std::uint32_t, double) { return frame == at ? 1.0f : 0.0f; });
}

InputSignal constant(float value) {
    return perFrame([value](std::uint64_t, std::uint32_t, double) { return value; });
}

}  // namespace platform::hal::test::signal
