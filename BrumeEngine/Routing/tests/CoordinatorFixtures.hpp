// Shared by the route coordinator's tests: a scripted device factory whose I/O objects log what is done to
// them into one list ("open#2 speakers 48000 2", "start#2", "write#2 0.5 muted", ...) and fail the step a test
// names, a memory stub, a chain factory of pass-through chains, an event log of short texts, and a fixture
// that builds a coordinator over them.
#pragma once

#include "RoutingTestSupport.hpp"

#include <Routing/PassthroughRouteChain.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>
#include <Routing/RouteCoordinator.hpp>
#include <Routing/RouteCoordinatorError.hpp>

#include <Protocol/EngineProtocolError.hpp>

#include <BrumeCore/AUComponentDescriptor.hpp>
#include <BrumeCore/AUNodeConfiguration.hpp>
#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace routingtest {

using brume::AudioDeviceIdentity;
using brume::AudioDirection;
using brume::AudioStreamFormat;
using brume::DeviceSelectionMode;
using brume::EngineEvent;
using brume::RouteCoordinator;
using brume::RouteCoordinatorError;
using brume::RouteSessionState;
using brume::RouteState;
using IO = brume::PhysicalDeviceIO;

// Both transaction() and Coordinator::make() use this one value, so the capabilities of a
// transaction and the format handed to the coordinator agree unless a test builds its own.
inline const AudioStreamFormat stereo48k(48000, 2, false, brume::AudioSampleRepresentation::float32);

// Name and maker derive from the uid alone, so list(), setDefault() and transaction() describe a
// device with the same fields whenever they are given the same uid: "speakers" becomes "speakers
// name" by "maker".
inline AudioDeviceIdentity identity(const std::string& uid) { return AudioDeviceIdentity(uid, uid + " name", "maker"); }

inline AudioStreamFormat planar(double rate, std::uint32_t channels) {
    return AudioStreamFormat(rate, channels, false, brume::AudioSampleRepresentation::float32);
}

inline const brume::AUComponentDescriptor gainComponent(0x61756678, 0x6761696E, 0x6E6F7274, 1, "Gain");

// A stereo 48 kHz transaction whose capabilities list exactly the nodes' components.
inline brume::RouteTransaction transaction(AudioDirection direction, const std::string& uid, bool bypassed = false,
                                           std::vector<brume::AUNodeConfiguration> nodes = {}) {
    // The components are read out before the return statement moves the nodes away. Arguments of
    // one call are evaluated in no fixed order, so reading the nodes there could find a vector
    // that is already emptied.
    std::vector<brume::AUComponentDescriptor> components;
    for (const auto& node : nodes) {
        components.push_back(node.component());
    }
    return brume::RouteTransaction(
        brume::DevicePipelineConfiguration(direction, identity(uid), bypassed, std::move(nodes)),
        brume::RouteCapabilities(stereo48k, 2, uid, direction, std::move(components)));
}

// The pipeline configuration is ignored and only the channel count of the format reaches the
// chain, so the nodes of a transaction have no effect on the chain these tests get.
class NoChains final : public brume::RouteChainFactory {
public:
    std::shared_ptr<brume::RouteChain> makeChain(const brume::DevicePipelineConfiguration&,
                                                 const AudioStreamFormat& format) override {
        return std::make_shared<brume::PassthroughRouteChain>(format.channels());
    }
};

// What a test makes an I/O object do; shared by the factory and every I/O it made.
struct DeviceScript {
    // Guards the log, which the factory and its I/O objects all append to, possibly from the
    // coordinator's queue while the test thread reads it.
    std::mutex lock;
    std::vector<std::string> log;
    void add(std::string entry) {
        const std::lock_guard guard{lock};
        log.push_back(std::move(entry));
    }
    // Hands over the entries and leaves an empty log under one lock, so each check sees just what
    // was logged since the previous take() and no entry is lost between reading and clearing.
    std::vector<std::string> take() {
        const std::lock_guard guard{lock};
        return std::exchange(log, {});
    }
};

class LoggedIO final : public IO {
public:
    LoggedIO(int index, RenderHandler renderHandler, FormatHandler format, std::shared_ptr<DeviceScript> script)
        : number(index), render(std::move(renderHandler)), formatHandler(std::move(format)), script_(std::move(script)) {}

