// Everything of the audio-server plug-in interface.
#pragma once

#include <AudioServerPlugIn/DriverInterface.hpp>
#include <AudioServerPlugIn/HostInterface.hpp>
#include <AudioServerPlugIn/Types.hpp>
