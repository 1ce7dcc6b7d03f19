// A gain matrix that carries each speaker of a source channel list to the same speaker of a
// destination list, or to its nearest substitutes (fallback groups at 0.70710677), and applies it to
// planar float audio.
//
// Matrices are built off the real-time path (route activation) and kept; `apply` runs on audio threads.
#pragma once

#include <BrumeCore/Speaker.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brume {

class ChannelMatrix {
public:
    // One route: source channel into destination channel at a gain.
    class Tap {
    public:
        Tap(std::int64_t source, std::int64_t dest, float gain) noexcept : source_(source), dest_(dest), gain_(gain) {}

        std::int64_t source() const noexcept { return source_; }
        std::int64_t dest() const noexcept { return dest_; }
        float gain() const noexcept { return gain_; }

        friend bool operator==(const Tap&, const Tap&) = default;

    private:
        std::int64_t source_;
        std::int64_t dest_;
        float gain_;
    };

    // The routing from `from` to `to`; channels without a speaker neither feed nor receive taps.
    ChannelMatrix(const SpeakerList& from, const SpeakerList& to);

    std::int64_t sourceChannels() const noexcept { return sourceChannels_; }
    std::int64_t destChannels() const noexcept { return destChannels_; }
    // Sorted by destination, then source.
    const std::vector<Tap>& taps() const noexcept { return taps_; }
    // No labelled source speaker dropped, every gain 1.0 and no destination fed twice.
    bool isLossless() const noexcept { return isLossless_; }
    // Destination channels that no tap feeds, ascending.
    const std::vector<std::int64_t>& silentDests() const noexcept { return silentDests_; }

    // Real-time safe, any thread. Writes every destination plane for `frames` samples: silent ones
    // zeroed, the others overwritten by their first tap and accumulated by the rest. Does nothing when
    // `frames` is below 1, when either side has no channels, or when a plane table is shorter than its
    // channel count or holds a null plane.
    void apply(std::span<const float* const> source, std::span<float* const> dest, std::int64_t frames) const noexcept;

    friend bool operator==(const ChannelMatrix& a, const ChannelMatrix& b) noexcept {
        return a.sourceChannels_ == b.sourceChannels_ && a.destChannels_ == b.destChannels_ && a.taps_ == b.taps_ &&
               a.isLossless_ == b.isLossless_ && a.silentDests_ == b.silentDests_;
    }

private:
    // The render plan, derived from the taps once so that `apply` is a straight walk. One pass feeds one
    // destination from up to `maxTerms` consecutive taps in a single sweep over the frames; per sample it
    // performs the same operations in the same order as one sweep per tap would.
    static constexpr std::size_t maxTerms = 8;
    enum class Start : std::uint8_t { copy, scale, accumulate };
    struct Pass {
        std::size_t dest;
        Start start;
        std::size_t terms;
        std::size_t sources[maxTerms];
        float gains[maxTerms];
    };

    std::int64_t sourceChannels_;
    std::int64_t destChannels_;
    std::vector<Tap> taps_;
    bool isLossless_;
    std::vector<std::int64_t> silentDests_;
    std::vector<Pass> passes_;
};

}  // namespace brume
