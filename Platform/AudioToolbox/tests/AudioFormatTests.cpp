// Format services for channel layouts: the layout of a tag or a bitmap, byte for byte, and the refusals.
#include "AudioToolboxTestSupport.hpp"


namespace attest {
namespace {

namespace layoutTag = at::layoutTag;
namespace formatProperty = at::formatProperty;
namespace formatStatus = at::formatStatus;

// Little-endian, as every value here travels.
void putWord(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t word) {
    // Byte b takes bits 8b to 8b + 7, so 0x12345678 is stored as 78 56 34 12. The at() call throws
    // if the word would run past the end, so a wrong offset cannot write outside the vector.
    for (std::size_t b = 0; b < 4; ++b) {
        bytes.at(offset + b) = static_cast<std::uint8_t>(word >> (8 * b));
    }
}

// The layout value a list of labels should give: a head with tag 0, then 20 bytes per label.
std::vector<std::uint8_t> layoutBytes(const std::vector<std::uint32_t>& labels) {
    // Two labels give 12 + 40 = 52 bytes: the count 2 at offset 8, the labels at 12 and 32. What
    // is not written stays 0, so the comparison also demands zeros in the bitmap word and in the
    // 16 bytes after each label.
    std::vector<std::uint8_t> bytes(12 + 20 * labels.size(), 0);
    putWord(bytes, 8, static_cast<std::uint32_t>(labels.size()));
    for (std::size_t i = 0; i < labels.size(); ++i) {
        putWord(bytes, 12 + 20 * i, labels[i]);
    }
    return bytes;
}

// Asks for the size first and then for the value, as a client does; a refusal at either step gives
// nullopt, which equals no expected layout and so fails the comparison.
std::optional<std::vector<std::uint8_t>> layoutFor(at::AudioFormatPropertyID property, std::uint32_t specifier) {
    std::uint32_t size = 0;
    if (at::AudioFormatGetPropertyInfo(property, 4, &specifier, &size) != 0) {
        return std::nullopt;
    }
    // Eight bytes more than needed are offered, so the call has to lower room to the size it
    // announced. The 0xEE filling shows up in the comparison wherever the call leaves a byte of
    // the layout unwritten.
    std::vector<std::uint8_t> bytes(size + 8, 0xEE);
    auto room = static_cast<std::uint32_t>(bytes.size());
    if (at::AudioFormatGetProperty(property, 4, &specifier, &room, bytes.data()) != 0 || room != size) {
        return std::nullopt;
    }
    bytes.resize(room);
    return bytes;
}

class AudioFormat : public AudioToolboxTest {};

TEST_F(AudioFormat, TagsAndBitmapsGiveTheirLayouts) {
    struct Case {
        at::AudioFormatPropertyID property;
        std::uint32_t specifier;
        std::vector<std::uint32_t> labels;
    };
    const Case cases[] = {
        {formatProperty::channelLayoutForTag, layoutTag::mono, {42}},
        {formatProperty::channelLayoutForTag, layoutTag::stereo, {1, 2}},
        {formatProperty::channelLayoutForTag, layoutTag::quadraphonic, {1, 2, 5, 6}},
        {formatProperty::channelLayoutForTag, layoutTag::surround51, {1, 2, 3, 4, 5, 6}},
        {formatProperty::channelLayoutForTag, layoutTag::surround71, {1, 2, 3, 4, 5, 6, 33, 34}},
        {formatProperty::channelLayoutForBitmap, 0x3, {1, 2}},
        {formatProperty::channelLayoutForBitmap, 0x80000009, {1, 4, 32}},
        {formatProperty::channelLayoutForBitmap, 0, {}},
    };
    for (const auto& c : cases) {
        // A bitmap gives label n + 1 for each set bit n, lowest first: 0x80000009 has bits 0, 3
        // and 31, hence 1, 4 and 32. An empty bitmap still gives the 12-byte head, with a count of
        // 0.
        EXPECT_EQ(layoutFor(c.property, c.specifier), layoutBytes(c.labels)) << std::hex << c.specifier;
    }
}

TEST_F(AudioFormat, RefusesWhatItCannotAnswer) {
    std::uint32_t size = 0;
    const std::uint32_t stereo = layoutTag::stereo;
    for (const auto unknown : {layoutTag::useChannelDescriptions, layoutTag::useChannelBitmap, 0x12345678u}) {
        EXPECT_EQ(at::AudioFormatGetPropertyInfo(formatProperty::channelLayoutForTag, 4, &unknown, &size),
                  formatStatus::unknownLayoutTag);
    }
    EXPECT_EQ(at::AudioFormatGetPropertyInfo(formatProperty::channelLayoutForTag, 8, &stereo, &size),
              formatStatus::badSpecifierSize);
    EXPECT_EQ(at::AudioFormatGetPropertyInfo(formatProperty::channelLayoutForTag, 4, nullptr, &size),
              formatStatus::badSpecifierSize);
    EXPECT_EQ(at::AudioFormatGetPropertyInfo(fourCC("zzzz"), 4, &stereo, &size), formatStatus::unknownProperty);
    // A stereo layout takes 52 bytes, so 20 are too few and the call has to refuse.
    std::uint8_t small[20];
    size = sizeof small;
    EXPECT_EQ(at::AudioFormatGetProperty(formatProperty::channelLayoutForTag, 4, &stereo, &size, small),
              formatStatus::badPropertySize);
}

}  // namespace
}  // namespace attest
