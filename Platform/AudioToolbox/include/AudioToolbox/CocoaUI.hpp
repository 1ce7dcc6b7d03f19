// A version-2 unit's own Cocoa view: where it is made and how.
//
// A unit that has one answers property 31 (global scope, element 0) with an AudioUnitCocoaViewInfo: the
// location of a bundle, then one or more names of view factory classes in it. GetPropertyInfo gives the
// record's size for all its names (cocoaViewInfoSize); Get writes every reference into a buffer of at least
// that size, and the caller owns each one and releases it (the URL and every name, also those it does not
// use). A view factory class is an object class whose instances respond to uiViewForAudioUnitSelector and
// implement CocoaViewFactory.
//
// Effect units declare the property with a CocoaViewDeclaration (EffectTraits, TestFixtures.hpp's Fixture),
// which can also make it answer the faulty ways a plug-in might.
#pragma once

#include <AudioToolbox/Types.hpp>

#include <CoreFoundation/String.hpp>
#include <CoreFoundation/URL.hpp>

#include <Foundation/Geometry.hpp>
#include <Foundation/Object.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::audiotoolbox {

struct AudioUnitCocoaViewInfo {
    cf::URLRef mCocoaAUViewBundleLocation;
    // The first name; the record goes on with as many as it holds.
    cf::StringRef mCocoaAUViewClass[1];
};
static_assert(sizeof(AudioUnitCocoaViewInfo) == 16);
static_assert(offsetof(AudioUnitCocoaViewInfo, mCocoaAUViewClass) == 8);

constexpr std::uint32_t cocoaViewInfoSize(std::uint32_t classNames) noexcept {
    return static_cast<std::uint32_t>(sizeof(cf::URLRef) + classNames * sizeof(cf::StringRef));
}

inline constexpr std::string_view uiViewForAudioUnitSelector = "uiViewForAudioUnit:withSize:";

// The protocol of a view factory class.
class CocoaViewFactory : public foundation::Object {
public:
    bool respondsToSelector(std::string_view selector) const override {
        return selector == uiViewForAudioUnitSelector;
    }
    // The unit's view at about `preferredSize` points: a view, none, or (from a faulty plug-in) an object of
    // another kind. Main thread.
    virtual std::shared_ptr<foundation::Object> uiViewForAudioUnit(AudioUnit unit, foundation::Size preferredSize) = 0;
};

// How an effect unit answers property 31.
struct CocoaViewDeclaration {
    // The bundle's location (a directory URL) and the class names, in order.
    std::string bundlePath;
    std::vector<std::string> classNames;
    // Faults: GetPropertyInfo answers this status; it reports this size instead of the record's.
    OSStatus infoStatus = status::noError;
    std::optional<std::uint32_t> infoSize = std::nullopt;
    // Get answers this status; it reports this many bytes written and writes no reference.
    OSStatus readStatus = status::noError;
    std::optional<std::uint32_t> readSize = std::nullopt;
};

}  // namespace platform::audiotoolbox
