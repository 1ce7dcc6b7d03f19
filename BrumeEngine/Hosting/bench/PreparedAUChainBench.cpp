// What the prepared chain costs over its units: chains of 1, 8 and 64 Gain units rendered through the chain
// (in place on the route's planes, as the render path calls it) against the same units rendered directly in
// a loop (Baseline...): each unit pulls the previous unit's planes through a callback and the last one writes
// into the route's planes, with nothing else around it. At 2 and 16 channels and 64, 512 and 4096 frames;
// the "per_frame_channel" counter is the time per sample.
#include <Hosting/AUComponentCatalog.hpp>
#include <Hosting/PreparedAUChain.hpp>

#include <AudioToolbox/AudioToolbox.hpp>

#include <BrumeTest/RepeatedBenchmarks.hpp>
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

namespace at = platform::audiotoolbox;

// Capacity of each plane and the maximum slice given to each directly rendered unit, so no entry
// in shapes may ask for more frames than this.
constexpr std::uint32_t planeFrames = 4096;

const brume::AUComponentDescriptor gain{at::componentType::effect, at::componentSubType::gain,
                                        at::componentManufacturer::standIn, at::effects::version, "Gain"};

// The route's planes, with a signal in them. At 0 dB the gains leave it as it is, so rendering in place
// over and over measures the same work every time.
struct RoutePlanes {
    // The planes get their full size in the initialiser list, before any address is taken. Both
    // pointer lists refer to the same memory, so resizing data or one of its planes later would
    // leave them dangling.
    explicit RoutePlanes(std::uint32_t channels) : data(channels, std::vector<float>(planeFrames)) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            for (std::uint32_t i = 0; i < planeFrames; ++i) {
                // The channel number shifts the phase, so channels carry different signals, and
                // the peak stays at 0.5.
                data[c][i] = 0.5f * std::sin(0.013f * static_cast<float>(i) + static_cast<float>(c));
            }
            writable.push_back(data[c].data());
            readOnly.push_back(data[c].data());
        }
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> writable;
    std::vector<const float*> readOnly;
};

// The rate counter multiplies the value by the iterations and divides by the elapsed time; the
// invert flag turns that into seconds per sample. With 2 channels and 64 frames an iteration
// counts 128 samples, so one taking 1.28 microseconds reports 10 nanoseconds.
void count(benchmark::State& state, std::uint32_t channels, std::uint32_t frames) {
    const auto perSample = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
    state.counters["per_frame_channel"] = benchmark::Counter(static_cast<double>(channels) * frames, perSample);
}

// Gain units configured as the chain configures them, each with planes of its own, rendered one after the
// other by hand.
class DirectUnits {
public:
    DirectUnits(std::uint32_t nodes, std::uint32_t channels, RoutePlanes& route) : channels_(channels), route_(route) {
        namespace flags = platform::audioserverplugin::formatFlags;
        // Samples are not interleaved, so the byte sizes describe a single channel: 4 bytes per
        // packet, 1 frame per packet, 4 bytes per frame, whatever the channel count.
        const at::AudioStreamBasicDescription format{48000, platform::audioserverplugin::linearPCMFormat,
                                                     flags::isFloat | flags::isPacked | flags::isNonInterleaved,
                                                     4, 1, 4, channels, 32, 0};
        // All stages exist before the loop because each unit's callback is given the address of
        // its stage. Growing the vector afterwards would move the stages and break those
        // addresses.
        stages_.resize(nodes);
        for (std::uint32_t k = 0; k < nodes; ++k) {
            auto& stage = stages_[k];
            stage.owner = this;
            stage.index = k;
            stage.unit = brume::AUComponentCatalog().instantiate(gain).audioUnit();
            stage.planes.assign(channels, std::vector<float>(planeFrames));
            for (auto& plane : stage.planes) {
                stage.pointers.push_back(plane.data());
            }
            // The list is held in 64-bit words to align the pointers inside it. Dividing by 8 and
            // adding 1 leaves enough room for a size that is no multiple of 8: 40 bytes get 6
            // words, 44 bytes also get 6.
            stage.list.resize(platform::hal::audioBufferListByteCount(channels) / 8 + 1);
            for (const auto scope : {at::unitScope::input, at::unitScope::output}) {
                at::AudioUnitSetProperty(stage.unit, at::unitProperty::streamFormat, scope, 0, &format, sizeof format);
            }
            const at::AURenderCallbackStruct callback{&DirectUnits::pull, &stage};
            at::AudioUnitSetProperty(stage.unit, at::unitProperty::setRenderCallback, at::unitScope::input, 0,
                                     &callback, sizeof callback);
            at::AudioUnitSetProperty(stage.unit, at::unitProperty::maximumFramesPerSlice, at::unitScope::global, 0,
                                     &planeFrames, sizeof planeFrames);
            // Format, callback and slice size are set before the unit is initialised. After one
            // failure ok_ stays false and later units are created but not initialised; the
            // destructor still disposes of them.
            ok_ = ok_ && at::AudioUnitInitialize(stage.unit) == 0;
        }
    }
    ~DirectUnits() {
        for (auto& stage : stages_) {
            at::AudioComponentInstanceDispose(stage.unit);
        }
    }
    DirectUnits(const DirectUnits&) = delete;
    DirectUnits& operator=(const DirectUnits&) = delete;

    bool ok() const noexcept { return ok_; }

