// Connections end to end in one process: round trips with data and whole error objects, sinks and
// their per-thread order, replies exactly once, handlers posted and never run inline, the departure of
// either end, the size limit, malformed frames refused clearly while the service carries on, and a
// client that stops reading.
#include "XPCTestSupport.hpp"

#include <sys/stat.h>

namespace xpctest {
namespace {

using xpc::ConnectionErrorCode;
using xpc::detail::FrameKind;

// Runs real connections between a listener and its clients inside one process and checks what each
// end sees when calls succeed, fail, time out or lose their peer. A test builds a TestListener,
// connects a Client or a RawClient to its name, then makes calls and reads the acceptor's records,
// which are numbered in the order the connections were accepted. RawClient writes hand-made
// frames, for bytes that an ordinary client would not send. The fixture turns a refused peer into
// a test failure and clears that process-wide hook afterwards, so that it cannot reach the next
// test.
class ConnectionTest : public ::testing::Test {
protected:
    // This test binary carries the test identity: no peer of it may be refused.
    void SetUp() override {
        // ADD_FAILURE records the failure without leaving the lambda, so the connection code that
        // called the observer carries on and the test still runs to its end.
        xpc::test::setPeerRefusalObserver(
            [](const xpc::test::PeerRefusal& refusal) { ADD_FAILURE() << "peer refused: " << refusal.reason; });
    }
    void TearDown() override { xpc::test::resetPeerCheckControls(); }

