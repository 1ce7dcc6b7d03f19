// The one reset of every AVFoundation service's test state.
#include <AVFoundation/CaptureDeviceTestControls.hpp>
#include <AVFoundation/InstantiationTestControls.hpp>

#include "Resets.hpp"

namespace platform::avfoundation::test {

void reset() {
    detail::resetInstantiation();
    detail::resetViewControllerRequests();
    detail::resetCaptureDevices();
}

}  // namespace platform::avfoundation::test
