// The engine's XPC endpoint over a fake service: the reply forms, commands that do not decode (answered
// here, reaching nothing of the service), malformed frames, one sink per connection, the subscriber
// limit given back when a connection ends, each client's arrival and departure reported once, and a
// subscriber that stops reading dropped while the others are served.
#include "EndpointTestSupport.hpp"

#include <Protocol/EngineProtocolError.hpp>

namespace brume::test {
namespace {

// The count is of pieces and not of bytes: repeated(combiningE, 5000) is 5000 characters but 15000
// bytes. A count of zero gives an empty string.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// "e" with a combining acute accent: one character, three bytes.
constexpr std::string_view combiningE = "e\xCC\x81";

class EndpointTest : public ::testing::Test {
protected:
    // This binary carries the control application's identity: none of its peers may be refused.
    void SetUp() override {
        // A refused peer would otherwise show only as a connection failure somewhere in a test.
        // The observer turns it into a failure that carries the reason.
        xpc::test::setPeerRefusalObserver(
            [](const xpc::test::PeerRefusal& refusal) { ADD_FAILURE() << "peer refused: " << refusal.reason; });
    }
    // The observer is set through a free function and not on an object of this fixture, so it has
    // to be taken back here or it would stay in force for whatever runs next.
    void TearDown() override { xpc::test::resetPeerCheckControls(); }

