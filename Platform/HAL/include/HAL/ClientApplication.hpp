// Simulated client applications of a plug-in device: players that play a signal into its output stream and
// recorders that record its input stream.
//
// Each application is a device client with its own client id, in a process of its own choosing (this process
// unless a process id is given): the server lists every process that has a client in its process objects
// (see ProcessObjects.hpp). Starting it starts I/O for that id (the
// driver's StartIO); while any client runs, the device's I/O thread runs one cycle per I/O buffer, clocked
// at the device's nominal rate along the driver's zero time stamps. A cycle reads the input stream ('read')
// for the recorders and writes the sum of the players ('rite') into the output stream, in interleaved
// buffers of each stream's current width. Stopping waits for a cycle in flight and calls StopIO; no cycle
// of that client runs afterwards.
//
// In manual time the cycles follow virtual time like every timer (Dispatch's VirtualTime).
#pragma once

#include <HAL/Types.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform::hal {

namespace detail {
class ClientCore;
}

// Fills `frames` interleaved frames of `channels` channels (the player's own width) for the block that
// starts at `sampleTime`. Runs on the device's real-time I/O thread: it must not allocate, lock or wait.
using PlayerRenderFunction =
    std::function<void(float* interleaved, std::uint32_t frames, std::uint32_t channels, double sampleTime)>;

// A deterministic signal whose every channel differs: sample = ((frame + 1000 x channel) mod 4096) / 4096
// - 0.5, with frame counted from the player's first cycle. Exact in 32-bit float.
constexpr float testSignalSample(std::uint64_t frame, std::uint32_t channel) noexcept {
    return static_cast<float>((frame + 1000u * std::uint64_t{channel}) & 4095u) * (1.0f / 4096.0f) - 0.5f;
}
PlayerRenderFunction testSignal();

class Player {
public:
    // A client of `device` (a plug-in device with an output stream) playing `channels` channels (1 to 32);
    // its channel c goes to stream channel c, channels the stream lacks are dropped. Null when the device
    // cannot take a client. A `processID` of 0 (or below) stands for this process.
    static std::shared_ptr<Player> create(AudioObjectID device, std::uint32_t channels, PlayerRenderFunction render,
                                          std::int32_t processID = 0);
    // Stops and removes the client.
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    std::uint32_t clientID() const noexcept;
    // The driver's StartIO status; 0 when already running.
    OSStatus start();
    // The driver's StopIO status; 0 when not running.
    OSStatus stop();
    bool isRunning() const;
    // Frames this player has rendered.
    std::uint64_t framesPlayed() const;

private:
    struct Private {};

public:
    Player(Private, std::shared_ptr<detail::ClientCore> core);

private:
    std::shared_ptr<detail::ClientCore> core_;
};

// One cycle's input as a recorder received it.
struct CaptureBlock {
    double sampleTime;
    std::uint32_t frames;
    std::uint32_t channels;
    // Where its samples start in RecorderCapture::samples (samples kept only up to the capacity).
    std::size_t offset;
    friend bool operator==(const CaptureBlock&, const CaptureBlock&) = default;
};

// Everything a recorder received. Samples and blocks are kept up to the recorder's capacity; the counts and
// the digest (a 64-bit hash over every block's width and sample bits, in order) cover the whole run.
struct RecorderCapture {
    std::vector<float> samples;
    std::vector<CaptureBlock> blocks;
    std::uint64_t framesReceived = 0;
    std::uint64_t blocksReceived = 0;
    std::uint64_t digest = 0;
    friend bool operator==(const RecorderCapture&, const RecorderCapture&) = default;
};

class Recorder {
public:
    // A client of `device` (a plug-in device with an input stream) keeping up to `capacitySamples` samples
    // (all blocks' samples together); storage is set aside here so that recording never allocates. A
    // `processID` of 0 (or below) stands for this process.
    static std::shared_ptr<Recorder> create(AudioObjectID device, std::size_t capacitySamples,
                                            std::int32_t processID = 0);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::uint32_t clientID() const noexcept;
    OSStatus start();
    OSStatus stop();
    bool isRunning() const;
    // A copy of what was received so far (taken between cycles).
    RecorderCapture capture() const;

private:
    struct Private {};

public:
    Recorder(Private, std::shared_ptr<detail::ClientCore> core);

private:
    std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace platform::hal
