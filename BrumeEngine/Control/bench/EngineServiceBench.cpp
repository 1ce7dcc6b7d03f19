// The service's two hot paths against what they are built from: emit to N sinks (the registry copied under
// its lock, each sink called outside it) against calling N sinks directly, and a command's round trip
// (admission, the control queue, the reply) against a bare round trip through a serial queue.
#include <Control/EngineService.hpp>

#include <Dispatch/Queue.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using namespace brume;
namespace dispatch = platform::dispatch;

// Does no routing work, so that the benchmarks time the service itself. Only the state and device
// reads cost anything: each is a blocking hop through this coordinator's own queue, the hop that
// the queue baseline imitates.
class IdleCoordinator final : public RouteCoordinating {
public:
    explicit IdleCoordinator(AudioDirection direction) : direction_(direction) {}
    AudioDirection direction() const override { return direction_; }
    void setEventHandler(EngineEventHandler) override {}
    const std::shared_ptr<dispatch::Queue>& controlQueue() const override { return queue_; }
    RouteState state() override {
        // Blocks the caller until the queue has run the block, so it must not be called from that
        // same serial queue.
        return queue_->sync([] { return RouteState::bypassed(); });
    }
    std::optional<std::string> activeDeviceUID() override {
        return queue_->sync([] { return std::optional<std::string>{"mic"}; });
    }
    void apply(const RouteTransaction&) override {}
    void setBypassed(bool, const std::string&) override {}
    std::shared_ptr<LiveAudioUnitHandle> liveAudioUnit(const UUID&, const std::string&) override { return nullptr; }
    void stop() override {}
    RouteCounterSnapshot counters() override { return {}; }
    void setSessionState(RouteSessionState) override {}
    void setMonitoring(InputMonitoring, const std::optional<std::string>&) override {}
    InputMonitoring monitoring() override { return InputMonitoring::off; }

private:
    const AudioDirection direction_;
    // One queue per coordinator, so the input and output sides never wait on each other here.
    const std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::create("bench.route-control");
};

class NoEditors final : public AudioUnitEditorHosting {
public:
    void closeAll() override {}
    void open(std::shared_ptr<LiveAudioUnitHandle>, AudioDirection, UUID, StateHandler, ErrorHandler) override {}
};
class NoDevices final : public PhysicalDeviceInventoryProvider {
public:
    std::vector<AudioDeviceIdentity> devices(AudioDirection) override { return {}; }
};
class NoComponents final : public AUComponentListing {
public:
    std::vector<AUComponentDescriptor> components(AudioDirection, std::uint32_t) const override { return {}; }
};
class FixedPermissions final : public EnginePermissionProviding {
public:
    PermissionSnapshot snapshot() override { return {PermissionState::granted, PermissionState::notDetermined}; }
    // Completes on the calling thread, before the request returns.
    void request(EnginePermission, std::function<void()> completion) override { completion(); }
};

std::shared_ptr<EngineService> makeService() {
    return EngineService::create(std::make_shared<IdleCoordinator>(AudioDirection::input),
                                 std::make_shared<IdleCoordinator>(AudioDirection::output),
                                 std::make_shared<NoComponents>(), std::make_shared<NoEditors>(),
                                 std::make_shared<NoDevices>(), std::make_shared<FixedPermissions>());
}

// The envelope is built on the first call and reused, so the loops time delivery and not the
// making of an event.
const EngineEventEnvelope& event() {
    static const EngineEventEnvelope envelope{1, EngineEvent::routeLevel(AudioDirection::input, RouteLevels{0.5F, 0.25F})};
    return envelope;
}

void EmitToSinks(benchmark::State& state) {
    const auto service = makeService();
    std::atomic<std::uint64_t> calls{0};
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        service->addSink([&](const EngineEventEnvelope& envelope) {
            benchmark::DoNotOptimize(&envelope);
            // Gives each sink a small effect that cannot be optimized away. Relaxed order is
            // enough, as only the total matters and no other data is published through it.
            calls.fetch_add(1, std::memory_order_relaxed);
        });
    }
    for (auto _ : state) {
        service->emit(event());
    }
    benchmark::DoNotOptimize(calls.load());
}
// The same sink counts as the baseline, so rows pair up: the difference at 64 sinks is what the
// lock and the registry copy add.
BENCHMARK(EmitToSinks)->Arg(1)->Arg(8)->Arg(64);

void BaselineCallSinks(benchmark::State& state) {
    std::atomic<std::uint64_t> calls{0};
    std::vector<EngineEventSink> sinks;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        // The same body held in the same sink type as above, so both sides pay equally for the
        // indirect call.
        sinks.emplace_back([&](const EngineEventEnvelope& envelope) {
            benchmark::DoNotOptimize(&envelope);
            calls.fetch_add(1, std::memory_order_relaxed);
        });
    }
    for (auto _ : state) {
        for (const auto& sink : sinks) {
            sink(event());
        }
    }
    benchmark::DoNotOptimize(calls.load());
}
BENCHMARK(BaselineCallSinks)->Arg(1)->Arg(8)->Arg(64);

// Waits for one signal per round.
class Round {
public:
    void signal() {
        const std::lock_guard guard{lock_};
        done_ = true;
        // Notifying under the lock keeps the waiter from returning, and the round from being
        // destroyed, while the condition variable is still in use.
        changed_.notify_one();
    }
    void wait() {
        std::unique_lock lock{lock_};
        // The predicate covers a signal that arrives before the wait begins, as well as spurious
        // wakeups.
        changed_.wait(lock, [&] { return done_; });
        // Consumes the signal for the next round. Two signals without a wait between them would
        // count as one.
        done_ = false;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
};

void CommandRoundTrip(benchmark::State& state) {
    const auto service = makeService();
    Round round;
    // Built once outside the loop, so constructing the command is not timed.
    const EngineCommandEnvelope command{2, EngineCommand::setMeters({MeterFeed::routeLevels})};
    for (auto _ : state) {
        service->send(command, [&](EngineCommandOutcome outcome) {
            benchmark::DoNotOptimize(&outcome);
            round.signal();
        });
        // Keeps one command in flight at a time, so the result is latency and not throughput, and
        // `round` outlives the reply that refers to it.
        round.wait();
    }
}
BENCHMARK(CommandRoundTrip);

void BaselineQueueRoundTrip(benchmark::State& state) {
    const auto queue = dispatch::Queue::create("bench.control");
    // Must be a second queue: a blocking call from a serial queue onto itself would never return.
    const auto coordinatorQueue = dispatch::Queue::create("bench.route-control");
    Round round;
    for (auto _ : state) {
        // The same hops a command makes: onto the control queue, two reads through the coordinator's queue.
        queue->async([&] {
            coordinatorQueue->sync([] {});
            coordinatorQueue->sync([] {});
            round.signal();
        });
        round.wait();
    }
}
BENCHMARK(BaselineQueueRoundTrip);

}  // namespace

// Defines `main`, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
