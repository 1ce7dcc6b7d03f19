// What the unit interface costs the built-in effects: Gain and the three-band equaliser rendered through
// AudioUnitRender (a render callback handing the input planes over in place, the output written into the
// caller's planes) against the same signal processing called on the planes directly (Baseline...), at 2 and
// 16 channels and 64, 512 and 4096 frames. The "per_frame_channel" counter is the time per sample.
#include "EffectDSP.hpp"

#include <AudioToolbox/AudioToolbox.hpp>

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

namespace at = platform::audiotoolbox;
namespace detail = platform::audiotoolbox::detail;

// Length of every plane and also the slice limit given to the unit, which takes it by address. The
// largest frame count in `shapes` must not exceed it, or the kernels would run past the end of the
// planes.
constexpr std::uint32_t planeFrames = 4096;

// Input and output planes with a signal in them.
struct Planes {
    explicit Planes(std::uint32_t channels)
        : input(channels, std::vector<float>(planeFrames)), output(channels, std::vector<float>(planeFrames)) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            for (std::uint32_t i = 0; i < planeFrames; ++i) {
                // The channel number shifts the phase by one radian per channel, so no two planes
                // carry the same samples.
                input[c][i] = 0.5f * std::sin(0.013f * static_cast<float>(i) + static_cast<float>(c));
            }
        }
    }
    std::vector<std::vector<float>> input;
    std::vector<std::vector<float>> output;
};

void count(benchmark::State& state, std::uint32_t channels, std::uint32_t frames) {
    // The rate flag multiplies the value by the iteration count and divides by the elapsed time;
    // the invert flag turns samples per second into seconds per sample. With 2 channels and 64
    // frames an iteration is 128 samples, so 1000 iterations in 128 microseconds give 1 ns.
    const auto perSample = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
    state.counters["per_frame_channel"] = benchmark::Counter(static_cast<double>(channels) * frames, perSample);
}

// A unit opened the way a host chain opens it, rendering from `planes`.
class Rendered {
public:
    // Opens the unit in a fixed order: formats, callback and slice limit are set first, and
    // initialisation comes last, when the unit knows its whole configuration. The result of that
    // last step is what ok() reports, and run() asks for it before it renders anything.
    Rendered(const at::AudioComponentDescription& description, Planes& planes, std::uint32_t channels)
        : planes_(planes), channels_(channels), list_(platform::hal::audioBufferListByteCount(channels)) {
        const auto component = at::AudioComponentFindNext(nullptr, &description);
        at::AudioComponentInstanceNew(component, &unit_);
        namespace flags = platform::audioserverplugin::formatFlags;
        // In a non-interleaved format the packet and frame sizes describe one channel's buffer, so
        // both stay at 4 bytes whether there are 2 or 16 channels.
        const at::AudioStreamBasicDescription format{48000, platform::audioserverplugin::linearPCMFormat,
                                                     flags::isFloat | flags::isPacked | flags::isNonInterleaved,
                                                     4, 1, 4, channels, 32, 0};
        for (const auto scope : {at::unitScope::input, at::unitScope::output}) {
            at::AudioUnitSetProperty(unit_, at::unitProperty::streamFormat, scope, 0, &format, sizeof format);
        }
        // The unit keeps `this` as the callback's context, so the object has to stay at its
        // address for as long as the unit can render.
        const at::AURenderCallbackStruct callback{&Rendered::pull, this};
        at::AudioUnitSetProperty(unit_, at::unitProperty::setRenderCallback, at::unitScope::input, 0, &callback,
                                 sizeof callback);
        at::AudioUnitSetProperty(unit_, at::unitProperty::maximumFramesPerSlice, at::unitScope::global, 0, &planeFrames,
                                 sizeof planeFrames);
        initialized_ = at::AudioUnitInitialize(unit_) == 0;
    }
    ~Rendered() { at::AudioComponentInstanceDispose(unit_); }
    // A copy would dispose of the same unit a second time, and the callback would still lead to
    // the first object. Deleting the copies also rules out implicit moves.
    Rendered(const Rendered&) = delete;
    Rendered& operator=(const Rendered&) = delete;

    bool ok() const noexcept { return initialized_; }
    at::AudioUnit unit() const noexcept { return unit_; }

    // Renders one block into the output planes. The buffer list is filled in afresh on each call,
    // so nothing a previous render left in it matters. `frames` may be at most planeFrames, the
    // length of the planes behind the pointers.
    at::OSStatus render(std::uint32_t frames) noexcept {
        auto* buffers = reinterpret_cast<at::AudioBufferList*>(list_.data());
        buffers->mNumberBuffers = channels_;
        for (std::uint32_t c = 0; c < channels_; ++c) {
            // One channel per buffer, with the size in bytes: 512 frames make 2048.
            buffers->mBuffers[c] = {1, frames * 4, planes_.output[c].data()};
        }
        at::AudioTimeStamp stamp{};
        stamp.mSampleTime = sampleTime_;
        stamp.mFlags = at::timeStampFlags::sampleTimeValid;
        // Each block starts where the last one ended, so with 512 frames the stamps read 0, 512,
        // 1024, and the unit sees an unbroken stream.
        sampleTime_ += frames;
        at::AudioUnitRenderActionFlags flags = 0;
        return at::AudioUnitRender(unit_, &flags, &stamp, 0, frames, buffers);
    }

private:
    // Static because the callback is a plain function pointer; `context` brings the object back.
    // It points the buffers at the input planes instead of copying samples into them, which keeps
    // the cost of a copy out of the measurement.
    static at::OSStatus pull(void* context, at::AudioUnitRenderActionFlags*, const at::AudioTimeStamp*, std::uint32_t,
                             std::uint32_t frames, at::AudioBufferList* data) {
        auto& self = *static_cast<Rendered*>(context);
        for (std::uint32_t c = 0; c < self.channels_; ++c) {
            data->mBuffers[c] = {1, frames * 4, self.planes_.input[c].data()};
        }
        return 0;
    }

