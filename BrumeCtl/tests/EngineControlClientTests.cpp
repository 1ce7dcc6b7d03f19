// The control client against the engine's endpoint (over a fake service) and against a service that
// answers what cannot be read: replies and the engine's errors handed on whole, the client's own timeout
// and disconnection, commands refused before they are sent, and events decoded in order.
#include "EndpointTestSupport.hpp"

#include <BrumeCtl/EngineControlClient.hpp>

#include <Control/EngineXPCInterfaces.hpp>

#include <BrumeCore/BrumePeer.hpp>

#include <atomic>
#include <future>

namespace brume::test {
namespace {

// Drives EngineControlClient within the test process, first against the fake service behind a real
// endpoint and last against GarblingService, whose replies break the protocol. Failures are caught
// by failureOf() and checked by domain, code and text. Event handlers and the test body share
// their data through a mutex, an atomic or a promise, and the tests wait for the expected state
// instead of sleeping.
class ControlClientTest : public ::testing::Test {
protected:
    // The client here is meant to be admitted, so a refusal fails the test with its reason instead
    // of showing up only as a puzzling disconnection.
    void SetUp() override {
        xpc::test::setPeerRefusalObserver(
            [](const xpc::test::PeerRefusal& refusal) { ADD_FAILURE() << "peer refused: " << refusal.reason; });
    }
    void TearDown() override { xpc::test::resetPeerCheckControls(); }

    static EngineCommandEnvelope status() { return {EngineCommandEnvelope::currentVersion, EngineCommand::status()}; }

    // The error a call threw; fails the test when it returned.
    template <class F>
    static EngineControlError failureOf(F call) {
        // Only EngineControlError is caught. Another exception type passes through and fails the
        // test, so the client's promise to throw this one type is checked too.
        try {
            call();
        } catch (const EngineControlError& error) {
            return error;
        }
        ADD_FAILURE() << "no error";
        return EngineControlError("", 0, "");
    }

