// The constant layouts and the covering-width choice.
#include <BrumeCore/SpeakerLayout.hpp>

#include <algorithm>
#include <span>

namespace brume::SpeakerLayout {

namespace {

constexpr std::array<Speaker, 4> quad{Speaker::left, Speaker::right, Speaker::sideLeft, Speaker::sideRight};

// Declaration order without `mono`.
constexpr std::array<Speaker, 16> layout16{
    Speaker::left,          Speaker::right,          Speaker::center,      Speaker::lfe,
    Speaker::sideLeft,      Speaker::sideRight,      Speaker::rearLeft,    Speaker::rearRight,
    Speaker::wideLeft,      Speaker::wideRight,      Speaker::topFrontLeft, Speaker::topFrontRight,
    Speaker::topMiddleLeft, Speaker::topMiddleRight, Speaker::topRearLeft, Speaker::topRearRight,
};

constexpr Speaker monoLayout[] = {Speaker::mono};

// The layouts live in constant storage so that `width(covering)` needs no allocation.
constexpr std::optional<std::span<const Speaker>> layoutFor(std::uint32_t width) {
    // Widths without a case, such as 3 or 10, have no layout and give nullopt.
    switch (width) {
        case 1: return std::span<const Speaker>(monoLayout);
        // Widths 2, 6, 8 and 12 are prefixes of ring, so reordering ring changes all four layouts
        // at once. Widths 4 and 16 have arrays of their own.
        case 2: return std::span<const Speaker>(ring).first(2);
        case 4: return std::span<const Speaker>(quad);
        case 6: return std::span<const Speaker>(ring).first(6);
        case 8: return std::span<const Speaker>(ring).first(8);
        case 12: return std::span<const Speaker>(ring).first(12);
        case 16: return std::span<const Speaker>(layout16);
        default: return std::nullopt;
    }
}

}  // namespace

std::optional<std::vector<Speaker>> speakers(std::uint32_t width) {
    auto layout = layoutFor(width);
    if (!layout) {
        return std::nullopt;
    }
    return std::vector<Speaker>(layout->begin(), layout->end());
}

// Widths without a set name fall back to the channel count, so 3 gives "3ch".
std::string name(std::uint32_t width) {
    switch (width) {
        case 1: return "Mono";
        case 2: return "Stereo";
        case 4: return "Quad";
        case 6: return "5.1";
        case 8: return "7.1";
        case 12: return "7.1.4";
        case 16: return "9.1.6";
        default: return std::to_string(width) + "ch";
    }
}

// The result has exactly width entries: channels beyond the end of ring get an empty entry. Zero
// and negative widths give an empty list, which also keeps the cast for reserve from seeing a
// negative number.
SpeakerList ringSpeakers(std::int64_t width) {
    SpeakerList list;
    if (width <= 0) {
        return list;
    }
    list.reserve(static_cast<std::size_t>(width));
    for (std::int64_t channel = 0; channel < width; ++channel) {
        if (channel < static_cast<std::int64_t>(ring.size())) {
            list.emplace_back(ring[static_cast<std::size_t>(channel)]);
        } else {
            list.emplace_back(std::nullopt);
        }
    }
    return list;
}

// Only the first two channels carry a speaker: width 4 gives left, right and two empty entries.
// Width 0 is treated like 1 and gives mono.
SpeakerList discrete(std::uint32_t width) {
    if (width <= 1) {
        return {Speaker::mono};
    }
    SpeakerList list(width);
    list[0] = Speaker::left;
    list[1] = Speaker::right;
    return list;
}

// Returns the first candidate, in the order of widths, whose layout holds every speaker asked for.
// Left, right and sideLeft fail for 2 but pass for 4.
std::uint32_t width(const SpeakerList& covering) {
    for (std::uint32_t candidate : widths) {
        // Mono is never chosen, even for an empty list or one that holds only mono.
        if (candidate == 1) {
            continue;
        }
        // The result is dereferenced unchecked, so every entry of widths needs a case in
        // layoutFor.
        auto layout = *layoutFor(candidate);
        bool covers = std::all_of(covering.begin(), covering.end(), [&](const std::optional<Speaker>& speaker) {
            // Empty entries and mono make no demand on the layout.
            return !speaker || *speaker == Speaker::mono ||
                   std::find(layout.begin(), layout.end(), *speaker) != layout.end();
        });
        if (covers) {
            return candidate;
        }
    }
    return 16;
}

}  // namespace brume::SpeakerLayout
