// What the editor host asks of a running plug-in itself: a version-2 unit's own Cocoa view, and the unit's
// state as a binary property-list document. Main thread.
#pragma once

#include <AppKit/View.hpp>
#include <AudioToolbox/Types.hpp>
#include <Foundation/Geometry.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brume {

// The size every editor view is asked for.
inline constexpr platform::foundation::Size editorViewRequestSize{900, 600};
// The largest state document that is read (and so saved).
inline constexpr std::size_t maximumEditorStateBytes = 524288;

// The unit's own Cocoa view, made by the view factory class its property 31 names. Throws
// LiveAudioUnitEditorError: noCustomView when the unit names none (not a failure for the host).
std::shared_ptr<platform::appkit::View> loadCocoaView(platform::audiotoolbox::AudioUnit unit,
                                                      platform::foundation::Size size);

// The unit's ClassInfo as a binary property list, at most maximumEditorStateBytes long. Throws
// LiveAudioUnitEditorError, or PlatformError when the document cannot be written.
std::vector<std::uint8_t> readState(platform::audiotoolbox::AudioUnit unit);

}  // namespace brume