    ServiceFolder folder;
};

TEST_F(ControlClientTest, SendsCommandsAndHandsOnTheEnginesErrorsWhole) {
    Endpoint endpoint;
    EngineControlClient client;
    EXPECT_EQ(client.send(status()), inputState());

    const std::string longText(5000, 'x');
    endpoint.service->setResponder(
        [&](const EngineCommandEnvelope&) { return FakeEngineService::failure(EngineProtocolError::commandRejected(longText)); });
    const auto failed = failureOf([&] { client.send(status()); });
    EXPECT_EQ(failed.domain(), "BrumeEngine");
    EXPECT_EQ(failed.code(), 1);
    // The 5000 characters arrive as 4096: long text is cut on the way, while the domain and code
    // stay as they were.
    EXPECT_EQ(failed.description(), std::string(4096, 'x'));
    // Code 1 would be in range for a protocol case, but the domain is "BrumeEngine", so
    // protocolCase() gives nothing.
    EXPECT_FALSE(failed.protocolCase());

    // A command that cannot be written is refused here and never sent.
    const std::size_t calls = endpoint.service->sendCalls();
    // Version 1 is not one the protocol supports. The unchanged call count below shows that the
    // error was raised before anything reached the service.
    const auto refused = failureOf([&] { client.send(EngineCommandEnvelope(1, EngineCommand::status())); });
    EXPECT_EQ(refused.protocolCase(), EngineProtocolError::Case::unknownVersion);
    EXPECT_EQ(refused.description(), "Unsupported engine protocol version 1.");
    EXPECT_EQ(endpoint.service->sendCalls(), calls);
}

TEST_F(ControlClientTest, NoReplyInTimeIsATimeoutAndTheClientCarriesOn) {
    Endpoint endpoint;
    EngineControlClient client;
    std::promise<void> release;
    // A shared future can be copied together with the lambda that holds it, which a plain future
    // would not allow.
    auto released = release.get_future().share();
    endpoint.service->setResponder([released](const EngineCommandEnvelope&) {
        released.wait();
        return EngineCommandOutcome(inputState());
    });
    const auto late = failureOf([&] { client.send(status(), std::chrono::milliseconds(20)); });
    EXPECT_EQ(late.protocolCase(), EngineProtocolError::Case::timeout);
    EXPECT_EQ(late.description(), "The audio engine did not respond in time.");
    // The responder is replaced before the held call is let go, so the second send does not depend
    // on the waiting one. The first reply then comes too late for its own call, and the client
    // must still serve the next.
    endpoint.service->setResponder(nullptr);
    release.set_value();
    EXPECT_EQ(client.send(status()), inputState());
}

TEST_F(ControlClientTest, AClientWithoutAnEngineIsDisconnected) {
    std::atomic<int> disconnections{0};
    {
        // The inner block destroys the client before the counter is read. Two calls fail in it,
        // yet the disconnection is reported once.
        EngineControlClient client([&] { disconnections++; });
        const auto gone = failureOf([&] { client.send(status()); });
        EXPECT_EQ(gone.protocolCase(), EngineProtocolError::Case::disconnected);
        EXPECT_EQ(gone.description(), "The audio engine is disconnected.");
        EXPECT_EQ(failureOf([&] { client.subscribe({}); }).protocolCase(), EngineProtocolError::Case::disconnected);
    }
    EXPECT_EQ(disconnections.load(), 1);

    // Closing is no disconnection to be told about, and calls after it fail at once.
    Endpoint endpoint;
    std::atomic<int> told{0};
    EngineControlClient client([&] { told++; });
    EXPECT_EQ(client.send(status()), inputState());
    // Closed twice on purpose: the second call must do nothing. Waiting for the service to lose
    // its client gives a wrongly sent notice time to arrive before told is checked.
    client.close();
    client.close();
    EXPECT_EQ(failureOf([&] { client.send(status()); }).protocolCase(), EngineProtocolError::Case::disconnected);
    EXPECT_TRUE(endpoint.service->waitUntil([&] { return endpoint.service->clients().empty(); }));
    EXPECT_EQ(told.load(), 0);
}

TEST_F(ControlClientTest, SubscribersGetEveryEventDecodedInOrder) {
    Endpoint endpoint;
    EngineControlClient client;
    std::mutex mutex;
    std::vector<EngineEventEnvelope> received;
    client.subscribe([&](const EngineEventEnvelope& event) {
        std::lock_guard lock(mutex);
        received.push_back(event);
    });
    std::vector<EngineEventEnvelope> sent;
    for (std::uint64_t i = 0; i < 50; ++i) {
        // Each event carries its own index as a counter value, so comparing the two lists finds a
        // lost, repeated or swapped event.
        sent.emplace_back(EngineEventEnvelope::currentVersion, EngineEvent::counters(AudioDirection::input, i, 0, 0));
        endpoint.service->emit(sent.back());
    }
    // The lock is taken afresh at each look and released again, so the handler can go on adding
    // events between looks.
    ASSERT_TRUE(endpoint.service->waitUntil([&] {
        std::lock_guard lock(mutex);
        return received.size() == sent.size();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, sent);
}

// A service that answers with what a client cannot read: data that is not an event, a garbled event
// before a good one, and a refusal of a second subscription.
class GarblingService : public xpc::ExportedObject, public xpc::ListenerDelegate {
public:
    void invoke(xpc::Invocation& invocation, xpc::Reply reply) override {
        // A send gets bytes that are not JSON in the data slot and nothing in the error slot, so
        // the client sees a successful call whose content it cannot decode.
        if (invocation.selector() == EngineXPCSelectors::send) {
            reply({bytes("not an event"), std::monostate{}});
            return;
        }
        // The value before the increment decides: the first subscription sees 0 and is served, the
        // second sees 1 and gets the sinkCapacity error.
        if (subscriptions_++ > 0) {
            reply({xpc::bridgeError(EngineProtocolError::sinkCapacity())});
            return;
        }
        auto sink = std::get<std::shared_ptr<xpc::RemoteObject>>(invocation.arguments()[0]);
        // The garbled event goes first, so the good one arrives only if the client keeps the
        // subscription going after a decoding failure. Both are sent before the subscription
        // itself is answered.
        sink->invoke(EngineXPCSelectors::deliver, {bytes(R"({"version":2,"event":{}})")});
        const std::string good = inputState().toJsonBytes();
        sink->invoke(EngineXPCSelectors::deliver, {bytes(good)});
        reply({std::monostate{}});
    }
    bool shouldAcceptNewConnection(xpc::Listener&, const std::shared_ptr<xpc::Connection>& connection) override {
        // Interface and object are set before resume(), since calls may come in from then on. The
        // connection is kept so that closeAll() can end it.
        connection->setExportedInterface(engineXPCServiceInterface());
        connection->setExportedObject(self.lock());
        connection->resume();
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        return true;
    }
    void closeAll() {
        std::lock_guard lock(mutex_);
        for (const auto& connection : connections_) {
            connection->invalidate();
        }
    }

    // Lets the object hand out shared ownership of itself. It is weak because a shared pointer to
    // itself would keep it alive for good, and it must be set before the listener accepts a
    // connection.
    std::weak_ptr<GarblingService> self;

private:
    std::atomic<int> subscriptions_{0};
    std::mutex mutex_;
    std::vector<std::shared_ptr<xpc::Connection>> connections_;
};

TEST_F(ControlClientTest, WhatCannotBeReadIsReportedClearly) {
    auto service = std::make_shared<GarblingService>();
    service->self = service;
    auto listener = xpc::Listener::create(std::string(engineMachServiceName));
    listener->setDelegate(service);
    listener->setConnectionCodeSigningRequirement(requirement(BrumePeer::app));
    // Delegate and signing requirement are in place before the listener starts, so no connection
    // can arrive ahead of them.
    listener->resume();
    {
        EngineControlClient client;
        const auto unreadable = failureOf([&] { client.send(status()); });
        EXPECT_EQ(unreadable.domain(), EngineControlError::clientErrorDomain);
        EXPECT_EQ(unreadable.description().rfind("The engine sent a message that could not be read: ", 0), 0u)
            << unreadable.description();

        // A promise can be set only once, so each handler is expected to run a single time: one
        // event decoded and one reported as unreadable.
        std::promise<EngineEventEnvelope> good;
        std::promise<std::string> bad;
        client.subscribe([&](const EngineEventEnvelope& event) { good.set_value(event); },
                         [&](const EngineControlError& error) { bad.set_value(error.description()); });
        EXPECT_EQ(good.get_future().get(), inputState());
        EXPECT_EQ(bad.get_future().get(),
                  "The engine sent a message that could not be read: Unsupported engine protocol version 2.");

        const auto refused = failureOf([&] { client.subscribe({}); });
        EXPECT_EQ(refused.protocolCase(), EngineProtocolError::Case::sinkCapacity);
        EXPECT_EQ(refused.description(), "The engine event subscriber limit was reached.");
    }
    listener->invalidate();
    service->closeAll();
}

}  // namespace
}  // namespace brume::test
