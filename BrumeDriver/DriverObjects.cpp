// The registry and its look-ups, which compare in the order plug-in and device, input stream, output
// stream, input control, volume control, mute control.
#include "DriverObjects.hpp"

#include <AudioServerPlugIn/Types.hpp>

#include "DriverObjectID.hpp"

namespace brume {

namespace asp = platform::audioserverplugin;

// Ties one device and three fixed controls together and resolves object ids against them. The
// factory builds the device first and hands it to the private constructor, so the look-ups can
// dereference device_ without a null check. Stream ids come from the device and control ids from
// the controls built here. The plug-in id is a constant with no object behind it: owns(1) is true,
// while stream(1) and control(1) return nothing.
std::shared_ptr<DriverObjects> DriverObjects::make(std::uint32_t channels, std::uint32_t framesPerBlock) {
    auto device = DriverDevice::make(channels, framesPerBlock);
    if (!device) {
        return nullptr;
    }
    // Calls new directly because std::make_shared cannot reach the private constructor.
    return std::shared_ptr<DriverObjects>{new DriverObjects{std::move(device)}};
}

DriverObjects::DriverObjects(std::shared_ptr<DriverDevice> device)
    : device_{std::move(device)},
      inputControl_{DriverObjectID::inputControl, "Input", asp::scope::input, 0, false, DriverControl::Kind::generic},
      outputControl_{DriverObjectID::outputVolumeControl, "Output Volume", asp::scope::output, 0, true,
                     DriverControl::Kind::volume},
      outputMuteControl_{DriverObjectID::outputMuteControl, "Output Mute", asp::scope::output, 0, true,
                         DriverControl::Kind::mute} {}

bool DriverObjects::owns(std::uint32_t objectID) const noexcept {
    return objectID == DriverObjectID::plugin || objectID == device_->objectID() ||
           objectID == device_->inputStream()->objectID() || objectID == device_->outputStream()->objectID() ||
           objectID == inputControl_.objectID() || objectID == outputControl_.objectID() ||
           objectID == outputMuteControl_.objectID();
}

std::optional<DriverControl> DriverObjects::control(std::uint32_t objectID) const {
    for (const auto* candidate : {&inputControl_, &outputControl_, &outputMuteControl_}) {
        if (candidate->objectID() == objectID) {
            // Hands out a copy, so the result does not depend on the registry's lifetime. The
            // input control is found too, although the property table answers nothing for it.
            return *candidate;
        }
    }
    return std::nullopt;
}

std::shared_ptr<DriverStream> DriverObjects::stream(std::uint32_t objectID) const noexcept {
    if (objectID == device_->inputStream()->objectID()) {
        return device_->inputStream();
    }
    if (objectID == device_->outputStream()->objectID()) {
        return device_->outputStream();
    }
    return nullptr;
}

}  // namespace brume
