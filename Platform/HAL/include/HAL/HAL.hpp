// Everything of the hardware object model stand-in.
#pragma once

#include <HAL/AggregateDevice.hpp>
#include <HAL/AudioObject.hpp>
#include <HAL/AudioServer.hpp>
#include <HAL/ClientApplication.hpp>
#include <HAL/DeviceIO.hpp>
#include <HAL/DeviceIOProc.hpp>
#include <HAL/PhysicalDeviceDescription.hpp>
#include <HAL/ProcessTap.hpp>
#include <HAL/TapTestControls.hpp>
#include <HAL/TestControls.hpp>
#include <HAL/TimeStamp.hpp>
#include <HAL/Types.hpp>
