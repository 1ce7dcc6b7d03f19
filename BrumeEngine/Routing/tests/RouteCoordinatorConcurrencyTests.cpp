// The route coordinator's control queue against the threads that reach it at once: device-list notices,
// physical format notices, the meter's readings and commands, while the route's render handler runs on a
// thread of its own (run under TSan).
#include "CoordinatorFixtures.hpp"
#include "RenderPathFixtures.hpp"

#include <Routing/RouteLevelMeter.hpp>
#include <Routing/SharedAudioTransportOwner.hpp>

#include <BrumeCore/SharedAudioLayout.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace routingtest {
namespace {

using namespace std::chrono_literals;

class AcceptingControl final : public brume::DriverMappedTransportControl {
public:
    bool attachPair(const brume::MappedAudioRegion&, const brume::MappedAudioRegion&) override { return true; }
};

// Lets four threads loose on one input route: device lists, renders, format notices with readings,
// and the clock on the test's own thread. The few checks at the end cover the final state; the
// races themselves are for TSan to find.
TEST_F(Coordinator, NoticesCommandsReadingsAndRendersMeetOnlyThroughTheControlQueue) {
    dispatch::VirtualTime::enable();
    factory_->virtualFormat = stereo48k;
    factory_->formats = {{"mic", planar(48000, 2)}, {"speakers", planar(48000, 2)}};
    factory_->nextControls = brume::SharedOutputControlState(true, true, 0.5F, false);
    const auto owner = std::make_shared<brume::SharedAudioTransportOwner>(*brume::SharedAudioLayout::make(2, 4096),
                                                                          std::make_shared<AcceptingControl>());
    const auto input = RouteCoordinator::create(AudioDirection::input, stereo48k,
                                                {.chainFactory = std::make_shared<NoChains>(),
                                                 .deviceFactory = factory_, .transportOwner = owner});
    input->setEventHandler(log_.handler());
    input->setSessionState(RouteSessionState::active);
    input->apply(transaction(AudioDirection::input, "mic"));
    // Copied before the threads start, so the list thread doesn't read the factory's member while
    // others use the factory.
    const auto devices = factory_->devicesHandler;
    // Atomic because the meter's callback may run beside the other threads. The count itself is
    // not checked.
    std::atomic<int> events{0};
    const auto meter = brume::RouteLevelMeter::create({input}, [&](const brume::EngineEventEnvelope&) { ++events; });
    meter->setFeeds({brume::MeterFeed::routeLevels, brume::MeterFeed::inputSpectrum});

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the device notification queue
        for (int i = 0; i < 50; ++i) {
            devices({identity("mic")});
            devices({});
        }
        // The last list must hold the microphone, as the final checks expect the route to be back.
        devices({identity("mic")});
    });
    threads.emplace_back([&] {  // the route's real-time thread, on whichever route I/O was made last
        renderpath::DeviceBuffers buffers(2, 0.25F);
        while (!done.load()) {
            std::shared_ptr<LoggedIO> io;
            {
                // The lock covers just the copy of the pointer. Rendering runs outside it, and the
                // shared_ptr keeps the I/O alive even if its route closes meanwhile.
                const std::lock_guard guard{factory_->lock};
                io = factory_->made.empty() ? nullptr : factory_->made.back();
            }
            if (io && io->render) {
                static_cast<void>(io->render(buffers.list(), 128));
            }
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {  // format notices and the service's readings
        for (int i = 0; i < 50; ++i) {
            std::shared_ptr<LoggedIO> io;
            {
                const std::lock_guard guard{factory_->lock};
                io = factory_->made.empty() ? nullptr : factory_->made.back();
            }
            if (io && io->formatHandler) {
                // This is the format the route already runs with, so the notice crosses the
                // control queue without causing a rebuild.
                io->formatHandler("mic", planar(48000, 2));
            }
            static_cast<void>(input->counters());
            static_cast<void>(input->state());
            static_cast<void>(input->monitoring());
        }
    });
    // 20 steps of 50 ms make one second of virtual time, so timed work comes due while the threads
    // are busy.
    for (int i = 0; i < 20; ++i) {
        dispatch::VirtualTime::advance(50ms);
    }
    threads[0].join();
    threads[2].join();
    // Finishes what the two joined threads left queued while renders still go on, so the last
    // rebuild is also met by a render.
    dispatch::VirtualTime::runUntilIdle();
    // Must come before the join: the render thread loops until it sees this flag, and joining it
    // first would wait forever.
    done = true;
    threads[1].join();
    EXPECT_EQ(input->activeDeviceUID(), "mic");
    EXPECT_NE(input->state().activePayload(), nullptr) << "the last list holds the device, so the route is back";
    dispatch::VirtualTime::disable();
}

}  // namespace
}  // namespace routingtest
