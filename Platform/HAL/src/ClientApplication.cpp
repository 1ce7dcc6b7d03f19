// Players and recorders: device clients whose I/O the device's engine runs.
#include <HAL/ClientApplication.hpp>

#include "IOEngine.hpp"
#include "PlugInDevice.hpp"
#include "ProcessRegistry.hpp"
#include "Server.hpp"

#include <unistd.h>

#include <atomic>

namespace platform::hal {

namespace {

using detail::ClientCore;
using detail::PlugInDevice;

// Creates players and recorders on plug-in devices and ties their life to the driver and the I/O
// engine. Both kinds wrap a ClientCore made by one helper, which announces the client to the
// driver and enters it in the process registry; their destructors undo this through another.
// Start, stop and the running state go through the engine of the client's device. Client ids come
// from this one counter, shared by both kinds.
std::atomic<std::uint32_t> nextClientID{1};

// Used for adding and for removing, so the driver is given the same id and process both times.
audioserverplugin::AudioServerPlugInClientInfo clientInfo(std::uint32_t clientID, std::int32_t processID) noexcept {
    return {clientID, processID, true, nullptr};
}

// A new device client, or null when `device` is no plug-in device or the driver refuses the client.
std::shared_ptr<ClientCore> makeClient(AudioObjectID device, ClientCore::Kind kind, std::int32_t processID,
                                       std::uint32_t channels, PlayerRenderFunction render,
                                       std::size_t captureSamples) {
    auto target = std::dynamic_pointer_cast<PlugInDevice>(detail::Server::shared().object(device));
    if (!target) {
        return nullptr;
    }
    // Taken before the driver is asked, so a refused client uses up its number: if 5 is refused,
    // the next one gets 6.
    const auto id = nextClientID.fetch_add(1);
    // Zero or a negative process id stands for the calling process.
    const auto process = processID > 0 ? processID : static_cast<std::int32_t>(getpid());
    const auto driver = target->plugIn()->driver();
    const auto info = clientInfo(id, process);
    // A driver without this entry point accepts every client; any status but noError refuses it,
    // and no core is made.
    if ((*driver)->AddDeviceClient != nullptr &&
        (*driver)->AddDeviceClient(driver, target->plugInID(), &info) != status::noError) {
        return nullptr;
    }
    auto core = std::make_shared<ClientCore>(kind, std::move(target), id, process, channels, std::move(render),
                                             captureSamples);
    // Reached only once the driver has accepted, so the registry lists no refused client.
    detail::ProcessRegistry::shared().add(*core);
    return core;
}

// The order matters. The engine keeps a plain pointer to the core while it runs, so it must be
// stopped before the core can go, and the driver should see I/O end before its client is removed.
// Stopping a client that is not running does nothing.
void removeClient(ClientCore& core) {
    core.device->io().stop(core);
    detail::ProcessRegistry::shared().remove(core);
    const auto driver = core.device->plugIn()->driver();
    const auto info = clientInfo(core.clientID, core.processID);
    if ((*driver)->RemoveDeviceClient != nullptr) {
        (*driver)->RemoveDeviceClient(driver, core.device->plugInID(), &info);
    }
}

}  // namespace

PlayerRenderFunction testSignal() {
    // The frame counter lives in the closure, so blocks join without a gap: after a call for 512
    // frames the next starts at frame 512. Each copy of the function counts on its own from there,
    // and the time argument is unused.
    return [frame = std::uint64_t{0}](float* interleaved, std::uint32_t frames, std::uint32_t channels,
                                      double) mutable {
        for (std::uint32_t i = 0; i < frames; ++i) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                interleaved[std::size_t{i} * channels + c] = testSignalSample(frame + i, c);
            }
        }
        frame += frames;
    };
}

// --- Player

Player::Player(Private, std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}

// Null for zero channels, for more than the engine's maximum, and for whatever makeClient refuses.
// The channel count fixes the size of the client's scratch buffer, so it cannot change later.
std::shared_ptr<Player> Player::create(AudioObjectID device, std::uint32_t channels, PlayerRenderFunction render,
                                       std::int32_t processID) {
    if (channels == 0 || channels > detail::maximumIOChannels) {
        return nullptr;
    }
    auto core = makeClient(device, ClientCore::Kind::player, processID, channels, std::move(render), 0);
    return core ? std::make_shared<Player>(Private{}, std::move(core)) : nullptr;
}

// The core is still alive here, held by core_, while the engine and the driver let go of it.
Player::~Player() { removeClient(*core_); }

std::uint32_t Player::clientID() const noexcept { return core_->clientID; }

OSStatus Player::start() { return core_->device->io().start(*core_); }

OSStatus Player::stop() { return core_->device->io().stop(*core_); }

// The flag is a plain value changed on the engine's queue, so it is read through onIOThread.
bool Player::isRunning() const {
    return core_->device->io().onIOThread([this] { return core_->running; });
}

// An atomic counter read directly. Relaxed order is enough because the number stands alone and
// guards no other data.
std::uint64_t Player::framesPlayed() const { return core_->framesPlayed.load(std::memory_order_relaxed); }

// --- Recorder

Recorder::Recorder(Private, std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}

// The width comes from the device's input stream at each cycle, so a recorder passes 0 channels
// and no render function. The capacity counts samples, not frames: 9600 holds 4800 stereo frames.
std::shared_ptr<Recorder> Recorder::create(AudioObjectID device, std::size_t capacitySamples,
                                           std::int32_t processID) {
    auto core = makeClient(device, ClientCore::Kind::recorder, processID, 0, nullptr, capacitySamples);
    return core ? std::make_shared<Recorder>(Private{}, std::move(core)) : nullptr;
}

Recorder::~Recorder() { removeClient(*core_); }

std::uint32_t Recorder::clientID() const noexcept { return core_->clientID; }

OSStatus Recorder::start() { return core_->device->io().start(*core_); }

OSStatus Recorder::stop() { return core_->device->io().stop(*core_); }

bool Recorder::isRunning() const {
    return core_->device->io().onIOThread([this] { return core_->running; });
}

// Returns a copy, so the caller can examine it while recording goes on.
RecorderCapture Recorder::capture() const {
    return core_->device->io().onIOThread([this] {
        const auto& kept = core_->capture;
        RecorderCapture copy;
        // The store has its full size from the start, so only the first samplesUsed samples are
        // recorded ones; the rest are still the initial zeros.
        copy.samples.assign(kept.samples.begin(), kept.samples.begin() + static_cast<std::ptrdiff_t>(core_->samplesUsed));
        copy.blocks = kept.blocks;
        copy.framesReceived = kept.framesReceived;
        copy.blocksReceived = kept.blocksReceived;
        copy.digest = kept.digest;
        return copy;
    });
}

}  // namespace platform::hal
