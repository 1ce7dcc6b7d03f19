// RouteCoordinator: the engine runs one per direction. It owns at most one active route of its direction and
// what it needs to rebuild it (the last applied transaction, the device it ran on, the device observers, the
// input monitor, the chain and device factories), follows the control session, the system's default device
// and the device list, and sends the route's state, devices and monitoring events.
//
// Every state change happens on the coordinator's serial control queue. The public operations below hop
// onto it synchronously and so must not be called from it; the readers state() and activeDeviceUID() read
// inline when already on it. The render thread never touches the coordinator.
#pragma once

#include <Routing/InputMonitor.hpp>
#include <Routing/PhysicalDeviceIO.hpp>
#include <Routing/PhysicalDeviceIOFactory.hpp>
#include <Routing/RouteChain.hpp>
#include <Routing/RouteChainFactory.hpp>
#include <Routing/RouteCounterSnapshot.hpp>
#include <Routing/RouteFormats.hpp>
#include <Routing/RouteMemory.hpp>
#include <Routing/RouteMeterSource.hpp>
#include <Routing/RouteRenderContext.hpp>
#include <Routing/RouteSessionState.hpp>
#include <Routing/RouteWidthPlan.hpp>
#include <Routing/SharedAudioTransport.hpp>
#include <Routing/SharedAudioTransportOwner.hpp>
#include <Routing/DriverMappedTransportControl.hpp>
#include <Routing/ProcessSharedAudioRegion.hpp>

#include <Protocol/EngineEventEnvelope.hpp>
#include <Protocol/InputMonitoring.hpp>

#include <BrumeCore/AudioDeviceIdentity.hpp>
#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/AudioStreamFormat.hpp>
#include <BrumeCore/ConfigurationStoreProtocol.hpp>
#include <BrumeCore/RouteState.hpp>
#include <BrumeCore/RouteTransaction.hpp>
#include <BrumeCore/SharedOutputControlState.hpp>
#include <BrumeCore/Speaker.hpp>
#include <BrumeCore/UUID.hpp>

#include <AVFoundation/AVAudioUnit.hpp>
#include <AudioToolbox/Types.hpp>
#include <Dispatch/Queue.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brume {

// A failure's localized description: the message of the engine's own errors, the text of any other. Its
// plain textual form (case name with payload) is what().
std::string describeFailure(const std::exception& error);

// Why a transaction is (re)applied; the format-change causes skip the steps that would fight the change.
enum class RouteApplyCause : std::uint8_t { request, virtualFormatChange, physicalFormatChange };

// One running route. Its I/O is always stopped and closed before it is released.
struct ActiveRoute {
    DevicePipelineConfiguration configuration;
    RouteTransaction transaction;
    std::shared_ptr<RouteChain> chain;
    std::shared_ptr<PhysicalDeviceIO> io;
    std::shared_ptr<RouteRenderContext> renderContext;
    std::shared_ptr<SharedAudioTransport> transport;
    std::shared_ptr<ProcessSharedAudioRegion> inputRegion;
    std::shared_ptr<ProcessSharedAudioRegion> outputRegion;
    // What the physical output reported when the route started; unavailable for an input route.
    SharedOutputControlState outputControls = SharedOutputControlState::unavailable;
    std::optional<RouteWidthPlan> widthPlan;
    std::optional<RouteFormats> formats;
    UUID outputControlSyncToken;
    std::uint64_t lastOutputControlGeneration = 0;
};

// One live plug-in instance of an active chain for its editor. Holding it keeps the chain, and so the
// instance, alive after the route was replaced.
struct LiveAudioUnitHandle {
    platform::audiotoolbox::AudioUnit audioUnit;
    std::shared_ptr<platform::avfoundation::AUAudioUnit> viewControllerAudioUnit;
    std::string displayName;
    std::string deviceName;
    std::shared_ptr<RouteChain> chainOwner;
};

