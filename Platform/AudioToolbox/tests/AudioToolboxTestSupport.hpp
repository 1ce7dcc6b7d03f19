// Shared by the Audio Toolbox stand-in's tests: the HAL output unit opened the way the engine opens it,
// small property helpers, and a fixture that leaves both stand-ins and the clock as it found them.
#pragma once

#include <AudioToolbox/AudioToolbox.hpp>

#include <HAL/HAL.hpp>

#include <Dispatch/VirtualTime.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace attest {

namespace at = platform::audiotoolbox;
namespace hal = platform::hal;
namespace dispatch = platform::dispatch;
using at::AudioUnit;
using at::OSStatus;
using hal::fourCC;

// The last two zeros are flags and mask; with a mask of 0 a search ignores the flags.
constexpr at::AudioComponentDescription halOutput{at::componentType::output, at::componentSubType::halOutput,
                                                  at::componentManufacturer::platform, 0, 0};

// The byte count comes from T, so the argument must have exactly the property's type: a
// std::uint32_t sends 4 bytes, a double would send 8.
template <class T>
OSStatus setProperty(AudioUnit unit, at::AudioUnitPropertyID id, at::AudioUnitScope scope, at::AudioUnitElement element,
                     const T& value) {
    return at::AudioUnitSetProperty(unit, id, scope, element, &value, sizeof value);
}

// An answer of another size than T counts as a failure too, so a partly filled value is never
// handed back.
template <class T>
std::optional<T> getProperty(AudioUnit unit, at::AudioUnitPropertyID id, at::AudioUnitScope scope,
                             at::AudioUnitElement element) {
    T value{};
    std::uint32_t size = sizeof value;
    if (at::AudioUnitGetProperty(unit, id, scope, element, &value, &size) != 0 || size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

inline at::AudioStreamBasicDescription clientFormat(double rate, std::uint32_t channels) {
    namespace flags = platform::audioserverplugin::formatFlags;
    // Planes are not interleaved, so the byte counts describe one channel: 4 bytes per packet, 1
    // frame per packet and 4 bytes per frame, whatever the number of channels.
    return {rate, platform::audioserverplugin::linearPCMFormat, flags::isFloat | flags::isPacked | flags::isNonInterleaved,
            4, 1, 4, channels, 32, 0};
}

// What an open takes, step by step as the engine goes.
struct OpenRequest {
    hal::AudioObjectID device = 0;
    bool input = false;
    double rate = 48000;
    std::uint32_t channels = 2;
    at::AURenderCallback callback = nullptr;
    void* context = nullptr;
    // Without a value the map is not set at all; an empty vector is still sent, with a size of 0.
    std::optional<std::vector<std::int32_t>> channelMap;
    std::uint32_t maximumFrames = 4096;
};

// Makes, configures and initialises a HAL output unit; on failure disposes of it and answers the status.
inline OSStatus openUnit(const OpenRequest& request, AudioUnit& unit) {
    // Cleared here and set only after Initialize succeeds, so a caller never sees a
    // half-configured unit.
    unit = nullptr;
    const auto component = at::AudioComponentFindNext(nullptr, &halOutput);
    if (component == nullptr) {
        return at::status::parameterError;
    }
    AudioUnit made = nullptr;
    if (const auto status = at::AudioComponentInstanceNew(component, &made); status != 0) {
        return status;
    }
    namespace property = at::unitProperty;
    namespace scope = at::unitScope;
    // Every failure after the instance exists must leave through here, or the instance would leak.
    // The status of the failed step is returned, not that of the disposal.
    const auto fail = [&](OSStatus status) {
        at::AudioComponentInstanceDispose(made);
        return status;
    };
    const std::uint32_t off = 0;
    const std::uint32_t on = 1;
    // Output is switched off first and comes back on only for playback. Capture thus ends with
    // element 1 on and element 0 off, playback with the reverse, and both are settled before the
    // device is chosen.
    if (auto s = setProperty(made, property::enableIO, scope::output, 0, off); s != 0) return fail(s);
    if (auto s = setProperty(made, property::enableIO, scope::input, 1, request.input ? on : off); s != 0) return fail(s);
    if (!request.input) {
        if (auto s = setProperty(made, property::enableIO, scope::output, 0, on); s != 0) return fail(s);
    }
    if (auto s = setProperty(made, property::currentDevice, scope::global, 0, request.device); s != 0) return fail(s);
    const auto format = clientFormat(request.rate, request.channels);
    // The client's side of the unit is the output scope of element 1 when capturing and the input
    // scope of element 0 when playing.
    if (auto s = setProperty(made, property::streamFormat, request.input ? scope::output : scope::input,
                             request.input ? 1u : 0u, format);
        s != 0) {
        return fail(s);
    }
    if (request.channelMap) {
        const auto& map = *request.channelMap;
        if (auto s = at::AudioUnitSetProperty(made, property::channelMap, scope::output, 1, map.data(),
                                              static_cast<std::uint32_t>(map.size() * 4));
            s != 0) {
            return fail(s);
        }
    }
    if (request.callback != nullptr) {
        const at::AURenderCallbackStruct callback{request.callback, request.context};
        // Capture is told of new frames through the input callback, playback is asked for frames
        // through the render callback. The context is passed on as a bare pointer, so it must
        // outlive the unit's calls.
        const auto s = request.input ? setProperty(made, property::setInputCallback, scope::global, 0, callback)
                                     : setProperty(made, property::setRenderCallback, scope::input, 0, callback);
        if (s != 0) return fail(s);
    }
    if (auto s = setProperty(made, property::maximumFramesPerSlice, scope::global, 0, request.maximumFrames); s != 0) {
        return fail(s);
    }
    if (auto s = at::AudioUnitInitialize(made); s != 0) return fail(s);
    unit = made;
    return 0;
}

class AudioToolboxTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Units are reset before the HAL beneath them, and the clock goes last. A test may
        // therefore leave units open or virtual time enabled; a fixture that overrides this must
        // still call it.
        at::test::reset();
        hal::test::reset();
        if (dispatch::VirtualTime::isEnabled()) {
            dispatch::VirtualTime::disable();
        }
    }
};

}  // namespace attest
