// Building speaker matrices (direct routes, fallback groups) and applying them plane by plane.
#include <BrumeCore/ChannelMatrix.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace brume {

namespace {

// The 32-bit float nearest to the square root of one half.
constexpr float fallbackGain = 0.70710677f;

struct Route {
    std::int64_t dest;
    float gain;
};

using DestinationMap = std::map<Speaker, std::int64_t>;

std::optional<std::int64_t> indexOf(const DestinationMap& destinations, Speaker speaker) {
    auto found = destinations.find(speaker);
    if (found == destinations.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Gives the routes that need no substitute speaker. An exact match wins at unity gain; otherwise
// only mono, left and right have a conversion here. An empty result tells routes() to try the
// fallback groups.
std::vector<Route> directRoutes(Speaker speaker, const DestinationMap& destinations) {
    if (auto index = indexOf(destinations, speaker)) {
        return {{*index, 1.0f}};
    }
    if (speaker == Speaker::mono) {
        std::vector<Route> routes;
        for (Speaker side : {Speaker::left, Speaker::right}) {
            if (auto index = indexOf(destinations, side)) {
                routes.push_back({*index, 1.0f});
            }
        }
        // Centre is used only when neither side exists, so mono never lands on all three.
        if (routes.empty()) {
            if (auto index = indexOf(destinations, Speaker::center)) {
                routes.push_back({*index, 1.0f});
            }
        }
        return routes;
    }
    if (speaker == Speaker::left || speaker == Speaker::right) {
        // Half gain per side makes mono the average of the pair: 1.0 and 1.0 give 1.0, not 2.0.
        if (auto index = indexOf(destinations, Speaker::mono)) {
            return {{*index, 0.5f}};
        }
    }
    return {};
}

using Groups = std::vector<std::vector<Speaker>>;

// The substitutes of a speaker that has no direct route, nearest first.
Groups fallbackGroups(Speaker speaker) {
    using S = Speaker;
    // Groups are alternatives tried in order, while the speakers inside one group are all fed
    // together. Thus centre goes to both sides at once, but rearLeft reaches left only if sideLeft
    // gives nothing.
    switch (speaker) {
        case S::left:
        case S::right: return {{S::center}};
        case S::center: return {{S::left, S::right}};
        case S::sideLeft:
        case S::wideLeft: return {{S::left}};
        case S::sideRight:
        case S::wideRight: return {{S::right}};
        case S::rearLeft: return {{S::sideLeft}, {S::left}};
        case S::rearRight: return {{S::sideRight}, {S::right}};
        case S::topFrontLeft: return {{S::topMiddleLeft}, {S::left}};
        case S::topFrontRight: return {{S::topMiddleRight}, {S::right}};
        case S::topMiddleLeft: return {{S::topFrontLeft}, {S::topRearLeft}, {S::sideLeft}, {S::left}};
        case S::topMiddleRight: return {{S::topFrontRight}, {S::topRearRight}, {S::sideRight}, {S::right}};
        case S::topRearLeft: return {{S::topMiddleLeft}, {S::rearLeft}, {S::sideLeft}, {S::left}};
        case S::topRearRight: return {{S::topMiddleRight}, {S::rearRight}, {S::sideRight}, {S::right}};
        // No substitutes: lfe is dropped unless the destination has one, and mono has already
        // tried its alternatives in directRoutes.
        case S::lfe:
        case S::mono: break;
    }
    return {};
}

// Falls back one level only: substitutes are resolved through directRoutes, not through their own
// groups, so topMiddleLeft and topFrontLeft naming each other cannot loop. RearLeft into plain
// stereo finds no sideLeft, then takes left at about 0.707.
std::vector<Route> routes(Speaker speaker, const DestinationMap& destinations) {
    auto direct = directRoutes(speaker, destinations);
    if (!direct.empty()) {
        return direct;
    }
    for (const auto& group : fallbackGroups(speaker)) {
        std::vector<Route> taken;
        for (Speaker member : group) {
            for (Route route : directRoutes(member, destinations)) {
                // The substitute's own gain is kept and scaled. Centre into a mono destination
                // resolves left and right to the same plane, giving two taps of 0.5 x 0.707, about
                // 0.354 each, which sum to about 0.707.
                taken.push_back({route.dest, route.gain * fallbackGain});
            }
        }
        if (!taken.empty()) {
            return taken;
        }
    }
    return {};
}

}  // namespace

// Does all routing up front, so that apply() only walks finished passes. Routes become taps, the
// taps are sorted by destination, and each destination's run is cut into passes. Left, right,
// centre into left, right gives two passes of two terms: left + centre x 0.707 and right + centre
// x 0.707.
ChannelMatrix::ChannelMatrix(const SpeakerList& from, const SpeakerList& to)
    : sourceChannels_(static_cast<std::int64_t>(from.size())),
      destChannels_(static_cast<std::int64_t>(to.size())),
      isLossless_(false) {
    // Later duplicates of a destination speaker receive nothing.
    DestinationMap destinations;
    for (std::size_t index = 0; index < to.size(); ++index) {
        if (to[index]) {
            destinations.emplace(*to[index], static_cast<std::int64_t>(index));
        }
    }

    bool dropped = false;
    for (std::size_t source = 0; source < from.size(); ++source) {
        // An unlabelled source adds no tap and does not set dropped.
        if (!from[source]) {
            continue;
        }
        auto found = routes(*from[source], destinations);
        if (found.empty()) {
            dropped = true;
        }
        for (Route route : found) {
            taps_.emplace_back(static_cast<std::int64_t>(source), route.dest, route.gain);
        }
    }
    // Pass building below needs each destination's taps to be adjacent. Ordering by source within
    // a destination also fixes the order of the floating-point additions, and stability keeps
    // equal taps in route order.
    std::stable_sort(taps_.begin(), taps_.end(), [](const Tap& a, const Tap& b) {
        return a.dest() != b.dest() ? a.dest() < b.dest() : a.source() < b.source();
    });

    std::vector<bool> fed(to.size(), false);
    std::size_t distinctDests = 0;
    bool unityGains = true;
    for (const Tap& tap : taps_) {
        auto dest = static_cast<std::size_t>(tap.dest());
        if (!fed[dest]) {
            fed[dest] = true;
            ++distinctDests;
        }
        unityGains = unityGains && tap.gain() == 1.0f;
    }
    for (std::size_t dest = 0; dest < fed.size(); ++dest) {
        if (!fed[dest]) {
            silentDests_.push_back(static_cast<std::int64_t>(dest));
        }
    }
    // Lossless means no labelled source was lost, no destination sums several taps and no gain
    // alters a sample. Mono into stereo qualifies, with two unity taps on two planes; stereo into
    // mono does not. Silent destinations do not count against it.
    isLossless_ = !dropped && distinctDests == taps_.size() && unityGains;

    for (std::size_t index = 0; index < taps_.size(); ++index) {
        const Tap& tap = taps_[index];
        const auto dest = static_cast<std::size_t>(tap.dest());
        const bool first = index == 0 || taps_[index - 1].dest() != tap.dest();
        // Index 0 is always first, so back() is not reached while passes_ is empty. A destination
        // with more than maxTerms taps gets further passes, which add to the result of the earlier
        // ones.
        if (first || passes_.back().terms == maxTerms) {
            Pass pass{};
            pass.dest = dest;
            // Only the pass's first tap decides between copy and scale; later taps are multiplied
            // by their own gains either way.
            pass.start = !first ? Start::accumulate : tap.gain() == 1.0f ? Start::copy : Start::scale;
            passes_.push_back(pass);
        }
        Pass& pass = passes_.back();
        pass.sources[pass.terms] = static_cast<std::size_t>(tap.source());
        pass.gains[pass.terms] = tap.gain();
        ++pass.terms;
    }
}

namespace {

// One sweep: out = ((start + s1 x g1) + s2 x g2) + ..., where start is s0, s0 x g0 or what out holds.
// `Terms` is fixed at compile time so the tap loop unrolls and the frame loop vectorises.
template <std::size_t Terms, bool FromDest, bool ScaleFirst>
void sweep(float* out, const std::span<const float* const> planes, const std::size_t* sources, const float* gains,
           std::size_t count) noexcept {
    // Local copies let the compiler keep pointers and gains in registers: a store through out
    // could otherwise alias the gains array and force reloads.
    const float* in[Terms];
    float gain[Terms];
    for (std::size_t term = 0; term < Terms; ++term) {
        in[term] = planes[sources[term]];
        gain[term] = gains[term];
    }
    // Without FromDest the first tap already starts the sum, so adding it again would count it
    // twice.
    constexpr std::size_t firstAdded = FromDest ? 0 : 1;
    for (std::size_t frame = 0; frame < count; ++frame) {
        float sum;
        if constexpr (FromDest) {
            sum = out[frame];
        } else if constexpr (ScaleFirst) {
            sum = in[0][frame] * gain[0];
        } else {
            sum = in[0][frame];
        }
        for (std::size_t term = firstAdded; term < Terms; ++term) {
            sum = sum + in[term][frame] * gain[term];
        }
        // Stored after the frame's inputs are read, so within one sweep out may be the same plane
        // as a source.
        out[frame] = sum;
    }
}

template <bool FromDest, bool ScaleFirst>
void sweep(std::size_t terms, float* out, std::span<const float* const> planes, const std::size_t* sources,
           const float* gains, std::size_t count) noexcept {
    // Turns the run-time term count into a template argument. A pass holds at least one tap, so
    // zero does not occur; the default handles eight, and a larger maxTerms would need more cases
    // here.
    switch (terms) {
        case 1: sweep<1, FromDest, ScaleFirst>(out, planes, sources, gains, count); break;
        case 2: sweep<2, FromDest, ScaleFirst>(out, planes, sources, gains, count); break;
        case 3: sweep<3, FromDest, ScaleFirst>(out, planes, sources, gains, count); break;
        case 4: sweep<4, FromDest, ScaleFirst>(out, planes, sources, gains, count); break;
        case 5: sweep<5, FromDest, ScaleFirst>(out, planes, sources, gains, count); break;
        case 6: sweep<6, FromDest, ScaleFirst>(out, planes, sources, gains, count); break;
        case 7: sweep<7, FromDest, ScaleFirst>(out, planes, sources, gains, count); break;
        default: sweep<8, FromDest, ScaleFirst>(out, planes, sources, gains, count); break;
    }
}

}  // namespace

// Runs the prepared passes without allocating. If a check fails it returns before writing, leaving
// the destination planes as they were.
void ChannelMatrix::apply(std::span<const float* const> source, std::span<float* const> dest,
                          std::int64_t frames) const noexcept {
    if (frames < 1 || sourceChannels_ < 1 || destChannels_ < 1 ||
        source.size() < static_cast<std::size_t>(sourceChannels_) ||
        dest.size() < static_cast<std::size_t>(destChannels_)) {
        return;
    }
    // Extra planes are cut off first, so a null pointer beyond the matrix's channel counts does
    // not stop the mix.
    source = source.first(static_cast<std::size_t>(sourceChannels_));
    dest = dest.first(static_cast<std::size_t>(destChannels_));
    if (std::find(source.begin(), source.end(), nullptr) != source.end() ||
        std::find(dest.begin(), dest.end(), nullptr) != dest.end()) {
        return;
    }

    const auto count = static_cast<std::size_t>(frames);
    // No pass writes these planes, so they would otherwise keep old samples.
    for (std::int64_t silent : silentDests_) {
        std::memset(dest[static_cast<std::size_t>(silent)], 0, count * sizeof(float));
    }
    // The stored order matters: an accumulating pass relies on the preceding pass for that
    // destination having written its partial sum during this call.
    for (const Pass& pass : passes_) {
        float* out = dest[pass.dest];
        switch (pass.start) {
            case Start::copy:
                if (pass.terms == 1) {
                    // A unity-gain tap alone is a block copy, skipped in place.
                    const float* in = source[pass.sources[0]];
                    if (in != out) {
                        std::memmove(out, in, count * sizeof(float));
                    }
                } else {
                    // The first tap has unity gain, so its multiplication is left out.
                    sweep<false, false>(pass.terms, out, source, pass.sources, pass.gains, count);
                }
                break;
            case Start::scale:
                sweep<false, true>(pass.terms, out, source, pass.sources, pass.gains, count);
                break;
            case Start::accumulate:
                sweep<true, false>(pass.terms, out, source, pass.sources, pass.gains, count);
                break;
        }
    }
}

}  // namespace brume
