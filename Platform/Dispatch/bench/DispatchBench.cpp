// What a step of virtual time and a sync cost, against the bare call of the same work (baseline): one
// timer firing per advance, on a pool queue and on an own-thread queue, and a sync onto an idle queue.
#include <Dispatch/Dispatch.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

namespace {

using namespace platform::dispatch;
using namespace std::chrono_literals;

int counter = 0;

void BaselineDirectCall(benchmark::State& state) {
    const std::function<void()> work = [] { benchmark::DoNotOptimize(++counter); };
    for (auto _ : state) {
        work();
    }
}
BENCHMARK(BaselineDirectCall);

void virtualTimerStep(benchmark::State& state, Queue::Thread thread) {
    VirtualTime::enable();
    {
        const auto queue = Queue::create("bench.timer", thread);
        const auto timer = Timer::create(queue);
        timer->schedule(Time::now() + 10ms, 10ms);
        timer->setEventHandler([] { benchmark::DoNotOptimize(++counter); });
        timer->resume();
        for (auto _ : state) {
            VirtualTime::advance(10ms);
        }
    }
    VirtualTime::disable();
}

void VirtualTimerStepOnPoolQueue(benchmark::State& state) { virtualTimerStep(state, Queue::Thread::shared); }
BENCHMARK(VirtualTimerStepOnPoolQueue);

void VirtualTimerStepOnOwnThreadQueue(benchmark::State& state) { virtualTimerStep(state, Queue::Thread::own); }
BENCHMARK(VirtualTimerStepOnOwnThreadQueue);

void SyncOntoIdleQueue(benchmark::State& state) {
    const auto queue = Queue::create("bench.sync");
    for (auto _ : state) {
        queue->sync([] { benchmark::DoNotOptimize(++counter); });
    }
}
BENCHMARK(SyncOntoIdleQueue);

}  // namespace

BENCHMARK_MAIN();
