// Route activation over the scripted device factory and a shared transport whose driver always accepts:
// pass-through routes through the virtual device, the rate and width steps, the switch-over with its rollback
// and the texts of its failures, the 40 ms output-control loop (a client's change reaches the device once and
// is never undone by a failed switch), physical format notices, and a device that vanishes under its route.
#include "CoordinatorFixtures.hpp"

#include <Routing/SharedAudioTransportOwner.hpp>

#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeCore/Speaker.hpp>
#include <BrumeCore/SpeakerLayout.hpp>

#include <algorithm>

#include <chrono>

namespace routingtest {
namespace {

using brume::PhysicalDeviceIOError;
using brume::SharedOutputControlState;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Plays the driver's part: attachPair gives the answer fixed at construction and looks at neither
// region, so a test picks acceptance or refusal by the constructor argument alone.
class AcceptingControl final : public brume::DriverMappedTransportControl {
public:
    explicit AcceptingControl(bool accepts = true) : accepts_(accepts) {}
    bool attachPair(const brume::MappedAudioRegion&, const brume::MappedAudioRegion&) override { return accepts_; }

private:
    bool accepts_;
};

// Routes made by start() get owner_ as their transport, so published() and clientSets() work on
// the same shared control word as the coordinator under test. A test that builds its coordinator
// by hand, without the owner, can't use those two helpers to see its route.
class Activation : public Coordinator {
protected:
    void SetUp() override {
        // Time moves when a test calls advance() or runUntilIdle(), so ticks of the 40 ms loop can
        // be counted instead of slept through.
        dispatch::VirtualTime::enable();
        // Virtual and physical formats agree on 48000 Hz and 2 channels, so a plain apply() needs
        // neither a rate nor a width step. Tests that want one replace an entry before they apply.
        factory_->virtualFormat = stereo48k;
        factory_->formats = {{"speakers", planar(48000, 2)}, {"headphones", planar(48000, 2)},
                             {"mic", planar(48000, 2)}};
        owner_ = std::make_shared<brume::SharedAudioTransportOwner>(*brume::SharedAudioLayout::make(2, 4096),
                                                                    std::make_shared<AcceptingControl>());
    }

    // Returns a coordinator with an active session and no route yet. The two take() calls at the
    // end throw away what start-up logged, so the first take() in a test shows that test's own
    // steps.
    std::shared_ptr<RouteCoordinator> start(AudioDirection direction = AudioDirection::output) {
        auto coordinator = RouteCoordinator::create(
            direction, stereo48k,
            {.chainFactory = std::make_shared<NoChains>(), .deviceFactory = factory_, .routeMemory = memory_,
             .transportOwner = owner_});
        coordinator->setEventHandler(log_.handler());
        coordinator->setSessionState(RouteSessionState::active);
        log_.take();
        factory_->script->take();
        return coordinator;
    }

    // Reads the word in the shared transport, which is what the driver shows its clients, and not
    // the coordinator's or the device's own idea of the volume.
    SharedOutputControlState published() const { return owner_->transport()->outputControls()->state; }
    // A client of the virtual device changes the volume: the driver writes the shared word.
    void clientSets(float volume, bool muted) {
        // ASSERT_TRUE needs a function that returns void, and on failure it leaves this helper
        // alone: the calling test is marked failed but runs on.
        ASSERT_TRUE(owner_->transport()->publishOutputControls(SharedOutputControlState(true, true, volume, muted)));
    }

