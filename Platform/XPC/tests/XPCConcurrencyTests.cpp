// Threads against each other on one listener: clients sending from two threads each, emitters
// delivering to every subscriber from their own threads, and clients connecting, subscribing and
// leaving all the while. Every round trip of a staying client comes back right, and every staying sink
// sees each emitter's events complete and in order.
#include "XPCTestSupport.hpp"

namespace xpctest {
namespace {

TEST(XPCConcurrency, SendersSubscribersAndDisconnects) {
    ServiceFolder folder;
    TestListener service;
    constexpr int clients = 6;
    constexpr int callsPerThread = 100;
    constexpr int emitters = 3;
    constexpr int eventsPerEmitter = 300;
    constexpr int churns = 15;

    std::vector<std::unique_ptr<Client>> staying;
    std::vector<std::shared_ptr<CollectingSink>> sinks;
    for (int i = 0; i < clients; ++i) {
        staying.push_back(std::make_unique<Client>(service.name));
        sinks.push_back(std::make_shared<CollectingSink>());
        ASSERT_FALSE(subscribe(*staying.back(), sinks.back()));
    }
    ASSERT_TRUE(service.acceptor->service->waitForSinks(clients));

    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, c, t] {
                for (int i = 0; i < callsPerThread; ++i) {
                    const std::string payload = std::to_string(c) + "/" + std::to_string(t) + "/" + std::to_string(i);
                    const Answer answer = staying[static_cast<std::size_t>(c)]->send(payload);
                    if (answer.failure || text(std::get<xpc::Data>(answer.values[0])) != payload) {
                        wrongAnswers++;
                    }
                }
            });
        }
    }
    for (int e = 0; e < emitters; ++e) {
        threads.emplace_back([&, e] {
            for (int i = 0; i < eventsPerEmitter; ++i) {
                for (const auto& proxy : service.acceptor->service->sinks()) {
                    proxy->invoke("deliver:", {bytes(std::to_string(e) + ":" + std::to_string(i))});
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < churns; ++i) {
            Client passing(service.name);
            auto sink = std::make_shared<CollectingSink>();
            subscribe(passing, sink);
            passing.send("passing");
            if (i % 2 == 0) {
                // Leave with events still arriving.
                passing.connection->invalidate();
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(wrongAnswers.load(), 0);
    for (const auto& sink : sinks) {
        ASSERT_TRUE(sink->waitFor(emitters * eventsPerEmitter));
        int next[emitters] = {};
        for (const auto& event : sink->received()) {
            const int emitter = event[0] - '0';
            EXPECT_EQ(std::stoi(event.substr(2)), next[emitter]++);
        }
        for (int e = 0; e < emitters; ++e) {
            EXPECT_EQ(next[e], eventsPerEmitter);
        }
    }
    // Every passing client's departure was seen, the staying ones are still there.
    EXPECT_TRUE(eventually([&] {
        int departed = 0;
        for (std::size_t i = 0; i < service.acceptor->accepted(); ++i) {
            departed += service.acceptor->record(i).invalidations;
        }
        return departed == churns;
    }));
    for (const auto& client : staying) {
        EXPECT_FALSE(client->connection->isInvalidated());
    }
}

}  // namespace
}  // namespace xpctest
