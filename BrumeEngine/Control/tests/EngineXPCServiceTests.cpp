// The endpoint in front of the engine service itself (over fakes of its collaborators): connections
// switch the route sessions, the service's replies and failures cross the socket in their forms, the
// status broadcast reaches a subscriber before the reply, and subscribers share the service's 64 sinks.
#include "ControlTestSupport.hpp"
#include "EndpointTestSupport.hpp"

#include <algorithm>

namespace brume::test {
namespace {

class EndpointServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        xpc::test::setPeerRefusalObserver(
            [](const xpc::test::PeerRefusal& refusal) { ADD_FAILURE() << "peer refused: " << refusal.reason; });
    }
    void TearDown() override { xpc::test::resetPeerCheckControls(); }

    static std::vector<std::string> sessionCalls(const FakeCoordinator& coordinator) {
        std::vector<std::string> calls;
        for (const auto& call : coordinator.calls()) {
            if (call.rfind("session ", 0) == 0) {
                calls.push_back(call);
            }
        }
        return calls;
    }

    ServiceFolder folder;
    ServiceWorld world;
    std::shared_ptr<EngineServiceListener> listener =
        EngineServiceListener::create(world.service, std::string(engineMachServiceName));
};

TEST_F(EndpointServiceTest, ConnectionsKeepTheSessionsActiveAndTheLastDepartureEndsThemOnce) {
    listener->start();
    auto first = std::make_unique<Client>();
    EXPECT_TRUE(first->status().data);
    auto second = std::make_unique<Client>();
    EXPECT_TRUE(second->status().data);
    // Neither subscribed; the first arrival switched both sessions on, the second changed nothing.
    const std::vector<std::string> active{"session active"};
    EXPECT_EQ(sessionCalls(*world.input), active);
    EXPECT_EQ(sessionCalls(*world.output), active);

    second.reset();
    first.reset();
    const std::vector<std::string> ended{"session active", "session inactive"};
    ASSERT_TRUE(eventuallyTrue([&] { return sessionCalls(*world.output) == ended; }));
    EXPECT_EQ(sessionCalls(*world.input), ended);
    EXPECT_EQ(world.editor->closeAlls.load(), 1);
    listener->stop();
}

TEST_F(EndpointServiceTest, TheServicesRepliesAndFailuresCrossTheSocketInTheirForms) {
    listener->start();
    Client client;
    auto sink = std::make_shared<CollectingSink>();
    ASSERT_FALSE(client.subscribe(sink));
    world.drain();
    world.input->clearCalls();

    // The status broadcast reaches the subscriber before the reply.
    const Answer status = client.status();
    ASSERT_TRUE(status.data);
    const auto broadcast = sink->received();
    ASSERT_GE(broadcast.size(), 4u);
    EXPECT_EQ(EngineEventEnvelope::fromJsonBytes(broadcast[0]).event().kind(), EngineEvent::Case::state);
    EXPECT_EQ(EngineEventEnvelope::fromJsonBytes(broadcast[3]).event().kind(), EngineEvent::Case::permissions);
    EXPECT_EQ(EngineEventEnvelope::fromJsonBytes(*status.data).event().kind(), EngineEvent::Case::state);

    world.input->failNext("stop", std::make_exception_ptr(EngineProtocolError::commandRejected("stale route")));
    const Answer failed = client.send(EngineCommandEnvelope(2, EngineCommand::stop(AudioDirection::input)).toJsonBytes());
    EXPECT_EQ(failed.error, xpc::Error("BrumeEngine", 1, "stale route"));

    // A version the decoder refuses never reaches the service: no command runs.
    world.drain();
    world.input->clearCalls();
    const Answer versionOne = client.send(R"({"version":1,"command":{"stop":"input"}})");
    EXPECT_EQ(versionOne.error, xpc::bridgeError(EngineProtocolError::unknownVersion(1)));
    world.drain();
    EXPECT_TRUE(world.input->calls().empty());
    listener->stop();
}

TEST_F(EndpointServiceTest, SubscribersShareTheServicesSixtyFourSinks) {
    listener->start();
    // The world's event log holds one of the 64.
    std::vector<std::unique_ptr<Client>> subscribed;
    for (std::size_t i = 0; i < EngineService::maximumEventSinks - 1; ++i) {
        subscribed.push_back(std::make_unique<Client>());
        ASSERT_FALSE(subscribed.back()->subscribe(std::make_shared<CollectingSink>())) << "subscriber " << i;
    }
    Client late;
    auto sink = std::make_shared<CollectingSink>();
    EXPECT_EQ(late.subscribe(sink), xpc::bridgeError(EngineProtocolError::sinkCapacity()));

    subscribed.back().reset();
    ASSERT_TRUE(eventuallyTrue([&] { return !late.subscribe(sink).has_value(); }));
    world.service->emit(EngineEventEnvelope(1, EngineEvent::monitoring(InputMonitoring::on)));
    EXPECT_TRUE(late.status().data);
    EXPECT_FALSE(sink->received().empty());
    listener->stop();
}

}  // namespace
}  // namespace brume::test
