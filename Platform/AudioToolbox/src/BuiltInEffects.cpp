// Gain, the three-band equaliser and the delay as effect units, and their component records.
#include "BuiltInEffects.hpp"

#include "EffectDSP.hpp"

#include <AudioToolbox/EffectComponents.hpp>
#include <AudioToolbox/EffectUnit.hpp>

#include <cmath>
#include <memory>
#include <optional>

namespace platform::audiotoolbox::detail {

namespace {

// Implements gain, equaliser and delay as effect units over the signal processing in
// EffectDSP.hpp, and builds the records from which they are made. Each unit describes its
// parameters to the base class, then reads their values at the start of a block, so a change takes
// effect from one block to the next. The equaliser and the delay depend on prepare having run
// before process, since it sets the filter's rate and allocates the delay line.
class GainUnit final : public EffectUnit {
public:
    // Takes its description from outside so that one class can serve several gain components.
    explicit GainUnit(const AudioComponentDescription& component)
        : EffectUnit({component, effects::version, "Gain", {}, {{effects::gainParameter::gain, "Gain", -96, 24, 0}}}) {}

protected:
    void process(const Block& block) noexcept override {
        const float decibels = parameterValue(0);
        // The power function runs only when the decibels change; otherwise the stored factor is
        // reused. For example, 24 dB gives 10^(24/20), about 15.85.
        if (decibels != decibels_) {
            decibels_ = decibels;
            gain_ = decibelsToGain(decibels);
        }
        for (std::uint32_t c = 0; c < block.channels; ++c) {
            applyGain(block.input[c], block.output[c], block.frames, gain_);
        }
    }

private:
    // The render thread's: the factor for the decibels last seen.
    float decibels_ = 0;
    // Must match the starting decibels: 0 dB is a factor of 1. A first block at 0 dB sees no
    // change and uses this value as it stands.
    float gain_ = 1;
};

class EqualiserUnit final : public EffectUnit {
public:
    EqualiserUnit() : EffectUnit(traits()) {}

protected:
    OSStatus prepare(double rate, std::uint32_t, std::uint32_t) override {
        rate_ = rate;
        // Clears the filter's history so that sound from before does not ring on. The configure
        // below is needed too, because process compares settings only and would miss a new rate.
        filter_.reset();
        filter_.configure(rate_, current());
        return status::noError;
    }

    void process(const Block& block) noexcept override {
        // Coefficients are worked out again only when one of the nine values differs. The history
        // is kept, so the filter carries on across the change.
        if (const auto settings = current(); settings != filter_.settings()) {
            filter_.configure(rate_, settings);
        }
        for (std::uint32_t c = 0; c < block.channels; ++c) {
            filter_.process(block.input[c], block.output[c], block.frames, c);
        }
    }

private:
    // Static because it runs to build the base class, before this class's own members exist. With
    // the default gains of 0 dB each section has b0 = 1, b1 = a1 and b2 = a2, so the sound passes
    // unchanged.
    static EffectTraits traits() {
        namespace p = effects::equaliserParameter;
        return {effects::equaliser,
                effects::version,
                "Three-Band Equaliser",
                {},
                {{p::frequency(0), "Frequency 1", 20, 20000, 100},
                 {p::gain(0), "Gain 1", -24, 24, 0},
                 {p::q(0), "Q 1", 0.1f, 10, 0.7071f},
                 {p::frequency(1), "Frequency 2", 20, 20000, 1000},
                 {p::gain(1), "Gain 2", -24, 24, 0},
                 {p::q(1), "Q 2", 0.1f, 10, 0.7071f},
                 {p::frequency(2), "Frequency 3", 20, 20000, 10000},
                 {p::gain(2), "Gain 3", -24, 24, 0},
                 {p::q(2), "Q 3", 0.1f, 10, 0.7071f}}};
    }

    // Fills the values in the order the filter expects: for band b, frequency at 3b, gain at 3b +
    // 1, Q at 3b + 2. Index 4 is thus the gain of the second band. traits() lists them in the same
    // order.
    ThreeBandEqualiser::Settings current() const noexcept {
        ThreeBandEqualiser::Settings settings{};
        for (std::size_t i = 0; i < settings.size(); ++i) {
            settings[i] = parameterValue(i);
        }
        return settings;
    }

    // Kept because process has to reconfigure without being told the rate.
    double rate_ = 44100;
    ThreeBandEqualiser filter_;
};

class DelayUnit final : public EffectUnit {
public:
    DelayUnit()
        : EffectUnit({effects::delay, effects::version, "Delay", {1, 2},
                      {{effects::delayParameter::delay, "Delay", 0, effects::delayParameter::longest, 0}}}) {}

protected:
    OSStatus prepare(double, std::uint32_t channels, std::uint32_t) override {
        // Allocated here since process must not allocate, and sized for the longest delay so that
        // any later setting fits. A new line starts silent.
        line_.emplace(channels, static_cast<std::uint32_t>(effects::delayParameter::longest));
        return status::noError;
    }
    // Frees the line; process dereferences it unchecked, so it may only run between prepare and
    // this call.
    void unprepare() noexcept override { line_.reset(); }

    void process(const Block& block) noexcept override {
        // Read once, so every channel of the block gets the same delay even if the parameter
        // changes meanwhile.
        const auto delay = samples();
        for (std::uint32_t c = 0; c < block.channels; ++c) {
            line_->process(block.input[c], block.output[c], block.frames, c, delay);
        }
        // Channels share one write position, so it moves only after the loop. Moved inside, with
        // 512 frames the second channel would start writing 512 samples too far on.
        line_->advance(block.frames);
    }

    OSStatus latency(double& seconds) const override {
        // Uses the same whole sample count as process, so the latency matches the delay applied:
        // 480 samples at 48000 Hz is 0.01 seconds.
        seconds = samples() / sampleRate();
        return status::noError;
    }

private:
    // Fractions are dropped, so 100.7 delays by 100 samples. The parameter's minimum of 0 keeps
    // the unsigned conversion in range.
    std::uint32_t samples() const noexcept { return static_cast<std::uint32_t>(std::floor(parameterValue(0))); }

    std::optional<DelayLine> line_;
};

ComponentRecord record(const AudioComponentDescription& description, const char* name, UnitFactory factory) {
    ComponentRecord made;
    made.description = description;
    made.version = effects::version;
    made.name = name;
    made.factory = std::move(factory);
    return made;
}

}  // namespace

std::vector<ComponentRecord> builtInEffectRecords() {
    const auto gain = [](const AudioComponentDescription& description) {
        // The description is captured by value because the factory outlives this call.
        return [description]() -> std::unique_ptr<UnitBase> { return std::make_unique<GainUnit>(description); };
    };
    return {
        record(effects::gain, "Gain", gain(effects::gain)),
        record(effects::equaliser, "Three-Band Equaliser", [] { return std::make_unique<EqualiserUnit>(); }),
        record(effects::delay, "Delay", [] { return std::make_unique<DelayUnit>(); }),
        record(effects::asynchronousGain, "Gain (version 3)", gain(effects::asynchronousGain)),
        record(effects::musicEffectGain, "Gain", gain(effects::musicEffectGain)),
    };
}

}  // namespace platform::audiotoolbox::detail
