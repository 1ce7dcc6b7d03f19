// One render of the route's render context at 192 kHz with a 16-channel ring, for blocks of 64 and 4096
// frames, against the sum of its parts called alone on the same buffers (Baseline...): the ring read or
// write, the matrix or mixer passes, the two peak scans, the chain, the capture-queue writes and the plane
// copies. Output routes: ring to stereo, the worst matrix (a 9.1.6 stream whose 16-channel chain folds onto
// a stereo device: 32 taps, as many as any route has, 16 of them summed), and 16 to 16 by speaker; input
// route: 16 channels with the monitor and the spectrum feed on. The time per block is the per_block counter.
//
// A render consumes what the ring holds (or fills what it takes), so each batch of renders is prepared
// outside the measured time: the output ring refilled, the input ring and the capture queues drained.
#include "RenderPathFixtures.hpp"

#include <Routing/InputMonitorBuffer.hpp>
#include <Routing/PassthroughRouteChain.hpp>
#include <Routing/RouteMatrices.hpp>
#include <Routing/RouteRenderContext.hpp>
#include <Routing/RouteSpectrumFeed.hpp>

#include <BrumeCore/ChannelMixer.hpp>
#include <BrumeCore/SpeakerLayout.hpp>

#include <Accelerate/Vector.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace {

using brume::AudioDirection;
using brume::RouteMatrices;
using brume::RouteRenderContext;
using brume::SpeakerList;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t ringChannels = 16;
constexpr double rate = 192000.0;
// Frames per batch: the ring holds 16384, the capture queues as much.
constexpr std::uint32_t batchFrames = 12288;

enum class Route { stereo, fold, wide, input };

struct Widths {
    std::uint32_t p, c, h;
};

Widths widthsOf(Route route) {
    switch (route) {
        case Route::stereo: return {2, 2, 2};
        case Route::fold: return {16, 16, 2};
        case Route::wide: return {16, 16, 16};
        case Route::input: return {16, 16, 16};
    }
    return {2, 2, 2};
}

SpeakerList deviceSpeakers(std::uint32_t width) {
    if (const auto named = brume::SpeakerLayout::speakers(width)) {
        return SpeakerList(named->begin(), named->end());
    }
    return brume::SpeakerLayout::discrete(width);
}

std::vector<float> signal(std::size_t samples) {
    std::vector<float> data(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        data[i] = static_cast<float>(i % 977) / 977.0F - 0.5F;
    }
    return data;
}

// One route with everything its render touches, and the batch preparation both sides share.
struct Bench {
    explicit Bench(Route which)
        : route(which), widths(widthsOf(which)), ring(ringChannels), device(widths.h, 0.25F),
          source(signal(std::size_t{ringChannels} * batchFrames)), discard(std::size_t{ringChannels} * batchFrames) {
        const bool input = which == Route::input;
        if (input) {
            monitor = std::make_shared<brume::InputMonitorBuffer>(2);
            monitor->ring().setEnabled(true);
            feed = brume::RouteSpectrumFeed::make(widths.c, rate);
            feed->setEnabled(true);
        } else {
            matrices = brume::makeRouteMatrices(widths.p, widths.c, ringChannels, deviceSpeakers(widths.h));
        }
        chain = std::make_shared<brume::PassthroughRouteChain>(widths.c);
        context = std::make_shared<RouteRenderContext>(chain, widths.c, widths.h, ring.transport,
                                                       input ? AudioDirection::input : AudioDirection::output, monitor,
                                                       feed, matrices);
        chainPlanes.assign(widths.c, std::vector<float>(4096, 0.0F));
        scratch.assign(std::max(widths.h, ringChannels), std::vector<float>(4096, 0.0F));
        storage.assign(std::size_t{ringChannels} * 4096, 0.0F);
        for (auto& plane : chainPlanes) {
            chainPointers.push_back(plane.data());
        }
        for (auto& plane : scratch) {
            scratchPointers.push_back(plane.data());
        }
        for (std::uint32_t c = 0; c < widths.c; ++c) {
            monitorPointers.push_back(chainPointers[std::min<std::size_t>(c, 1)]);
        }
        // The output reader starts waiting: one render finds the frames, the next plays them.
        prepare();
        context->render(device.list(), 64);
    }

    void prepare() {
        auto& transport = *ring.transport;
        if (route == Route::input) {
            while (transport.inputRing()->read(discard.data(), 4096) > 0) {
            }
            monitor->ring().drain();
            feed->ring().drain();
        } else {
            transport.outputRing()->write(source.data(), batchFrames - transport.outputRing()->availableFrames());
        }
    }