    // The entry is written before the scripted failure is thrown, so a failed open still shows in
    // the log. The rate goes through default stream formatting, which prints 48000.0 as "48000".
    void open(const std::string& uid, AudioDirection, const AudioStreamFormat& format) override {
        std::ostringstream entry;
        entry << "open#" << number << " " << uid << " " << format.sampleRate() << " " << format.channels();
        script_->add(entry.str());
        // Taking the failure out clears it before the throw, so it strikes once and a second
        // open() on the same object succeeds.
        if (auto failure = std::exchange(failOpen, std::nullopt)) {
            throw *failure;
        }
    }
    void start() override {
        script_->add("start#" + std::to_string(number));
        if (auto failure = std::exchange(failStart, std::nullopt)) {
            throw *failure;
        }
        // Reached only when no failure was scripted. No lock is held here, so the callback may
        // log, read the controls or call into the factory without deadlock.
        if (onStart) {
            onStart();
        }
    }
    void stop() override { script_->add("stop#" + std::to_string(number)); }
    void close() override { script_->add("close#" + std::to_string(number)); }
    // Reads are left out of the log, so a test's expected entries don't depend on how often the
    // coordinator looks at the controls.
    brume::SharedOutputControlState readOutputControls() override {
        const std::lock_guard guard{lock};
        return controls;
    }
    bool writeOutputControls(const brume::SharedOutputControlState& state) override {
        std::ostringstream entry;
        entry << "write#" << number << " " << state.volume() << (state.isMuted() ? " muted" : "");
        script_->add(entry.str());
        const std::lock_guard guard{lock};
        // Volume and mute come from the request while the two settable flags keep their old
        // values, so a write cannot change what the device claims to support. The flags are not
        // consulted: the write is stored and reported as done even when both are false.
        controls = brume::SharedOutputControlState(controls.volumeIsSettable(), controls.muteIsSettable(),
                                                   state.volume(), state.isMuted());
        return true;
    }

    // Matches the number in the log entries. Objects from makeIO() count from 1, and the observer
    // has 0.
    const int number;
    // The handlers are public so that a test can call them in the device's place.
    const RenderHandler render;
    const FormatHandler formatHandler;
    std::optional<brume::PhysicalDeviceIOError> failOpen;
    std::optional<brume::PhysicalDeviceIOError> failStart;
    // Runs after a successful start, on the caller's queue.
    std::function<void()> onStart;
    // Guards the controls alone. A test that changes them while the coordinator may be reading
    // should hold it too.
    std::mutex lock;
    brume::SharedOutputControlState controls = brume::SharedOutputControlState::unavailable;

private:
    std::shared_ptr<DeviceScript> script_;
};

// Answers the hardware queries from fields the test sets, keeps the observer's handlers for the test to
// call, and logs every default-device change.
class ScriptedFactory final : public brume::PhysicalDeviceIOFactory {
public:
    // The defaulted equality lets a test compare a whole list of changes, uid and mode together,
    // with an expected one.
    struct DefaultChange {
        std::string uid;
        DeviceSelectionMode mode;
        friend bool operator==(const DefaultChange&, const DefaultChange&) = default;
    };

