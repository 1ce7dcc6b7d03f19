// The default route chain factory: a pipeline's nodes become a prepared chain carrying each node's id,
// bypass, parameters and state; a component that cannot be instantiated fails with its display name and
// leaves no instance behind (disposed of on the main thread); a chain that cannot be built fails with the
// chain's description.
#include "HostingTestSupport.hpp"

#include <Hosting/DefaultRouteChainFactory.hpp>

#include <Routing/RouteCoordinatorError.hpp>

#include <BrumeCore/AUNodeConfiguration.hpp>
#include <BrumeCore/DevicePipelineConfiguration.hpp>

#include <AudioToolbox/EffectComponents.hpp>

#include <string>
#include <variant>

namespace hostingtest {
namespace {

namespace fx = at::effects;
using brume::AUNodeConfiguration;
using brume::RouteCoordinatorError;

brume::AUComponentDescriptor builtIn(std::uint32_t subtype, std::string name) {
    return {at::componentType::effect, subtype, at::componentManufacturer::standIn, fx::version, std::move(name)};
}

brume::DevicePipelineConfiguration pipeline(std::vector<AUNodeConfiguration> nodes) {
    return brume::DevicePipelineConfiguration(brume::AudioDirection::output,
                                              brume::AudioDeviceIdentity("speakers", "Speakers", "Maker"), false,
                                              std::move(nodes));
}

using Made = std::variant<std::shared_ptr<brume::RouteChain>, RouteCoordinatorError>;

// On a control queue, as a coordinator calls it, while the test thread serves the main queue.
Made make(const brume::DevicePipelineConfiguration& configuration) {
    const auto control = dispatch::Queue::create("test.control");
    auto made = dispatch::VirtualTime::runBlocking([&]() -> Made {
        return control->sync([&]() -> Made {
            // The error is caught inside the queue block and returned as the variant's second
            // alternative, so the tests read failures as values and no RouteCoordinatorError has
            // to pass through sync or runBlocking.
            try {
                return brume::DefaultRouteChainFactory().makeChain(configuration, routeFormat());
            } catch (const RouteCoordinatorError& error) {
                return error;
            }
        });
    });
    // Work that makeChain left on the queues, such as disposing of instances on the main thread,
    // must have run before the tests count instance events.
    dispatch::VirtualTime::runUntilIdle();
    return made;
}

class DefaultChainFactory : public HostingTest {
protected:
    // make depends on virtual time for both runBlocking and runUntilIdle, so it is switched on
    // before a test body runs.
    void SetUp() override { dispatch::VirtualTime::enable(); }
};

TEST_F(DefaultChainFactory, APipelineBecomesAChainOfItsNodesWithTheirIdsBypassAndParameters) {
    const AUNodeConfiguration gain(brume::UUID(), builtIn(at::componentSubType::gain, "Gain"), false,
                                   {{fx::gainParameter::gain, -6.0F}});
    const AUNodeConfiguration equaliser(brume::UUID(), builtIn(at::componentSubType::equaliser, "Equaliser"), true, {});
    const auto made = make(pipeline({gain, equaliser}));
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<brume::RouteChain>>(made));
    // The factory hands back the RouteChain base. The nodes and their audio units are reached
    // through PreparedAUChain, so a chain of another type gives null here and the next assertion
    // stops the test.
    const auto chain = std::dynamic_pointer_cast<brume::PreparedAUChain>(std::get<0>(made));
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(chain->nodes().size(), 2u);
    EXPECT_EQ(chain->nodes()[0].id(), gain.id());
    EXPECT_EQ(chain->nodes()[0].parameters(), gain.parameters());
    EXPECT_FALSE(chain->nodes()[0].bypassed());
    EXPECT_EQ(chain->nodes()[1].id(), equaliser.id());
    EXPECT_TRUE(chain->nodes()[1].bypassed());
    // Units are looked up by node id. The gain unit has to exist, and the bypassed equaliser must
    // not answer with that same unit.
    EXPECT_NE(chain->audioUnit(gain.id()), nullptr);
    EXPECT_NE(chain->audioUnit(equaliser.id()), chain->audioUnit(gain.id()));
}

TEST_F(DefaultChainFactory, AComponentThatCannotBeMadeNamesItselfAndTheInstancesMadeBeforeAreDisposedOnTheMainThread) {
    const AUNodeConfiguration gain(brume::UUID(), builtIn(at::componentSubType::gain, "Gain"), false, {});
    const AUNodeConfiguration missing(brume::UUID(),
                                      {at::componentType::effect, fourCC("none"), fourCC("Gone"), 1, "Missing Reverb"},
                                      false, {});
    // The order matters: gain is instantiated first, so when the second node fails there is
    // already one instance to clean up. That gives the one created and one disposed event expected
    // below.
    const auto made = make(pipeline({gain, missing}));
    ASSERT_TRUE(std::holds_alternative<RouteCoordinatorError>(made));
    const auto& error = std::get<RouteCoordinatorError>(made);
    EXPECT_EQ(error.kind(), RouteCoordinatorError::Case::audioUnitPreparation);
    // rfind with position 0 can only match at the very start, so a result of 0 means the text
    // begins with the display name. What follows the prefix is left open.
    EXPECT_EQ(error.text()->rfind("Missing Reverb: ", 0), 0u) << *error.text();

    const auto created = instanceEventsOf(at::test::InstanceEvent::Kind::created);
    const auto disposed = instanceEventsOf(at::test::InstanceEvent::Kind::disposed);
    EXPECT_EQ(created.size(), 1u);
    EXPECT_EQ(disposed.size(), 1u);
    EXPECT_TRUE(allOnMainThread(disposed));
}

TEST_F(DefaultChainFactory, AChainThatCannotBeBuiltFailsWithItsDescriptionAndReleasesItsInstances) {
    // Here the component itself can be made, but parameter 999 makes the configuration fail. The
    // instance therefore exists when the build is given up, and one disposal has to follow.
    const AUNodeConfiguration gain(brume::UUID(), builtIn(at::componentSubType::gain, "Gain"), false, {{999, 1.0F}});
    const auto made = make(pipeline({gain}));
    ASSERT_TRUE(std::holds_alternative<RouteCoordinatorError>(made));
    const auto& error = std::get<RouteCoordinatorError>(made);
    EXPECT_EQ(error.kind(), RouteCoordinatorError::Case::audioUnitPreparation);
    EXPECT_EQ(error.text()->rfind("The Audio Unit rejected configuration", 0), 0u) << *error.text();
    EXPECT_EQ(instanceEventsOf(at::test::InstanceEvent::Kind::disposed).size(), 1u);
}

}  // namespace
}  // namespace hostingtest
