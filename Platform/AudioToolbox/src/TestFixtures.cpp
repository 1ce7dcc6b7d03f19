// The test fixtures: pass-through effect units with one twist each.
#include <AudioToolbox/TestFixtures.hpp>

#include <AudioToolbox/EffectUnit.hpp>


#include <algorithm>
#include <cstring>

namespace platform::audiotoolbox::test {

namespace {

// Builds component records whose factories make effect units that copy input to output, each
// variant departing from that in one respect. The variants override a single stage of the base
// effect unit and otherwise defer to PassThrough, so the ordinary property and render paths stay
// in use. Probing units share a log of fixed capacity, which they write from process and a test
// reads through renders().
EffectTraits traitsOf(const Fixture& fixture) {
    return {fixture.description, 0x10000, "Fixture", fixture.channelCounts, {{0, "Parameter", -1000, 1000, 0}}};
}

// The description here is the same one that traitsOf gives the unit, so the registry and the unit
// agree on the component's identity.
ComponentRecord recordOf(const Fixture& fixture, UnitFactory factory) {
    ComponentRecord record;
    record.description = fixture.description;
    record.version = 0x10000;
    record.name = "Fixture";
    record.factory = std::move(factory);
    return record;
}

class PassThrough : public EffectUnit {
public:
    explicit PassThrough(const Fixture& fixture) : EffectUnit(traitsOf(fixture)) {}

protected:
    void process(const Block& block) noexcept override {
        for (std::uint32_t c = 0; c < block.channels; ++c) {
            // When input and output are the same plane there is nothing to copy. Otherwise memmove
            // also copes with planes that partly overlap; 512 frames move 2048 bytes with
            // four-byte floats.
            if (block.output[c] != block.input[c]) {
                std::memmove(block.output[c], block.input[c], std::size_t{block.frames} * sizeof(float));
            }
        }
    }
};

// Returns the chosen status at one step and behaves as a pass-through at the others. The base is
// not called at the failing step, so its state stays as it was; a failure of noError would thus
// report success with the work left undone.
class Failing final : public PassThrough {
public:
    Failing(const Fixture& fixture, UnitStep step, OSStatus failure)
        : PassThrough(fixture), step_(step), failure_(failure) {}

    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
                         std::uint32_t size) override {
        if (fails(id, scope)) {
            return failure_;
        }
        return PassThrough::setProperty(id, scope, element, data, size);
    }
    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
                         std::uint32_t& size) override {
        // Latency is the one step that fails on reading; the property steps listed in fails() are
        // refused only when set.
        if (step_ == UnitStep::latency && id == unitProperty::latency) {
            return failure_;
        }
        return PassThrough::getProperty(id, scope, element, data, size);
    }
    OSStatus setParameter(AudioUnitParameterID id, AudioUnitScope scope, AudioUnitElement element,
                          AudioUnitParameterValue value, std::uint32_t offset) override {
        // Refuses whichever parameter is set, whatever its id, scope or value.
        if (step_ == UnitStep::parameter) {
            return failure_;
        }
        return PassThrough::setParameter(id, scope, element, value, offset);
    }
    OSStatus initialize() override { return step_ == UnitStep::initialize ? failure_ : PassThrough::initialize(); }
    OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, std::uint32_t bus,
                    std::uint32_t frames, AudioBufferList* data) noexcept override {
        return step_ == UnitStep::render ? failure_ : PassThrough::render(flags, timeStamp, bus, frames, data);
    }

private:
    // Stream format needs the scope as well, to tell the input step from the output step; the
    // other properties fail in any scope. Steps handled in their own overrides, such as initialize
    // and render, reach the default.
    bool fails(AudioUnitPropertyID id, AudioUnitScope scope) const noexcept {
        switch (step_) {
        case UnitStep::inputFormat:
            return id == unitProperty::streamFormat && scope == unitScope::input;
        case UnitStep::outputFormat:
            return id == unitProperty::streamFormat && scope == unitScope::output;
        case UnitStep::renderCallback:
            return id == unitProperty::setRenderCallback;
        case UnitStep::classInfoFromDocument:
            return id == unitProperty::classInfoFromDocument;
        case UnitStep::classInfo:
            return id == unitProperty::classInfo;
        case UnitStep::maximumFrames:
            return id == unitProperty::maximumFramesPerSlice;
        default:
            return false;
        }
    }

    const UnitStep step_;
    const OSStatus failure_;
};

