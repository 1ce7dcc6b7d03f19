// Audio format services, as far as channel layouts go: the layout that a layout tag ('cmpl') or a channel
// bitmap ('cmpb') stands for, as descriptions with one label each (flags and coordinates 0).
//
// Tags are the stand-in's own (layoutTag below); bit n of a bitmap stands for label n + 1.
// All functions: any thread; not real-time safe.
#pragma once

#include <AudioToolbox/Types.hpp>

#include <cstdint>

namespace platform::audiotoolbox {

using AudioFormatPropertyID = std::uint32_t;

namespace formatProperty {
inline constexpr AudioFormatPropertyID channelLayoutForTag = fourCC("cmpl");     // specifier: u32 tag
inline constexpr AudioFormatPropertyID channelLayoutForBitmap = fourCC("cmpb");  // specifier: u32 bitmap
}  // namespace formatProperty

// The layouts the table knows; the low 16 bits are the channel count.
namespace layoutTag {
inline constexpr std::uint32_t useChannelDescriptions = 0;
inline constexpr std::uint32_t useChannelBitmap = 0x10000;
inline constexpr std::uint32_t mono = (2u << 16) | 1;           // mono
inline constexpr std::uint32_t stereo = (3u << 16) | 2;         // left, right
inline constexpr std::uint32_t quadraphonic = (4u << 16) | 4;   // left, right, left and right surround
inline constexpr std::uint32_t surround51 = (5u << 16) | 6;     // left, right, centre, LFE, left and right surround
inline constexpr std::uint32_t surround71 = (6u << 16) | 8;     // 5.1 and rear surround left and right
}  // namespace layoutTag

namespace formatStatus {
inline constexpr OSStatus unknownProperty = static_cast<OSStatus>(fourCC("fpr?"));
inline constexpr OSStatus badSpecifierSize = static_cast<OSStatus>(fourCC("fsp!"));
inline constexpr OSStatus badPropertySize = static_cast<OSStatus>(fourCC("fsz!"));
inline constexpr OSStatus unknownLayoutTag = static_cast<OSStatus>(fourCC("ftg?"));
}  // namespace formatStatus

// The size of the value for this specifier.
OSStatus AudioFormatGetPropertyInfo(AudioFormatPropertyID inPropertyID, std::uint32_t inSpecifierSize,
                                    const void* inSpecifier, std::uint32_t* outPropertyDataSize);
// `ioPropertyDataSize`: the buffer's size on the way in (at least the value's), the bytes written out.
OSStatus AudioFormatGetProperty(AudioFormatPropertyID inPropertyID, std::uint32_t inSpecifierSize,
                                const void* inSpecifier, std::uint32_t* ioPropertyDataSize, void* outPropertyData);

}  // namespace platform::audiotoolbox
