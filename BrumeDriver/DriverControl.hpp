// DriverControl: the record of one of the device's three controls. Whether a volume or mute control is
// present at a given moment is not in the record; it follows the device's output-control topology.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace brume {

class DriverControl {
public:
    enum class Kind { generic, volume, mute };

    DriverControl(std::uint32_t objectID, std::string name, std::uint32_t scope, std::uint32_t element,
                  bool isSettable, Kind kind)
        : objectID_{objectID}, name_{std::move(name)}, scope_{scope}, element_{element}, isSettable_{isSettable},
          kind_{kind} {}

    std::uint32_t objectID() const noexcept { return objectID_; }
    const std::string& name() const noexcept { return name_; }
    std::uint32_t scope() const noexcept { return scope_; }
    std::uint32_t element() const noexcept { return element_; }
    bool isSettable() const noexcept { return isSettable_; }
    Kind kind() const noexcept { return kind_; }

    bool operator==(const DriverControl&) const = default;

private:
    std::uint32_t objectID_;
    std::string name_;
    std::uint32_t scope_;
    std::uint32_t element_;
    bool isSettable_;
    Kind kind_;
};

}  // namespace brume
