// The parts of the one test reset (test::reset, declared by each test-controls header), one per service.
#pragma once

namespace platform::avfoundation::detail {

void resetInstantiation();
void resetCaptureDevices();
void resetViewControllerRequests();

}  // namespace platform::avfoundation::detail