    ServiceFolder folder;
};

// An error type with the bridging members, as a protocol's errors have.
struct ProtocolProblem {
    // bridgeError takes the domain from this constant and the code and text from the two members
    // below, which gives the error ("Test.ProtocolProblem", 4, the description).
    static constexpr std::string_view errorDomain = "Test.ProtocolProblem";
    std::int64_t errorCode() const { return 4; }
    std::string description() const { return "Unsupported test protocol version 1."; }
};

// The service answers send:reply: with two values, data and an error, and leaves nil in the place
// that does not apply: "hello" comes back as (data, nil), "fail:200000" as (nil, error).
TEST_F(ConnectionTest, RoundTripsCarryDataAndWholeErrors) {
    TestListener service;
    Client client(service.name);

    const Answer echo = client.send("hello");
    ASSERT_FALSE(echo.failure) << echo.failure->localizedDescription();
    EXPECT_EQ(text(std::get<xpc::Data>(echo.values[0])), "hello");
    EXPECT_TRUE(xpc::isNil(echo.values[1]));

    // A description far longer than any cut arrives whole, with its domain and code.
    const Answer failed = client.send("fail:200000");
    // An error the service returns is an ordinary reply value. The failure field is for calls that
    // got no answer from the service, so it stays empty here.
    ASSERT_FALSE(failed.failure);
    EXPECT_TRUE(xpc::isNil(failed.values[0]));
    const auto& error = std::get<xpc::Error>(failed.values[1]);
    EXPECT_EQ(error.domain(), "test.domain");
    EXPECT_EQ(error.code(), 7);
    EXPECT_EQ(error.localizedDescription(), std::string(200000, 'x'));

    const xpc::Error bridged = xpc::bridgeError(ProtocolProblem{});
    EXPECT_EQ(bridged, xpc::Error("Test.ProtocolProblem", 4, "Unsupported test protocol version 1."));
    // Both calls went over one connection, so the acceptor counted one.
    EXPECT_EQ(service.acceptor->accepted(), 1u);
}

TEST_F(ConnectionTest, TheLargestLegalCommandPassesAndTheLimitIsTheCallers) {
    // 64 nodes of 512 KiB state in Base64 make a command of about 45 MB.
    TestListener service;
    // Both ends use the default options, so the 45,000,000 bytes must fit the default limit on the
    // way there and again on the way back.
    Client client(service.name);
    const xpc::Data large(45 * 1000 * 1000, 'A');
    const Answer echo = client.call("send:reply:", large);
    ASSERT_FALSE(echo.failure) << echo.failure->localizedDescription();
    EXPECT_EQ(std::get<xpc::Data>(echo.values[0]).size(), large.size());

    // A message of the largest size goes out behind another one while the backlog is under the bound.
    const xpc::ConnectionOptions tight{.maximumMessageBytes = 1 << 20, .outboxBytes = 2 << 20};
    // The tight options belong to this client's end alone; the service keeps its defaults.
    Client bursting(service.name, tight);
    const xpc::Data full(1 << 20, 'B');
    std::promise<std::size_t> first;
    // This call is not waited for, so the second can be queued while the first is still in the
    // outbox. With 40 bytes of framing each frame takes 1,048,616 bytes, and two take 2,097,232,
    // just over the 2,097,152 of the outbox. The second must still pass, because the bound is
    // compared with the backlog already there and not with the sum.
    bursting.proxy->invoke("send:reply:", {full}, [&first](std::vector<xpc::Value> values, std::optional<xpc::Error> f) {
        first.set_value(f ? 0 : std::get<xpc::Data>(values[0]).size());
    });
    const Answer second = bursting.call("send:reply:", full);
    ASSERT_FALSE(second.failure) << second.failure->localizedDescription();
    EXPECT_EQ(std::get<xpc::Data>(second.values[0]).size(), full.size());
    EXPECT_EQ(first.get_future().get(), full.size());

    // With a smaller limit the sender refuses at once, without sending.
    const xpc::ConnectionOptions small{.maximumMessageBytes = 1000};
    Client limited(service.name, small);
    // A frame may exceed the message limit by a fixed allowance for its framing, so the data goes
    // 64 KiB past the 1000 bytes to be over the limit in any case.
    const Answer refused = limited.call("send:reply:", xpc::Data(1000 + 64 * 1024, 'A'));
    ASSERT_TRUE(refused.failure);
    EXPECT_TRUE(xpc::isConnectionError(*refused.failure, ConnectionErrorCode::tooLarge));
    // Nothing of the refused message reached the stream, so only that call fails and the
    // connection can go on.
    EXPECT_FALSE(limited.connection->isInvalidated());
    EXPECT_FALSE(limited.send("still fine").failure);
}

TEST_F(ConnectionTest, SinksReceiveEachThreadsEventsInOrder) {
    // An outbox that holds the whole burst: this is about order, not about a slow reader.
    TestListener service(uniqueName(), {.outboxFrames = 100000});
    Client client(service.name);
    auto sink = std::make_shared<CollectingSink>();
    ASSERT_FALSE(subscribe(client, sink));
    // The service must have stored the proxy before sinks()[0] may be read.
    ASSERT_TRUE(service.acceptor->service->waitForSinks(1));
    auto proxy = service.acceptor->service->sinks()[0];

    constexpr int perThread = 2000;
    std::vector<std::thread> emitters;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads run. The proxy can be captured
        // by reference, since all threads are joined before it is reset below.
        emitters.emplace_back([&proxy, t] {
            for (int i = 0; i < perThread; ++i) {
                proxy->invoke("deliver:", {bytes(std::to_string(t) + ":" + std::to_string(i))});
            }
        });
    }
    for (auto& emitter : emitters) {
        emitter.join();
    }
    ASSERT_TRUE(sink->waitFor(4 * perThread));
    // next[t] is the number expected from thread t. Events of different threads may mix freely,
    // but "2:17" is right only after 2:0 to 2:16 have come. The parsing relies on thread numbers
    // of one digit.
    int next[4] = {0, 0, 0, 0};
    for (const auto& event : sink->received()) {
        const int thread = event[0] - '0';
        EXPECT_EQ(std::stoi(event.substr(2)), next[thread]++) << "thread " << thread;
    }