class RouteCoordinator : public RouteMeterSource, public std::enable_shared_from_this<RouteCoordinator> {
public:
    static constexpr std::string_view queueLabelPrefix = "com.northfen.Brume.route-control-";
    static constexpr std::size_t maximumListedDevices = 256;

    using EventHandler = std::function<void(const EngineEventEnvelope&)>;

    struct Dependencies {
        // Required: the default chain factory, which instantiates plug-ins, lives with the hosting side.
        std::shared_ptr<RouteChainFactory> chainFactory{};
        // A DefaultPhysicalDeviceIOFactory when absent.
        std::shared_ptr<PhysicalDeviceIOFactory> deviceFactory{};
        std::shared_ptr<ConfigurationStoreProtocol> configurationStore{};
        std::shared_ptr<RouteMemory> routeMemory{};
        std::shared_ptr<DriverMappedTransportControl> transportControl{};
        std::shared_ptr<SharedAudioTransportOwner> transportOwner{};
    };

    // `format` is the coordinator's own format (the capabilities format when it follows a device, and the
    // input monitor's): a processing rate, 1 to 32 channels, non-interleaved float32, else preparationFailed.
    // Installs the device observers before it returns. Throws std::invalid_argument without a chain factory.
    static std::shared_ptr<RouteCoordinator> create(AudioDirection direction, const AudioStreamFormat& format,
                                                    Dependencies dependencies);

    // Releases the fields only: no route is stopped.
    ~RouteCoordinator() override;
    RouteCoordinator(const RouteCoordinator&) = delete;
    RouteCoordinator& operator=(const RouteCoordinator&) = delete;

    AudioDirection direction() const noexcept override { return direction_; }
    // Set by start-up before any client connects; read on the control queue.
    void setEventHandler(EventHandler handler);

    // Off the control queue. active follows the session target (a failure is dropped); inactive runs stop.
    void setSessionState(RouteSessionState state);
    // Off the control queue; never fails.
    void stop();
    // Off the control queue; the failure of the activation is passed on.
    void apply(const RouteTransaction& transaction);

    // Off the control queue. Re-applies the pending (else the active) transaction with the flag; fails with
    // staleRoute when the client named another device than the current one, noConfiguration with nothing
    // to re-apply, or as the activation does.
    void setBypassed(bool bypassed, const std::string& expectedActiveUID);
    // Off the control queue. staleRoute as above; audioUnitNodeUnavailable without a route, for a node the
    // active configuration lacks, or one without a unit (a pass-through chain).
    std::shared_ptr<LiveAudioUnitHandle> liveAudioUnit(const UUID& nodeID, const std::string& expectedActiveUID);
    // On or off the control queue; the input coordinator only (noConfiguration on the output one). On needs a
    // session, a pending transaction and the output route's device; while the input pipeline is bypassed it
    // builds the pass-through route that feeds the monitor.
    void setMonitoring(InputMonitoring monitoring, const std::optional<std::string>& outputUID);
    InputMonitoring monitoring() const;
    RouteCounterSnapshot counters() const;

    RouteState state() const;
    std::optional<std::string> activeDeviceUID() const;

    // The meter's readings (through the control queue).
    RouteLevels routeLevels() override;
    std::shared_ptr<RouteSpectrumFeed> spectrumFeed(bool enabled) override;

    const std::shared_ptr<platform::dispatch::Queue>& controlQueue() const noexcept { return controlQueue_; }

private:
    struct Private {};

public:
    RouteCoordinator(Private, AudioDirection direction, const AudioStreamFormat& format, Dependencies dependencies);

private:
    bool onControlQueue() const;
    template <class F>
    auto onQueue(F&& work) const {
        return onControlQueue() ? work() : controlQueue_->sync(std::forward<F>(work));
    }

    // Runs `work` synchronously on the control queue and raises its failure on the caller's thread.
    void hopRethrowing(const std::function<void()>& work);
    void startObserving();
    void emitState() const;
    void emitMonitoring() const;
    void emitError(std::string_view message) const;
    void send(EngineEvent event) const;

