// The producer and consumer that the ring's exchange tests run, in two processes or two threads: a ramp
// over 16 channels in random blocks of up to 4096 frames, every frame checked on the way out, with or
// without skips on the consumer's side.
#pragma once

#include <BrumeCore/BoundedAudioRing.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace brume::test {

// Sample value of frame `frame`, channel `channel`: exact in a float for every frame these tests use.
inline float sample(std::uint64_t frame, std::uint32_t channel) { return static_cast<float>(frame * 16 + channel); }

inline std::vector<float> planarBlock(std::uint64_t first, std::uint32_t frames, std::uint32_t channels) {
    std::vector<float> block(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            block[c * frames + i] = sample(first + i, c);
        }
    }
    return block;
}

inline std::vector<float> interleavedBlock(std::uint64_t first, std::uint32_t frames, std::uint32_t channels) {
    std::vector<float> block(static_cast<std::size_t>(frames) * channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            block[i * channels + c] = sample(first + i, c);
        }
    }
    return block;
}

constexpr std::uint32_t exchangeChannels = 16;
constexpr std::uint64_t exchangeFramesRead = 1'000'000;
constexpr std::uint64_t exchangeFramesWritten = exchangeFramesRead + 5000;  // the rest stays pending
constexpr std::chrono::seconds exchangeTimeout{60};

enum class ExchangeStatus : int { ok = 0, mismatch = 1, timedOut = 2 };

// Produces the ramp in random blocks of up to 4096 frames until all is stored, waiting for room.
inline ExchangeStatus produce(BoundedAudioRing& ring, bool interleaved, unsigned seed) {
    std::mt19937 random{seed};
    std::uniform_int_distribution<std::uint32_t> blockSize{1, 4096};
    const auto deadline = std::chrono::steady_clock::now() + exchangeTimeout;
    std::vector<float> block;
    for (std::uint64_t written = 0; written < exchangeFramesWritten;) {
        const auto frames =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize(random), exchangeFramesWritten - written));
        block = interleaved ? interleavedBlock(written, frames, exchangeChannels)
                            : planarBlock(written, frames, exchangeChannels);
        const std::uint32_t stored =
            interleaved ? ring.writeInterleaved(block.data(), frames) : ring.write(block.data(), frames);
        written += stored;
        if (stored == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return ExchangeStatus::timedOut;
            }
            std::this_thread::yield();
        }
    }
    return ExchangeStatus::ok;
}

// Consumes exactly exchangeFramesRead frames in random blocks and checks every one of them. Given
// `skipped`, about one block in eight is skipped instead of read, half of them as skips of all but the
// newest frames, and *skipped adds up the frames passed; a frame read after a skip must still be the one at
// its position.
inline ExchangeStatus consume(BoundedAudioRing& ring, bool interleaved, unsigned seed,
                              std::uint64_t* skipped = nullptr) {
    std::mt19937 random{seed};
    std::uniform_int_distribution<std::uint32_t> blockSize{1, 4096};
    std::uniform_int_distribution<int> skipChoice{0, 15};
    const auto deadline = std::chrono::steady_clock::now() + exchangeTimeout;
    std::vector<float> block(static_cast<std::size_t>(4096) * exchangeChannels);
    for (std::uint64_t read = 0; read < exchangeFramesRead;) {
        const auto frames =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize(random), exchangeFramesRead - read));
        const int choice = skipped != nullptr ? skipChoice(random) : 2;
        // Passing all but the newest frames cannot overshoot the count while more than a capacity is left.
        if (choice == 0 || (choice == 1 && exchangeFramesRead - read <= BoundedAudioRing::capacity)) {
            const std::uint32_t passed = ring.skip(frames);
            *skipped += passed;
            read += passed;
            continue;
        }
        if (choice == 1) {
            const std::uint32_t passed = ring.skipAllButNewest(frames);
            *skipped += passed;
            read += passed;
            continue;
        }
        const std::uint32_t got = interleaved ? ring.readInterleaved(block.data(), frames) : ring.read(block.data(), frames);
        for (std::uint32_t i = 0; i < got; ++i) {
            for (std::uint32_t c = 0; c < exchangeChannels; ++c) {
                const float value = interleaved ? block[i * exchangeChannels + c] : block[c * frames + i];
                if (value != sample(read + i, c)) {
                    return ExchangeStatus::mismatch;
                }
            }
        }
        read += got;
        if (got == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return ExchangeStatus::timedOut;
            }
            std::this_thread::yield();
        }
    }
    return ExchangeStatus::ok;
}

}  // namespace brume::test