    // When the service lets go of its proxy, the client lets go of its sink.
    std::weak_ptr<CollectingSink> watched = sink;
    // Drops the test's own reference, so that the weak pointer can expire once the connection
    // gives up its reference.
    sink.reset();
    // The service side holds the proxy twice, here and in its list of sinks. Both must go before
    // the client's object can be released.
    proxy.reset();
    service.acceptor->service->dropSinks();
    EXPECT_TRUE(client.signal.waitFor([&] { return watched.expired(); })) << "the sink was never released";
    EXPECT_FALSE(client.connection->isInvalidated());
}

TEST_F(ConnectionTest, EveryCallIsAnsweredExactlyOnce) {
    TestListener service;
    Client client(service.name);

    // Replying twice: the first reply counts, the second is ignored.
    const Answer twice = client.send("twice");
    EXPECT_EQ(twice.calls, 1);
    EXPECT_EQ(text(std::get<xpc::Data>(twice.values[0])), "first");

    // A method that never replies: the caller hears so.
    const Answer none = client.send("none");
    ASSERT_TRUE(none.failure);
    EXPECT_TRUE(xpc::isConnectionError(*none.failure, ConnectionErrorCode::noReply));

    // A reply that comes after the caller's timeout is dropped; the connection stays usable.
    const Answer late = client.call("send:reply:", bytes("hold"), 20ms);
    ASSERT_TRUE(late.failure);
    EXPECT_TRUE(xpc::isConnectionError(*late.failure, ConnectionErrorCode::replyTimedOut));
    // Uses the kept reply after the timeout. The client must tell this from a reply to a call it
    // never made, which is a protocol error that closes the connection.
    service.acceptor->service->takeHeld(1)[0]({bytes("too late"), std::monostate{}});
    EXPECT_EQ(text(std::get<xpc::Data>(client.send("after").values[0])), "after");
    EXPECT_FALSE(client.connection->isInvalidated());

    // Calls waiting when the service goes away fail once, as interrupted.
    std::atomic<int> answered{0};
    std::optional<xpc::Error> failure;
    std::mutex mutex;
    for (int i = 0; i < 3; ++i) {
        client.proxy->invoke("send:reply:", {bytes("hold")}, [&](std::vector<xpc::Value>, std::optional<xpc::Error> f) {
            // The error is stored before the counter rises, so a reader who sees 3 finds the error
            // already set.
            std::lock_guard lock(mutex);
            failure = f;
            answered++;
        });
    }
    // Keeps the three replies alive across the invalidation. If they were destroyed first, the
    // calls could fail with noReply instead of interrupted.
    auto held = service.acceptor->service->takeHeld(3);
    service.acceptor->record(0).connection->invalidate();
    ASSERT_TRUE(client.waitForInvalidation());
    EXPECT_TRUE(client.signal.waitFor([&] { return answered.load() == 3; }));
    // Destroying replies whose calls have already failed must not answer them a second time; the
    // count has to stay at 3.
    held.clear();
    EXPECT_EQ(answered.load(), 3);
    std::lock_guard lock(mutex);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(xpc::isConnectionError(*failure, ConnectionErrorCode::interrupted));
}

TEST_F(ConnectionTest, ACallerCanWaitForItsAnswer) {
    TestListener service;
    Client client(service.name);
    const auto echo = client.proxy->invokeAndWait("send:reply:", {bytes("waited")});
    ASSERT_FALSE(echo.failure);
    EXPECT_EQ(text(std::get<xpc::Data>(echo.values[0])), "waited");
    // The time limit covers this call alone; without an answer after 10 ms it returns a failure
    // and does not throw.
    const auto late = client.proxy->invokeAndWait("send:reply:", {bytes("hold")}, 10ms);
    ASSERT_TRUE(late.failure);
    EXPECT_TRUE(xpc::isConnectionError(*late.failure, ConnectionErrorCode::replyTimedOut));

    // From the connection's own thread the answer could never be read: refused, not a hang.
    std::promise<bool> refused;
    // A reply handler runs on the connection's own thread, the same one that would have to read
    // the next reply. Waiting there is a misuse by the caller, so it is reported by
    // std::logic_error and not through the failure field.
    client.proxy->invoke("send:reply:", {bytes("x")}, [&](std::vector<xpc::Value>, std::optional<xpc::Error>) {
        try {
            client.proxy->invokeAndWait("send:reply:", {bytes("y")});
            refused.set_value(false);
        } catch (const std::logic_error&) {
            refused.set_value(true);
        }
    });
    // Blocks until the handler has run, which also keeps the captured client and promise alive for
    // it.
    EXPECT_TRUE(refused.get_future().get());
    // Takes out the reply that the timed-out "hold" call left with the service.
    service.acceptor->service->takeHeld(1);
}

TEST_F(ConnectionTest, HandlersArePostedNeverRunInline) {
    TestListener service;
    auto connection = xpc::Connection::create(service.name);
    connection->setRemoteObjectInterface(serviceInterface());
    // A std::mutex may not be locked twice by one thread. A handler run inside invalidate() would
    // try just that, so the lock stands for any lock a real caller might hold.
    std::mutex held;
    std::atomic<bool> returned{false};
    std::atomic<bool> ranAfterReturn{false};
    std::atomic<bool> replyAfterReturn{false};
    Signal signal;
    connection->setInvalidationHandler([&] {
        // Runs only once invalidate() has returned, and can take the lock its caller held.
        std::lock_guard lock(held);
        ranAfterReturn = returned.load();
        signal.notify();
    });
    connection->resume();
    {
        std::lock_guard lock(held);
        connection->invalidate();
        // A call on an invalidated connection fails later, not inside invoke().
        connection->remoteObjectProxy()->invoke("send:reply:", {bytes("x")},
                                                [&](std::vector<xpc::Value>, std::optional<xpc::Error> failure) {
                                                    replyAfterReturn = returned.load() && failure.has_value();
                                                    signal.notify();
                                                });
        // Set while the lock is still held, so an invalidation handler that had to wait for the
        // lock is bound to see true.
        returned = true;
    }
    // Both flags must become true; a handler that ran too early would have stored false, and the
    // wait would run out.
    EXPECT_TRUE(signal.waitFor([&] { return ranAfterReturn.load() && replyAfterReturn.load(); }));
    EXPECT_FALSE(connection->invalidationError()) << "an invalidation by this end has no error";
}

TEST_F(ConnectionTest, ADepartingClientInterruptsThenInvalidatesItsConnection) {
    TestListener service;
    {
        Client client(service.name);
        // The round trip makes sure the connection was accepted and has its record 0 before the
        // client is destroyed at the end of the block.
        EXPECT_FALSE(client.send("hi").failure);
    }
    ASSERT_TRUE(service.acceptor->waitForInvalidation(0));
    const auto record = service.acceptor->record(0);
    // The end that stays behind hears of the loss first as an interruption and then as an
    // invalidation, once each and in that order.
    EXPECT_EQ(record.interruptions, 1);
    EXPECT_EQ(record.invalidations, 1);
    EXPECT_TRUE(record.invalidatedAfterInterruption);
    ASSERT_TRUE(record.connection->invalidationError());
    EXPECT_TRUE(xpc::isConnectionError(*record.connection->invalidationError(), ConnectionErrorCode::interrupted));

    // The listener's own end: an invalidation alone.
    Client second(service.name);
    // Again a round trip first, so that record 1 exists when it is used on the next line.
    EXPECT_FALSE(second.send("hi").failure);
    service.acceptor->record(1).connection->invalidate();
    ASSERT_TRUE(service.acceptor->waitForInvalidation(1));
    // The end that calls invalidate() hears of no interruption, since it lost nothing; the other
    // end counts one.
    EXPECT_EQ(service.acceptor->record(1).interruptions, 0);
    ASSERT_TRUE(second.waitForInvalidation());
    EXPECT_EQ(second.interruptions.load(), 1) << "the client sees its peer go";
}

TEST_F(ConnectionTest, WritingToAPeerThatLeftRaisesNoSignal) {
    // SIGPIPE keeps its default action here: a write that raised it would end the test process.
    TestListener service;
    {
        RawClient raw(service.name);
        // Target 0 is the service's root object, 1 is the call's reply id, and the object
        // reference 1 names a sink that the raw client only claims to have.
        raw.write(xpc::detail::encodeMessage(0, 1, "subscribe:reply:", {xpc::detail::ObjectReference{1}}));
        ASSERT_TRUE(service.acceptor->service->waitForSinks(1));
    }
    const auto sink = service.acceptor->service->sinks()[0];
    // How many writes it takes to notice the closed socket is not fixed, so the loop goes on until
    // the connection is invalid, with 1000 as its upper end.
    for (int i = 0; i < 1000 && !service.acceptor->record(0).connection->isInvalidated(); ++i) {
        sink->invoke("deliver:", {bytes("into the void")});
    }
    ASSERT_TRUE(service.acceptor->waitForInvalidation(0));
    EXPECT_EQ(service.acceptor->record(0).interruptions, 1);
}

TEST_F(ConnectionTest, AServiceThatIsNotThereInvalidatesTheClient) {
    Client client("org.example.nobody");
    const Answer answer = client.send("anyone?");
    ASSERT_TRUE(answer.failure);
    EXPECT_TRUE(xpc::isConnectionError(*answer.failure, ConnectionErrorCode::invalidated));
    ASSERT_TRUE(client.waitForInvalidation());
    EXPECT_EQ(client.connection->invalidationError()->localizedDescription(),
              "The service \"org.example.nobody\" is not available: no listener has published it.");
    // There never was a peer to lose, so the client goes straight to invalidated, without the
    // interruption that a departing peer causes.
    EXPECT_EQ(client.interruptions.load(), 0);
}

TEST_F(ConnectionTest, MalformedFramesAreRefusedClearlyAndTheServiceCarriesOn) {
    using xpc::detail::encodeMessage;
    // Builds a lone length header of four bytes, lowest byte first, with no body behind it.
    const auto header = [](std::uint32_t length) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
    };
    // Puts the true length in front of a body: {0x42} becomes {1, 0, 0, 0, 0x42}. The header is
    // then right, and the fault lies in the body.
    const auto withHeader = [](std::vector<std::uint8_t> body) {
        const auto length = static_cast<std::uint32_t>(body.size());
        body.insert(body.begin(), 4, 0);
        for (std::size_t i = 0; i < 4; ++i) {
            body[i] = static_cast<std::uint8_t>(length >> (8 * i));
        }
        return body;
    };
    const xpc::ConnectionOptions options{.maximumMessageBytes = 4096};
    // The reader's limit for a frame is the message limit plus the allowance for framing, so the
    // smallest refused length is one above this sum.
    const std::size_t limit = 4096 + xpc::detail::frameAllowanceBytes;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool endWriting;
        std::string refusal;
    };
    // The whole frame has 140 bytes: 4 of header, 1 kind, 16 for target and reply id, 2 + 11 for
    // the selector, 1 for the value count, 1 tag, 4 for the data length and 100 of data. Cutting
    // at 50 ends it inside the data.
    auto truncated = encodeMessage(0, 1, "send:reply:", {xpc::Data(100, 'a')});
    truncated.resize(50);
    auto badSelector = encodeMessage(0, 1, "send:reply:", {xpc::Data{'a'}});
    // Skips the header (4), the kind (1), the two ids (16) and the selector's length (2), and so
    // hits the selector's first letter at index 23. The byte 0xFF occurs nowhere in valid UTF-8.
    badSelector[4 + 1 + 16 + 2] = 0xFF;
    const std::vector<Case> cases = {
        {"length 0", header(0), false, "The message frame is empty."},
        {"over the limit", header(static_cast<std::uint32_t>(limit + 1)), false,
         "The message frame of " + std::to_string(limit + 1) + " bytes exceeds the limit of " + std::to_string(limit) +
             " bytes."},
        {"truncated", truncated, true, "The connection ended inside a message frame (50 of 140 bytes)."},
        {"unknown kind", withHeader({0x42}), false, "The message frame has the unknown kind 66."},
        {"a reply sent by a client", xpc::detail::encodeReply(1, {std::monostate{}}), false,
         "The peer sent a reply for call 1, which is not waiting for one."},
        {"unknown selector", encodeMessage(0, 1, "launch:reply:", {xpc::Data{'a'}}), false,
         "The message frame is malformed: the selector \"launch:reply:\" is not in the interface TestService."},
        {"argument of the wrong kind", encodeMessage(0, 1, "send:reply:", {xpc::Error("d", 1, "e")}), false,
         "The message frame is malformed: argument 0 of send:reply: is not data."},
        {"one-way use of a method with a reply", encodeMessage(0, 0, "send:reply:", {xpc::Data{'a'}}), false,
         "The message frame is malformed: send:reply: sent without a reply id."},
        {"invalid UTF-8", badSelector, false, "The message frame is malformed: the selector is not valid UTF-8."},
        {"release of an object never exported", xpc::detail::encodeRelease(5), false,
         "The message frame is malformed: a release of the unknown object 5."},
    };
    TestListener service(uniqueName(), options);
    // One service takes all the cases, one connection each and one after the other, so case i is
    // the acceptor's record i.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        RawClient raw(service.name);
        raw.write(c.bytes);
        // An incomplete frame is no fault while more bytes may follow. Only the end of the stream
        // tells the service that the remaining 90 bytes will not come.
        if (c.endWriting) {
            raw.endWriting();
        }
        const auto frames = raw.readUntilClosed();
        // The refusal is the only frame sent: a goodbye with the reason, and no reply even where
        // the bad message carried a reply id.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].kind, FrameKind::goodbye);
        EXPECT_EQ(frames[0].text, c.refusal);
        ASSERT_TRUE(service.acceptor->waitForInvalidation(i));
        const auto record = service.acceptor->record(i);
        // The service closed the connection itself, so it counts no interruption, but it keeps the
        // reason as the invalidation error.
        EXPECT_EQ(record.interruptions, 0);
        ASSERT_TRUE(record.connection->invalidationError());
        EXPECT_EQ(record.connection->invalidationError()->localizedDescription(),
                  "The connection to service \"" + service.name + "\" was closed: " + c.refusal);
    }
    Client client(service.name, options);
    EXPECT_EQ(text(std::get<xpc::Data>(client.send("still here").values[0])), "still here");
}

