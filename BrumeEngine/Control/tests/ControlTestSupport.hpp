// Fakes of the service's collaborators and helpers for the control tests: route coordinators with their own
// queues that log what they are asked and can be made to wait or fail, an editor host, an inventory, a
// catalogue, permissions and meters that record their calls, an event log, and reply boxes.
#pragma once

#include <Control/EngineErrorDescription.hpp>
#include <Control/EngineService.hpp>

#include <Protocol/EngineProtocolError.hpp>

#include <BrumeCore/FourCharCode.hpp>

#include <Dispatch/Queue.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brume {

// Only handed through by the service; a name tells handles apart.
struct LiveAudioUnitHandle {
public:
    explicit LiveAudioUnitHandle(std::string unitName) : name(std::move(unitName)) {}
    const std::string name;
};

}  // namespace brume

namespace brume::test {

namespace dispatch = platform::dispatch;

inline std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// "e" with a combining acute accent: one character, three bytes.
inline constexpr std::string_view combiningE = "e\xCC\x81";

// A gate that work waits at until the test opens it.
class Latch {
public:
    void open() {
        const std::lock_guard guard{lock_};
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock{lock_};
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Returns once `count` waiters have arrived.
    void awaitWaiters(int count) {
        std::unique_lock lock{lock_};
        changed_.wait(lock, [&] { return waiting_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// Opens a latch when the scope ends, so that a failed assertion never leaves a queue waiting at it.
struct OpenOnExit {
    std::shared_ptr<Latch> latch;
    ~OpenOnExit() { latch->open(); }
};

// A thread-safe list of lines.
class CallLog {
public:
    void add(std::string line) {
        const std::lock_guard guard{lock_};
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        const std::lock_guard guard{lock_};
        return lines_;
    }
    void clear() {
        const std::lock_guard guard{lock_};
        lines_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

inline RouteTransaction transaction(AudioDirection direction, const std::string& uid) {
    DevicePipelineConfiguration pipeline{direction, AudioDeviceIdentity{uid, "Device " + uid, "Maker"}, false, {}};
    RouteCapabilities capabilities{AudioStreamFormat{48000, 2, false, AudioSampleRepresentation::float32}, 2, uid,
                                   direction, {}};
    return RouteTransaction{std::move(pipeline), std::move(capabilities)};
}

inline RouteState activeState() { return RouteState::active(0, std::nullopt, 48000.0, RouteFidelity::processed, 2); }

// A route coordinator that keeps a state and a UID, runs every operation on its own queue as the real one
// does, logs each call, and throws what a test queued for the next call of an operation.
class FakeCoordinator final : public RouteCoordinating {
public:
    explicit FakeCoordinator(AudioDirection direction)
        : direction_(direction),
          queue_(dispatch::Queue::create("test.route-control-" + std::string(rawValue(direction)))) {}

    AudioDirection direction() const override { return direction_; }
    void setEventHandler(EngineEventHandler handler) override {
        const std::lock_guard guard{lock_};
        handler_ = std::move(handler);
    }
    const std::shared_ptr<dispatch::Queue>& controlQueue() const override { return queue_; }

    RouteState state() override {
        return queue_->isCurrent() ? state_ : queue_->sync([&] { return state_; });
    }
    std::optional<std::string> activeDeviceUID() override {
        return queue_->isCurrent() ? uid_ : queue_->sync([&] { return uid_; });
    }

    void apply(const RouteTransaction& transaction) override {
        hop("apply " + transaction.configuration().device().uid(), [&] {
            if (applyGate_) {
                applyGate_->wait();
            }
            state_ = activeState();
            uid_ = transaction.configuration().device().uid();
            emitState();
        });
    }
    void setBypassed(bool bypassed, const std::string& expectedActiveUID) override {
        hop("setBypassed " + std::string(bypassed ? "true " : "false ") + expectedActiveUID, [&] {
            state_ = bypassed ? RouteState::bypassed() : activeState();
            emitState();
        });
    }
    std::shared_ptr<LiveAudioUnitHandle> liveAudioUnit(const UUID& nodeID, const std::string& expectedActiveUID) override {
        std::shared_ptr<LiveAudioUnitHandle> handle;
        hop("liveAudioUnit " + nodeID.uuidString() + " " + expectedActiveUID,
            [&] { handle = std::make_shared<LiveAudioUnitHandle>(nodeID.uuidString()); });
        return handle;
    }
    void stop() override {
        hop("stop", [&] {
            state_ = RouteState::bypassed();
            emitState();
        });
    }
    RouteCounterSnapshot counters() override {
        RouteCounterSnapshot result;
        hop("counters", [&] { result = counters_; });
        return result;
    }
    void setSessionState(RouteSessionState state) override {
        hop(state == RouteSessionState::active ? "session active" : "session inactive", [] {});
    }

    void setMonitoring(InputMonitoring monitoring, const std::optional<std::string>& outputUID) override {
        offQueueCalls_ += queue_->isCurrent() ? 0 : 1;
        log_.add("setMonitoring " + std::string(rawValue(monitoring)) + " " + outputUID.value_or("none"));
        throwQueued("setMonitoring");
        monitoring_ = monitoring;
    }
    InputMonitoring monitoring() override {
        offQueueCalls_ += queue_->isCurrent() ? 0 : 1;
        return monitoring_;
    }

    // MARK: Test controls

    void set(RouteState state, std::optional<std::string> uid) {
        queue_->sync([&] {
            state_ = std::move(state);
            uid_ = std::move(uid);
        });
    }
    void setMonitoringValue(InputMonitoring monitoring) {
        queue_->sync([&] { monitoring_ = monitoring; });
    }
    void setCounters(RouteCounterSnapshot counters) {
        queue_->sync([&] { counters_ = counters; });
    }
    // The next call of `operation` (the first word of its log line) throws `error`.
    void failNext(const std::string& operation, std::exception_ptr error) {
        const std::lock_guard guard{lock_};
        failures_.emplace_back(operation, std::move(error));
    }
    // apply waits at the gate, on the coordinator's queue.
    void gateApply(std::shared_ptr<Latch> gate) { applyGate_ = std::move(gate); }
    // Emits an event on the coordinator's queue, as its observers would.
    void emitOnQueue(EngineEvent event) {
        queue_->sync([&] { send(EngineEventEnvelope{1, std::move(event)}); });
    }
    void emitStateOnQueue() {
        queue_->sync([&] { emitState(); });
    }
    std::vector<std::string> calls() const { return log_.lines(); }
    void clearCalls() { log_.clear(); }
    int offQueueCalls() const { return offQueueCalls_; }

private:
    template <class F>
    void hop(const std::string& line, F&& work) {
        std::exception_ptr failure;
        queue_->sync([&] {
            log_.add(line);
            try {
                throwQueued(line.substr(0, line.find(' ')));
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    void throwQueued(const std::string& operation) {
        std::exception_ptr failure;
        {
            const std::lock_guard guard{lock_};
            for (auto entry = failures_.begin(); entry != failures_.end(); ++entry) {
                if (entry->first == operation) {
                    failure = entry->second;
                    failures_.erase(entry);
                    break;
                }
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    void emitState() { send(EngineEventEnvelope{1, EngineEvent::state(direction_, state_, uid_)}); }
    void send(const EngineEventEnvelope& envelope) {
        EngineEventHandler handler;
        {
            const std::lock_guard guard{lock_};
            handler = handler_;
        }
        if (handler) {
            handler(envelope);
        }
    }

    const AudioDirection direction_;
    const std::shared_ptr<dispatch::Queue> queue_;
    CallLog log_;
    mutable std::mutex lock_;
    EngineEventHandler handler_;
    std::deque<std::pair<std::string, std::exception_ptr>> failures_;
    std::shared_ptr<Latch> applyGate_;
    // Queue only.
    RouteState state_ = RouteState::bypassed();
    std::optional<std::string> uid_;
    InputMonitoring monitoring_ = InputMonitoring::off;
    RouteCounterSnapshot counters_;
    std::atomic<int> offQueueCalls_{0};
};

class FakeEditorHost final : public AudioUnitEditorHosting {
public:
    struct Opened {
        std::shared_ptr<LiveAudioUnitHandle> handle;
        AudioDirection direction;
        UUID nodeID;
        StateHandler stateHandler;
        ErrorHandler errorHandler;
        bool onServiceQueue;
    };
    explicit FakeEditorHost(std::function<bool()> onServiceQueue = nullptr) : onServiceQueue_(std::move(onServiceQueue)) {}

    void closeAll() override { ++closeAlls; }
    void open(std::shared_ptr<LiveAudioUnitHandle> handle, AudioDirection direction, UUID nodeID,
              StateHandler stateHandler, ErrorHandler errorHandler) override {
        const std::lock_guard guard{lock_};
        opened_.push_back({std::move(handle), direction, nodeID, std::move(stateHandler), std::move(errorHandler),
                           onServiceQueue_ && onServiceQueue_()});
    }
    std::vector<Opened> opened() const {
        const std::lock_guard guard{lock_};
        return opened_;
    }
    void setServiceQueueCheck(std::function<bool()> check) { onServiceQueue_ = std::move(check); }

    std::atomic<int> closeAlls{0};

private:
    mutable std::mutex lock_;
    std::vector<Opened> opened_;
    std::function<bool()> onServiceQueue_;
};

class FakeInventory final : public PhysicalDeviceInventoryProvider {
public:
    std::vector<AudioDeviceIdentity> devices(AudioDirection direction) override {
        if (gate_) {
            gate_->wait();
        }
        const std::lock_guard guard{lock_};
        ++calls_;
        return direction == AudioDirection::input ? input_ : output_;
    }
    void set(AudioDirection direction, std::vector<AudioDeviceIdentity> devices) {
        const std::lock_guard guard{lock_};
        (direction == AudioDirection::input ? input_ : output_) = std::move(devices);
    }
    void gate(std::shared_ptr<Latch> gate) { gate_ = std::move(gate); }
    int calls() const {
        const std::lock_guard guard{lock_};
        return calls_;
    }

private:
    mutable std::mutex lock_;
    std::vector<AudioDeviceIdentity> input_;
    std::vector<AudioDeviceIdentity> output_;
    std::shared_ptr<Latch> gate_;
    int calls_ = 0;
};

class FakeCatalog final : public AUComponentListing {
public:
    std::vector<AUComponentDescriptor> components(AudioDirection, std::uint32_t channels) const override {
        const std::lock_guard guard{lock_};
        lastChannels_ = channels;
        if (fails_) {
            throw std::runtime_error("unsupportedFormat");
        }
        return components_;
    }
    void set(std::vector<AUComponentDescriptor> components, bool fails = false) {
        const std::lock_guard guard{lock_};
        components_ = std::move(components);
        fails_ = fails;
    }
    std::uint32_t lastChannels() const {
        const std::lock_guard guard{lock_};
        return lastChannels_;
    }

private:
    mutable std::mutex lock_;
    std::vector<AUComponentDescriptor> components_;
    bool fails_ = false;
    mutable std::uint32_t lastChannels_ = 0;
};

class FakePermissions final : public EnginePermissionProviding {
public:
    PermissionSnapshot snapshot() override {
        const std::lock_guard guard{lock_};
        return snapshot_;
    }
    void request(EnginePermission permission, std::function<void()> completion) override {
        const std::lock_guard guard{lock_};
        requests_.emplace_back(permission, std::move(completion));
    }
    void set(PermissionSnapshot snapshot) {
        const std::lock_guard guard{lock_};
        snapshot_ = snapshot;
    }
    // The user answers the oldest request: the state changes, then its completion runs.
    void answer(PermissionSnapshot now) {
        std::function<void()> completion;
        {
            const std::lock_guard guard{lock_};
            snapshot_ = now;
            completion = std::move(requests_.front().second);
            requests_.pop_front();
        }
        completion();
    }
    std::vector<EnginePermission> requested() const {
        const std::lock_guard guard{lock_};
        std::vector<EnginePermission> list;
        for (const auto& entry : requests_) {
            list.push_back(entry.first);
        }
        return list;
    }

private:
    mutable std::mutex lock_;
    PermissionSnapshot snapshot_{PermissionState::notDetermined, PermissionState::notDetermined};
    std::deque<std::pair<EnginePermission, std::function<void()>>> requests_;
};

class FakeOutputMeter final : public OutputMetering {
public:
    void select(std::optional<std::string> deviceUID) override { log.add("select " + deviceUID.value_or("none")); }
    CallLog log;
};

class FakeRouteMeter final : public RouteLevelMetering {
public:
    void setFeeds(const std::set<MeterFeed>& feeds) override {
        std::string line = "setFeeds";
        for (const auto feed : feeds) {
            line += " " + std::string(rawValue(feed));
        }
        log.add(line);
    }
    CallLog log;
};

// A short text per event: its case, its direction and a detail ("state output active speakers").
inline std::string describe(const EngineEvent& event) {
    using Case = EngineEvent::Case;
    switch (event.kind()) {
    case Case::state: {
        const auto& p = *event.statePayload();
        return "state " + std::string(rawValue(p.direction)) + " " + std::string(caseName(p.state.kind())) + " " +
               p.activeDeviceUID.value_or("none");
    }
    case Case::devices:
        return "devices " + std::string(rawValue(event.devicePayload()->direction)) + " " +
               std::to_string(event.devicePayload()->devices.size());
    case Case::devicesLegacy:
        return "devicesLegacy";
    case Case::components:
        return "components " + std::string(rawValue(event.componentsPayload()->direction)) + " " +
               std::to_string(event.componentsPayload()->components.size());
    case Case::counters:
        return "counters " + std::string(rawValue(event.counterPayload()->direction));
    case Case::audioUnitState:
        return "audioUnitState " + std::string(rawValue(event.audioUnitStatePayload()->direction));
    case Case::error:
        return "error " + *event.errorMessage();
    case Case::monitoring:
        return "monitoring " + std::string(rawValue(*event.inputMonitoring()));
    case Case::outputMeter:
        return "outputMeter";
    case Case::routeLevel:
        return "routeLevel";
    case Case::routeSpectrum:
        return "routeSpectrum";
    case Case::clients: {
        std::string text = "clients " + std::string(rawValue(event.clientsPayload()->direction));
        for (const auto& name : event.clientsPayload()->names) {
            text += " " + name;
        }
        return text;
    }
    case Case::permissions:
        return "permissions " + std::string(rawValue(event.permissionSnapshot()->microphone())) + " " +
               std::string(rawValue(event.permissionSnapshot()->audioCapture()));
    }
    return "?";
}

// Every event a sink received, in order, with notes a test adds between them.
class EventLog {
public:
    EngineEventSink sink() {
        return [this](const EngineEventEnvelope& envelope) {
            const std::lock_guard guard{lock_};
            events_.push_back(envelope.event());
            lines_.push_back(describe(envelope.event()));
            changed_.notify_all();
        };
    }
    void note(std::string text) {
        const std::lock_guard guard{lock_};
        lines_.push_back(std::move(text));
    }
    std::vector<EngineEvent> events() const {
        const std::lock_guard guard{lock_};
        return events_;
    }
    std::vector<std::string> lines() const {
        const std::lock_guard guard{lock_};
        return lines_;
    }
    void clear() {
        const std::lock_guard guard{lock_};
        events_.clear();
        lines_.clear();
    }
    // Waits until `count` events have arrived in all.
    void awaitEvents(std::size_t count) {
        std::unique_lock lock{lock_};
        changed_.wait(lock, [&] { return events_.size() >= count; });
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<EngineEvent> events_;
    std::vector<std::string> lines_;
};

// A reply handler's outcome, and the thread it came on.
class ReplyBox {
public:
    EngineCommandReply handler() {
        return [this](EngineCommandOutcome outcome) {
            const std::lock_guard guard{lock_};
            ++calls_;
            thread_ = std::this_thread::get_id();
            outcome_.emplace(std::move(outcome));
            changed_.notify_all();
        };
    }
    const EngineCommandOutcome& wait() {
        std::unique_lock lock{lock_};
        changed_.wait(lock, [&] { return outcome_.has_value(); });
        return *outcome_;
    }
    bool arrived() const {
        const std::lock_guard guard{lock_};
        return outcome_.has_value();
    }
    int calls() const {
        const std::lock_guard guard{lock_};
        return calls_;
    }
    std::thread::id thread() const {
        const std::lock_guard guard{lock_};
        return thread_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::optional<EngineCommandOutcome> outcome_;
    int calls_ = 0;
    std::thread::id thread_;
};

inline EngineCommandEnvelope envelope(EngineCommand command, std::uint32_t version = 2) {
    return EngineCommandEnvelope{version, std::move(command)};
}

// The event of a successful outcome; fails the test for an error.
inline std::optional<EngineEvent> eventOf(const EngineCommandOutcome& outcome) {
    if (const auto* envelope = std::get_if<EngineEventEnvelope>(&outcome)) {
        EXPECT_EQ(envelope->version(), 1u);
        return envelope->event();
    }
    ADD_FAILURE() << "the command failed: " << localizedDescription(std::get<std::exception_ptr>(outcome));
    return std::nullopt;
}

// The error text of a failed outcome; empty (and a test failure) for a success.
inline std::string errorOf(const EngineCommandOutcome& outcome) {
    if (const auto* error = std::get_if<std::exception_ptr>(&outcome)) {
        return localizedDescription(*error);
    }
    ADD_FAILURE() << "the command succeeded";
    return {};
}

// A service over fakes, with an event log subscribed as a sink.
struct ServiceWorld {
    explicit ServiceWorld(bool withOutput = true)
        : input(std::make_shared<FakeCoordinator>(AudioDirection::input)),
          output(withOutput ? std::make_shared<FakeCoordinator>(AudioDirection::output) : nullptr),
          editor(std::make_shared<FakeEditorHost>()),
          inventory(std::make_shared<FakeInventory>()),
          catalog(std::make_shared<FakeCatalog>()),
          permissions(std::make_shared<FakePermissions>()),
          service(EngineService::create(input, output, catalog, editor, inventory, permissions)) {
        editor->setServiceQueueCheck([queue = service->controlQueue()] { return queue->isCurrent(); });
        EXPECT_TRUE(service->addSink(log.sink()).has_value());
    }
    // What is still queued must not reach the log after it is gone.
    ~ServiceWorld() {
        if (service) {
            drain();
        }
    }
    ServiceWorld(const ServiceWorld&) = delete;
    ServiceWorld& operator=(const ServiceWorld&) = delete;

    EngineCommandOutcome run(EngineCommand command, std::uint32_t version = 2) {
        ReplyBox box;
        service->send(envelope(std::move(command), version), box.handler());
        auto outcome = box.wait();
        EXPECT_EQ(box.calls(), 1);
        return outcome;
    }
    // Lets everything already queued on the service's queues run (follow-ups, refreshes, their follow-ups).
    void drain() const {
        service->controlQueue()->sync([] {});
        service->inventoryQueue()->sync([] {});
        service->controlQueue()->sync([] {});
    }

    EventLog log;
    std::shared_ptr<FakeCoordinator> input;
    std::shared_ptr<FakeCoordinator> output;
    std::shared_ptr<FakeEditorHost> editor;
    std::shared_ptr<FakeInventory> inventory;
    std::shared_ptr<FakeCatalog> catalog;
    std::shared_ptr<FakePermissions> permissions;
    std::shared_ptr<EngineService> service;
};

}  // namespace brume::test
