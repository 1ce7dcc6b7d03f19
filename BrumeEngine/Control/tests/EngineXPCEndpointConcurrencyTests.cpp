// The endpoint under threads against each other: staying clients sending commands from two threads each
// while subscribed, emitters fanning events out from their own threads, and passing clients that
// connect, subscribe and leave all the while, some with events in flight. Every reply comes back right,
// every staying sink sees each emitter's events whole and in order, every passing client arrives and
// leaves once, and no sink outlives its connection.
#include "EndpointTestSupport.hpp"

#include <atomic>
#include <map>
#include <thread>

namespace brume::test {
namespace {

TEST(EngineXPCEndpointConcurrency, SendersSubscribersAndDisconnects) {
    ServiceFolder folder;
    Endpoint endpoint;
    constexpr int staying = 4;
    constexpr int callsPerThread = 60;
    constexpr int emitters = 3;
    constexpr int eventsPerEmitter = 200;
    constexpr int passing = 24;

    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::shared_ptr<CollectingSink>> sinks;
    for (int i = 0; i < staying; ++i) {
        clients.push_back(std::make_unique<Client>());
        sinks.push_back(std::make_shared<CollectingSink>());
        ASSERT_FALSE(clients.back()->subscribe(sinks.back()));
    }
    const std::string reply = inputState().toJsonBytes();

    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < staying; ++c) {
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, c] {
                for (int i = 0; i < callsPerThread; ++i) {
                    const Answer answer = clients[static_cast<std::size_t>(c)]->status();
                    if (answer.data != reply) {
                        wrongAnswers++;
                    }
                }
            });
        }
    }
    for (int e = 0; e < emitters; ++e) {
        threads.emplace_back([&, e] {
            for (int i = 0; i < eventsPerEmitter; ++i) {
                endpoint.service->emit(EngineEventEnvelope(
                    EngineEventEnvelope::currentVersion,
                    EngineEvent::counters(AudioDirection::input, static_cast<std::uint64_t>(e), static_cast<std::uint64_t>(i), 0)));
            }
        });
    }
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < passing / 2; ++i) {
                Client client;
                if (i % 3 != 0) {
                    client.subscribe(std::make_shared<CollectingSink>());
                }
                if (i % 2 == p) {
                    client.status();
                }
                // Otherwise it leaves at once, with events and perhaps its subscription still in flight.
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrongAnswers.load(), 0);

    // Every passing client left, once, and took its sink along.
    ASSERT_TRUE(endpoint.service->waitUntil([&] { return endpoint.service->clients().size() == staying; }));
    ASSERT_TRUE(endpoint.service->waitUntil([&] { return endpoint.service->sinkCount() == staying; }));
    std::map<UUID, std::pair<int, int>> counted;
    for (const auto& change : endpoint.service->clientChanges()) {
        auto& [arrivals, departures] = counted[change.client];
        (change.connected ? arrivals : departures)++;
    }
    EXPECT_EQ(counted.size(), static_cast<std::size_t>(staying + passing));
    int departed = 0;
    for (const auto& [client, count] : counted) {
        EXPECT_EQ(count.first, 1);
        EXPECT_LE(count.second, 1);
        departed += count.second;
    }
    EXPECT_EQ(departed, passing);

    for (std::size_t c = 0; c < sinks.size(); ++c) {
        EXPECT_TRUE(clients[c]->status().data);
        const auto received = sinks[c]->received();
        ASSERT_EQ(received.size(), static_cast<std::size_t>(emitters * eventsPerEmitter));
        int next[emitters] = {};
        for (const auto& bytes : received) {
            const auto envelope = EngineEventEnvelope::fromJsonBytes(bytes);
            const auto& event = envelope.event();
            const auto* counters = event.counterPayload();
            ASSERT_NE(counters, nullptr);
            EXPECT_EQ(counters->underruns, static_cast<std::uint64_t>(next[counters->rendered]++));
        }
    }
}

}  // namespace
}  // namespace brume::test
