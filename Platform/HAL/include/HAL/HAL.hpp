// Everything of the hardware object model stand-in.
#pragma once

#include <HAL/AudioObject.hpp>
#include <HAL/AudioServer.hpp>
#include <HAL/ClientApplication.hpp>
#include <HAL/DeviceIO.hpp>
#include <HAL/PhysicalDeviceDescription.hpp>
#include <HAL/ProcessObjects.hpp>
#include <HAL/TestControls.hpp>
#include <HAL/Types.hpp>
