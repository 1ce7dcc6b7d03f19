// The count-based mix. The sums keep the order of additions written in each comment; the library is
// built without fused multiply-adds so that results are the same on every machine.
#include <BrumeCore/ChannelMixer.hpp>

#include <algorithm>
#include <cstring>

namespace brume::ChannelMixer {

namespace {

constexpr float k = 0.70710677f;

void copyPlane(const float* in, float* out, std::size_t count) noexcept {
    if (in != out) {
        std::memmove(out, in, count * sizeof(float));
    }
}

void zeroPlane(float* out, std::size_t count) noexcept { std::memset(out, 0, count * sizeof(float)); }

// The stereo fold of a source of 3 or more channels, one frame at a time so that a destination plane
// may be a source plane.
void foldToStereo(std::span<const float* const> c, std::size_t channels, float* left, float* right,
                  std::size_t count) noexcept {
    const float* c0 = c[0];
    const float* c1 = c[1];
    switch (channels) {
        case 3: {
            const float* c2 = c[2];
            for (std::size_t i = 0; i < count; ++i) {
                const float l = c2[i] * k + c0[i];
                const float r = c2[i] * k + c1[i];
                left[i] = l;
                right[i] = r;
            }
            break;
        }
        case 4: {
            const float* c2 = c[2];
            const float* c3 = c[3];
            for (std::size_t i = 0; i < count; ++i) {
                const float l = c0[i] + c2[i] * k;
                const float r = c1[i] + c3[i] * k;
                left[i] = l;
                right[i] = r;
            }
            break;
        }
        case 6: {
            // c3 is the low-frequency channel of 5.1: dropped.
            const float* c2 = c[2];
            const float* c4 = c[4];
            const float* c5 = c[5];
            // One loop per side: five inputs and two outputs are too many pointers for the vectoriser's
            // overlap checks. The left side reads nothing of the right one, so in-place use still holds.
            for (std::size_t i = 0; i < count; ++i) {
                left[i] = c4[i] * k + (c2[i] * k + c0[i]);
            }
            for (std::size_t i = 0; i < count; ++i) {
                right[i] = c5[i] * k + (c2[i] * k + c1[i]);
            }
            break;
        }
        default:
            copyPlane(c0, left, count);
            copyPlane(c1, right, count);
            break;
    }
}

// (right fold + left fold) x 0.5 of a source of 3 or more channels.
void foldToMono(std::span<const float* const> c, std::size_t channels, float* out, std::size_t count) noexcept {
    const float* c0 = c[0];
    const float* c1 = c[1];
    switch (channels) {
        case 3: {
            const float* c2 = c[2];
            for (std::size_t i = 0; i < count; ++i) {
                out[i] = ((c2[i] * k + c1[i]) + (c2[i] * k + c0[i])) * 0.5f;
            }
            break;
        }
        case 4: {
            const float* c2 = c[2];
            const float* c3 = c[3];
            for (std::size_t i = 0; i < count; ++i) {
                out[i] = ((c1[i] + c3[i] * k) + (c0[i] + c2[i] * k)) * 0.5f;
            }
            break;
        }
        case 6: {
            const float* c2 = c[2];
            const float* c4 = c[4];
            const float* c5 = c[5];
            for (std::size_t i = 0; i < count; ++i) {
                out[i] = ((c5[i] * k + (c2[i] * k + c1[i])) + (c4[i] * k + (c2[i] * k + c0[i]))) * 0.5f;
            }
            break;
        }
        default:
            for (std::size_t i = 0; i < count; ++i) {
                out[i] = (c1[i] + c0[i]) * 0.5f;
            }
            break;
    }
}

}  // namespace

void mixPlanes(std::span<const float* const> source, std::int64_t sourceChannels, std::span<float* const> dest,
               std::int64_t destChannels, std::int64_t frames) noexcept {
    if (frames <= 0 || sourceChannels <= 0 || destChannels <= 0 ||
        source.size() < static_cast<std::size_t>(sourceChannels) ||
        dest.size() < static_cast<std::size_t>(destChannels)) {
        return;
    }
    const auto sources = static_cast<std::size_t>(sourceChannels);
    const auto dests = static_cast<std::size_t>(destChannels);
    source = source.first(sources);
    dest = dest.first(dests);
    if (std::find(source.begin(), source.end(), nullptr) != source.end() ||
        std::find(dest.begin(), dest.end(), nullptr) != dest.end()) {
        return;
    }
    const auto count = static_cast<std::size_t>(frames);

    if (sources == dests) {
        for (std::size_t channel = 0; channel < sources; ++channel) {
            copyPlane(source[channel], dest[channel], count);
        }
        return;
    }
    if (sources <= 2) {
        if (dests == 1) {
            // 2 into 1.
            const float* l = source[0];
            const float* r = source[1];
            float* out = dest[0];
            for (std::size_t i = 0; i < count; ++i) {
                out[i] = (l[i] + r[i]) * 0.5f;
            }
            return;
        }
        // 1 or 2 into a wider destination: the first two channels, then silence.
        copyPlane(source[0], dest[0], count);
        copyPlane(source[sources == 2 ? 1 : 0], dest[1], count);
        for (std::size_t channel = 2; channel < dests; ++channel) {
            zeroPlane(dest[channel], count);
        }
        return;
    }
    if (dests == 2) {
        foldToStereo(source, sources, dest[0], dest[1], count);
        return;
    }
    if (dests == 1) {
        foldToMono(source, sources, dest[0], count);
        return;
    }
    const std::size_t shared = std::min(sources, dests);
    for (std::size_t channel = 0; channel < shared; ++channel) {
        copyPlane(source[channel], dest[channel], count);
    }
    for (std::size_t channel = shared; channel < dests; ++channel) {
        zeroPlane(dest[channel], count);
    }
}

bool copyRouting(std::int64_t sourceChannels, std::int64_t destChannels,
                 std::span<std::int64_t> sourceOfDest) noexcept {
    if (sourceChannels <= 0 || destChannels <= 0 || sourceOfDest.size() < static_cast<std::size_t>(destChannels)) {
        return false;
    }
    // The branches of mixPlanes that copy: equal counts, one or two channels into a wider destination, a
    // stereo fold of a count it does not fold, and the first channels of two wider counts.
    const bool folds = destChannels == 1 || (sourceChannels >= 3 && destChannels == 2 &&
                                              (sourceChannels == 3 || sourceChannels == 4 || sourceChannels == 6));
    if (sourceChannels != destChannels && folds) {
        return false;
    }
    for (std::int64_t d = 0; d < destChannels; ++d) {
        std::int64_t from = d < sourceChannels ? d : -1;
        if (sourceChannels == 1 && d == 1) {
            from = 0;  // mono into both sides
        }
        sourceOfDest[static_cast<std::size_t>(d)] = from;
    }
    return true;
}

std::vector<std::vector<float>> mix(const std::vector<std::vector<float>>& source, std::uint32_t destChannels) {
    if (destChannels == 0) {
        return {};
    }
    const std::size_t frames = source.empty() ? 0 : source.front().size();
    std::vector<std::vector<float>> result(destChannels, std::vector<float>(frames, 0.0f));
    if (source.empty() || frames == 0) {
        return result;
    }
    // Channels are brought to the first channel's length so the planar mix never reads past an end.
    std::vector<std::vector<float>> padded;
    padded.reserve(source.size());
    for (const auto& channel : source) {
        auto& plane = padded.emplace_back(frames, 0.0f);
        std::copy_n(channel.begin(), std::min(frames, channel.size()), plane.begin());
    }
    std::vector<const float*> in;
    in.reserve(padded.size());
    for (const auto& plane : padded) {
        in.push_back(plane.data());
    }
    std::vector<float*> out;
    out.reserve(result.size());
    for (auto& plane : result) {
        out.push_back(plane.data());
    }
    ChannelMixer::mixPlanes(in, static_cast<std::int64_t>(in.size()), out, static_cast<std::int64_t>(out.size()),
                            static_cast<std::int64_t>(frames));
    return result;
}

}  // namespace brume::ChannelMixer
