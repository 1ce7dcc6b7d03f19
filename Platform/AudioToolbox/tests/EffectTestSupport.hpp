// Shared by the effect-unit tests: a rig that opens an effect the way a host chain does (formats on both
// sides, a render callback that hands the unit the rig's input planes in place, 4096 frames per slice,
// Initialize) and renders blocks into the rig's output planes without allocating.
#pragma once

#include "AudioToolboxTestSupport.hpp"

#include <CoreFoundation/CoreFoundation.hpp>

#include <cstring>
#include <vector>

namespace attest {

class EffectRig {
public:
    static constexpr std::uint32_t planeFrames = 4096;

    EffectRig() = default;
    EffectRig(const EffectRig&) = delete;
    EffectRig& operator=(const EffectRig&) = delete;
    ~EffectRig() { close(); }

    // Makes the instance (and nothing else); the rig's planes are stereo until prepared.
    OSStatus make(const at::AudioComponentDescription& description) {
        close();
        reserve(2);
        at::AudioComponentDescription search = description;
        search.componentFlags = 0;
        const auto component = at::AudioComponentFindNext(nullptr, &search);
        if (component == nullptr) {
            return at::status::invalidComponent;
        }
        return at::AudioComponentInstanceNew(component, &unit);
    }

    // Formats, callback, maximum frames and Initialize, stopping at the first failure.
    OSStatus prepare(double rate, std::uint32_t width, std::uint32_t maximumFrames = planeFrames) {
        reserve(width);
        const auto format = clientFormat(rate, width);
        namespace property = at::unitProperty;
        namespace scope = at::unitScope;
        if (auto s = setProperty(unit, property::streamFormat, scope::input, 0, format); s != 0) return s;
        if (auto s = setProperty(unit, property::streamFormat, scope::output, 0, format); s != 0) return s;
        const at::AURenderCallbackStruct callback{&EffectRig::pull, this};
        if (auto s = setProperty(unit, property::setRenderCallback, scope::input, 0, callback); s != 0) return s;
        if (auto s = setProperty(unit, property::maximumFramesPerSlice, scope::global, 0, maximumFrames); s != 0) return s;
        return at::AudioUnitInitialize(unit);
    }

    OSStatus open(const at::AudioComponentDescription& description, double rate, std::uint32_t width) {
        if (auto s = make(description); s != 0) return s;
        return prepare(rate, width);
    }

    // One block of `frames` from the input planes into the output planes. Real-time safe.
    OSStatus render(std::uint32_t frames) {
        auto* buffers = bufferList();
        buffers->mNumberBuffers = channels;
        for (std::uint32_t c = 0; c < channels; ++c) {
            buffers->mBuffers[c] = {1, frames * 4, output[c].data()};
        }
        at::AudioTimeStamp stamp{};
        stamp.mSampleTime = sampleTime;
        stamp.mFlags = at::timeStampFlags::sampleTimeValid;
        at::AudioUnitRenderActionFlags flags = 0;
        const auto rendered = at::AudioUnitRender(unit, &flags, &stamp, 0, frames, buffers);
        sampleTime += frames;
        return rendered;
    }

    at::AudioBufferList* bufferList() { return reinterpret_cast<at::AudioBufferList*>(list.data()); }

    void close() {
        if (unit != nullptr) {
            at::AudioComponentInstanceDispose(unit);
            unit = nullptr;
        }
    }

    AudioUnit unit = nullptr;
    std::uint32_t channels = 0;
    std::vector<std::vector<float>> input;
    std::vector<std::vector<float>> output;
    std::vector<std::uint8_t> list;
    double sampleTime = 0;
    // What the callback answers instead of its planes, when not 0.
    OSStatus pullStatus = 0;
    std::uint32_t pulls = 0;
    std::uint32_t lastPullFrames = 0;

private:
    void reserve(std::uint32_t width) {
        channels = width;
        input.assign(width, std::vector<float>(planeFrames + 64, 0.0f));
        output.assign(width, std::vector<float>(planeFrames + 64, 0.0f));
        list.assign(platform::hal::audioBufferListByteCount(width), 0);
    }

    static OSStatus pull(void* context, at::AudioUnitRenderActionFlags*, const at::AudioTimeStamp*, std::uint32_t,
                         std::uint32_t frames, at::AudioBufferList* data) {
        auto& rig = *static_cast<EffectRig*>(context);
        ++rig.pulls;
        rig.lastPullFrames = frames;
        if (rig.pullStatus != 0) {
            return rig.pullStatus;
        }
        if (data == nullptr || data->mNumberBuffers != rig.channels || frames > planeFrames) {
            return at::status::parameterError;
        }
        for (std::uint32_t c = 0; c < rig.channels; ++c) {
            data->mBuffers[c] = {1, frames * 4, rig.input[c].data()};
        }
        return 0;
    }
};

// The ClassInfo of a unit as binary property-list bytes.
inline std::vector<std::uint8_t> classInfoBytes(AudioUnit unit) {
    namespace cf = platform::cf;
    cf::PropertyListRef info = nullptr;
    std::uint32_t size = sizeof info;
    if (at::AudioUnitGetProperty(unit, at::unitProperty::classInfo, at::unitScope::global, 0, &info, &size) != 0) {
        return {};
    }
    const auto owned = cf::Retained<cf::TypeRef>::adopt(info);
    const auto data = cf::Retained<cf::DataRef>::adopt(cf::propertyListCreateData(owned.get(), cf::PropertyListFormat::binary));
    const auto* bytes = cf::dataGetBytePtr(data.get());
    return {bytes, bytes + cf::dataGetLength(data.get())};
}

}  // namespace attest
