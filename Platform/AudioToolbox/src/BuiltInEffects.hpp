// The built-in effect components (internal): their records, in the order the registry lists them.
#pragma once

#include <AudioToolbox/Component.hpp>

#include <vector>

namespace platform::audiotoolbox::detail {

std::vector<ComponentRecord> builtInEffectRecords();

}  // namespace platform::audiotoolbox::detail