    // As a member, the folder is created before the test body runs and removed after the body's
    // locals are gone. Endpoints and clients find each other through the current service
    // directory, so it must exist before they are built and outlast them.
    ServiceFolder folder;
};

TEST_F(EndpointTest, RepliesTakeTheFormsOfTheXPCRoad) {
    Endpoint endpoint;
    Client client;
    // A null respond leaves the fake with its ordinary reply, the input state. Data and error are
    // both compared in every case, so a reply that filled both fields, or neither, would fail.
    struct Case {
        const char* name;
        FakeEngineService::Responder respond;
        std::optional<std::string> data;
        std::optional<xpc::Error> error;
    };
    const std::vector<Case> cases = {
        {"an event", nullptr, inputState().toJsonBytes(), std::nullopt},
        {"a failure of the service, cut between characters",
         [](const EngineCommandEnvelope&) {
             // The message is 5000 characters in 15000 bytes. What arrives is 4096 characters, or
             // 12288 bytes, so the cut counts characters and does not split an accent from its
             // letter.
             return FakeEngineService::failure(EngineProtocolError::commandRejected(repeated(combiningE, 5000)));
         },
         std::nullopt, xpc::Error("BrumeEngine", 1, repeated(combiningE, 4096))},
        {"a refusal of the service, whole",
         [](const EngineCommandEnvelope&) { return FakeEngineService::failure(EngineProtocolError::queueFull()); },
         std::nullopt, xpc::Error("BrumeEngine", 1, "The engine command queue is full; try again.")},
        {"an event that cannot be encoded",
         [](const EngineCommandEnvelope&) {
             // The envelope can be built with version 2 but not encoded. The client then receives
             // the bridged protocol error and not the "BrumeEngine" error with code 1 that the
             // service's own failures take.
             return EngineCommandOutcome(EngineEventEnvelope(2, EngineEvent::monitoring(InputMonitoring::on)));
         },
         std::nullopt, xpc::bridgeError(EngineProtocolError::encodingFailure("unknownVersion(2)"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint.service->setResponder(c.respond);
        const Answer answer = client.status();
        // A failure here means that the connection broke, which is different from an error carried
        // in a reply. All the cases share one client, so each error reply must leave the
        // connection usable for the next.
        ASSERT_FALSE(answer.failure) << answer.failure->localizedDescription();
        EXPECT_EQ(answer.data, c.data);
        EXPECT_EQ(answer.error, c.error);
    }
    EXPECT_EQ(xpc::bridgeError(EngineProtocolError::encodingFailure("x")).localizedDescription(),
              "The engine could not encode its reply: x");
    const auto commands = endpoint.service->commands();
    ASSERT_EQ(commands.size(), cases.size());
    for (const auto& command : commands) {
        EXPECT_EQ(command.command().kind(), EngineCommand::Case::status);
    }
}

TEST_F(EndpointTest, CommandsThatDoNotDecodeAreAnsweredHereAndReachNothing) {
    Endpoint endpoint;
    Client client;
    struct Case {
        const char* name;
        std::string payload;
        EngineProtocolError expected;
    };
    // Two rows need care. The 257-character UID is refused as too large although its envelope is
    // small, so that refusal comes from the field. The last row is nothing but spaces, one byte
    // over the envelope bound; its content is not valid JSON either, so payloadTooLarge shows that
    // the size is judged before the content.
    const std::vector<Case> cases = {
        {"not JSON", "status, please", EngineProtocolError::malformedPayload()},
        {"invalid UTF-8", "{\"version\":2,\"command\":{\"stop\":\"in\xFFput\"}}", EngineProtocolError::malformedPayload()},
        {"nested deeper than the reader goes", repeated("[", 600) + repeated("]", 600),
         EngineProtocolError::malformedPayload()},
        {"no command", R"({"version":2})", EngineProtocolError::malformedPayload()},
        {"an unknown command", R"({"version":2,"command":{"launch":true}})", EngineProtocolError::malformedPayload()},
        {"the decoder's own refusal, passed on as it is",
         R"({"version":2,"command":{"setBypassed":{"direction":"input","bypassed":true,"expectedActiveUID":")" +
             std::string(257, 'u') + R"("}}})",
         EngineProtocolError::payloadTooLarge()},
        {"version 1", R"({"version":1,"command":{"status":true}})", EngineProtocolError::unknownVersion(1)},
        {"version 3", R"({"version":3,"command":{"status":true}})", EngineProtocolError::unknownVersion(3)},
        {"beyond the envelope bound", std::string(EngineProtocolLimits::maximumEnvelopeBytes + 1, ' '),
         EngineProtocolError::payloadTooLarge()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every payload goes over the same connection. A command that does not decode costs the
        // client an error reply and not its connection, unlike the broken frames in the next test.
        const Answer answer = client.send(c.payload);
        ASSERT_FALSE(answer.failure) << answer.failure->localizedDescription();
        EXPECT_FALSE(answer.data);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(*answer.error, xpc::bridgeError(c.expected));
    }
    // The protocol's own domain, never the service's, with the full text.
    const Answer versionOne = client.send(cases[6].payload);
    // The payload was picked by position, cases[6] being the version 1 row, so a row added before
    // it would change what these three checks look at.
    EXPECT_EQ(versionOne.error->domain(), "BrumeEngine.EngineProtocolError");
    EXPECT_EQ(versionOne.error->code(), 0);
    EXPECT_EQ(versionOne.error->localizedDescription(), "Unsupported engine protocol version 1.");

