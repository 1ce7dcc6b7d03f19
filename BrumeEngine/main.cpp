// The engine's entry point and composition root: it builds the whole object graph in a fixed order on the
// main thread, starts the control endpoint and hands the main thread to the application run loop for the
// rest of the process's life. It takes no arguments and reads no environment; the simulated platform it
// runs on here is brought up first, from that platform's own configuration.
//
// A failure before the run loop writes "BrumeEngine startup failed: " and the error's plain textual form
// on standard error in one write and exits with status 1, tearing nothing down, with two exceptions of
// ours: the service name is claimed before the shared regions exist, so a second engine fails before it
// could hand the driver a pair of its own; and region files made by a start-up that fails later are
// unlinked, so that nobody is left to read what the driver keeps writing into them.
#include "EngineBindings.hpp"

#include <Control/EngineService.hpp>
#include <Control/EngineServiceListener.hpp>
#include <Control/SystemEnginePermissions.hpp>

#include <Hosting/AUComponentCatalog.hpp>
#include <Hosting/DefaultRouteChainFactory.hpp>
#include <Hosting/LiveAudioUnitEditorHost.hpp>

#include <Routing/AudioHALPhysicalDeviceInventoryProvider.hpp>
#include <Routing/CoreAudioDriverTransportControl.hpp>
#include <Routing/DefaultPhysicalDeviceIOFactory.hpp>
#include <Routing/OutputMeter.hpp>
#include <Routing/RouteCoordinator.hpp>
#include <Routing/RouteMemory.hpp>
#include <Routing/SharedAudioTransportError.hpp>
#include <Routing/SharedAudioTransportOwner.hpp>

#include <BrumeCore/AudioStreamFormat.hpp>
#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>
#include <BrumeCore/ConfigurationLocation.hpp>
#include <BrumeCore/ConfigurationStore.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeCore/SpeakerLayout.hpp>

#include <AppKit/Application.hpp>
#include <Foundation/FileManager.hpp>
#include <Simulation/SimulatedSystem.hpp>
#include <XPC/Listener.hpp>

#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace brume;

constexpr std::uint32_t framesPerBlock = 4096;
constexpr std::string_view machServiceName = "com.northfen.Brume.engine";

[[noreturn]] void exitWithLine(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const auto written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written <= 0) {
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    // Nothing built is torn down: threads of the graph may be running.
    ::_exit(1);
}

[[noreturn]] void startupFailed(std::string_view error) {
    exitWithLine("BrumeEngine startup failed: " + std::string(error) + "\n");
}

// The regions stay mapped (the driver keeps its mappings); only their names go.
void unlinkRegions(const SharedAudioTransportOwner& owner) {
    for (const auto* region : {owner.inputRegion().get(), owner.outputRegion().get()}) {
        if (region != nullptr) {
            ::unlink(region->name().c_str());
        }
    }
}

std::shared_ptr<RouteCoordinator> makeCoordinator(AudioDirection direction, const AudioStreamFormat& format,
                                                  const std::shared_ptr<ConfigurationStore>& store,
                                                  const std::shared_ptr<CoreAudioDriverTransportControl>& control,
                                                  const std::shared_ptr<SharedAudioTransportOwner>& owner) {
    // Each coordinator has its own chain and device factories; it builds its input monitor over the device
    // factory and starts observing devices, defaults and the virtual format before create returns.
    return RouteCoordinator::create(direction, format,
                                    {.chainFactory = std::make_shared<DefaultRouteChainFactory>(AUComponentCatalog()),
                                     .deviceFactory = std::make_shared<DefaultPhysicalDeviceIOFactory>(),
                                     .configurationStore = store,
                                     .routeMemory = std::make_shared<UserDefaultsRouteMemory>(),
                                     .transportControl = control,
                                     .transportOwner = owner});
}

}  // namespace

int main() {
    try {
        platform::simulation::start();
    } catch (const std::exception& error) {
        exitWithLine("Platform simulation failed: " + std::string(error.what()) + "\n");
    }

    // 1. The constants.
    const AudioStreamFormat processingFormat(48000.0, 2, false, AudioSampleRepresentation::float32);
    const auto ringChannelCount = static_cast<std::uint32_t>(SpeakerLayout::ring.size());

    // 2.
    auto& application = platform::appkit::Application::shared();
    application.setActivationPolicy(platform::appkit::ActivationPolicy::accessory);

    // 3 and 4.
    std::shared_ptr<ConfigurationStore> store;
    try {
        const auto supportRoot = platform::foundation::FileManager::defaultManager().urlForDirectory(
            platform::foundation::SearchPathDirectory::applicationSupport, platform::foundation::SearchPathDomain::user,
            true);
        store = std::make_shared<ConfigurationStore>(ConfigurationLocation::fileURL(supportRoot));
    } catch (const std::exception& error) {
        startupFailed(error.what());
    }

    // The service name, held from here on: a second engine stops here, before it makes regions of its own.
    std::shared_ptr<platform::xpc::ServiceClaim> claim;
    try {
        claim = platform::xpc::ServiceClaim::acquire(std::string(machServiceName));
    } catch (const std::exception& error) {
        startupFailed(error.what());
    }

    // 5.
    const auto control = CoreAudioDriverTransportControl::make(std::string(BrumeVirtualEndpointUIDs::device));
    if (!control) {
        startupFailed(SharedAudioTransportError::driverRejectedPair().what());
    }

    // 6.
    const auto layout = SharedAudioLayout::make(ringChannelCount, framesPerBlock);
    if (ringChannelCount < 1 || ringChannelCount > 32 || !layout) {
        startupFailed(SharedAudioTransportError::inconsistentLayout().what());
    }

    // 7.
    std::shared_ptr<SharedAudioTransportOwner> owner;
    try {
        owner = std::make_shared<SharedAudioTransportOwner>(*layout, control);
    } catch (const std::exception& error) {
        startupFailed(error.what());
    }

    std::shared_ptr<EngineService> service;
    std::shared_ptr<EngineServiceListener> listener;
    try {
        // 8 and 9.
        const auto input = makeCoordinator(AudioDirection::input, processingFormat, store, control, owner);
        const auto output = makeCoordinator(AudioDirection::output, processingFormat, store, control, owner);

        // 10.
        auto editorHost = std::make_shared<LiveAudioUnitEditorHost>();
        auto inventory = std::make_shared<AudioHALPhysicalDeviceInventoryProvider>();
        auto permissions = std::make_shared<SystemEnginePermissions>();

        // 11. Binds the input coordinator's handler, then the output's.
        service = EngineService::create(std::make_shared<RouteCoordinatorBinding>(input),
                                        std::make_shared<RouteCoordinatorBinding>(output),
                                        std::make_shared<ComponentCatalogListing>(AUComponentCatalog()),
                                        std::move(editorHost), std::move(inventory), std::move(permissions));

        // 12.
        service->controlQueue()->sync([&] {
            service->installOutputMeter([](EngineEventHandler handler) -> std::shared_ptr<OutputMetering> {
                return std::make_shared<OutputMeterBinding>(OutputMeter::create(std::move(handler)));
            });
        });
        service->installRouteMeter(&RouteLevelMeterBinding::make);
        service->controlQueue()->sync([&] { service->installClientWatcher(); });

        // 13. The listener takes the claim over.
        listener = EngineServiceListener::create(service, std::string(machServiceName));
        listener->start();
        claim.reset();
    } catch (const std::exception& error) {
        unlinkRegions(*owner);
        startupFailed(error.what());
    }

    // 14.
    application.run();
    return 0;
}
