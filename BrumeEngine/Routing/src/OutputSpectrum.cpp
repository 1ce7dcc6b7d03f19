// Gathering, windowing, the transform and the band sums of the six-band analyser.
#include <Routing/OutputSpectrum.hpp>

#include <Routing/PhysicalDeviceIOError.hpp>

#include <Accelerate/Vector.hpp>
#include <Dispatch/Time.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

namespace brume {

namespace accelerate = platform::accelerate;

// Turns incoming audio into one level per frequency band. The audio thread's process() checks the
// buffer list, gathers samples per channel until a block is full and then runs analyse(), which
// windows, transforms and sums them. Results go into atomics, followed by a time stamp, so
// currentLevels() can be called from another thread without a lock. Levels older than the
// staleness limit are reported as zeros.
OutputSpectrum::OutputSpectrum(std::uint32_t channels, double sampleRate)
    : channels_(std::min(channels, maximumChannels)), sampleRate_(sampleRate) {
    // The member already holds the capped channel count, so the argument itself is tested; more
    // channels than the maximum are accepted and the extra ones ignored.
    if (channels == 0 || !std::isfinite(sampleRate) || sampleRate <= 0) {
        throw PhysicalDeviceIOError::unsupportedFormat();
    }
    transform_ = accelerate::vDSP_DFT_zop_CreateSetup(nullptr, blockLength, accelerate::DFTDirection::forward);
    if (transform_ == nullptr) {
        throw PhysicalDeviceIOError::unsupportedFormat();
    }
    samples_.assign(std::size_t{channels_} * blockLength, 0.0F);
    window_.resize(blockLength);
    for (std::size_t n = 0; n < blockLength; ++n) {
        // A Hann window, 0 at both ends and close to 1 in the middle, which softens the jump where
        // a block is cut out of the sound.
        window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                             static_cast<double>(blockLength - 1)));
    }
    work_.assign(blockLength, 0.0F);
    // The input is real, so this part stays zero for the analyser's lifetime; analyse() only reads
    // it.
    imaginary_.assign(blockLength, 0.0F);
    realResult_.assign(blockLength, 0.0F);
    imaginaryResult_.assign(blockLength, 0.0F);
    // 8/3 undoes the window's mean power, 2048^2 the transform's scale, the channel count averages.
    scale_ = static_cast<float>(8.0 / (3.0 * channels_ * static_cast<double>(blockLength * blockLength)));
}

OutputSpectrum::~OutputSpectrum() { accelerate::vDSP_DFT_DestroySetup(transform_); }

void OutputSpectrum::process(const platform::hal::AudioBufferList* list) noexcept {
    if (list == nullptr || list->mNumberBuffers == 0) {
        return;
    }
    const auto& first = list->mBuffers[0];
    const std::uint32_t k = first.mNumberChannels;
    if (k == 0 || first.mData == nullptr) {
        return;
    }
    // One channel in the first buffer means planar audio, one buffer per channel; more means that
    // the first buffer holds them interleaved. Too few channels and the whole list is skipped.
    const std::uint32_t usable = k == 1 ? list->mNumberBuffers : k;
    if (usable < channels_) {
        return;
    }
    const std::uint32_t samplesInFirst = first.mDataByteSize / 4;
    if (samplesInFirst < k) {
        return;
    }
    // For example, 4096 bytes are 1024 floats, which at two interleaved channels make 512 frames.
    const std::uint32_t frames = samplesInFirst / k;
    if (frames > maximumFrames) {
        return;
    }
    std::array<const float*, maximumChannels> sources{};
    std::array<std::size_t, maximumChannels> strides{};
    for (std::uint32_t c = 0; c < channels_; ++c) {
        // The size check is done in 64 bits so that a large channel count cannot wrap the product
        // and pass.
        const auto& buffer = list->mBuffers[k == 1 ? c : 0];
        // A buffer claiming no channels has no frames to walk.
        if (buffer.mData == nullptr || buffer.mNumberChannels == 0 ||
            buffer.mDataByteSize < std::uint64_t{buffer.mNumberChannels} * frames * 4) {
            return;
        }
        strides[c] = buffer.mNumberChannels;
        // For interleaved stereo both channels read the same buffer, starting at samples 0 and 1
        // and stepping by 2.
        sources[c] = static_cast<const float*>(buffer.mData) + (k == 1 ? 0 : c);
    }

    for (std::size_t frame = 0; frame < frames;) {
        // A list may end one block and begin the next: with 1800 of 2048 samples gathered and 512
        // frames arriving, 248 complete the block and 264 open the new one.
        const std::size_t take = std::min(blockLength - filled_, std::size_t{frames} - frame);
        for (std::uint32_t c = 0; c < channels_; ++c) {
            float* block = samples_.data() + std::size_t{c} * blockLength + filled_;
            const float* from = sources[c] + frame * strides[c];
            for (std::size_t i = 0; i < take; ++i) {
                const float sample = from[i * strides[c]];
                // A single NaN or infinity would spread through the transform into the bins of the
                // whole block, so it is replaced with silence.
                block[i] = std::isfinite(sample) ? std::clamp(sample, -1.0F, 1.0F) : 0.0F;
            }
        }
        filled_ += take;
        frame += take;
        if (filled_ == blockLength) {
            analyse();
            filled_ = 0;
        }
    }
}