    // Everything render does for one block, each part called on its own.
    void parts(std::uint32_t frames) {
        auto& transport = *ring.transport;
        const std::span<const float* const> chainIn(reinterpret_cast<const float* const*>(chainPointers.data()),
                                                    widths.c);
        const std::span<float* const> chainOut(chainPointers.data(), widths.c);
        const auto peaks = [&] {
            for (const float* plane : chainPointers) {
                float peak = 0;
                platform::accelerate::vDSP_maxmgv(plane, 1, &peak, frames);
                benchmark::DoNotOptimize(peak);
            }
        };
        auto* list = device.list();
        if (route == Route::input) {
            for (std::uint32_t k = 0; k < widths.h; ++k) {
                std::memcpy(scratchPointers[k], list->mBuffers[k].mData, frames * 4);
            }
            brume::ChannelMixer::mixPlanes({reinterpret_cast<const float* const*>(scratchPointers.data()), widths.h},
                                           std::min(widths.c, widths.h), chainOut, widths.c, frames);
            peaks();
            benchmark::DoNotOptimize(chain->render(chainIn, chainOut, frames));
            monitor->ring().write(monitorPointers.data(), 2, frames);
            peaks();
            feed->ring().write(chainIn.data(), widths.c, frames);
            std::vector<float*>& ringPlanes = storagePointers;
            ringPlanes.clear();
            for (std::uint32_t r = 0; r < ringChannels; ++r) {
                ringPlanes.push_back(storage.data() + std::size_t{r} * frames);
            }
            brume::ChannelMixer::mixPlanes(chainIn, widths.c, ringPlanes, ringChannels, frames);
            benchmark::DoNotOptimize(transport.write(storage.data(), frames));
            brume::ChannelMixer::mixPlanes(chainIn, widths.c, {scratchPointers.data(), widths.h}, widths.h, frames);
        } else {
            benchmark::DoNotOptimize(transport.read(storage.data(), frames));
            ringSources.clear();
            for (std::uint32_t r = 0; r < ringChannels; ++r) {
                ringSources.push_back(storage.data() + std::size_t{r} * frames);
            }
            matrices->ring().apply(ringSources, chainOut, frames);
            peaks();
            benchmark::DoNotOptimize(chain->render(chainIn, chainOut, frames));
            peaks();
            matrices->hardware().apply(chainIn, {scratchPointers.data(), widths.h}, frames);
        }
        for (std::uint32_t k = 0; k < widths.h; ++k) {
            std::memcpy(list->mBuffers[k].mData, scratchPointers[k], frames * 4);
        }
    }

    Route route;
    Widths widths;
    renderpath::AttachedTransport ring;
    renderpath::DeviceBuffers device;
    std::vector<float> source;
    std::vector<float> discard;
    std::shared_ptr<brume::InputMonitorBuffer> monitor;
    std::shared_ptr<brume::RouteSpectrumFeed> feed;
    std::optional<RouteMatrices> matrices;
    std::shared_ptr<brume::PassthroughRouteChain> chain;
    std::shared_ptr<RouteRenderContext> context;

    std::vector<std::vector<float>> chainPlanes;
    std::vector<std::vector<float>> scratch;
    std::vector<float> storage;
    std::vector<float*> chainPointers;
    std::vector<float*> scratchPointers;
    std::vector<const float*> monitorPointers;
    std::vector<float*> storagePointers;
    std::vector<const float*> ringSources;
};

template <bool Render>
void run(benchmark::State& state, Route route) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t renders = batchFrames / frames;  // a batch moves batchFrames either way
    Bench bench(route);
    bench.storagePointers.reserve(ringChannels);
    bench.ringSources.reserve(ringChannels);
    for (auto _ : state) {
        bench.prepare();
        const auto start = Clock::now();
        for (std::uint32_t i = 0; i < renders; ++i) {
            if constexpr (Render) {
                benchmark::DoNotOptimize(bench.context->render(bench.device.list(), frames));
            } else {
                bench.parts(frames);
            }
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    // An iteration is a batch; this is the time of one block.
    state.counters["per_block"] =
        benchmark::Counter(renders, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if constexpr (Render) {
        state.counters["errors"] = static_cast<double>(bench.context->renderErrorCounter().load());
    }
    // The block's real-time budget at 192 kHz, in seconds like the time per block.
    state.counters["budget"] = frames / rate;
}

void BaselinePartsOutputStereo(benchmark::State& state) { run<false>(state, Route::stereo); }
void RenderOutputStereo(benchmark::State& state) { run<true>(state, Route::stereo); }
void BaselinePartsOutputFold(benchmark::State& state) { run<false>(state, Route::fold); }
void RenderOutputFold(benchmark::State& state) { run<true>(state, Route::fold); }
void BaselinePartsOutputWide(benchmark::State& state) { run<false>(state, Route::wide); }
void RenderOutputWide(benchmark::State& state) { run<true>(state, Route::wide); }
void BaselinePartsInput(benchmark::State& state) { run<false>(state, Route::input); }
void RenderInput(benchmark::State& state) { run<true>(state, Route::input); }

BENCHMARK(BaselinePartsOutputStereo)->Arg(64)->Arg(4096)->UseManualTime();
BENCHMARK(RenderOutputStereo)->Arg(64)->Arg(4096)->UseManualTime();
BENCHMARK(BaselinePartsOutputFold)->Arg(64)->Arg(4096)->UseManualTime();
BENCHMARK(RenderOutputFold)->Arg(64)->Arg(4096)->UseManualTime();
BENCHMARK(BaselinePartsOutputWide)->Arg(64)->Arg(4096)->UseManualTime();
BENCHMARK(RenderOutputWide)->Arg(64)->Arg(4096)->UseManualTime();
BENCHMARK(BaselinePartsInput)->Arg(64)->Arg(4096)->UseManualTime();
BENCHMARK(RenderInput)->Arg(64)->Arg(4096)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