    // Held by reference, so the planes must outlive this object. The benchmarks declare them
    // first, which means they are destroyed last.
    Planes& planes_;
    const std::uint32_t channels_;
    std::vector<std::uint8_t> list_;
    at::AudioUnit unit_ = nullptr;
    bool initialized_ = false;
    double sampleTime_ = 0;
};

// The timed loop shared by the unit benchmarks. A unit that failed to initialise is reported as an
// error before the loop starts, and a failed render ends the loop, so neither passes for a fast
// result.
void run(benchmark::State& state, Rendered& rendered, Planes& planes, std::uint32_t channels, std::uint32_t frames) {
    if (!rendered.ok()) {
        state.SkipWithError("the unit did not initialise");
        return;
    }
    for (auto _ : state) {
        if (rendered.render(frames) != 0) {
            state.SkipWithError("render failed");
            break;
        }
        // These two calls make the compiler treat the output as read and memory as changed, so it
        // can't drop the work of an iteration.
        benchmark::DoNotOptimize(planes.output[channels - 1].data());
        benchmark::ClobberMemory();
    }
    count(state, channels, frames);
}

void BaselineGainKernel(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const auto frames = static_cast<std::uint32_t>(state.range(1));
    Planes planes(channels);
    // Worked out before the loop, so the baseline times the sample processing alone. The -6
    // matches the parameter that GainUnit sets.
    const float gain = detail::decibelsToGain(-6);
    for (auto _ : state) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            detail::applyGain(planes.input[c].data(), planes.output[c].data(), frames, gain);
        }
        benchmark::DoNotOptimize(planes.output[channels - 1].data());
        benchmark::ClobberMemory();
    }
    count(state, channels, frames);
}

void GainUnit(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const auto frames = static_cast<std::uint32_t>(state.range(1));
    Planes planes(channels);
    Rendered rendered(at::effects::gain, planes, channels);
    at::AudioUnitSetParameter(rendered.unit(), at::effects::gainParameter::gain, at::unitScope::global, 0, -6, 0);
    run(state, rendered, planes, channels, frames);
}

// The equaliser's three bands boosted and cut, so that every section works.
constexpr detail::ThreeBandEqualiser::Settings equaliserSettings{120, 6, 0.7071f, 1200, -4, 1.5f, 9000, 3, 0.9f};

void BaselineEqualiserKernel(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const auto frames = static_cast<std::uint32_t>(state.range(1));
    Planes planes(channels);
    detail::ThreeBandEqualiser equaliser;
    equaliser.configure(48000, equaliserSettings);
    for (auto _ : state) {
        for (std::uint32_t c = 0; c < channels; ++c) {
            // One equaliser serves all the channels, and the channel number goes along with each
            // call.
            equaliser.process(planes.input[c].data(), planes.output[c].data(), frames, c);
        }
        benchmark::DoNotOptimize(planes.output[channels - 1].data());
        benchmark::ClobberMemory();
    }
    count(state, channels, frames);
}

void EqualiserUnit(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const auto frames = static_cast<std::uint32_t>(state.range(1));
    Planes planes(channels);
    Rendered rendered(at::effects::equaliser, planes, channels);
    // The position in the settings array doubles as the parameter id, so the order of
    // `equaliserSettings` must agree with the unit's parameter numbering. Both equaliser
    // benchmarks read the same array and so run the same bands.
    for (std::uint32_t i = 0; i < equaliserSettings.size(); ++i) {
        at::AudioUnitSetParameter(rendered.unit(), i, at::unitScope::global, 0, equaliserSettings[i], 0);
    }
    run(state, rendered, planes, channels, frames);
}

// ArgsProduct pairs each channel count with each frame count, giving 2 * 3 = 6 runs per benchmark.
// The first list arrives as range(0) and the second as range(1).
const std::vector<std::vector<std::int64_t>> shapes{{2, 16}, {64, 512, 4096}};

// Kernel and unit run over the same shapes, so subtracting a baseline from the unit's time at the
// same shape leaves the cost of the interface.
BENCHMARK(BaselineGainKernel)->ArgsProduct(shapes)->ArgNames({"channels", "frames"});
BENCHMARK(GainUnit)->ArgsProduct(shapes)->ArgNames({"channels", "frames"});
BENCHMARK(BaselineEqualiserKernel)->ArgsProduct(shapes)->ArgNames({"channels", "frames"});
BENCHMARK(EqualiserUnit)->ArgsProduct(shapes)->ArgNames({"channels", "frames"});

}  // namespace

BENCHMARK_MAIN();