    // Renders the stages in index order, so a stage's input planes are already filled when its
    // callback hands them over. Every stage gets the same time stamp, and the first non-zero
    // status ends the pass.
    at::OSStatus render(std::uint32_t frames) noexcept {
        at::AudioTimeStamp stamp{};
        stamp.mSampleTime = sampleTime_;
        stamp.mFlags = at::timeStampFlags::sampleTimeValid;
        sampleTime_ += frames;
        const auto last = stages_.size() - 1;
        for (std::size_t k = 0; k < stages_.size(); ++k) {
            auto& stage = stages_[k];
            // The list is filled in again for each render, because a unit may change the buffer
            // pointers and sizes in it.
            auto* list = reinterpret_cast<at::AudioBufferList*>(stage.list.data());
            list->mNumberBuffers = channels_;
            for (std::uint32_t c = 0; c < channels_; ++c) {
                // With 8 units, stages 0 to 6 write to their own planes and stage 7 to the
                // route's. A single unit is both first and last, so it reads and writes the
                // route's planes.
                list->mBuffers[c] = {1, frames * 4, k == last ? route_.writable[c] : stage.pointers[c]};
            }
            at::AudioUnitRenderActionFlags flags = 0;
            if (const auto status = at::AudioUnitRender(stage.unit, &flags, &stamp, 0, frames, list); status != 0) {
                return status;
            }
        }
        return 0;
    }

private:
    struct Stage {
        DirectUnits* owner = nullptr;
        std::size_t index = 0;
        at::AudioUnit unit = nullptr;
        std::vector<std::vector<float>> planes;
        std::vector<float*> pointers;
        std::vector<std::uint64_t> list;
    };

    // Called from within the unit's render to supply its input. It passes on pointers and copies
    // no samples; the cast is needed only because the buffer type has no const form.
    static at::OSStatus pull(void* context, at::AudioUnitRenderActionFlags*, const at::AudioTimeStamp*, std::uint32_t,
                             std::uint32_t frames, at::AudioBufferList* data) {
        const auto& stage = *static_cast<Stage*>(context);
        const auto& self = *stage.owner;
        for (std::uint32_t c = 0; c < self.channels_; ++c) {
            const float* source = stage.index == 0 ? self.route_.readOnly[c] : self.stages_[stage.index - 1].pointers[c];
            data->mBuffers[c] = {1, frames * 4, const_cast<float*>(source)};
        }
        return 0;
    }

    const std::uint32_t channels_;
    // Held by reference, so the route must outlive the units; the benchmark declares it first.
    RoutePlanes& route_;
    std::vector<Stage> stages_;
    // Moves on by the frame count at every render, giving the units a continuous timeline across
    // iterations.
    double sampleTime_ = 0;
    bool ok_ = true;
};

void BaselineUnitsRenderedDirectly(benchmark::State& state) {
    const auto nodes = static_cast<std::uint32_t>(state.range(0));
    const auto channels = static_cast<std::uint32_t>(state.range(1));
    const auto frames = static_cast<std::uint32_t>(state.range(2));
    RoutePlanes route(channels);
    DirectUnits units(nodes, channels, route);
    if (!units.ok()) {
        state.SkipWithError("a unit did not initialise");
        return;
    }
    // Creating and initialising the units happens before this loop and stays out of the measured
    // time.
    for (auto _ : state) {
        if (units.render(frames) != 0) {
            state.SkipWithError("render failed");
            break;
        }
        benchmark::DoNotOptimize(route.data[channels - 1].data());
        // Makes the compiler treat the rendered samples as observed, so the writes cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    count(state, channels, frames);
}

void PreparedChain(benchmark::State& state) {
    const auto nodes = static_cast<std::uint32_t>(state.range(0));
    const auto channels = static_cast<std::uint32_t>(state.range(1));
    const auto frames = static_cast<std::uint32_t>(state.range(2));
    RoutePlanes route(channels);
    std::vector<brume::PreparedAUNode> made;
    for (std::uint32_t k = 0; k < nodes; ++k) {
        made.push_back(brume::AUComponentCatalog().instantiate(gain));
    }
    // Uses the same rate, channel count and non-interleaved 32-bit float samples as the direct
    // units, which keeps the two results comparable.
    const auto chain = std::make_shared<brume::PreparedAUChain>(
        std::move(made), brume::AudioStreamFormat{48000, channels, false, brume::AudioSampleRepresentation::float32});
    // Input and output view the same planes, so each iteration renders over the previous one's
    // result.
    const std::span<const float* const> input(route.readOnly);
    const std::span<float* const> output(route.writable);
    for (auto _ : state) {
        if (chain->render(input, output, frames) != 0) {
            state.SkipWithError("render failed");
            break;
        }
        benchmark::DoNotOptimize(route.data[channels - 1].data());
        benchmark::ClobberMemory();
    }
    count(state, channels, frames);
}

// Units, channels and frames, in the order the benchmarks read their ranges. The product gives 3 x
// 2 x 3 = 18 runs for each benchmark.
const std::vector<std::vector<std::int64_t>> shapes{{1, 8, 64}, {2, 16}, {64, 512, 4096}};

BENCHMARK(BaselineUnitsRenderedDirectly)->ArgsProduct(shapes)->ArgNames({"nodes", "channels", "frames"});
BENCHMARK(PreparedChain)->ArgsProduct(shapes)->ArgNames({"nodes", "channels", "frames"});

}  // namespace

int main(int argc, char** argv) { return brume::test::runRepeatedBenchmarks(argc, argv); }
