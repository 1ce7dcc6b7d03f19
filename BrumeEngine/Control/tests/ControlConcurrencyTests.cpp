// The service under concurrent use: emitters on several threads and on the coordinators' queues, sinks
// added and removed while events fan out (some by the sinks themselves), commands from several threads and
// clients coming and going, all at once. Every command is answered exactly once and nothing deadlocks; a
// watchdog ends the process with a message if the run does not finish.
#include "ControlTestSupport.hpp"

#include <Control/EventSinkBox.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace brume::test {
namespace {

using Command = EngineCommand;
using Direction = AudioDirection;

// Ends the process when not disarmed in time: a deadlock would otherwise hold the suite until its timeout
// with nothing said about where it hangs.
class DeadlockWatchdog {
public:
    explicit DeadlockWatchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock{lock_};
              if (!changed_.wait_for(lock, limit, [&] { return disarmed_; })) {
                  std::fprintf(stderr, "deadlock watchdog: the concurrent run did not finish within %lld s\n",
                               static_cast<long long>(limit.count()));
                  std::abort();
              }
          }) {}
    ~DeadlockWatchdog() {
        {
            const std::lock_guard guard{lock_};
            disarmed_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    DeadlockWatchdog(const DeadlockWatchdog&) = delete;
    DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    std::thread thread_;
};

TEST(ControlConcurrency, EmittersSinkChurnCommandsAndClientsTogether) {
    const DeadlockWatchdog watchdog{std::chrono::seconds(120)};
    constexpr int emitters = 4;
    constexpr int eventsPerEmitter = 1500;
    constexpr int senders = 3;
    constexpr int commandsPerSender = 300;
    // Declared before the service: a sink may still be called with the one event in flight after removal.
    std::vector<std::atomic<int>> replies(senders * commandsPerSender);
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::atomic<bool> churning{true};
    std::atomic<long> delivered{0};
    std::atomic<long> handled{0};

    ServiceWorld world;
    world.input->set(RouteState::bypassed(), "mic");
    world.output->set(activeState(), "speakers");
    world.input->setMonitoringValue(InputMonitoring::on);  // output events then hop into the input queue
    auto meter = std::make_shared<FakeOutputMeter>();
    world.service->controlQueue()->sync(
        [&] { world.service->installOutputMeter([&](EngineEventHandler) { return meter; }); });
    world.service->setEventHandler([&](const EngineEventEnvelope&) { ++handled; });
    const auto service = world.service;

    std::vector<std::thread> producers;
    for (int e = 0; e < emitters; ++e) {
        producers.emplace_back([&, e] {
            for (int i = 0; i < eventsPerEmitter; ++i) {
                switch ((i + e) % 4) {
                case 0:
                    service->emit({1, EngineEvent::monitoring(InputMonitoring::on)});
                    break;
                case 1:
                    service->emit({1, EngineEvent::state(Direction::output, activeState(), "speakers")});
                    break;
                case 2:
                    service->emit({1, EngineEvent::devices(Direction::input, {})});
                    break;
                default:
                    service->emit({1, EngineEvent::error("emitter " + std::to_string(e))});
                    break;
                }
            }
        });
    }
    // Events from the coordinators' own queues, as their observers send them.
    producers.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
            world.output->emitStateOnQueue();
            world.input->emitOnQueue(EngineEvent::monitoring(InputMonitoring::on));
        }
    });
    // Each sender keeps up to 30 of its commands in flight; three together pass the 64 slots now and then.
    std::array<std::atomic<int>, senders> inFlight{};
    for (int s = 0; s < senders; ++s) {
        producers.emplace_back([&, s] {
            for (int i = 0; i < commandsPerSender; ++i) {
                while (inFlight[static_cast<std::size_t>(s)] >= 30) {
                    std::this_thread::yield();
                }
                ++inFlight[static_cast<std::size_t>(s)];
                const auto index = static_cast<std::size_t>(s * commandsPerSender + i);
                Command command = Command::status();
                switch (i % 4) {
                case 1:
                    command = Command::setMeters({MeterFeed::clients});
                    break;
                case 2:
                    command = Command::setBypassed(Direction::output, i % 8 == 2, "speakers");
                    break;
                case 3:
                    command = Command::setMonitoring(InputMonitoring::on);
                    break;
                default:
                    break;
                }
                service->send(envelope(std::move(command)), [&, index, s](EngineCommandOutcome outcome) {
                    if (const auto* error = std::get_if<std::exception_ptr>(&outcome)) {
                        if (localizedDescription(*error) == "The engine command queue is full; try again.") {
                            ++refused;
                        }
                    }
                    ++replies[index];
                    --inFlight[static_cast<std::size_t>(s)];
                    ++answered;
                });
            }
        });
    }
    producers.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            const UUID client;
            service->clientConnected(client);
            service->clientDisconnected(client);
        }
    });

    // Sinks come and go meanwhile: a subscriber box, and a sink that removes itself from inside a delivery.
    std::vector<std::thread> churners;
    for (int c = 0; c < 2; ++c) {
        churners.emplace_back([&] {
            while (churning) {
                auto box = EventSinkBox::create([&](const std::string&) { ++delivered; });
                const auto boxed = service->addSink(box->handler());
                struct Self {
                    std::mutex lock;
                    std::optional<UUID> id;
                };
                const auto self = std::make_shared<Self>();
                const auto own = service->addSink([self, service](const EngineEventEnvelope&) {
                    const std::lock_guard guard{self->lock};
                    if (self->id) {
                        service->removeSink(*std::exchange(self->id, std::nullopt));
                    }
                });
                {
                    const std::lock_guard guard{self->lock};
                    self->id = own;
                }
                std::this_thread::yield();
                if (boxed) {
                    service->removeSink(*boxed);
                }
                const std::lock_guard guard{self->lock};
                if (self->id) {
                    service->removeSink(*std::exchange(self->id, std::nullopt));
                }
            }
        });
    }

    for (auto& thread : producers) {
        thread.join();
    }
    while (answered < senders * commandsPerSender) {
        std::this_thread::yield();
    }
    churning = false;
    for (auto& thread : churners) {
        thread.join();
    }
    world.drain();

    for (const auto& count : replies) {
        EXPECT_EQ(count.load(), 1) << "every command answered exactly once";
    }
    EXPECT_GE(handled.load(), emitters * eventsPerEmitter);
    EXPECT_FALSE(meter->log.lines().empty());
    // Whatever was refused, every slot came back.
    EXPECT_TRUE(eventOf(world.run(Command::status())).has_value());
    std::size_t added = 0;
    while (service->addSink([](const EngineEventEnvelope&) {})) {
        ++added;
    }
    EXPECT_EQ(added, EngineService::maximumEventSinks - 1) << "only the log's sink is left of the churn";
    std::printf("refused %d of %d commands; %ld deliveries to boxes\n", refused.load(), senders * commandsPerSender,
                delivered.load());
}

}  // namespace
}  // namespace brume::test
