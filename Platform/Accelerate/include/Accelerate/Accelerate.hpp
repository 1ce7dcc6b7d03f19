// Everything the vector stand-in offers.
#pragma once

#include <Accelerate/DFT.hpp>
#include <Accelerate/TestControls.hpp>
#include <Accelerate/Vector.hpp>
