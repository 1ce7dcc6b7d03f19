// Umbrella header: everything the core library offers.
#pragma once

#include <BrumeCore/FourCharCode.hpp>