    // The format handler is left default-constructed here, whereas makeRouteIO() stores the one it
    // is given. Otherwise both kinds are numbered, scripted and kept alike.
    std::shared_ptr<IO> makeRenderIO(AudioDirection, IO::RenderHandler render, IO::DevicesHandler,
                                     IO::DefaultDeviceHandler) override {
        return makeIO(std::move(render), {});
    }
    std::shared_ptr<IO> makeRouteIO(AudioDirection, IO::RenderHandler render, IO::DevicesHandler,
                                    IO::DefaultDeviceHandler, IO::FormatHandler format) override {
        return makeIO(std::move(render), std::move(format));
    }
    std::shared_ptr<IO> makeObserverIO(AudioDirection, IO::DevicesHandler devices,
                                       IO::DefaultDeviceHandler defaultDevice) override {
        // The observer bypasses makeIO(): it takes no number from the sequence, is not kept in the
        // list of made objects and uses up no scripted failure, so the first render or route I/O
        // is still number 1.
        const std::lock_guard guard{lock};
        devicesHandler = std::move(devices);
        defaultHandler = std::move(defaultDevice);
        return std::make_shared<LoggedIO>(0, IO::RenderHandler{}, IO::FormatHandler{}, script);
    }
    AudioStreamFormat discoverFormat(const std::string& uid, AudioDirection) override {
        const std::lock_guard guard{lock};
        const auto found = formats.find(uid);
        // A uid without an entry in formats counts as an absent device, so a test has to add a
        // format for each device whose format it wants discovered.
        if (found == formats.end()) {
            throw brume::PhysicalDeviceIOError::deviceNotFound();
        }
        return found->second;
    }
    void selectVirtualEndpoint(AudioDirection) override {
        // Logged before the factory's lock is taken, as in the other logging methods, so the
        // factory's lock and the script's lock are never held together.
        script->add("select virtual");
        const std::lock_guard guard{lock};
        if (auto failure = std::exchange(failSelectVirtual, std::nullopt)) {
            throw *failure;
        }
    }
    std::optional<AudioDeviceIdentity> defaultDevice(AudioDirection) override {
        const std::lock_guard guard{lock};
        return currentDefault;
    }
    void setDefaultDevice(const std::string& uid, AudioDirection, DeviceSelectionMode mode) override {
        const std::lock_guard guard{lock};
        // Recorded before the failure check, so refused changes show in takeChanges() as well. The
        // current default stays as it was and no handler is called; a test that wants the change
        // to take effect must do both itself.
        changes.push_back({uid, mode});
        // Unlike the scripted open and start failures this flag is not cleared by use: every
        // change fails until the test resets it.
        if (failDefault) {
            throw brume::PhysicalDeviceIOError::systemDevice(-1);
        }
    }
    AudioStreamFormat virtualEndpointFormat(AudioDirection, const AudioStreamFormat& fallback) override {
        const std::lock_guard guard{lock};
        return virtualFormat.value_or(fallback);
    }
    std::shared_ptr<void> makeFormatObserver(AudioDirection, FormatObserverHandler handler) override {
        const std::lock_guard guard{lock};
        virtualFormatHandler = std::move(handler);
        // The token only has to be non-null. Releasing it does not clear the stored handler, so a
        // test can still call that handler afterwards.
        return std::make_shared<int>(0);
    }
    bool setVirtualStreamChannels(std::uint32_t channels, AudioDirection) override {
        script->add("virtual channels " + std::to_string(channels));
        const std::lock_guard guard{lock};
        // Refused when the test says so or when no virtual format is set, since there would be no
        // rate to keep. Otherwise only the channel count changes: 48000 Hz with 2 channels and a
        // request for 6 gives 48000 Hz with 6.
        if (!acceptVirtualChannels || !virtualFormat) {
            return false;
        }
        virtualFormat = AudioStreamFormat(virtualFormat->sampleRate(), channels, false,
                                          brume::AudioSampleRepresentation::float32);
        return true;
    }
    bool setNominalRate(const std::string& uid, double rate) override {
        std::ostringstream entry;
        entry << "rate " << uid << " " << rate;
        script->add(entry.str());
        const std::lock_guard guard{lock};
        const auto found = formats.find(uid);
        if (!acceptRates || found == formats.end()) {
            return false;
        }
        // The new rate is stored in formats, so a later discoverFormat() reports it with the old
        // channel count. Any rate is accepted for a known uid, and the I/O's format handler is not
        // called.
        found->second = AudioStreamFormat(rate, found->second.channels(), false, brume::AudioSampleRepresentation::float32);
        return true;
    }
    std::optional<brume::SpeakerList> speakers(const std::string& uid, AudioDirection) override {
        const std::lock_guard guard{lock};
        const auto found = speakerLists.find(uid);
        return found == speakerLists.end() ? std::nullopt : std::optional{found->second};
    }
    std::vector<AudioDeviceIdentity> devices(AudioDirection) override {
        const std::lock_guard guard{lock};
        return listed;
    }

    std::vector<DefaultChange> takeChanges() {
        const std::lock_guard guard{lock};
        return std::exchange(changes, {});
    }
    // Takes the number as it appears in the log, so io(2) is the object behind "open#2". Zero and
    // numbers not yet handed out give null, which also means the observer cannot be reached this
    // way.
    std::shared_ptr<LoggedIO> io(std::size_t number) {
        const std::lock_guard guard{lock};
        return number >= 1 && number <= made.size() ? made[number - 1] : nullptr;
    }

    // Shared ownership lets an I/O object that outlives the factory go on logging.
    std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
    // Guards the fields below, which the coordinator may read on its own queue. Tests that set
    // them while it is running should hold this lock, as list() and setDefault() do.
    std::mutex lock;
    IO::DevicesHandler devicesHandler;
    IO::DefaultDeviceHandler defaultHandler;
    FormatObserverHandler virtualFormatHandler;
    std::optional<AudioDeviceIdentity> currentDefault;
    std::vector<AudioDeviceIdentity> listed;
    std::vector<DefaultChange> changes;
    std::map<std::string, AudioStreamFormat> formats;
    std::map<std::string, brume::SpeakerList> speakerLists;
    std::optional<AudioStreamFormat> virtualFormat;
    bool acceptRates = true;
    bool acceptVirtualChannels = true;
    bool failDefault = false;
    std::optional<brume::PhysicalDeviceIOError> failSelectVirtual;
    // This failure and the next one are consumed by the next I/O made, whereas nextControls and
    // nextOnStart are copied into every later one until the test changes them.
    std::optional<brume::PhysicalDeviceIOError> nextOpenFailure;
    std::optional<brume::PhysicalDeviceIOError> nextStartFailure;
    brume::SharedOutputControlState nextControls = brume::SharedOutputControlState::unavailable;
    std::function<void()> nextOnStart;
    // Keeps each numbered I/O alive after the coordinator lets go of it, so its state and handlers
    // can still be examined.
    std::vector<std::shared_ptr<LoggedIO>> made;

private:
    std::shared_ptr<IO> makeIO(IO::RenderHandler render, IO::FormatHandler format) {
        const std::lock_guard guard{lock};
        // The number is derived from the list's size under the same lock as the push below, so
        // number n always sits at index n - 1, as io() expects.
        auto io = std::make_shared<LoggedIO>(static_cast<int>(made.size() + 1), std::move(render), std::move(format),
                                             script);
        io->failOpen = std::exchange(nextOpenFailure, std::nullopt);
        io->failStart = std::exchange(nextStartFailure, std::nullopt);
        io->controls = nextControls;
        io->onStart = nextOnStart;
        made.push_back(io);
        return io;
    }
};

