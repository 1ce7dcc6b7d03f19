// The simulated machine a program of this system runs on. On the real platform the audio server, its
// plug-ins, the hardware and the other applications are there before the program starts; here start()
// brings them up inside the calling process, on the real-time platform clock, from the simulation's own
// configuration: the JSON file named by PLATFORM_SIMULATION_CONFIGURATION, else the build's default file.
//
//   {
//     "plugIns": "FOLDER",                       every *.driver bundle in it is loaded (relative: to the file)
//     "devices": [{"uid": "...", "name": "...", "manufacturer": "...",
//                  "outputChannels": 2, "inputChannels": 0, "sampleRate": 48000, "bufferFrames": 512,
//                  "tone": {"frequency": 440, "amplitude": 0.25},     the input signal (silence without)
//                  "wavFile": "FILE"}],                                 what the output plays (relative: to the file)
//     "defaults": {"output": "UID", "systemOutput": "UID", "input": "UID"},
//     "applications": [{"name": "...", "bundleIdentifier": "...", "processIdentifier": 4242,
//                       "plays": "DEVICE UID", "channels": 2,
//                       "tone": {"frequency": 1000, "amplitude": 0.3}}],
//     "defaultsFile": "FILE"          kept holding {"output": UID, "systemOutput": UID, "input": UID}, the
//   }                                 system's default devices as they change (relative: to the file)
//
// Every key is optional. A plug-in that does not load leaves the machine without its devices, as the
// real server would; a device or an application that cannot be set up is an error.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::simulation {

inline constexpr std::string_view configurationVariable = "PLATFORM_SIMULATION_CONFIGURATION";

// A configuration that cannot be read or set up; what() says which key and why.
class SimulationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The configuration file start() reads.
std::filesystem::path configurationPath();

// Brings the machine up once; later calls do nothing. Main thread, before anything else uses the
// platform. Throws SimulationError. What it starts runs until the process ends.
void start();

}  // namespace platform::simulation
