// OutputMetering: what the service asks of the output visualizer. The routing subsystem's output meter
// implements it.
#pragma once

#include <optional>
#include <string>

namespace brume {

class OutputMetering {
public:
    virtual ~OutputMetering() = default;
    // Points the visualizer at the output route's physical device (none: no device). Any thread; returns
    // at once.
    virtual void select(std::optional<std::string> deviceUID) = 0;
};

}  // namespace brume