void OutputSpectrum::analyse() noexcept {
    powers_.fill(0.0F);
    // At 48000 Hz and 2048 samples a bin is 23.4375 Hz wide.
    const double binWidth = sampleRate_ / static_cast<double>(blockLength);
    for (std::uint32_t c = 0; c < channels_; ++c) {
        accelerate::vDSP_vmul(samples_.data() + std::size_t{c} * blockLength, 1, window_.data(), 1, work_.data(), 1,
                              blockLength);
        accelerate::vDSP_DFT_Execute(transform_, work_.data(), imaginary_.data(), realResult_.data(),
                                     imaginaryResult_.data());
        // Frequencies rise with the bin, so the band only ever moves up.
        std::size_t band = 0;
        // Bin 0 is the constant offset and is left out. The upper half mirrors the lower for real
        // input, so it adds nothing new.
        for (std::size_t j = 1; j < blockLength / 2; ++j) {
            const double frequency = static_cast<double>(j) * binWidth;
            // A bin exactly on an edge belongs to the band above it. Past the last edge the index
            // equals the number of edges, so powers_ needs one entry more than there are edges.
            while (band < bandEdges.size() && bandEdges[band] <= frequency) {
                ++band;
            }
            powers_[band] += realResult_[j] * realResult_[j] + imaginaryResult_[j] * imaginaryResult_[j];
        }
    }
    for (std::size_t b = 0; b < bandCount; ++b) {
        const float amplitude = std::sqrt(powers_[b] * scale_);
        // Silence would give the logarithm of 0; the smallest normal float keeps the result
        // finite, and the clamp below turns it into level 0.
        const float decibels = 20.0F * std::log10(std::max(amplitude, std::numeric_limits<float>::min()));
        // Full scale at 0 dB gives 1, the bottom of the range gives 0, and halfway down gives 0.5.
        const float level = std::clamp((decibels + levelRangeDecibels) / levelRangeDecibels, 0.0F, 1.0F);
        levels_[b].store(std::bit_cast<std::uint32_t>(level));
    }
    // Stored after the bands, while the reader loads it first: whoever sees this time also sees
    // levels at least as new.
    lastFrame_.store(platform::dispatch::Time::now().uptimeNanoseconds());
}

OutputSpectrum::Levels OutputSpectrum::currentLevels(std::uint64_t nowNanoseconds) const noexcept {
    const std::uint64_t last = lastFrame_.load();
    // Zero means that no block has been analysed yet. A block can finish after the caller took its
    // time, and then the unsigned subtraction would wrap, so a later stamp is caught first.
    if (last == 0 || last > nowNanoseconds || nowNanoseconds - last >= stalenessNanoseconds) {
        return {};
    }
    Levels levels{};
    for (std::size_t b = 0; b < bandCount; ++b) {
        levels[b] = std::bit_cast<float>(static_cast<std::uint32_t>(levels_[b].load()));
    }
    return levels;
}

void OutputSpectrum::reset() noexcept {
    // Samples gathered so far are dropped by starting the block over. The stored levels remain,
    // but the zero time hides them until the next analysis.
    filled_ = 0;
    lastFrame_.store(0);
}

}  // namespace brume
