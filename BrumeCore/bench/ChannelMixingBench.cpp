// Matrix apply and count-based mixing, per block size, each against a memcpy of its larger side: every case
// here has 16 planes on one side (16 -> 2 reads 16 planes, 2 -> 16 writes 16), so each is compared with
// BaselineMemcpy16Planes; BaselineMemcpy2Planes shows what the narrow side alone would cost.
#include <BrumeCore/ChannelMatrix.hpp>
#include <BrumeCore/ChannelMixer.hpp>
#include <BrumeCore/SpeakerLayout.hpp>

#include <BrumeTest/RepeatedBenchmarks.hpp>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Each benchmark fills a source and a destination once, outside the timed loop, then repeats one
// operation on them: a memcpy per plane, a matrix built from two speaker lists, or a mix that is
// told only the channel counts. Planes owns the samples and keeps pointer tables to them in the
// form those calls take, so the three runners share one setup. After each pass, finish makes the
// destination count as used. Throughput is reported in frames, whatever the number of planes, so a
// mix and its baseline compare directly at equal block size.
struct Planes {
    Planes(std::size_t channels, std::size_t frames) : storage(channels, std::vector<float>(frames)) {
        // The ramp carries on from one plane into the next, so planes differ. From 0.001 it climbs
        // in steps of 0.0137 to about 0.905 at sample 66, the first above 0.9, and sample 67
        // restarts at -0.9.
        float value = 0.001f;
        for (auto& plane : storage) {
            for (float& sample : plane) {
                sample = value;
                value = value > 0.9f ? -0.9f : value + 0.0137f;
            }
            pointers.push_back(plane.data());
            constPointers.push_back(plane.data());
        }
    }
    std::vector<std::vector<float>> storage;
    // Both tables point into the inner vectors of storage, so those must not be resized, and a
    // copied Planes would still point at the original's samples.
    std::vector<float*> pointers;
    std::vector<const float*> constPointers;
};

// Handing out the plane's address and then clobbering memory makes the compiler assume the samples
// are read, so it can't drop a pass whose result nothing else uses.
void finish(benchmark::State& state, Planes& dest) {
    benchmark::DoNotOptimize(dest.storage.front().data());
    benchmark::ClobberMemory();
    (void)state;
}

void runBaseline(benchmark::State& state, std::size_t channels) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    Planes source(channels, frames);
    Planes dest(channels, frames);
    for (auto _ : state) {
        for (std::size_t channel = 0; channel < channels; ++channel) {
            std::memcpy(dest.pointers[channel], source.constPointers[channel], frames * sizeof(float));
        }
        finish(state, dest);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void runMatrix(benchmark::State& state, const brume::SpeakerList& from, const brume::SpeakerList& to) {
    const auto frames = state.range(0);
    // Built before the loop, so the timing covers apply alone and not the derivation of the matrix
    // from the speaker lists.
    const brume::ChannelMatrix matrix(from, to);
    Planes source(from.size(), static_cast<std::size_t>(frames));
    Planes dest(to.size(), static_cast<std::size_t>(frames));
    for (auto _ : state) {
        matrix.apply(source.constPointers, dest.pointers, frames);
        finish(state, dest);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

void runMixer(benchmark::State& state, std::size_t sources, std::size_t dests) {
    const auto frames = state.range(0);
    Planes source(sources, static_cast<std::size_t>(frames));
    Planes dest(dests, static_cast<std::size_t>(frames));
    for (auto _ : state) {
        brume::ChannelMixer::mixPlanes(source.constPointers, static_cast<std::int64_t>(sources), dest.pointers,
                                       static_cast<std::int64_t>(dests), frames);
        finish(state, dest);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

brume::SpeakerList layout16() {
    // The dereference relies on a layout existing for 16 channels.
    auto speakers = *brume::SpeakerLayout::speakers(16);
    return {speakers.begin(), speakers.end()};
}

void BaselineMemcpy16Planes(benchmark::State& state) { runBaseline(state, 16); }
void BaselineMemcpy2Planes(benchmark::State& state) { runBaseline(state, 2); }

void ApplyRingToStereo(benchmark::State& state) {
    runMatrix(state, brume::SpeakerLayout::ringSpeakers(16), {brume::Speaker::left, brume::Speaker::right});
}
// The driver's and engine's 16-channel case: the 9.1.6 layout into the ring order, by speaker.
void ApplySixteenToRing(benchmark::State& state) { runMatrix(state, layout16(), brume::SpeakerLayout::ringSpeakers(16)); }

void MixPlanes16To2(benchmark::State& state) { runMixer(state, 16, 2); }
void MixPlanes2To16(benchmark::State& state) { runMixer(state, 2, 16); }

}  // namespace

// With 16 planes of floats, 512 frames make 32 KiB per side and 4096 frames make 256 KiB.
BENCHMARK(BaselineMemcpy16Planes)->Arg(512)->Arg(4096);
BENCHMARK(BaselineMemcpy2Planes)->Arg(512)->Arg(4096);
BENCHMARK(ApplyRingToStereo)->Arg(512)->Arg(4096);
BENCHMARK(ApplySixteenToRing)->Arg(512)->Arg(4096);
BENCHMARK(MixPlanes16To2)->Arg(512)->Arg(4096);
BENCHMARK(MixPlanes2To16)->Arg(512)->Arg(4096);

int main(int argc, char** argv) { return brume::test::runRepeatedBenchmarks(argc, argv); }