    EXPECT_EQ(endpoint.service->sendCalls(), 0u) << "a command that does not decode reached the service";
    EXPECT_EQ(client.status().data, inputState().toJsonBytes());
    // The count moves from 0 to 1 with the first good command, which shows that the zero above was
    // not just a counter standing still.
    EXPECT_EQ(endpoint.service->sendCalls(), 1u);
}

TEST_F(EndpointTest, MalformedFramesEndTheirConnectionAndTheEngineCarriesOn) {
    Endpoint endpoint;
    // Builds only the 4-byte length, without a body, so that a case can announce a size it does
    // not deliver.
    const auto header = [](std::uint64_t length) {
        std::vector<std::uint8_t> out;
        appendLittleEndian(out, length, 4);
        return out;
    };
    // The header promises 100 bytes and the resize adds only 50 after it, so the data written is
    // 54 bytes long and stops halfway through the body.
    std::vector<std::uint8_t> truncated = header(100);
    truncated.resize(4 + 50, 0x01);
    // A frame of kind 2 with the 8-byte call id 1. The engine has made no call to this client, so
    // there is nothing it could be a reply to, and the refusal must name call 1.
    std::vector<std::uint8_t> reply{2};
    appendLittleEndian(reply, 1, 8);
    reply.push_back(1);
    reply.push_back(0);
    // Laid out like subscribeFrame(): kind 1, the root object, reply id 1, a 2-byte selector
    // length (13 here), the selector, and then a count of zero values. Only the selector is
    // foreign, so the refusal is about the name and not the form.
    std::vector<std::uint8_t> foreign{1};
    appendLittleEndian(foreign, 0, 8);
    appendLittleEndian(foreign, 1, 8);
    const std::string_view launch = "launch:reply:";
    appendLittleEndian(foreign, launch.size(), 2);
    foreign.insert(foreign.end(), launch.begin(), launch.end());
    foreign.push_back(0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // Needed for the truncated frame alone: until the stream ends, the engine cannot tell that
        // the missing 50 bytes will not come. The other frames have to be refused while the
        // client's writing side is still open.
        bool endWriting;
        std::string refusal;
    };
    // The connection's bound is the largest envelope plus 65536 bytes. That is why a payload one
    // byte over the envelope bound still gets an error reply in the test before this one, while a
    // frame over this limit ends the connection. The case sends the length alone, so the refusal
    // may not wait for the body.
    const std::size_t limit = static_cast<std::size_t>(EngineProtocolLimits::maximumEnvelopeBytes) + 64 * 1024;
    const std::vector<Case> cases = {
        {"length 0", header(0), false, "The message frame is empty."},
        {"over the engine's bound", header(limit + 1), false, "exceeds the limit of " + std::to_string(limit) + " bytes"},
        {"truncated", truncated, true, "ended inside a message frame"},
        {"unknown kind", frame({0x42}), false, "unknown kind 66"},
        {"a reply sent by a client", frame(reply), false, "a reply for call 1"},
        {"a selector the engine does not export", frame(foreign), false, "not in the interface EngineXPCServiceProtocol"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        RawClient raw;
        raw.write(c.bytes);
        if (c.endWriting) {
            raw.endWriting();
        }
        // The read goes on until the engine closes the socket and reports a failure if it falls
        // silent without closing. Bytes that do not form a goodbye frame give an empty text, in
        // which no refusal can be found.
        const std::string goodbye = goodbyeText(raw.readUntilClosed());
        EXPECT_NE(goodbye.find(c.refusal), std::string::npos) << goodbye;
        // The client came and went once.
        ASSERT_TRUE(endpoint.service->waitUntil([&] { return endpoint.service->clientChanges().size() == 2 * (i + 1); }));
        // Each case adds one arrival and one departure, so case i owns the entries 2i and 2i + 1;
        // for the third case these are 4 and 5. Waiting for the full count before going on keeps
        // the pairs from mixing.
        const auto changes = endpoint.service->clientChanges();
        EXPECT_TRUE(changes[2 * i].connected);
        EXPECT_FALSE(changes[2 * i + 1].connected);
        EXPECT_EQ(changes[2 * i].client, changes[2 * i + 1].client);
    }
    EXPECT_EQ(endpoint.service->sendCalls(), 0u);
    EXPECT_EQ(endpoint.service->sinkCount(), 0u);
    Client client;
    EXPECT_EQ(client.status().data, inputState().toJsonBytes());
}

TEST_F(EndpointTest, SubscribingAgainReplacesTheSinkSoEachEventArrivesOnce) {
    Endpoint endpoint;
    Client client;
    auto first = std::make_shared<CollectingSink>();
    auto second = std::make_shared<CollectingSink>();
    ASSERT_FALSE(client.subscribe(first));
    ASSERT_FALSE(client.subscribe(second));
    EXPECT_EQ(endpoint.service->sinkCount(), 1u);

    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) {
        // The values differ from event to event (0, 100 and 200 in the first), so comparing the
        // whole lists would expose a lost, doubled or reordered event.
        const EngineEventEnvelope event(EngineEventEnvelope::currentVersion,
                                        EngineEvent::counters(AudioDirection::output, 100u * i, i, 0));
        endpoint.service->emit(event);
        sent.push_back(event.toJsonBytes());
    }
    // A round trip after the events: the connection delivers in order, so they are in by its reply.
    EXPECT_TRUE(client.status().data);
    EXPECT_EQ(second->received(), sent);
    EXPECT_TRUE(first->received().empty());
}

TEST_F(EndpointTest, The65thSubscriberIsRefusedUntilAConnectionEnds) {
    Endpoint endpoint;
    std::vector<std::unique_ptr<Client>> subscribed;
    for (std::size_t i = 0; i < FakeEngineService::sinkLimit; ++i) {
        // The clients are kept in the vector because destroying one invalidates its connection and
        // would give its subscription back before the limit is reached.
        subscribed.push_back(std::make_unique<Client>());
        ASSERT_FALSE(subscribed.back()->subscribe(std::make_shared<CollectingSink>())) << "subscriber " << i;
    }
    Client late;
    auto lateSink = std::make_shared<CollectingSink>();
    const auto refused = late.subscribe(lateSink);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, xpc::bridgeError(EngineProtocolError::sinkCapacity()));
    EXPECT_EQ(refused->localizedDescription(), "The engine event subscriber limit was reached.");
    // A refused subscription leaves the connection without a sink.
    endpoint.service->emit(inputState());
    EXPECT_TRUE(late.status().data);
    EXPECT_TRUE(lateSink->received().empty());

