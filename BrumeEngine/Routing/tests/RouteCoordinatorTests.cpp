// The route coordinator over a scripted device factory: construction, the session start with its choice of
// device, following the default device, device-list changes (a bypassed route is re-applied only when its
// device comes back), stop, the refusal order of an activation, and the events each path sends.
#include "CoordinatorFixtures.hpp"

#include <Routing/PassthroughRouteChain.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>
#include <Routing/RouteCoordinator.hpp>
#include <Routing/RouteCoordinatorError.hpp>

#include <Protocol/EngineProtocolError.hpp>

#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace routingtest {
namespace {

TEST_F(Coordinator, AnUnusableFormatOrAMissingChainFactoryIsRefusedAtConstruction) {
    // Each row differs from a plain 48000 Hz, two-channel, false, float32 format in exactly one
    // argument, so an accepted row points at a single check. Channel counts are tried on both
    // sides of the range, 0 and 33.
    const AudioStreamFormat formats[] = {
        {44000, 2, false, brume::AudioSampleRepresentation::float32},
        {48000, 0, false, brume::AudioSampleRepresentation::float32},
        {48000, 33, false, brume::AudioSampleRepresentation::float32},
        {48000, 2, true, brume::AudioSampleRepresentation::float32},
        {48000, 2, false, brume::AudioSampleRepresentation::int16},
    };
    for (const auto& format : formats) {
        try {
            RouteCoordinator::create(AudioDirection::output, format,
                                     {.chainFactory = std::make_shared<NoChains>(), .deviceFactory = factory_});
            ADD_FAILURE() << format.sampleRate() << " " << format.channels();
        } catch (const RouteCoordinatorError& error) {
            EXPECT_EQ(error.kind(), RouteCoordinatorError::Case::preparationFailed);
        }
    }
    // Here the format is good and only chainFactory is left out. The refusal is a
    // std::invalid_argument and not the RouteCoordinatorError of the format rows, so callers must
    // expect both types from create().
    EXPECT_THROW(RouteCoordinator::create(AudioDirection::output, stereo48k, {.deviceFactory = factory_}),
                 std::invalid_argument);

    const auto coordinator = make(AudioDirection::input);
    EXPECT_EQ(coordinator->controlQueue()->label(), "com.northfen.Brume.route-control-input");
    EXPECT_EQ(coordinator->state(), RouteState::bypassed());
    EXPECT_EQ(coordinator->activeDeviceUID(), std::nullopt);
    EXPECT_TRUE(factory_->devicesHandler) << "the observers are installed by construction";
}

TEST_F(Coordinator, TheSessionStartsOnTheRememberedDeviceOrTheFirstListedAndBypassesThere) {
    // In the first row "gone" is the most recent device but is not listed, so it is skipped and
    // "headphones" wins over "speakers", although that one is listed first. In the third row the
    // physical default "usb" wins over a device that is both remembered and listed first. An empty
    // followed means the session start must not touch the default.
    const struct {
        const char* name;
        std::optional<std::string> current;
        Strings listed;
        Strings recent;
        std::optional<std::string> followed;
    } cases[] = {
        {"remembered and present", virtualUID, {"speakers", "headphones"}, {"gone", "headphones"}, "headphones"},
        {"nothing remembered present", virtualUID, {"speakers", "headphones"}, {"gone"}, "speakers"},
        {"a physical default", "usb", {"speakers", "usb"}, {"speakers"}, "usb"},
        {"no physical device", virtualUID, {}, {"speakers"}, std::nullopt},
        {"no default and no device", std::nullopt, {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Factory and memory are replaced before make() builds the coordinator, so default changes
        // and remembered devices of one row cannot count in the next.
        factory_ = std::make_shared<ScriptedFactory>();
        memory_ = std::make_shared<MemoryStub>();
        memory_->recent = c.recent;
        const auto coordinator = make();
        setDefault(c.current);
        list(c.listed);
        // Listing devices sends a "devices N" event even before a session, so the log is emptied
        // here. What is read below then comes from the session start alone.
        log_.take();
        coordinator->setSessionState(RouteSessionState::active);
        if (c.followed) {
            EXPECT_EQ(factory_->takeChanges(),
                      (std::vector<ScriptedFactory::DefaultChange>{{*c.followed, DeviceSelectionMode::select}}))
                << c.name;
            EXPECT_EQ(log_.take(), Strings{"state bypassed " + *c.followed}) << c.name;
            EXPECT_EQ(coordinator->activeDeviceUID(), c.followed) << c.name;
            EXPECT_EQ(memory_->remembered, Strings{*c.followed}) << c.name;
        } else {
            EXPECT_TRUE(factory_->takeChanges().empty()) << c.name;
            EXPECT_TRUE(log_.take().empty()) << c.name;
        }
    }
}

TEST_F(Coordinator, TheDefaultDeviceIsFollowedOnlyInASessionAndNotToTheVirtualDeviceOrTheBypassedDevice) {
    const auto coordinator = make();
    // The handler is called directly, as a default-device notice would call it. It can be called
    // this early because construction installs it, not the session start.
    factory_->defaultHandler(identity("speakers"));
    EXPECT_TRUE(factory_->takeChanges().empty()) << "no session";

    coordinator->setSessionState(RouteSessionState::active);
    // No device was listed, so the session start itself changed nothing. The single change counted
    // below therefore comes from this notice, the same one that had no effect before the session.
    factory_->defaultHandler(identity("speakers"));
    EXPECT_EQ(factory_->takeChanges().size(), 1u);
    EXPECT_EQ(coordinator->activeDeviceUID(), "speakers");
    log_.take();

    factory_->defaultHandler(identity("speakers"));
    factory_->defaultHandler(identity(virtualUID));
    EXPECT_TRUE(factory_->takeChanges().empty()) << "its own bypass made that default; the virtual one is never followed";
    EXPECT_TRUE(log_.take().empty());

    // A different physical device is still followed after two ignored notices. The check is made
    // per device; an ignored notice does not switch the following off.
    factory_->defaultHandler(identity("headphones"));
    EXPECT_EQ(coordinator->activeDeviceUID(), "headphones");
}

TEST_F(Coordinator, AFailingDefaultPipelineLeavesTheDeviceBypassedAndPendingWithoutPassingTheFailureOn) {
    const auto coordinator = make();
    coordinator->setSessionState(RouteSessionState::active);
    log_.take();
    factory_->failDefault = true;
    // The failure to change the default must stay inside the handler, since an exception leaving
    // this call would end the test. State and active device are set all the same, while the device
    // is remembered only once the change of default has succeeded.
    factory_->defaultHandler(identity("speakers"));
    EXPECT_EQ(log_.take(), Strings{"state bypassed speakers"});
    EXPECT_EQ(coordinator->activeDeviceUID(), "speakers");
    EXPECT_TRUE(memory_->remembered.empty()) << "the bypass itself never happened";

    // The pending transaction is now that device's: a default change back to it is taken as the engine's own.
    factory_->takeChanges();
    factory_->defaultHandler(identity("speakers"));
    EXPECT_TRUE(factory_->takeChanges().empty());
}

TEST_F(Coordinator, TheDeviceListIsCutTo256BeforeTheVirtualDevicesGoAndIsReportedEvenWithoutASession) {
    const auto coordinator = make();
    Strings uids;
    // The list has 300 entries with the virtual device at index 10. Cutting first keeps indexes 0
    // to 255, and dropping the virtual device from those leaves 255. Filtering first would leave
    // 299 physical devices and a report of 256.
    for (int i = 0; i < 300; ++i) {
        uids.push_back(i == 10 ? virtualUID : "device-" + std::to_string(i));
    }
    list(uids);
    EXPECT_EQ(log_.take(), Strings{"devices 255"});
}

TEST_F(Coordinator, APendingBypassedRouteIsReappliedOnlyWhenItsDeviceComesBack) {
    const auto coordinator = make();
    list({"speakers", "headphones"});
    setDefault(virtualUID);
    memory_->recent = {"speakers"};
    // The default is the virtual device and "speakers" is remembered and listed, so the session
    // start bypasses to it. That is the one change drained below, and its transaction is the one
    // that stays pending for the rest of the test.
    coordinator->setSessionState(RouteSessionState::active);
    EXPECT_EQ(factory_->takeChanges().size(), 1u);
    log_.take();

    // The user picks another default; a list change that still holds the bypassed device must not take the
    // default back.
    setDefault("headphones");
    list({"speakers", "headphones", "usb"});
    EXPECT_TRUE(factory_->takeChanges().empty());
    EXPECT_EQ(log_.take(), Strings{"devices 3"});

    // Gone: with a physical default nothing replaces it; back: the same transaction is applied again.
    list({"headphones", "usb"});
    // The default is the physical "headphones" at this point, so the loss of "speakers" calls for
    // no replacement. The pending transaction is kept, which the next list relies on.
    EXPECT_TRUE(factory_->takeChanges().empty());
    // "speakers" was missing from the previous list and is in this one. That step from absent to
    // present is what triggers the re-application; the earlier list of three held the device
    // throughout and triggered nothing.
    list({"headphones", "usb", "speakers"});
    EXPECT_EQ(factory_->takeChanges(),
              (std::vector<ScriptedFactory::DefaultChange>{{"speakers", DeviceSelectionMode::select}}));
    // The device count is reported before the route is applied again, so a listener learns of the
    // device before the state that names it.
    EXPECT_EQ(log_.take(), (Strings{"devices 2", "devices 3", "state bypassed speakers"}));
}

TEST_F(Coordinator, AFailedRouteWhoseDeviceStaysListedIsNotRetriedOnEveryListChange) {
    const auto coordinator = make();
    list({"speakers"});
    coordinator->setSessionState(RouteSessionState::active);
    factory_->failDefault = true;
    factory_->defaultHandler(identity("speakers"));
    // The scripted factory records an attempt even when it fails, as the stop test below shows by
    // reading one back. The failed one has to be drained, or it would look like a retry.
    factory_->takeChanges();
    // "speakers" stays in both lists while other devices arrive, so it never goes from absent to
    // present and no new attempt is due. Retrying on each list would repeat the failure with every
    // device plugged in.
    list({"speakers", "usb"});
    list({"speakers", "usb", "headphones"});
    EXPECT_TRUE(factory_->takeChanges().empty());
}

TEST_F(Coordinator, ALostPendingDeviceIsReplacedByTheRestoreTargetWhileTheVirtualDeviceIsTheDefault) {
    const auto coordinator = make();
    list({"speakers", "headphones"});
    setDefault("speakers");
    coordinator->setSessionState(RouteSessionState::active);
    factory_->takeChanges();
    // The default moves to the virtual device after the session has started on "speakers". With it
    // as the default, losing the pending device would leave sound with no physical target, so a
    // replacement is looked for.
    setDefault(virtualUID);
    // The lost device is still first in the memory. The choice must pass over it because it is not
    // in the new list, and take "headphones" as the next remembered one.
    memory_->recent = {"speakers", "headphones"};
    list({"headphones"});
    EXPECT_EQ(factory_->takeChanges(),
              (std::vector<ScriptedFactory::DefaultChange>{{"headphones", DeviceSelectionMode::select}}));
    EXPECT_EQ(coordinator->activeDeviceUID(), "headphones");
}

TEST_F(Coordinator, StopRestoresTheDefaultReportsAFailureAndForgetsThePendingRoute) {
    const auto coordinator = make(AudioDirection::input);
    coordinator->setSessionState(RouteSessionState::inactive);
    EXPECT_EQ(log_.take(), (Strings{"monitoring off", "state bypassed none"})) << "stop runs without any route too";
    EXPECT_TRUE(factory_->takeChanges().empty()) << "no device known: nothing to restore";

    list({"mic"});
    coordinator->setSessionState(RouteSessionState::active);
    factory_->takeChanges();
    log_.take();
    factory_->failDefault = true;
    coordinator->stop();
    // The failed attempt is recorded with the mode restore, where following and session start use
    // select. The failure becomes an event and does not stop the rest of the stop: the state still
    // ends bypassed with no device.
    EXPECT_EQ(factory_->takeChanges(),
              (std::vector<ScriptedFactory::DefaultChange>{{"mic", DeviceSelectionMode::restore}}));
    const auto events = log_.take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "monitoring off");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The text after the prefix is left open, and the message prints the whole event if it
    // differs.
    EXPECT_EQ(events[1].rfind("error Unable to restore audio device: systemDevice", 0), 0u) << events[1];
    EXPECT_EQ(events[2], "state bypassed none");
    EXPECT_EQ(coordinator->activeDeviceUID(), std::nullopt);

    // Nothing is pending any more: the device coming back is not applied again.
    factory_->failDefault = false;
    // An empty list followed by "mic" is the same absent-to-present step that re-applied a pending
    // route in the earlier test, so silence here shows that stop dropped the transaction.
    list({});
    list({"mic"});
    EXPECT_TRUE(factory_->takeChanges().empty());
}

TEST_F(Coordinator, AnActivationIsRefusedForTheVirtualDeviceFirstAndThenWithoutASession) {
    const auto coordinator = make();
    // The true in the configuration asks for a bypassed pipeline, which is why the accepted call
    // at the end reports "state bypassed speakers".
    const auto transaction = [](const std::string& uid) {
        return brume::RouteTransaction(brume::DevicePipelineConfiguration(AudioDirection::output, identity(uid), true, {}),
                                       brume::RouteCapabilities(stereo48k, 2, uid, AudioDirection::output, {}));
    };
    try {
        // Both reasons for a refusal hold here, the virtual device and the missing session.
        // Getting virtualEndpointLoop shows that the device is checked first.
        coordinator->apply(transaction(virtualUID));
        ADD_FAILURE();
    } catch (const RouteCoordinatorError& error) {
        EXPECT_EQ(error.kind(), RouteCoordinatorError::Case::virtualEndpointLoop);
    }
    try {
        // A physical device passes the first check and meets the second, which throws an
        // EngineProtocolError and not a RouteCoordinatorError.
        coordinator->apply(transaction("speakers"));
        ADD_FAILURE();
    } catch (const brume::EngineProtocolError& error) {
        EXPECT_EQ(error.kind(), brume::EngineProtocolError::Case::disconnected);
    }
    coordinator->setSessionState(RouteSessionState::active);
    log_.take();
    EXPECT_NO_THROW(coordinator->apply(transaction("speakers")));
    EXPECT_EQ(log_.take(), Strings{"state bypassed speakers"});
}

}  // namespace
}  // namespace routingtest
