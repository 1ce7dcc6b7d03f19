// Format services over the stand-in's small table of channel layouts.
#include <AudioToolbox/AudioFormat.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace platform::audiotoolbox {

namespace {

using audioserverplugin::AudioChannelDescription;
using audioserverplugin::AudioChannelLayout;

// Turns a layout tag or a channel bitmap into a list of channel labels, then either reports the
// size of the matching layout or writes it out. Both public calls get their labels from the same
// helper and their size from the same function, so they agree on the byte count. A caller asks for
// the size first, then passes a buffer of at least that many bytes.
struct TableEntry {
    std::uint32_t tag;
    std::vector<std::uint32_t> labels;
};

// Labels: 1 left, 2 right, 3 centre, 4 LFE, 5 left surround, 6 right surround, 33 and 34 rear surround,
// 42 mono.
const std::vector<TableEntry>& table() {
    // Built once, on the first call, and only read afterwards, so the returned reference can be
    // shared between callers.
    static const std::vector<TableEntry> entries{
        {layoutTag::mono, {42}},
        {layoutTag::stereo, {1, 2}},
        {layoutTag::quadraphonic, {1, 2, 5, 6}},
        {layoutTag::surround51, {1, 2, 3, 4, 5, 6}},
        {layoutTag::surround71, {1, 2, 3, 4, 5, 6, 33, 34}},
    };
    return entries;
}

// The labels for the property and specifier, or the status that refuses them.
OSStatus labelsFor(AudioFormatPropertyID property, std::uint32_t specifierSize, const void* specifier,
                   std::vector<std::uint32_t>& labels) {
    // The property is checked before the specifier, so an unknown property is reported even when
    // the specifier is wrong as well.
    if (property != formatProperty::channelLayoutForTag && property != formatProperty::channelLayoutForBitmap) {
        return formatStatus::unknownProperty;
    }
    std::uint32_t value = 0;
    // Tags and bitmaps are both exactly four bytes; a longer specifier is refused, not cut short.
    if (specifierSize != sizeof value || specifier == nullptr) {
        return formatStatus::badSpecifierSize;
    }
    // Copied bytewise because the caller's pointer need not be aligned for a 32-bit read.
    std::memcpy(&value, specifier, sizeof value);
    labels.clear();
    if (property == formatProperty::channelLayoutForBitmap) {
        // Bit n stands for label n + 1, in rising order: 0x3 gives 1 and 2, and 0x3F gives 1 to 6.
        // A bitmap of 0 succeeds with no labels, which makes a layout without descriptions.
        for (std::uint32_t bit = 0; bit < 32; ++bit) {
            if ((value >> bit) & 1u) {
                labels.push_back(bit + 1);
            }
        }
        return status::noError;
    }
    const auto& entries = table();
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const TableEntry& e) { return e.tag == value; });
    if (found == entries.end()) {
        return formatStatus::unknownLayoutTag;
    }
    labels = found->labels;
    return status::noError;
}

}  // namespace

OSStatus AudioFormatGetPropertyInfo(AudioFormatPropertyID inPropertyID, std::uint32_t inSpecifierSize,
                                    const void* inSpecifier, std::uint32_t* outPropertyDataSize) {
    std::vector<std::uint32_t> labels;
    const auto found = labelsFor(inPropertyID, inSpecifierSize, inSpecifier, labels);
    if (found != status::noError) {
        return found;
    }
    // Checked after the look-up, so a refused property or specifier is reported ahead of a null
    // output.
    if (outPropertyDataSize == nullptr) {
        return status::parameterError;
    }
    *outPropertyDataSize = static_cast<std::uint32_t>(
        audioserverplugin::channelLayoutByteCount(static_cast<std::uint32_t>(labels.size())));
    return status::noError;
}

OSStatus AudioFormatGetProperty(AudioFormatPropertyID inPropertyID, std::uint32_t inSpecifierSize,
                                const void* inSpecifier, std::uint32_t* ioPropertyDataSize, void* outPropertyData) {
    std::vector<std::uint32_t> labels;
    const auto found = labelsFor(inPropertyID, inSpecifierSize, inSpecifier, labels);
    if (found != status::noError) {
        return found;
    }
    if (ioPropertyDataSize == nullptr || outPropertyData == nullptr) {
        return status::parameterError;
    }
    const auto count = static_cast<std::uint32_t>(labels.size());
    const auto bytes = static_cast<std::uint32_t>(audioserverplugin::channelLayoutByteCount(count));
    // Too small a buffer fails before any byte is written and leaves the caller's size unchanged.
    // A larger one is accepted, and the size is then lowered to the bytes used.
    if (*ioPropertyDataSize < bytes) {
        return formatStatus::badPropertySize;
    }
    auto* const out = static_cast<std::uint8_t*>(outPropertyData);
    // The answer always spells out its channels and does not repeat the tag or bitmap asked for,
    // so readers must take the labels from the descriptions.
    const AudioChannelLayout head{layoutTag::useChannelDescriptions, 0, count};
    std::memcpy(out, &head, sizeof head);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Only the label carries information; flags and coordinates are zero.
        const AudioChannelDescription description{labels[i], 0, {0, 0, 0}};
        std::memcpy(out + audioserverplugin::channelDescriptionOffset(i), &description, sizeof description);
    }
    *ioPropertyDataSize = bytes;
    return status::noError;
}

}  // namespace platform::audiotoolbox
