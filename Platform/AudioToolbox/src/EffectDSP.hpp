// The signal processing of the built-in effects (internal), apart from the unit interface so that it can be
// measured on its own: gain, the three-band peaking equaliser and the delay line. Everything here is
// real-time safe once made: no allocation, no lock.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace platform::audiotoolbox::detail {

inline float decibelsToGain(float decibels) noexcept {
    return static_cast<float>(std::pow(10.0, static_cast<double>(decibels) / 20.0));
}

// out = in x gain over one plane; `out` may be `in`.
inline void applyGain(const float* in, float* out, std::uint32_t frames, float gain) noexcept {
    for (std::uint32_t i = 0; i < frames; ++i) {
        out[i] = in[i] * gain;
    }
}

struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// The cookbook peaking filter: +gain dB at `frequency`, unity far from it.
inline Biquad peaking(double rate, double frequency, double gainDecibels, double q) noexcept {
    const double f = std::min(frequency, 0.49 * rate);
    const double a = std::pow(10.0, gainDecibels / 40.0);
    const double w0 = 2.0 * std::numbers::pi * f / rate;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double cosine = std::cos(w0);
    const double a0 = 1.0 + alpha / a;
    return {(1.0 + alpha * a) / a0, -2.0 * cosine / a0, (1.0 - alpha * a) / a0, -2.0 * cosine / a0,
            (1.0 - alpha / a) / a0};
}

// Three peaking sections in series, per channel, transposed direct form II.
class ThreeBandEqualiser {
public:
    static constexpr std::uint32_t bands = 3;
    static constexpr std::uint32_t largestChannelCount = 32;
    // Per band: frequency, gain (dB), Q.
    using Settings = std::array<float, bands * 3>;

    void configure(double rate, const Settings& settings) noexcept {
        for (std::uint32_t b = 0; b < bands; ++b) {
            sections_[b] = peaking(rate, static_cast<double>(settings[b * 3]), static_cast<double>(settings[b * 3 + 1]),
                                   static_cast<double>(settings[b * 3 + 2]));
        }
        settings_ = settings;
    }
    const Settings& settings() const noexcept { return settings_; }

    void reset() noexcept { state_ = {}; }

    // One plane of channel `channel`; `out` may be `in`.
    void process(const float* in, float* out, std::uint32_t frames, std::uint32_t channel) noexcept {
        auto& z = state_[channel];
        const auto& s0 = sections_[0];
        const auto& s1 = sections_[1];
        const auto& s2 = sections_[2];
        double z0 = z[0], z1 = z[1], z2 = z[2], z3 = z[3], z4 = z[4], z5 = z[5];
        for (std::uint32_t i = 0; i < frames; ++i) {
            const auto x = static_cast<double>(in[i]);
            const double y0 = s0.b0 * x + z0;
            z0 = s0.b1 * x - s0.a1 * y0 + z1;
            z1 = s0.b2 * x - s0.a2 * y0;
            const double y1 = s1.b0 * y0 + z2;
            z2 = s1.b1 * y0 - s1.a1 * y1 + z3;
            z3 = s1.b2 * y0 - s1.a2 * y1;
            const double y2 = s2.b0 * y1 + z4;
            z4 = s2.b1 * y1 - s2.a1 * y2 + z5;
            z5 = s2.b2 * y1 - s2.a2 * y2;
            out[i] = static_cast<float>(y2);
        }
        z = {z0, z1, z2, z3, z4, z5};
    }

private:
    std::array<Biquad, bands> sections_{};
    Settings settings_{};
    std::array<std::array<double, 6>, largestChannelCount> state_{};
};

// One delay line per channel, long enough for the longest delay.
class DelayLine {
public:
    DelayLine(std::uint32_t channels, std::uint32_t longest) {
        std::uint32_t capacity = 1;
        while (capacity < longest + 1) {
            capacity <<= 1;
        }
        mask_ = capacity - 1;
        stride_ = capacity;
        samples_.assign(std::size_t{capacity} * channels, 0.0f);
    }

    // Channel `channel` of one block, delayed by `delay` samples; `out` may be `in`. Call advance() once
    // every channel of the block is done.
    void process(const float* in, float* out, std::uint32_t frames, std::uint32_t channel,
                 std::uint32_t delay) noexcept {
        float* const line = samples_.data() + std::size_t{channel} * stride_;
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::uint32_t at = write_ + i;
            line[at & mask_] = in[i];
            out[i] = line[(at - delay) & mask_];
        }
    }
    void advance(std::uint32_t frames) noexcept { write_ += frames; }

private:
    std::vector<float> samples_;
    std::size_t stride_ = 0;
    std::uint32_t mask_ = 0;
    std::uint32_t write_ = 0;
};

}  // namespace platform::audiotoolbox::detail
