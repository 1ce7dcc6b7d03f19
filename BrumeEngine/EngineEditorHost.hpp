// The plug-in editor host start-up hands the control service.
#pragma once

#include <Control/AudioUnitEditorHosting.hpp>

#include <memory>

namespace brume {

// Main thread, during start-up.
std::shared_ptr<AudioUnitEditorHosting> makeEngineEditorHost();

}  // namespace brume
