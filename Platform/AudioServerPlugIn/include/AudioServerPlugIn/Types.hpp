// The plain types of the audio-server plug-in interface: object ids, status codes, property addresses,
// stream descriptions, value ranges and channel layouts. Every record here crosses the boundary as raw bytes
// (property values are copied into caller buffers), so sizes and offsets are pinned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::audioserverplugin {

// A four-character code, first character in the most significant byte.
constexpr std::uint32_t fourCC(const char (&code)[5]) noexcept {
    return (std::uint32_t{static_cast<unsigned char>(code[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(code[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(code[2])} << 8) | std::uint32_t{static_cast<unsigned char>(code[3])};
}

using OSStatus = std::int32_t;
using AudioObjectID = std::uint32_t;
using AudioClassID = std::uint32_t;
using AudioObjectPropertySelector = std::uint32_t;
using AudioObjectPropertyScope = std::uint32_t;
using AudioObjectPropertyElement = std::uint32_t;

inline constexpr AudioObjectID unknownObjectID = 0;

// Status codes. The hardware error codes are four-character codes read as signed 32-bit values.
namespace status {
inline constexpr OSStatus noError = 0;
inline constexpr OSStatus unknownProperty = static_cast<OSStatus>(fourCC("who?"));
inline constexpr OSStatus badPropertySize = static_cast<OSStatus>(fourCC("!siz"));
inline constexpr OSStatus illegalOperation = static_cast<OSStatus>(fourCC("nope"));
inline constexpr OSStatus badObject = static_cast<OSStatus>(fourCC("!obj"));
inline constexpr OSStatus unsupportedOperation = static_cast<OSStatus>(fourCC("unop"));
// The two results of the interface query that are not hardware errors.
inline constexpr OSStatus parameterError = -50;
inline constexpr OSStatus noInterface = static_cast<OSStatus>(0x80004002u);
}  // namespace status

namespace scope {
inline constexpr AudioObjectPropertyScope global = fourCC("glob");
inline constexpr AudioObjectPropertyScope input = fourCC("inpt");
inline constexpr AudioObjectPropertyScope output = fourCC("outp");
}  // namespace scope
inline constexpr AudioObjectPropertyElement mainElement = 0;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
    friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};
static_assert(sizeof(AudioObjectPropertyAddress) == 12);

// Linear PCM and the format flags the plug-in uses.
inline constexpr std::uint32_t linearPCMFormat = fourCC("lpcm");
namespace formatFlags {
inline constexpr std::uint32_t isFloat = 1u << 0;
inline constexpr std::uint32_t isBigEndian = 1u << 1;
inline constexpr std::uint32_t isSignedInteger = 1u << 2;
inline constexpr std::uint32_t isPacked = 1u << 3;
inline constexpr std::uint32_t isNonInterleaved = 1u << 5;
}  // namespace formatFlags

// One stream format: 40 bytes, no padding.
struct AudioStreamBasicDescription {
    double mSampleRate;
    std::uint32_t mFormatID;
    std::uint32_t mFormatFlags;
    std::uint32_t mBytesPerPacket;
    std::uint32_t mFramesPerPacket;
    std::uint32_t mBytesPerFrame;
    std::uint32_t mChannelsPerFrame;
    std::uint32_t mBitsPerChannel;
    std::uint32_t mReserved;
    friend bool operator==(const AudioStreamBasicDescription&, const AudioStreamBasicDescription&) = default;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(alignof(AudioStreamBasicDescription) == 8);
static_assert(offsetof(AudioStreamBasicDescription, mSampleRate) == 0);
static_assert(offsetof(AudioStreamBasicDescription, mFormatID) == 8);
static_assert(offsetof(AudioStreamBasicDescription, mFormatFlags) == 12);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerPacket) == 16);
static_assert(offsetof(AudioStreamBasicDescription, mFramesPerPacket) == 20);
static_assert(offsetof(AudioStreamBasicDescription, mBytesPerFrame) == 24);
static_assert(offsetof(AudioStreamBasicDescription, mChannelsPerFrame) == 28);
static_assert(offsetof(AudioStreamBasicDescription, mBitsPerChannel) == 32);
static_assert(offsetof(AudioStreamBasicDescription, mReserved) == 36);

struct AudioValueRange {
    double mMinimum;
    double mMaximum;
    friend bool operator==(const AudioValueRange&, const AudioValueRange&) = default;
};
static_assert(sizeof(AudioValueRange) == 16);

// A format together with the sample rates it is offered at: 56 bytes.
struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
    friend bool operator==(const AudioStreamRangedDescription&, const AudioStreamRangedDescription&) = default;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);
static_assert(offsetof(AudioStreamRangedDescription, mSampleRateRange) == 40);

// Channel layouts travel as a 12-byte head followed by mNumberChannelDescriptions descriptions of 20 bytes.
inline constexpr std::uint32_t channelLayoutTagUseChannelDescriptions = 0;
inline constexpr std::uint32_t channelLabelUnknown = 0xFFFFFFFFu;

struct AudioChannelDescription {
    std::uint32_t mChannelLabel;
    std::uint32_t mChannelFlags;
    float mCoordinates[3];
};
static_assert(sizeof(AudioChannelDescription) == 20);
static_assert(offsetof(AudioChannelDescription, mCoordinates) == 8);

struct AudioChannelLayout {
    std::uint32_t mChannelLayoutTag;
    std::uint32_t mChannelBitmap;
    std::uint32_t mNumberChannelDescriptions;
};
static_assert(sizeof(AudioChannelLayout) == 12);

// Bytes of a layout value with `descriptions` channel descriptions.
constexpr std::size_t channelLayoutByteCount(std::uint32_t descriptions) noexcept {
    return sizeof(AudioChannelLayout) + std::size_t{descriptions} * sizeof(AudioChannelDescription);
}
// Offset of description `index` from the start of a layout value.
constexpr std::size_t channelDescriptionOffset(std::uint32_t index) noexcept {
    return sizeof(AudioChannelLayout) + std::size_t{index} * sizeof(AudioChannelDescription);
}

// The two I/O operations a simple driver performs.
namespace ioOperation {
inline constexpr std::uint32_t readInput = fourCC("read");
inline constexpr std::uint32_t writeMix = fourCC("rite");
}  // namespace ioOperation

}  // namespace platform::audioserverplugin