    // Control queue.
    void followDevice(const AudioDeviceIdentity& device);
    void devicesChanged(const std::vector<AudioDeviceIdentity>& devices);
    void replaceLostDevice(const std::vector<AudioDeviceIdentity>& devices);
    void virtualFormatChanged(const std::optional<AudioStreamFormat>& format);
    void applyTransaction(const RouteTransaction& transaction, const std::optional<AudioStreamFormat>& hardwareFormat,
                          RouteApplyCause cause);
    void buildRoute(const RouteTransaction& transaction, const std::optional<AudioStreamFormat>& hardwareFormat,
                    RouteApplyCause cause);
    AudioStreamFormat checkFormats(const RouteTransaction& transaction, const AudioStreamFormat& hardware,
                                   double virtualRate, std::uint32_t virtualChannels) const;
    std::shared_ptr<RouteChain> prepareChain(const DevicePipelineConfiguration& configuration,
                                             const AudioStreamFormat& format);
    struct Transport {
        std::shared_ptr<SharedAudioTransport> transport;
        std::shared_ptr<ProcessSharedAudioRegion> inputRegion;
        std::shared_ptr<ProcessSharedAudioRegion> outputRegion;
    };
    Transport acquireTransport(std::uint32_t channels);
    void makeActiveRoute(const RouteTransaction& transaction, std::shared_ptr<RouteChain> chain,
                         const AudioStreamFormat& processing, const RouteWidthPlan& plan,
                         const AudioStreamFormat& hardware, const SpeakerList& speakers);
    void restartMonitor(double sampleRate);
    void scheduleOutputControlSync(const UUID& token);
    void syncOutputControls(const UUID& token);
    // The route I/O's format handler: coalesces notices under the gate and drains the newest one.
    void physicalFormatChanged(const std::string& uid, const std::optional<AudioStreamFormat>& format);
    void drainFormatNotifications();
    void handlePhysicalFormat(const std::string& uid, const std::optional<AudioStreamFormat>& format);
    void stopBody();
    void failRoute(const std::string& uid, const std::string& message);
    void stopInputMonitor();
    void stopMonitoring();
    void publishUnavailable(const ActiveRoute& route) const;
    bool monitorRuns() const;

    const AudioDirection direction_;
    const AudioStreamFormat format_;
    RouteState stateStorage_ = RouteState::bypassed();
    std::optional<std::string> activeDeviceUIDStorage_;
    EventHandler eventHandler_;
    std::shared_ptr<RouteChainFactory> chainFactory_;
    std::shared_ptr<PhysicalDeviceIOFactory> deviceFactory_;
    std::unique_ptr<InputMonitor> monitor_;
    std::shared_ptr<ConfigurationStoreProtocol> configurationStore_;
    std::shared_ptr<RouteMemory> routeMemory_;
    std::shared_ptr<DriverMappedTransportControl> transportControl_;
    std::shared_ptr<SharedAudioTransportOwner> transportOwner_;
    std::shared_ptr<platform::dispatch::Queue> controlQueue_;
    platform::dispatch::SpecificKey<std::monostate> controlQueueKey_;
    std::shared_ptr<PhysicalDeviceIO> observerIO_;
    std::shared_ptr<PhysicalDeviceIO> persistentObserverIO_;
    std::shared_ptr<void> virtualObserver_;
    std::shared_ptr<ActiveRoute> activeRoute_;
    RouteSessionState sessionState_ = RouteSessionState::inactive;
    std::optional<RouteTransaction> pendingTransaction_;
    std::set<std::string> availableUIDs_;
    std::mutex notificationGate_;
    bool formatNotificationScheduled_ = false;
    std::optional<std::pair<std::string, std::optional<AudioStreamFormat>>> latestFormatNotification_;
};

}  // namespace brume