class Probe final : public PassThrough {
public:
    // Member order matters: log_ is declared before instance_, so it is already set when join() is
    // called through it.
    Probe(const Fixture& fixture, std::shared_ptr<ProbeLog> log)
        : PassThrough(fixture), log_(std::move(log)), instance_(log_->join()) {}

protected:
    void process(const Block& block) noexcept override {
        // Action flags may be absent and are then logged as 0, whereas the time stamp is read
        // unchecked and must be present.
        ProbeRender render{instance_,
                           std::this_thread::get_id(),
                           0,
                           block.frames,
                           block.channels,
                           block.timeStamp->mSampleTime,
                           block.timeStamp->mFlags,
                           block.actionFlags != nullptr ? *block.actionFlags : 0,
                           {},
                           {}};
        // Plane addresses are logged, not samples, which lets a test see whether rendering was in
        // place. Channels beyond the entry's fixed room are left out.
        for (std::uint32_t c = 0; c < block.channels && c < render.input.size(); ++c) {
            render.input[c] = block.input[c];
            render.output[c] = block.output[c];
        }
        log_->record(render);
        PassThrough::process(block);
    }

private:
    const std::shared_ptr<ProbeLog> log_;
    const std::size_t instance_;
};

// Changes how the unit treats its host, not the audio: the pull offset is set once at
// construction, and output buffers are swapped on each render if asked.
class Misbehaving final : public PassThrough {
public:
    Misbehaving(const Fixture& fixture, Misbehaviour misbehaviour) : PassThrough(fixture), misbehaviour_(misbehaviour) {
        setPullFrameOffset(misbehaviour.pullFrameOffset);
    }

    OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, std::uint32_t bus,
                    std::uint32_t frames, AudioBufferList* data) noexcept override {
        if (misbehaviour_.swapsOutputData && data != nullptr) {
            // With no mData the base writes into planes of its own and points the caller's buffers there.
            for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c) {
                // This changes the caller's own buffer list, so after the render the caller must
                // read mData again and not rely on the pointers it passed in.
                data->mBuffers[c].mData = nullptr;
            }
        }
        return PassThrough::render(flags, timeStamp, bus, frames, data);
    }

private:
    const Misbehaviour misbehaviour_;
};

class Latency final : public PassThrough {
public:
    Latency(const Fixture& fixture, LatencyAnswer answer) : PassThrough(fixture), answer_(answer) {}

protected:
    // A configured failure comes first, then the demand for initialization, then the value. With
    // no failure, onlyAfterInitialize set and 0.01 seconds, the answer is uninitialized before
    // initialize and 0.01 after it. A refusal leaves seconds untouched.
    OSStatus latency(double& seconds) const override {
        if (answer_.failure != status::noError) {
            return answer_.failure;
        }
        if (answer_.onlyAfterInitialize && !isInitialized()) {
            return status::uninitialized;
        }
        seconds = answer_.seconds;
        return status::noError;
    }

private:
    const LatencyAnswer answer_;
};

}  // namespace

// The entries are made up front, so record() only fills existing slots and never grows the vector.
ProbeLog::ProbeLog(std::size_t capacity) : entries_(capacity) {}

// The count also includes renders that found no room, so it is capped at the capacity. The acquire
// load pairs with the release in record(), making entries written before the counted increments
// visible here.
std::vector<ProbeRender> ProbeLog::renders() const {
    const auto kept = std::min(count_.load(std::memory_order_acquire), entries_.size());
    return {entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(kept)};
}

// The atomic increment gives each caller a slot of its own without a lock. With a capacity of 4,
// the fifth render gets slot 4 and is dropped, though still counted.
void ProbeLog::record(const ProbeRender& render) noexcept {
    const auto slot = taken_.fetch_add(1, std::memory_order_relaxed);
    if (slot < entries_.size()) {
        entries_[slot] = render;
    }
    count_.fetch_add(1, std::memory_order_release);
}

// The fixture is captured by value, so the factory can run repeatedly after the caller's copy is
// gone, making a new unit each time.
ComponentRecord passThroughRecord(const Fixture& fixture) {
    return recordOf(fixture, [fixture] { return std::make_unique<PassThrough>(fixture); });
}

ComponentRecord failingRecord(const Fixture& fixture, UnitStep step, OSStatus failure) {
    return recordOf(fixture, [fixture, step, failure] { return std::make_unique<Failing>(fixture, step, failure); });
}

// Every unit from this record writes to the same log, told apart by the number it got from join().
// The shared pointer keeps the log alive as long as the factory or a unit needs it.
ComponentRecord probeRecord(const Fixture& fixture, std::shared_ptr<ProbeLog> log) {
    return recordOf(fixture, [fixture, log] { return std::make_unique<Probe>(fixture, log); });
}

ComponentRecord misbehavingRecord(const Fixture& fixture, Misbehaviour misbehaviour) {
    return recordOf(fixture, [fixture, misbehaviour] { return std::make_unique<Misbehaving>(fixture, misbehaviour); });
}

ComponentRecord latencyRecord(const Fixture& fixture, LatencyAnswer answer) {
    return recordOf(fixture, [fixture, answer] { return std::make_unique<Latency>(fixture, answer); });
}

}  // namespace platform::audiotoolbox::test
