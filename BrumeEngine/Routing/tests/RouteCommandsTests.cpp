// The route coordinator's commands and telemetry over the scripted device factory: bypass with its stale
// route checks, the live plug-in handle, input monitoring with its pass-through route, counters and peak
// levels read from the active route's render context.
#include "CoordinatorFixtures.hpp"
#include "RenderPathFixtures.hpp"

#include <BrumeCore/AUComponentDescriptor.hpp>
#include <BrumeCore/AUNodeConfiguration.hpp>

namespace routingtest {
namespace {

using brume::InputMonitoring;
using brume::UUID;
using Strings = std::vector<std::string>;

// A pass-through chain that answers one node id with a unit (an opaque handle nobody dereferences here).
class OneUnitChain final : public brume::RouteChain {
public:
    OneUnitChain(UUID node, std::uint32_t channels) : node_(node), channels_(channels) {}
    std::uint32_t latencyFrames() const noexcept override { return 0; }
    void prepare() override {}
    platform::audiotoolbox::OSStatus render(std::span<const float* const> input, std::span<float* const> output,
                                            std::uint32_t frames) noexcept override {
        // Stops at the smaller channel count. Output channels without an input are left as they
        // are, not cleared.
        for (std::size_t c = 0; c < input.size() && c < output.size(); ++c) {
            // Input and output may be the same buffer. There is nothing to move then, and
            // std::copy doesn't allow a destination that begins inside the source range.
            if (input[c] != output[c]) {
                std::copy(input[c], input[c] + frames, output[c]);
            }
        }
        return 0;
    }
    platform::audiotoolbox::AudioUnit audioUnit(const UUID& node) const override {
        // The handle is the address of a member, so it differs between living chains and is good
        // for as long as its chain lives. Any other node id gets null.
        return node == node_ ? reinterpret_cast<platform::audiotoolbox::AudioUnit>(&unitStandIn_) : nullptr;
    }
    std::shared_ptr<platform::avfoundation::AUAudioUnit> auAudioUnit(const UUID&) const override { return {}; }
    std::uint32_t channels() const noexcept { return channels_; }

private:
    UUID node_;
    std::uint32_t channels_;
    // Mutable so that the const audioUnit() can hand out its address as a non-const handle;
    // reinterpret_cast can't remove const.
    mutable int unitStandIn_ = 0;
};

// Lets the configuration decide the chain: without nodes it is a plain pass-through, with nodes it
// is a chain that knows the first node's id and no other.
class UnitChains final : public brume::RouteChainFactory {
public:
    std::shared_ptr<brume::RouteChain> makeChain(const brume::DevicePipelineConfiguration& configuration,
                                                 const AudioStreamFormat& format) override {
        if (configuration.nodes().empty()) {
            return std::make_shared<brume::PassthroughRouteChain>(format.channels());
        }
        return std::make_shared<OneUnitChain>(configuration.nodes().front().id(), format.channels());
    }
};

// Coordinators here get neither a transport owner nor a transport control. That works as long as
// the scripted devices have no output controls, because a route with controls is refused without a
// transport.
class Commands : public Coordinator {
protected:
    void SetUp() override {
        dispatch::VirtualTime::enable();
        factory_->virtualFormat = stereo48k;
        factory_->formats = {{"speakers", planar(48000, 2)}, {"headphones", planar(48000, 2)},
                             {"mic", planar(48000, 2)}};
    }
    std::shared_ptr<RouteCoordinator> start(AudioDirection direction) {
        auto coordinator = RouteCoordinator::create(
            direction, stereo48k,
            {.chainFactory = std::make_shared<UnitChains>(), .deviceFactory = factory_, .routeMemory = memory_});
        coordinator->setEventHandler(log_.handler());
        coordinator->setSessionState(RouteSessionState::active);
        log_.take();
        factory_->script->take();
        return coordinator;
    }
    // Runs a command and returns the description of either error type the coordinator throws. "no
    // failure" turns a missing error into a readable mismatch; exceptions of other types escape
    // and fail the test.
    static std::string failureText(const std::function<void()>& command) {
        try {
            command();
        } catch (const RouteCoordinatorError& error) {
            return error.description();
        } catch (const brume::EngineProtocolError& error) {
            return error.description();
        }
        return "no failure";
    }
};

TEST_F(Commands, BypassNamesTheCurrentDeviceThenTearsTheRouteDownAndClearingItRebuildsIt) {
    const auto coordinator = start(AudioDirection::output);
    // The caller says which device it believes is active, and the command is refused if that is
    // out of date. Without a route the answer is "found none".
    EXPECT_EQ(failureText([&] { coordinator->setBypassed(true, "speakers"); }),
              "The active route changed (expected speakers, found none); try again.");
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    EXPECT_EQ(failureText([&] { coordinator->setBypassed(true, "headphones"); }),
              "The active route changed (expected headphones, found speakers); try again.");
    log_.take();
    factory_->script->take();
    // Drops the default-device changes made so far, so that the list checked below holds just what
    // the bypass did.
    factory_->takeChanges();

    coordinator->setBypassed(true, "speakers");
    EXPECT_EQ(factory_->script->take(), (Strings{"stop#1", "close#1"}));
    // Bypassing gives the system default back to the real speakers, since the virtual device no
    // longer has a route behind it.
    EXPECT_EQ(factory_->takeChanges(),
              (std::vector<ScriptedFactory::DefaultChange>{{"speakers", DeviceSelectionMode::select}}));
    EXPECT_EQ(log_.take(), Strings{"state bypassed speakers"});
    EXPECT_EQ(coordinator->counters(), brume::RouteCounterSnapshot{}) << "no route any more";

    // No apply() is needed: the coordinator kept the transaction and builds the route from it
    // again, with the selection of the virtual device as the last step.
    coordinator->setBypassed(false, "speakers");
    EXPECT_EQ(log_.take(), Strings{"state active speakers"});
    EXPECT_EQ(factory_->script->take().back(), "select virtual");
}

TEST_F(Commands, TheLivePlugInHandleNeedsTheCurrentDeviceAndANodeOfTheActiveChainAndOutlivesTheRoute) {
    const auto coordinator = start(AudioDirection::output);
    const UUID node;
    // The test needs two different ids here, as the chain must know node and refuse other.
    const UUID other;
    EXPECT_EQ(failureText([&] { coordinator->liveAudioUnit(node, "speakers"); }),
              "The active route changed (expected speakers, found none); try again.");

    // One node in the configuration makes UnitChains build a OneUnitChain that answers for this
    // id.
    coordinator->apply(transaction(AudioDirection::output, "speakers", false,
                                   {brume::AUNodeConfiguration(node, gainComponent, false, {})}));
    const auto handle = coordinator->liveAudioUnit(node, "speakers");
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(handle->audioUnit, nullptr);
    EXPECT_EQ(handle->displayName, "Gain");
    EXPECT_EQ(handle->deviceName, "speakers name");
    const auto unavailable = failureText([&] { coordinator->liveAudioUnit(other, "speakers"); });
    // Checks just that the text names the missing node, so the wording around the id can change
    // freely.
    EXPECT_NE(unavailable.find(other.uuidString()), std::string::npos) << unavailable;

    // After a route change the handle still holds the old chain and its instance.
    const auto oldChain = handle->chainOwner;
    // The same device without nodes: the new route gets a pass-through chain, and the one the
    // handle came from is no longer in use.
    coordinator->apply(transaction(AudioDirection::output, "speakers"));
    EXPECT_EQ(handle->chainOwner, oldChain);
    // The unit's address lies inside the old chain, so it stays valid because chainOwner shares
    // ownership. A handle with the bare pointer alone would dangle once the route let go of its
    // chain.
    EXPECT_EQ(oldChain->audioUnit(node), handle->audioUnit);
    EXPECT_NE(failureText([&] { coordinator->liveAudioUnit(node, "speakers"); }).find(node.uuidString()),
              std::string::npos)
        << "the pass-through chain has no units";
}

TEST_F(Commands, MonitoringIsInputOnlyNeedsAPipelineAndRunsAPassThroughRouteWhileTheInputIsBypassed) {
    const auto output = start(AudioDirection::output);
    EXPECT_EQ(failureText([&] { output->setMonitoring(InputMonitoring::on, "speakers"); }),
              RouteCoordinatorError::noConfiguration().description());

    const auto input = start(AudioDirection::input);
    // An output is named but the input has no pipeline yet. The call after the bypassed apply()
    // covers the other half, a pipeline without an output; both get the same text.
    EXPECT_EQ(failureText([&] { input->setMonitoring(InputMonitoring::on, "speakers"); }),
              "Select an input and output before monitoring.");

    input->apply(transaction(AudioDirection::input, "mic", true));
    EXPECT_EQ(failureText([&] { input->setMonitoring(InputMonitoring::on, std::nullopt); }),
              "Select an input and output before monitoring.");
    log_.take();
    factory_->script->take();

    input->setMonitoring(InputMonitoring::on, "speakers");
    EXPECT_EQ(input->monitoring(), InputMonitoring::on);
    // Listeners get the state before the monitoring event, and the state still says bypassed
    // although a route now runs for the monitor.
    EXPECT_EQ(log_.take(), (Strings{"state bypassed mic", "monitoring on"})) << "the pass-through route stays bypassed";
    const auto steps = factory_->script->take();
    // Looked up by presence, because the opening is one of several steps and its position doesn't
    // matter here.
    EXPECT_NE(std::find(steps.begin(), steps.end(), "open#2 mic 48000 2"), steps.end()) << testing::PrintToString(steps);

    input->setMonitoring(InputMonitoring::off, std::nullopt);
    EXPECT_EQ(input->monitoring(), InputMonitoring::off);
    EXPECT_EQ(log_.take(), Strings{"monitoring off"}) << "the pass-through route goes without a state event";
    EXPECT_EQ(input->counters(), brume::RouteCounterSnapshot{});
}

TEST_F(Commands, CountersAndPeaksComeFromTheActiveRoutesRendersAndEachLevelReadingStartsANewWindow) {
    const auto input = start(AudioDirection::input);
    // Without a route both readings give zero values instead of an error, so a caller can poll at
    // any time.
    EXPECT_EQ(input->counters(), brume::RouteCounterSnapshot{});
    EXPECT_EQ(input->routeLevels(), brume::RouteLevels{});

    input->apply(transaction(AudioDirection::input, "mic"));
    renderpath::DeviceBuffers buffers(2, 0.5F);
    // Calls the render handler as the device would, with 256 frames at a constant 0.5. This gives
    // 256 rendered frames and a peak of 0.5 on both channels.
    ASSERT_EQ(factory_->io(1)->render(buffers.list(), 256), 0);
    const auto counters = input->counters();
    EXPECT_EQ(counters.rendered, 256u);
    EXPECT_EQ(counters.errors, 0u);
    EXPECT_EQ(input->routeLevels(), (brume::RouteLevels{0.5F, 0.5F}));
    // Reading the levels also resets them, so a peak is reported once. Two readers of the same
    // route would take peaks from each other.
    EXPECT_EQ(input->routeLevels(), brume::RouteLevels{}) << "nothing rendered since";
    ASSERT_NE(input->spectrumFeed(true), nullptr);
    // The flag doesn't decide whether a feed is returned: with an active route both values give
    // one.
    EXPECT_TRUE(input->spectrumFeed(false) != nullptr);

    // Applying the same device again still builds a new route with a new render context, so the
    // 256 frames are not carried over.
    input->apply(transaction(AudioDirection::input, "mic"));
    EXPECT_EQ(input->counters(), brume::RouteCounterSnapshot{}) << "a new route counts from 0";
}

}  // namespace
}  // namespace routingtest
