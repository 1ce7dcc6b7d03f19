// The I/O side of one plug-in device (internal): its real-time I/O thread, the clients that have started
// I/O, the clock that paces the cycles along the driver's zero time stamps, and the cycle itself.
//
// Everything here except the constructor and the atomics runs on the device's own I/O queue: callers reach
// it through sync, so a cycle and a start, stop, pause or reconfiguration never overlap, and the cycle
// needs no lock. The cycle body allocates nothing: buffers, client scratch and capture storage exist
// beforehand.
#pragma once

#include <AudioServerPlugIn/DriverInterface.hpp>
#include <HAL/ClientApplication.hpp>
#include <HAL/TestControls.hpp>

#include <Dispatch/Queue.hpp>
#include <Dispatch/Timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::hal::detail {

class PlugInDevice;

using audioserverplugin::AudioServerPlugInDriverRef;

inline constexpr std::uint32_t maximumIOFrames = 4096;
inline constexpr std::uint32_t maximumIOChannels = 32;

// Streams, widths and rate the cycles use: the first stream of each direction, in plug-in ids (0: none).
struct IOConfiguration {
    AudioObjectID inputStream = 0;
    std::uint32_t inputChannels = 0;
    AudioObjectID outputStream = 0;
    std::uint32_t outputChannels = 0;
    double rate = 0;
    friend bool operator==(const IOConfiguration&, const IOConfiguration&) = default;
};

// A simulated client application. Fixed parts are set at construction; the rest belongs to the I/O thread.
class ClientCore {
public:
    enum class Kind { player, recorder };

    ClientCore(Kind kind, std::shared_ptr<PlugInDevice> device, std::uint32_t clientID, std::int32_t processID,
               std::uint32_t channels, PlayerRenderFunction render, std::size_t captureSamples);
    ~ClientCore();

    const Kind kind;
    const std::shared_ptr<PlugInDevice> device;
    const std::uint32_t clientID;
    // The simulated application's process, as its process object reports it.
    const std::int32_t processID;

    // Player.
    const std::uint32_t channels;
    PlayerRenderFunction render;
    std::vector<float> scratch;
    std::atomic<std::uint64_t> framesPlayed{0};

    // Recorder.
    RecorderCapture capture;
    std::size_t samplesUsed = 0;

    bool running = false;
    // `running` as other threads see it (the process object's running flags).
    std::atomic<bool> runningIO{false};

    // I/O thread, real-time safe: the recorder's share of one cycle.
    void record(const float* interleaved, std::uint32_t frames, std::uint32_t width, double sampleTime) noexcept;
};

class IOEngine {
public:
    IOEngine(AudioServerPlugInDriverRef driver, AudioObjectID plugInDevice, const std::string& label);
    // Shuts down first.
    ~IOEngine();
    IOEngine(const IOEngine&) = delete;
    IOEngine& operator=(const IOEngine&) = delete;

    // Any thread but the I/O thread. The driver's StartIO / StopIO status; starting the first client starts
    // the clock, stopping the last one stops it.
    OSStatus start(ClientCore& client);
    OSStatus stop(ClientCore& client);
    // For a configuration change: no cycle runs between pause and resume; resume takes the re-read
    // configuration and re-anchors the clock on the driver's (possibly new) zero time stamps.
    void pause();
    void resume(const IOConfiguration& configuration);
    // A change seen outside a configuration change (a driver notice); a new rate re-anchors the clock.
    void configure(const IOConfiguration& configuration);
    bool setBufferFrameSize(std::uint32_t frames);
    // Stops every client; afterwards start fails with '!obj'.
    void shutdown();

    template <class F>
    auto onIOThread(F&& work) {
        return queue_->sync(std::forward<F>(work));
    }

private:
    void startClock();
    void stopClock();
    void scheduleCycle();
    void cycle(std::uint64_t epoch);
    static void cycleBody(void* engine);
    void performCycle() noexcept;
    void recountClients();
    std::uint64_t hostTimeOf(std::uint64_t cycle) const noexcept;
    std::uint64_t cycleAfter(std::uint64_t hostTime) const noexcept;
    bool readZeroTimeStamp();

    const AudioServerPlugInDriverRef driver_;
    const AudioObjectID device_;
    const std::shared_ptr<dispatch::Queue> queue_;

    // I/O thread only from here on.
    IOConfiguration configuration_;
    std::uint32_t bufferFrames_ = 512;
    std::uint32_t clockFrames_ = 512;
    double clockRate_ = 0;
    bool paused_ = false;
    bool shutDown_ = false;
    std::vector<ClientCore*> clients_;
    bool hasPlayers_ = false;
    bool hasRecorders_ = false;
    test::IOCycleWrapper wrapper_;
    std::shared_ptr<dispatch::Timer> timer_;
    std::uint64_t epoch_ = 0;
    double anchorSampleTime_ = 0;
    std::uint64_t anchorHostTime_ = 0;
    std::uint64_t anchorSeed_ = 0;
    std::uint64_t cycleIndex_ = 0;
    std::uint64_t cycleCounter_ = 0;
    std::vector<float> input_;
    std::vector<float> output_;
};

}  // namespace platform::hal::detail