    std::shared_ptr<brume::SharedAudioTransportOwner> owner_;
};

TEST_F(Activation, APassThroughOutputRouteOpensStartsSelectsTheVirtualDeviceAndReportsActive) {
    const auto coordinator = start();
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    // The order is the point: the device is open and running before the virtual device is
    // selected, so sound is not steered to a route that can't play it yet.
    EXPECT_EQ(factory_->script->take(), (Strings{"open#1 speakers 48000 2", "start#1", "select virtual"}));
    const auto state = coordinator->state();
    ASSERT_NE(state.activePayload(), nullptr);
    EXPECT_EQ(state.activePayload()->sampleRate, 48000.0);
    EXPECT_EQ(state.activePayload()->channels, 2u);
    // The device runs at the virtual device's 48000 Hz and 2 channels, so nothing has to be
    // converted.
    EXPECT_EQ(state.activePayload()->fidelity, brume::RouteFidelity::bitPerfect);
    EXPECT_EQ(log_.take(), Strings{"state active speakers"});
    EXPECT_EQ(memory_->remembered, Strings{"speakers"});

    // A second route replaces the first: the old one stops before the new opens and closes after it runs.
    coordinator->apply(transaction(AudioDirection::output, "headphones"));
    // Keeping #1 open until #2 runs is what allows a rollback: if #2 fails, #1 can be started
    // again without a new open.
    EXPECT_EQ(factory_->script->take(),
              (Strings{"stop#1", "open#2 headphones 48000 2", "start#2", "select virtual", "close#1"}));
    EXPECT_EQ(coordinator->activeDeviceUID(), "headphones");
}

TEST_F(Activation, ADeviceAtAnotherRateIsAskedForTheVirtualRateAndAnInputRouteThatCannotFollowIsRefused) {
    factory_->formats.insert_or_assign("speakers", planar(44100, 2));
    factory_->acceptRates = false;
    const auto output = start();
    output->apply(transaction(AudioDirection::output, "speakers"));
    // The refused request is still logged, and the unit is opened at 48000 although the speakers
    // stay at 44100. The conversion from 48000 to 44100 then happens in the unit, which makes the
    // route processed and not bit-perfect.
    EXPECT_EQ(factory_->script->take(), (Strings{"rate speakers 48000", "open#1 speakers 48000 2", "start#1",
                                                 "select virtual"}));
    EXPECT_EQ(output->state().activePayload()->fidelity, brume::RouteFidelity::processed)
        << "the output unit converts the rate";

    factory_->formats.insert_or_assign("mic", planar(44100, 2));
    const auto input = start(AudioDirection::input);
    try {
        // An input has no such conversion to fall back on. The error reaches the caller as a
        // PhysicalDeviceIOError, not wrapped in a RouteCoordinatorError as failures of the
        // switch-over are.
        input->apply(transaction(AudioDirection::input, "mic"));
        ADD_FAILURE();
    } catch (const PhysicalDeviceIOError& error) {
        EXPECT_EQ(error.kind(), PhysicalDeviceIOError::Case::inputSampleRate);
    }
    EXPECT_EQ(input->state(), RouteState::bypassed());

    // The refusal leaves the coordinator usable: the same transaction goes through on it once the
    // microphone accepts the change from 44100 to 48000.
    factory_->acceptRates = true;
    input->apply(transaction(AudioDirection::input, "mic"));
    EXPECT_EQ(input->state().activePayload()->fidelity, brume::RouteFidelity::bitPerfect) << "the device followed";
}

TEST_F(Activation, SpeakersNeedingSixChannelsWidenTheVirtualStreamOnARequestAndARefusalKeepsTwo) {
    factory_->formats.insert_or_assign("speakers", planar(48000, 6));
    const auto fivePointOne = *brume::SpeakerLayout::speakers(6);
    factory_->speakerLists["speakers"] = brume::SpeakerList(fivePointOne.begin(), fivePointOne.end());
    const auto coordinator = start();
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    // The width request has to come before the open, because the channel count of the route
    // depends on the answer: 6 when it is granted, 2 when it is refused.
    EXPECT_EQ(factory_->script->take().front(), "virtual channels 6");
    EXPECT_EQ(coordinator->state().activePayload()->channels, 6u);

    // Starts the second apply from a two-channel virtual stream again, so the 2 channels it
    // reports come from the refusal. A refused width is no failure: apply() doesn't throw and the
    // route runs.
    factory_->virtualFormat = stereo48k;
    factory_->acceptVirtualChannels = false;
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    EXPECT_EQ(coordinator->state().activePayload()->channels, 2u);
}

TEST_F(Activation, AVirtualFormatChangeReappliesTheRouteWithoutTheWidthStepAndAFailureEndsItUnavailable) {
    factory_->formats.insert_or_assign("speakers", planar(48000, 6));
    const auto fivePointOne = *brume::SpeakerLayout::speakers(6);
    factory_->speakerLists["speakers"] = brume::SpeakerList(fivePointOne.begin(), fivePointOne.end());
    // With the width refused, the route runs with 2 channels on a six-channel device. That leaves
    // a reason to ask for 6 again, which the reapply below must not do.
    factory_->acceptVirtualChannels = false;
    const auto coordinator = start();
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    factory_->script->take();
    log_.take();

    factory_->virtualFormatHandler(virtualUID, stereo48k);
    // Lets whatever the notice queued finish first; otherwise an empty script could just mean that
    // the work had not run yet.
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_TRUE(factory_->script->take().empty()) << "the rate and width it runs with";

    // The factory's format and the notice both say 44100, so the result is the same whether the
    // coordinator uses the notice or asks the factory again.
    factory_->virtualFormat = planar(44100, 2);
    factory_->virtualFormatHandler(virtualUID, planar(44100, 2));
    dispatch::VirtualTime::runUntilIdle();
    const auto steps = factory_->script->take();
    // The speakers were at 48000, so following the virtual device to 44100 begins with a rate
    // request to them.
    EXPECT_EQ(steps.front(), "rate speakers 44100") << testing::PrintToString(steps);
    // The six-channel speaker list is still in place, so a full apply would send this request. A
    // count of 0 shows that the reapply left the step out.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "virtual channels 6"), 0) << testing::PrintToString(steps);
    EXPECT_EQ(coordinator->state().activePayload()->sampleRate, 44100.0);
    log_.take();

    factory_->virtualFormat = stereo48k;
    factory_->nextOpenFailure = PhysicalDeviceIOError::deviceNotFound();
    factory_->virtualFormatHandler(virtualUID, stereo48k);
    dispatch::VirtualTime::runUntilIdle();
    // Built in the order the coordinator nests it: the device error's text goes into a
    // physicalDevice error, and that error's description follows the prefix.
    const auto message = "Brume format change failed: " +
                         RouteCoordinatorError::physicalDevice(PhysicalDeviceIOError::deviceNotFound().description())
                             .description();
    // No caller waits for a notice, so there is nobody to throw to. The failure goes out as an
    // error event followed by a state event, and the state keeps the same text as its reason.
    EXPECT_EQ(log_.take(), (Strings{"error " + message, "state unavailable speakers"}));
    EXPECT_EQ(*coordinator->state().reason(), message);
}

TEST_F(Activation, WithoutATransportOwnerARouteAttachesRegionsOfItsOwnThroughTheControl) {
    // Leaves transportOwner unset, so the route depends on the control passed here, which may be
    // null. No event handler is set either: the outcome is read from what apply() throws.
    const auto make = [this](std::shared_ptr<brume::DriverMappedTransportControl> control) {
        auto coordinator = RouteCoordinator::create(AudioDirection::output, stereo48k,
                                                    {.chainFactory = std::make_shared<NoChains>(),
                                                     .deviceFactory = factory_, .transportControl = std::move(control)});
        coordinator->setSessionState(RouteSessionState::active);
        return coordinator;
    };
    // Turns the outcome of apply() into one string: the case name, then a space and the text if
    // the error has one, or "none" when nothing was thrown. Exceptions of other types pass through
    // and fail the test.
    const auto failure = [](const std::shared_ptr<RouteCoordinator>& coordinator) -> std::string {
        try {
            coordinator->apply(transaction(AudioDirection::output, "speakers"));
        } catch (const RouteCoordinatorError& error) {
            return std::string(brume::caseName(error.kind())) + (error.text() ? " " + *error.text() : "");
        }
        return "none";
    };
    // Set again before each attempt, so that all three open a device with an output control. That
    // control is what makes a transport necessary in the first attempt, which has no way to attach
    // one.
    factory_->nextControls = SharedOutputControlState(true, false, 0.5F, false);
    EXPECT_EQ(failure(make(nullptr)), "physicalDevice Brume output controls require an attached transport");
    factory_->nextControls = SharedOutputControlState(true, false, 0.5F, false);
    EXPECT_EQ(failure(make(std::make_shared<AcceptingControl>())), "none");
    factory_->nextControls = SharedOutputControlState(true, false, 0.5F, false);
    // The refusal surfaces as preparationFailed without a text, so the string ends after the case
    // name.
    EXPECT_EQ(failure(make(std::make_shared<AcceptingControl>(false))), "preparationFailed");
}

TEST_F(Activation, ANewRouteThatCannotStartLeavesTheOldOnePlayingWithoutAnEvent) {
    const auto coordinator = start();
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    // Kept for comparison: after the failed switch the whole state must equal this one, not just
    // the device name.
    const auto before = coordinator->state();
    factory_->script->take();
    log_.take();

    factory_->nextStartFailure = PhysicalDeviceIOError::audioUnit(-10875);
    try {
        coordinator->apply(transaction(AudioDirection::output, "headphones"));
        ADD_FAILURE();
    } catch (const RouteCoordinatorError& error) {
        EXPECT_EQ(error.kind(), RouteCoordinatorError::Case::physicalDevice);
    }
    // start#2 is logged although it fails. Then #2 is stopped and closed before #1 starts again,
    // so the two devices don't run side by side. There is no second open for the speakers, since
    // #1 was stopped but not closed, and no new "select virtual".
    EXPECT_EQ(factory_->script->take(),
              (Strings{"stop#1", "open#2 headphones 48000 2", "start#2", "stop#2", "close#2", "start#1"}));
    // The caller learns of the failure from the exception. Listeners hear nothing, because the
    // state they last saw holds again.
    EXPECT_TRUE(log_.take().empty());
    EXPECT_EQ(coordinator->state(), before);
    EXPECT_EQ(coordinator->activeDeviceUID(), "speakers");
}

TEST_F(Activation, WhenTheOldRouteCannotRestartEitherItFailsKeepsItsDeviceAndTheDriverShowsNoControls) {
    factory_->nextControls = SharedOutputControlState(true, true, 0.5F, false);
    const auto coordinator = start();
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    // Without this check, the unavailable state expected at the end could simply be the one the
    // transport began with.
    EXPECT_TRUE(published().hasAnyControl());
    log_.take();

    factory_->nextStartFailure = PhysicalDeviceIOError::audioUnit(-10875);
    // Two failures are armed: the one above hits the start of the headphones, this one the restart
    // of the first route's own I/O during the rollback.
    factory_->io(1)->failStart = PhysicalDeviceIOError::audioUnit(-50);
    EXPECT_THROW(coordinator->apply(transaction(AudioDirection::output, "headphones")), RouteCoordinatorError);
    // The event names the restart's status -50 and not the -10875 that began the switch, because
    // the failed restart is what ended the old route.
    EXPECT_EQ(log_.take(), (Strings{"error prior route restart failed: audioUnit(-50)",
                                    "state failed speakers"}));
    EXPECT_EQ(*coordinator->state().reason(), "prior route restart failed: audioUnit(-50)");
    // No running route is left to carry out a volume change, so the driver must stop offering one.
    EXPECT_EQ(published(), SharedOutputControlState::unavailable);

    // The failed route's transaction stays pending and comes back with its device.
    list({"headphones"});
    // The speakers are missing from the list before and return in this one. The route comes back
    // without another apply().
    list({"headphones", "speakers"});
    EXPECT_NE(coordinator->state().activePayload(), nullptr);
}

TEST_F(Activation, FollowingADeviceWhoseBypassFailsTearsTheRouteDownAndTheDriverShowsNoControls) {
    factory_->nextControls = SharedOutputControlState(true, true, 0.5F, false);
    const auto coordinator = start();
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    EXPECT_TRUE(published().hasAnyControl());
    factory_->script->take();
    log_.take();

    // A bypass also changes the system's default device, and this makes that change fail. The
    // route must come down all the same.
    factory_->failDefault = true;
    factory_->defaultHandler(identity("headphones"));
    EXPECT_EQ(factory_->script->take(), (Strings{"stop#1", "close#1"}));
    // The state names the headphones, the device being followed, and not the speakers whose route
    // was just closed.
    EXPECT_EQ(log_.take(), Strings{"state bypassed headphones"});
    EXPECT_EQ(published(), SharedOutputControlState::unavailable);
}

TEST_F(Activation, FailuresOfTheSwitchOverCarryTheirTexts) {
    const auto coordinator = start();
    // Selecting the virtual device is the last step of a switch, so this failure strikes when the
    // speakers are already open and running.
    factory_->failSelectVirtual = PhysicalDeviceIOError::systemDevice(-1);
    try {
        coordinator->apply(transaction(AudioDirection::output, "speakers"));
        ADD_FAILURE();
    } catch (const RouteCoordinatorError& error) {
        // The status in the text is the -1 given to systemDevice() above.
        EXPECT_EQ(*error.text(), "Brume could not become the macOS default device (Core Audio status -1)");
    }
    // The open comes before the selection, so the second attempt stops here whether or not the
    // selection would still fail. The device error's text reaches the caller unchanged, with no
    // prefix.
    factory_->nextOpenFailure = PhysicalDeviceIOError::deviceNotFound();
    try {
        coordinator->apply(transaction(AudioDirection::output, "speakers"));
        ADD_FAILURE();
    } catch (const RouteCoordinatorError& error) {
        EXPECT_EQ(*error.text(), PhysicalDeviceIOError::deviceNotFound().description());
    }
    EXPECT_EQ(coordinator->state(), RouteState::bypassed()) << "without a previous route nothing changes";
    EXPECT_EQ(published(), SharedOutputControlState::unavailable);
}

TEST_F(Activation, AClientsVolumeChangeReachesTheDeviceOnTheNextTickOnceAndNeverBouncesBack) {
    factory_->nextControls = SharedOutputControlState(true, true, 0.5F, false);
    const auto coordinator = start();
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    // Opening the route copies the device's own controls into the shared word, so clients start
    // from the real volume.
    EXPECT_EQ(published(), SharedOutputControlState(true, true, 0.5F, false));
    factory_->script->take();

    // 100 ms covers two ticks of the 40 ms loop. Were the engine's own 0.5 taken for a client's
    // change, a write would show up here.
    dispatch::VirtualTime::advance(100ms);
    EXPECT_TRUE(factory_->script->take().empty()) << "the engine's own publication is not written back";

    clientSets(0.25F, true);
    dispatch::VirtualTime::advance(40ms);
    EXPECT_EQ(factory_->script->take(), Strings{"write#1 0.25 muted"});
    // Ten more ticks: the change was written once, and the device's new volume doesn't come back
    // as a second write.
    dispatch::VirtualTime::advance(400ms);
    EXPECT_TRUE(factory_->script->take().empty());
}

TEST_F(Activation, AChangeMadeWhileTheDeviceStartsIsStillWrittenToIt) {
    factory_->nextControls = SharedOutputControlState(true, true, 0.5F, false);
    // The client's 0.75 arrives while the device is still starting, before the loop has ticked. If
    // the loop took whatever it found on its first look as already applied, this change would be
    // lost.
    factory_->nextOnStart = [this] { clientSets(0.75F, false); };
    const auto coordinator = start();
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    factory_->script->take();
    dispatch::VirtualTime::advance(40ms);
    EXPECT_EQ(factory_->script->take(), Strings{"write#1 0.75"});
}

TEST_F(Activation, AFailedSwitchRepublishesWhatTheOldDeviceShowsNowAndWritesNothingStale) {
    factory_->nextControls = SharedOutputControlState(true, true, 0.5F, false);
    const auto coordinator = start();
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    factory_->script->take();
    // Moves the device away from the 0.5 it was opened with, so that a rollback to the starting
    // value would show.
    clientSets(0.25F, false);
    dispatch::VirtualTime::advance(40ms);
    EXPECT_EQ(factory_->script->take(), Strings{"write#1 0.25"});

    factory_->nextStartFailure = PhysicalDeviceIOError::audioUnit(-10875);
    EXPECT_THROW(coordinator->apply(transaction(AudioDirection::output, "headphones")), RouteCoordinatorError);
    EXPECT_EQ(published().volume(), 0.25F) << "not the volume the old route started with";
    factory_->script->take();
    // Five ticks. The 0.25 republished by the rollback counts as the engine's own, so it must not
    // be written to the device again.
    dispatch::VirtualTime::advance(200ms);
    EXPECT_TRUE(factory_->script->take().empty());

    clientSets(0.125F, false);
    dispatch::VirtualTime::advance(40ms);
    EXPECT_EQ(factory_->script->take(), Strings{"write#1 0.125"}) << "the old route's loop goes on";
}

TEST_F(Activation, PhysicalFormatNoticesAreCoalescedToTheNewestAndAnUnusableOneEndsTheRoute) {
    const auto coordinator = start();
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    factory_->script->take();
    const auto io = factory_->io(1);

    io->formatHandler("speakers", planar(48000, 2));
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_TRUE(factory_->script->take().empty()) << "the format it runs with already";

    // Holding the control queue while the three notices arrive keeps their work waiting behind
    // this block, so they pile up and can be merged. With a drain after each, they would be
    // handled one by one.
    coordinator->controlQueue()->sync([&] {
        io->formatHandler("speakers", planar(44100, 2));
        io->formatHandler("speakers", planar(96000, 4));
        io->formatHandler("speakers", planar(88200, 2));
    });
    dispatch::VirtualTime::runUntilIdle();
    const auto steps = factory_->script->take();
    // Three notices, one reopening: 44100 and the four-channel 96000 are dropped in favour of the
    // last, 88200.
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const std::string& s) { return s.rfind("open#", 0) == 0; }),
              1)
        << testing::PrintToString(steps);
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const std::string& s) { return s.rfind("rate", 0) == 0; }),
              0)
        << "a physical change never sets the device's rate";
    // The new I/O is still opened at the virtual device's 48000 and 2 channels, although the
    // speakers now run at 88200; the physical rate doesn't become the route's rate.
    EXPECT_EQ(steps[1], "open#2 speakers 48000 2");
    log_.take();

    // The notice has to come from the second I/O, since the reopening replaced the first. An empty
    // format stands for one the route can't use, and it ends the route instead of reopening it.
    factory_->io(2)->formatHandler("speakers", std::nullopt);
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(log_.take(), (Strings{"error physical format unsupported", "state unavailable speakers"}));
    EXPECT_EQ(*coordinator->state().reason(), "physical format unsupported");
}

TEST_F(Activation, AnInputRouteWhoseDeviceVanishesReportsDevicesMonitoringThenStateAndComesBack) {
    const auto coordinator = start(AudioDirection::input);
    list({"mic"});
    coordinator->apply(transaction(AudioDirection::input, "mic"));
    log_.take();
    factory_->script->take();

    list({});
    // Monitoring is reported off although this test did not turn it on, and it comes before the
    // state event, so a listener has both facts in that order.
    EXPECT_EQ(log_.take(), (Strings{"devices 0", "monitoring off", "state bypassed mic"}));
    EXPECT_EQ(factory_->script->take(), (Strings{"stop#1", "close#1"}));
    // The name is kept while the device is away, so it can be matched when the device returns. The
    // route is then rebuilt from the list alone, with no new apply().
    EXPECT_EQ(coordinator->activeDeviceUID(), "mic");

    list({"mic"});
    EXPECT_EQ(log_.take(), (Strings{"devices 1", "state active mic"}));
}

}  // namespace
}  // namespace routingtest
