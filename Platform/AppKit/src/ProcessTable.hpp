// The table of simulated processes (internal), shared by the look-ups and the test controls.
#pragma once

#include <AppKit/RunningApplicationTestControls.hpp>

#include <optional>

namespace platform::appkit::detail {

std::optional<test::SimulatedProcess> simulatedProcess(std::int32_t processIdentifier);

}  // namespace platform::appkit::detail