    // One subscriber leaves: its sink is gone by the time its departure is reported, so its slot is free
    // whatever still holds its bridge.
    subscribed.front().reset();
    // Up to now the list holds arrivals only, so a last entry that is not connected can only be
    // the client just released.
    ASSERT_TRUE(endpoint.service->waitUntil([&] {
        const auto changes = endpoint.service->clientChanges();
        return !changes.empty() && !changes.back().connected;
    }));
    EXPECT_EQ(endpoint.service->clientChanges().back().sinksRegistered, FakeEngineService::sinkLimit - 1);
    // The same connection asks again with the same sink. A refusal is therefore not final, and a
    // client need not reconnect to try once more.
    EXPECT_FALSE(late.subscribe(lateSink));
    endpoint.service->emit(inputState());
    EXPECT_TRUE(late.status().data);
    // Two events were emitted since this sink was first offered, but the first went out while it
    // was refused. Only the second may arrive.
    EXPECT_EQ(lateSink->received().size(), 1u);
}

TEST_F(EndpointTest, EveryConnectionIsAClientWhoseDepartureIsReportedOnce) {
    Endpoint endpoint;
    // Neither subscribes; both count.
    auto first = std::make_unique<Client>();
    // The round trip proves that the first client has arrived before the second one is created.
    // The entries are read by position below, so their order has to be certain.
    EXPECT_TRUE(first->status().data);
    auto second = std::make_unique<Client>();
    EXPECT_TRUE(second->status().data);
    EXPECT_EQ(endpoint.service->clients().size(), 2u);
    EXPECT_EQ(endpoint.service->sinkCount(), 0u);

    // A client that goes away interrupts and invalidates its connection at the engine: one departure.
    ASSERT_FALSE(first->subscribe(std::make_shared<CollectingSink>()));
    first.reset();
    // Waiting here before the second client is released places the first client's departure at
    // index 2 of the changes.
    ASSERT_TRUE(endpoint.service->waitUntil([&] { return endpoint.service->clients().size() == 1; }));
    second.reset();
    ASSERT_TRUE(endpoint.service->waitUntil([&] { return endpoint.service->clients().empty(); }));
    // Give a second handler every chance to report again: a later round trip comes after both.
    Client third;
    EXPECT_TRUE(third.status().data);

    const auto changes = endpoint.service->clientChanges();
    // Three arrivals and two departures make 5, since the third client is still connected. A
    // departure reported twice would make it 6.
    ASSERT_EQ(changes.size(), 5u);
    std::map<UUID, std::pair<int, int>> counted;
    for (const auto& change : changes) {
        auto& [arrivals, departures] = counted[change.client];
        (change.connected ? arrivals : departures)++;
    }
    EXPECT_EQ(counted.size(), 3u) << "each connection gets a client of its own";
    // The positions follow from the waits above: 0 and 1 are the first two arrivals and 4 is the
    // third client, which has arrived but not left. The map's size is checked before these
    // lookups, because operator[] adds an entry for a key it does not find.
    EXPECT_EQ(counted[changes[0].client], std::make_pair(1, 1));
    EXPECT_EQ(counted[changes[1].client], std::make_pair(1, 1));
    EXPECT_EQ(counted[changes[4].client], std::make_pair(1, 0));
    EXPECT_EQ(changes[2].client, changes[0].client);
    EXPECT_EQ(changes[2].sinksRegistered, 0u) << "the departing subscriber's sink was still registered";
    EXPECT_EQ(endpoint.service->sinkCount(), 0u);
}

