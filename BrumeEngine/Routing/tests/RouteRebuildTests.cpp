// What a route rebuild carries along, over the scripted device factory: the input monitor restarted at the
// new route's rate (and stopped with its events when that fails, the route staying up), a chain whose
// plug-ins refuse the route's width retried once at 2 channels while a chain without nodes is not, and a
// default-device notice that the system default has since overtaken.
#include "CoordinatorFixtures.hpp"

#include <BrumeCore/AUComponentDescriptor.hpp>
#include <BrumeCore/AUNodeConfiguration.hpp>
#include <BrumeCore/SpeakerLayout.hpp>

#include <algorithm>

namespace routingtest {
namespace {

using brume::InputMonitoring;
using brume::PhysicalDeviceIOError;

// Whether some I/O was opened as "<uid> <rate> <channels>".
bool opened(const Strings& steps, const std::string& what) {
    // The number after "open#" is ignored. The space put before the text makes the uid match
    // whole: "mic 48000 2" does not match a device called "usbmic".
    return std::any_of(steps.begin(), steps.end(), [&](const std::string& step) {
        return step.starts_with("open#") && step.ends_with(" " + what);
    });
}

// Chains that fail above a width (every width with `refuseAll`), and the widths they were asked for.
class WidthLimitedChains final : public brume::RouteChainFactory {
public:
    std::shared_ptr<brume::RouteChain> makeChain(const brume::DevicePipelineConfiguration&,
                                                 const AudioStreamFormat& format) override {
        // Noted before the width is judged, so refused attempts appear in the list as well.
        asked.push_back(format.channels());
        // With the default limit of 2, a request for 6 channels throws and one for 2 succeeds.
        if (refuseAll || format.channels() > widest) {
            throw RouteCoordinatorError::audioUnitPreparation("Gain: " + std::to_string(format.channels()) +
                                                              " channels refused");
        }
        return std::make_shared<brume::PassthroughRouteChain>(format.channels());
    }
    std::uint32_t widest = 2;
    bool refuseAll = false;
    std::vector<std::uint32_t> asked;
};

// Starts coordinators on the scripted factory, with the manual clock enabled and both the speakers
// and the microphone at 48 kHz stereo.
class Rebuild : public Coordinator {
protected:
    void SetUp() override {
        dispatch::VirtualTime::enable();
        factory_->virtualFormat = stereo48k;
        factory_->formats = {{"speakers", planar(48000, 2)}, {"mic", planar(48000, 2)}};
    }
    std::shared_ptr<RouteCoordinator> start(AudioDirection direction,
                                            std::shared_ptr<brume::RouteChainFactory> chains = nullptr) {
        // Without a chain factory of its own a test gets NoChains. The device factory and the
        // memory are shared with the fixture, so tests can change the devices after the start.
        auto coordinator = RouteCoordinator::create(
            direction, stereo48k,
            {.chainFactory = chains ? std::move(chains) : std::make_shared<NoChains>(), .deviceFactory = factory_,
             .routeMemory = memory_});
        coordinator->setEventHandler(log_.handler());
        coordinator->setSessionState(RouteSessionState::active);
        // Events and factory steps from the start are discarded, so a test sees only what it
        // causes itself.
        log_.take();
        factory_->script->take();
        return coordinator;
    }
    // An input route on the microphone with monitoring on the speakers.
    std::shared_ptr<RouteCoordinator> monitoredInput() {
        auto input = start(AudioDirection::input);
        // The route comes first, as monitoring is added to an input that is already running. The
        // logs are emptied afterwards, so later checks see the rebuild alone.
        input->apply(transaction(AudioDirection::input, "mic"));
        input->setMonitoring(InputMonitoring::on, "speakers");
        EXPECT_EQ(input->monitoring(), InputMonitoring::on);
        log_.take();
        factory_->script->take();
        return input;
    }
    // The virtual device reports another rate; the microphone follows it.
    void virtualRateBecomes(double rate) {
        // The format is changed before the notice goes out, so a coordinator that asks the factory
        // again finds the same new rate.
        factory_->virtualFormat = planar(rate, 2);
        factory_->virtualFormatHandler(virtualUID, planar(rate, 2));
        // Runs the work the notice has queued; the rebuild's steps can be checked once this
        // returns.
        dispatch::VirtualTime::runUntilIdle();
    }
};

// The monitor is tied to the route's rate, not to the rebuild itself. Applying the same device at
// 48 kHz reopens the microphone but not the speakers; a change to 44.1 kHz reopens both, and
// monitoring stays on without an event.
TEST_F(Rebuild, ARouteRebuiltAtAnotherRateRestartsTheMonitorThereAndAtTheSameRateLeavesItRunning) {
    const auto input = monitoredInput();

    input->apply(transaction(AudioDirection::input, "mic"));
    const auto same = factory_->script->take();
    EXPECT_TRUE(opened(same, "mic 48000 2"));
    EXPECT_FALSE(opened(same, "speakers 48000 2")) << testing::PrintToString(same);
    EXPECT_EQ(log_.take(), Strings{"state active mic"}) << "no monitoring event";

    virtualRateBecomes(44100);
    const auto steps = factory_->script->take();
    EXPECT_TRUE(opened(steps, "mic 44100 2")) << testing::PrintToString(steps);
    EXPECT_TRUE(opened(steps, "speakers 44100 2")) << "the monitor follows the route's rate";
    EXPECT_EQ(input->monitoring(), InputMonitoring::on);
    EXPECT_EQ(log_.take(), Strings{"state active mic"});
}

TEST_F(Rebuild, AMonitorThatCannotRestartStopsWithItsEventsWhileTheRouteComesUp) {
    const auto input = monitoredInput();
    // Removed while the monitor is running, so the loss shows only when the new rate forces a
    // restart.
    factory_->formats.erase("speakers");  // the monitor's device can no longer be discovered

    virtualRateBecomes(44100);
    // The order is part of the check: the monitor is reported off, then its error, and the route's
    // active state comes last.
    EXPECT_EQ(log_.take(),
              (Strings{"monitoring off",
                       "error Input monitoring stopped: " + PhysicalDeviceIOError::deviceNotFound().description(),
                       "state active mic"}));
    EXPECT_EQ(input->monitoring(), InputMonitoring::off);
    EXPECT_NE(input->state().activePayload(), nullptr) << "the route's failure is not the monitor's";
    // The route did move to the new rate, so it was rebuilt and not merely left running at 48 kHz.
    EXPECT_EQ(input->state().activePayload()->sampleRate, 44100.0);
}

TEST_F(Rebuild, AChainWhosePlugInsRefuseTheWidthIsRetriedOnceAtTwoChannelsAndOneWithoutNodesIsNot) {
    // Replaces the stereo speakers from the setup with a six-channel device; the matching speaker
    // layout is registered next.
    factory_->formats.insert_or_assign("speakers", planar(48000, 6));
    const auto fivePointOne = *brume::SpeakerLayout::speakers(6);
    factory_->speakerLists["speakers"] = brume::SpeakerList(fivePointOne.begin(), fivePointOne.end());
    const auto chains = std::make_shared<WidthLimitedChains>();
    const auto output = start(AudioDirection::output, chains);

    // One node is enough to make the retry possible, since the retry is meant for plug-ins that
    // refuse a width.
    output->apply(transaction(AudioDirection::output, "speakers", false,
                              {brume::AUNodeConfiguration(brume::UUID(), gainComponent, false, {})}));
    // Six channels are refused by the limit of 2, then two are accepted.
    EXPECT_EQ(chains->asked, (std::vector<std::uint32_t>{6, 2}));
    const auto state = output->state();
    const auto* active = state.activePayload();
    ASSERT_NE(active, nullptr);
    // Only the chain is narrowed. The stream and the opened speakers both stay at 6 channels.
    EXPECT_EQ(active->channels, 6U) << "the virtual stream keeps its width";
    const auto steps = factory_->script->take();
    EXPECT_TRUE(opened(steps, "speakers 48000 6")) << testing::PrintToString(steps);

    struct Case {
        const char* name;
        bool withNode;
        std::vector<std::uint32_t> asked;
    };
    // With a node both widths are tried before the error comes out. Without nodes there is no
    // plug-in to blame for the width, so the first failure is final.
    for (const auto& c : {Case{"with a node, refused at both widths", true, {6, 2}},
                          Case{"without nodes", false, {6}}}) {
        // Refusing every width makes the retry fail too. The route built above is still running
        // and is what a failed apply must preserve.
        chains->refuseAll = true;
        chains->asked.clear();
        std::vector<brume::AUNodeConfiguration> nodes;
        if (c.withNode) {
            nodes.emplace_back(brume::UUID(), gainComponent, false, brume::AUNodeConfiguration::Parameters{});
        }
        log_.take();
        try {
            // The nodes are moved in, so the vector is built anew for each case.
            output->apply(transaction(AudioDirection::output, "speakers", false, std::move(nodes)));
            ADD_FAILURE() << c.name << ": the route was built";
        } catch (const RouteCoordinatorError& error) {
            EXPECT_EQ(error.kind(), RouteCoordinatorError::Case::audioUnitPreparation) << c.name;
        }
        EXPECT_EQ(chains->asked, c.asked) << c.name;
        // A failed apply reports by throwing alone: no state event is sent and the earlier route
        // stays active.
        EXPECT_EQ(log_.take(), Strings{}) << c.name << ": the running route stays";
        EXPECT_NE(output->state().activePayload(), nullptr) << c.name;
    }
}

// A notice names the device that was the default when it was sent. Before following it the
// coordinator compares it with the current default, since acting on an old notice would override a
// newer choice.
TEST_F(Rebuild, ADefaultDeviceNoticeOvertakenByTheVirtualDeviceIsNotFollowed) {
    const auto output = start(AudioDirection::output);
    output->apply(transaction(AudioDirection::output, "speakers"));
    log_.take();
    // Clears the default-device changes made by the apply, so the emptiness check below covers the
    // stale notice only.
    factory_->takeChanges();

    // The system default moves to the virtual device first, then the notice about the speakers
    // arrives late.
    setDefault(virtualUID);
    factory_->defaultHandler(identity("speakers"));
    EXPECT_EQ(log_.take(), Strings{});
    EXPECT_NE(output->state().activePayload(), nullptr);
    EXPECT_TRUE(factory_->takeChanges().empty()) << "the speakers were not made the default again";

    // The same notice again, now in agreement with the system default. This shows that the first
    // was ignored for being outdated and not for its device.
    setDefault("speakers");
    factory_->defaultHandler(identity("speakers"));
    EXPECT_EQ(log_.take(), Strings{"state bypassed speakers"}) << "a notice that still holds is followed";
}

}  // namespace
}  // namespace routingtest