TEST_F(ConnectionTest, AClientThatStopsReadingIsInvalidatedWhileOthersCarryOn) {
    // The frame bound is set as high as the loop's upper end, so that the byte bound of 1 MiB is
    // the one that trips.
    const xpc::ConnectionOptions options{.outboxBytes = 1 << 20, .outboxFrames = 100000};
    TestListener service(uniqueName(), options);
    // A subscriber that never reads a byte.
    RawClient stalled(service.name);
    // A small receive buffer limits what the kernel takes in for the stalled client, so the
    // backlog soon builds up in the service's outbox.
    const int size = 1 << 16;
    ::setsockopt(stalled.descriptor(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    stalled.write(xpc::detail::encodeMessage(0, 1, "subscribe:reply:", {xpc::detail::ObjectReference{1}}));
    ASSERT_TRUE(service.acceptor->service->waitForSinks(1));
    // Fetched before the second client subscribes, which fixes the order: sink 0 is the stalled
    // one, sink 1 the reader's.
    const auto stalledSink = service.acceptor->service->sinks()[0];

    Client reader(service.name, options);
    auto sink = std::make_shared<CollectingSink>();
    ASSERT_FALSE(subscribe(reader, sink));
    ASSERT_TRUE(service.acceptor->service->waitForSinks(2));
    const auto readerSink = service.acceptor->service->sinks()[1];

    // Deliver to both until the stalled client's outbox overflows; every call returns at once.
    const xpc::Data event(1024, 'e');
    int delivered = 0;
    while (!service.acceptor->record(0).connection->isInvalidated() && delivered < 100000) {
        stalledSink->invoke("deliver:", {event});
        readerSink->invoke("deliver:", {event});
        ++delivered;
        // Waiting for an answer gives the reader time to catch up. Between two pings lie 64 events
        // of 1 KiB, about 64 KiB, far below the 1 MiB at which the reader's own outbox would
        // overflow.
        if (delivered % 64 == 0) {
            EXPECT_FALSE(reader.send("ping").failure);
        }
    }
    ASSERT_TRUE(service.acceptor->waitForInvalidation(0));
    EXPECT_LT(delivered, 100000);
    // 1,048,576 / 1024 is 1024 events. The socket buffers take some on top of what the outbox
    // holds, so the count must end above that.
    EXPECT_GT(delivered, (1 << 20) / 1024) << "the outbox took what its bound allows";
    EXPECT_NE(service.acceptor->record(0).connection->invalidationError()->localizedDescription().find("stopped reading"),
              std::string::npos);
    // Each round sent one event to both sinks, so the reader must get as many as the loop counted,
    // with none lost to the other client's overflow.
    EXPECT_TRUE(sink->waitFor(static_cast<std::size_t>(delivered)));
    EXPECT_FALSE(reader.connection->isInvalidated());
    EXPECT_EQ(text(std::get<xpc::Data>(reader.send("after").values[0])), "after");
}

}  // namespace
}  // namespace xpctest