class MemoryStub final : public brume::RouteMemory {
public:
    std::optional<std::string> lastDeviceUID(AudioDirection) const override {
        return recent.empty() ? std::nullopt : std::optional{recent.front()};
    }
    std::vector<std::string> recentDeviceUIDs(AudioDirection) const override { return recent; }
    // Goes to a separate list: what the coordinator remembers never changes what recent answers,
    // so the test alone decides which devices look recently used.
    void remember(const std::string& uid, AudioDirection) override { remembered.push_back(uid); }
    std::vector<std::string> recent;
    std::vector<std::string> remembered;
};

// The events in the order sent, as short texts: "state bypassed speakers", "devices 2", "monitoring off",
// "error <text>".
class EventLog {
public:
    // The handler captures a plain pointer to this log, so the log must outlive every call of it.
    // The text is built outside the lock, and an event of a kind not listed here is still
    // recorded, as an empty string.
    RouteCoordinator::EventHandler handler() {
        return [this](const brume::EngineEventEnvelope& envelope) {
            const auto& event = envelope.event();
            std::string text;
            if (const auto* state = event.statePayload()) {
                text = "state " + std::string(brume::caseName(state->state.kind())) + " " +
                       state->activeDeviceUID.value_or("none");
            } else if (const auto* devices = event.devicePayload()) {
                text = "devices " + std::to_string(devices->devices.size());
            } else if (const auto* monitoring = event.inputMonitoring()) {
                text = std::string("monitoring ") + (*monitoring == brume::InputMonitoring::on ? "on" : "off");
            } else if (const auto* message = event.errorMessage()) {
                text = "error " + *message;
            }
            const std::lock_guard guard{lock_};
            events_.push_back(text);
        };
    }
    std::vector<std::string> take() {
        const std::lock_guard guard{lock_};
        return std::exchange(events_, {});
    }

private:
    std::mutex lock_;
    std::vector<std::string> events_;
};

using Strings = std::vector<std::string>;

class Coordinator : public RoutingTest {
protected:
    std::shared_ptr<RouteCoordinator> make(AudioDirection direction = AudioDirection::output) {
        auto coordinator = RouteCoordinator::create(
            direction, stereo48k, {.chainFactory = std::make_shared<NoChains>(), .deviceFactory = factory_,
                                   .routeMemory = memory_});
        // Attached once create() has returned, so a test can take() the log to drop the first
        // events before the step it wants to check.
        coordinator->setEventHandler(log_.handler());
        return coordinator;
    }
    void list(const Strings& uids) {
        std::vector<AudioDeviceIdentity> devices;
        for (const auto& uid : uids) {
            devices.push_back(identity(uid));
        }
        {
            const std::lock_guard guard{factory_->lock};
            factory_->listed = devices;
        }
        // Called after the lock is released, because a handler that asks the factory for its
        // devices takes the same non-recursive mutex and would deadlock. The handler exists only
        // once the coordinator has requested its observer I/O.
        factory_->devicesHandler(devices);
    }
    // Changes only the answer to the next defaultDevice() query. To announce the change, a test
    // calls defaultHandler itself; no uid means there is no default device.
    void setDefault(const std::optional<std::string>& uid) {
        const std::lock_guard guard{factory_->lock};
        factory_->currentDefault = uid ? std::optional{identity(*uid)} : std::nullopt;
    }

    std::shared_ptr<ScriptedFactory> factory_ = std::make_shared<ScriptedFactory>();
    std::shared_ptr<MemoryStub> memory_ = std::make_shared<MemoryStub>();
    EventLog log_;
};

}  // namespace routingtest
