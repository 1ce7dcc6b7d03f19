// The generic view: sized from the unit's parameter list.
#include <AVFoundation/AUGenericView.hpp>

#include <AudioToolbox/AudioUnit.hpp>

namespace platform::avfoundation {

namespace {

// Asks only for the byte size of the unit's global parameter list, turns that into a row count,
// and fixes the view's frame and fitting size from it once, at construction.
std::uint32_t parameterCountOf(audiotoolbox::AudioUnit unit) {
    namespace at = audiotoolbox;
    std::uint32_t size = 0;
    if (at::AudioUnitGetPropertyInfo(unit, at::unitProperty::parameterList, at::unitScope::global, 0, &size,
                                     nullptr) != at::status::noError) {
        return 0;
    }
    // With 4-byte identifiers, 12 bytes make 3 parameters, and so a view 40 + 32 * 3 = 136 points
    // high.
    return size / static_cast<std::uint32_t>(sizeof(at::AudioUnitParameterID));
}

}  // namespace

AUGenericView::AUGenericView(audiotoolbox::AudioUnit unit) : AUGenericView(unit, parameterCountOf(unit)) {}

AUGenericView::AUGenericView(audiotoolbox::AudioUnit unit, std::uint32_t parameters)
    : View(foundation::makeRect(0, 0, width, headerHeight + rowHeight * parameters)), unit_(unit),
      parameters_(parameters) {
    setFittingSize(frame().size);
}

}  // namespace platform::avfoundation
