// Cocoa-view loading and state reading of a running plug-in.
#include <Hosting/LiveAudioUnitEditorViews.hpp>

#include <Hosting/LiveAudioUnitEditorError.hpp>
#include <Hosting/PlatformError.hpp>

#include <AudioToolbox/AudioUnit.hpp>
#include <AudioToolbox/CocoaUI.hpp>
#include <CoreFoundation/Dictionary.hpp>
#include <CoreFoundation/String.hpp>
#include <CoreFoundation/URL.hpp>
#include <Foundation/Bundle.hpp>
#include <Foundation/PropertyListSerialization.hpp>

#include <algorithm>
#include <cstring>

namespace brume {

namespace at = platform::audiotoolbox;
namespace cf = platform::cf;
namespace foundation = platform::foundation;

// Asks the unit for its Cocoa view description, loads the named bundle and class, and has that
// class make the view. Each failed step throws its own case. The difference matters to
// presentVersion2, which falls back to the generic view for noCustomView alone.
std::shared_ptr<platform::appkit::View> loadCocoaView(at::AudioUnit unit, foundation::Size size) {
    std::uint32_t infoSize = 0;
    // The size is asked for first because the structure ends in a list of class names and varies
    // in length.
    if (at::AudioUnitGetPropertyInfo(unit, at::unitProperty::cocoaUI, at::unitScope::global, 0, &infoSize,
                                     nullptr) != at::status::noError ||
        infoSize < sizeof(at::AudioUnitCocoaViewInfo)) {
        throw LiveAudioUnitEditorError::noCustomView();
    }
    std::vector<std::uint8_t> buffer(infoSize);
    std::uint32_t readSize = infoSize;
    if (at::AudioUnitGetProperty(unit, at::unitProperty::cocoaUI, at::unitScope::global, 0, buffer.data(),
                                 &readSize) != at::status::noError) {
        throw LiveAudioUnitEditorError::invalidCustomView();
    }
    // Every reference written is ours, the names we do not use included; take them all before any check.
    std::vector<cf::Retained<cf::TypeRef>> references(std::min(readSize, infoSize) / sizeof(cf::TypeRef));
    for (std::size_t i = 0; i < references.size(); ++i) {
        cf::TypeRef reference = nullptr;
        // Copied bytewise because the buffer is a plain byte array, not an array of references.
        std::memcpy(&reference, buffer.data() + i * sizeof reference, sizeof reference);
        references[i] = cf::Retained<cf::TypeRef>::adopt(reference);
    }
    // Checked after the references are adopted, so a reply that is too short still has its
    // references released when this throws.
    if (readSize < sizeof(at::AudioUnitCocoaViewInfo)) {
        throw LiveAudioUnitEditorError::invalidCustomView();
    }
    // The size check above guarantees at least these two entries: the bundle's location, then the
    // first class name. Further names are not used.
    const auto location = static_cast<cf::URLRef>(references[0].get());
    const auto name = cf::stringGetUTF8(static_cast<cf::StringRef>(references[1].get()));

    const auto bundle = foundation::Bundle::withURL(location);
    if (!bundle || !bundle->load()) {
        throw LiveAudioUnitEditorError::customViewBundleUnavailable();
    }
    const auto type = bundle->classNamed(name);
    if (!type || !type->isObjectClass()) {
        throw LiveAudioUnitEditorError::customViewClassUnavailable(name);
    }
    const auto instance = type->makeInstance();
    // The factory pointer does not own anything; instance keeps the object alive until the
    // function returns.
    auto* factory = dynamic_cast<at::CocoaViewFactory*>(instance.get());
    if (!instance || !instance->respondsToSelector(at::uiViewForAudioUnitSelector) || !factory) {
        throw LiveAudioUnitEditorError::customViewClassUnavailable(name);
    }
    // The cast yields null both for a missing result and for an object that is not a view, so one
    // check covers both.
    auto view = std::dynamic_pointer_cast<platform::appkit::View>(factory->uiViewForAudioUnit(unit, size));
    if (!view) {
        throw LiveAudioUnitEditorError::customViewCreationFailed();
    }
    return view;
}

// Reads the unit's class info and returns it as a binary property list. Failures come out as
// LiveAudioUnitEditorError, or as PlatformError when the conversion fails.
std::vector<std::uint8_t> readState(at::AudioUnit unit) {
    cf::PropertyListRef info = nullptr;
    std::uint32_t size = sizeof info;
    const auto status =
        at::AudioUnitGetProperty(unit, at::unitProperty::classInfo, at::unitScope::global, 0, &info, &size);
    if (status != at::status::noError) {
        throw LiveAudioUnitEditorError::stateUnavailable(status);
    }
    // The caller owns the returned object, so adopting it releases it on each path below, the
    // throwing ones included.
    const auto owned = cf::Retained<cf::TypeRef>::adopt(info);
    if (!owned.get()) {
        // The call succeeded but gave no object, so there is no error status to pass on and 0
        // stands in for it.
        throw LiveAudioUnitEditorError::stateUnavailable(0);
    }
    // Our dictionaries only ever have text keys.
    if (cf::getTypeID(owned.get()) != cf::dictionaryGetTypeID()) {
        throw LiveAudioUnitEditorError::invalidState();
    }
    foundation::ErrorRef error;
    auto data = foundation::PropertyListSerialization::dataWithPropertyList(
        owned.get(), foundation::PropertyListFormat::binary, 0, &error);
    if (!data) {
        throw PlatformError(std::move(error));
    }
    // The limit applies to the serialised bytes and is inclusive: a state of exactly the maximum
    // size is accepted.
    if (data->size() > maximumEditorStateBytes) {
        throw LiveAudioUnitEditorError::stateTooLarge();
    }
    return std::move(*data);
}

}  // namespace brume