TEST_F(EndpointTest, ASubscriberThatStopsReadingIsDroppedWhileOthersAreServed) {
    Endpoint endpoint;
    RawClient stalled;
    // A fixed receive buffer of 65536 bytes limits how much the kernel takes in for a client that
    // does not read, so that the backlog soon builds up on the engine's side.
    const int size = 1 << 16;
    ::setsockopt(stalled.descriptor(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The subscription is written as raw bytes and its reply is left unread. Waiting for the sink
    // count is the way to learn that it was taken.
    stalled.write(subscribeFrame());
    ASSERT_TRUE(endpoint.service->waitUntil([&] { return endpoint.service->sinkCount() == 1; }));

    Client reader;
    auto sink = std::make_shared<CollectingSink>();
    ASSERT_FALSE(reader.subscribe(sink));
    // Searches the whole history and not just the last entry. The reader stays connected
    // throughout, so any departure found is the stalled client's.
    const auto departed = [&] {
        for (const auto& change : endpoint.service->clientChanges()) {
            if (!change.connected) {
                return true;
            }
        }
        return false;
    };
    // Emitting never waits for a subscriber; the stalled one's outbox overflows and it is let go.
    const EngineEventEnvelope event(EngineEventEnvelope::currentVersion, EngineEvent::error(std::string(512, 'e')));
    int emitted = 0;
    // The bound keeps the test from running forever if the stalled client is never dropped; the
    // check after the loop tells that outcome apart from a real departure.
    while (!departed() && emitted < 100000) {
        endpoint.service->emit(event);
        // The round trip also paces the loop. Delivery is in order, so by the time of the reply
        // the reader has taken in the events sent before it, and its own backlog stays near 256
        // events at most while the stalled one's keeps growing.
        if (++emitted % 256 == 0) {
            const Answer answer = reader.status();
            ASSERT_TRUE(answer.data) << "a round trip failed beside the stalled subscriber";
        }
    }
    ASSERT_TRUE(endpoint.service->waitUntil(departed));
    EXPECT_LT(emitted, 100000);
    // The 1 is the reader's sink. The stalled client's must already be unregistered when its
    // departure is reported, not some time later.
    EXPECT_EQ(endpoint.service->clientChanges().back().sinksRegistered, 1u) << "the stalled sink stayed";
    EXPECT_EQ(endpoint.service->sinkCount(), 1u);
    EXPECT_TRUE(reader.status().data);
    // The reader must end up with every event, those sent before, during and after the drop. The
    // wait is needed because the loop can stop between two round trips, with the last events still
    // on their way.
    EXPECT_TRUE(endpoint.service->waitUntil([&] { return sink->received().size() == static_cast<std::size_t>(emitted); }));
}

}  // namespace
}  // namespace brume::test
