// What the test driver lets a test see of itself: counters and captures, all atomics or I/O-thread data, read
// through the exported TestDriver_probe() after the bundle is loaded.
#pragma once

#include <AudioServerPlugIn/Types.hpp>

#include <atomic>
#include <cstdint>

namespace testdriver {

using platform::audioserverplugin::fourCC;

// The test driver's own four-character codes.
inline constexpr std::uint32_t rateChange = fourCC("TDSR");      // perform a pending nominal rate
inline constexpr std::uint32_t channelsChange = fourCC("TDCH");  // perform a pending stream width
inline constexpr std::uint32_t controlsChange = fourCC("TDCT");  // show or hide the volume control
// Device properties only the test driver has.
inline constexpr std::uint32_t showControls = fourCC("tdct");    // set 1 or 0: asks for controlsChange
inline constexpr std::uint32_t oddAnswer = fourCC("odd?");       // reading it answers oddStatus, out size 3
inline constexpr std::int32_t oddStatus = static_cast<std::int32_t>(fourCC("odd!"));
inline constexpr std::uint32_t volumeScalar = fourCC("lcsv");
inline constexpr std::uint32_t volumeDecibels = fourCC("lcdv");

inline constexpr std::uint32_t deviceID = 2;
inline constexpr std::uint32_t inputStreamID = 3;
inline constexpr std::uint32_t outputStreamID = 4;
inline constexpr std::uint32_t volumeControlID = 5;
inline constexpr const char* deviceUID = "test.hal.device";

// The first samples written by 'rite', interleaved at the width each block had.
inline constexpr std::size_t writtenCapacity = 1u << 18;

struct Probe {
    std::atomic<std::uint32_t> references{0};
    std::atomic<bool> initialized{false};
    std::atomic<std::uint32_t> rateChangesPerformed{0};
    std::atomic<std::uint32_t> channelChangesPerformed{0};
    std::atomic<std::uint32_t> controlChangesPerformed{0};
    std::atomic<std::uint32_t> performedInsideRequest{0};  // a perform that came inside the asking call
    std::atomic<std::uint32_t> ioDuringPerform{0};         // an I/O operation while a perform ran
    std::atomic<std::uint32_t> runningClients{0};
    std::atomic<std::uint32_t> lastStartedClient{0};
    std::atomic<std::uint32_t> clientsAdded{0};
    std::atomic<std::uint32_t> clientsRemoved{0};
    std::atomic<std::uint32_t> stopsDuringCycle{0};  // StopIO while a Begin..End was open
    std::atomic<std::uint32_t> ioWhileStopped{0};    // DoIO with no client running
    std::atomic<bool> cycleOpen{false};
    std::atomic<std::uint64_t> framesWritten{0};
    std::atomic<std::uint64_t> framesRead{0};
    std::atomic<std::uint32_t> lastWriteWidth{0};
    std::atomic<std::uint32_t> lastReadWidth{0};
    // I/O thread only; read after I/O stopped.
    std::size_t writtenSamples = 0;
    float written[writtenCapacity] = {};
};

}  // namespace testdriver

extern "C" testdriver::Probe* TestDriver_probe();
