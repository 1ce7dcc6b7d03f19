// The HAL output unit on simulated physical devices, on the manual clock: its properties and the failures
// of each open step; output callbacks on the device's I/O thread inside the real-time guard, summed,
// silenced on failure, mapped onto the device's channels and converted to its rate in bounded slices;
// input callbacks and rendering the captured block; a synchronous stop; bit-identical runs.
#include "AudioToolboxTestSupport.hpp"

#include <BrumeTest/RealtimeGuard.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <thread>

namespace attest {
namespace {

using namespace std::chrono_literals;
using hal::test::PhysicalDeviceDescription;
using at::test::UnitOperation;
namespace property = at::unitProperty;
namespace scope = at::unitScope;
namespace status = at::status;

// True only on the thread that is running a device cycle, and only while it runs. Other threads
// have their own copy, which stays false, so a callback can record where it was called from
// without a lock.
thread_local bool insideCycle = false;

// Marks every device cycle as a real-time scope and counts those that allocated or locked.
struct GuardedCycles {
    std::atomic<std::size_t> cycles{0};
    std::atomic<std::size_t> dirty{0};
    // The wrapper captures this, so the object has to outlive the cycles that pass through it. The
    // counters are atomic because the device's thread raises them while the test's thread reads
    // them.
    GuardedCycles() {
        hal::test::setIOCycleWrapper([this](void (*cycle)(void*), void* context) {
            insideCycle = true;
            {
                // The scope covers the cycle and little else, and is asked for its result before
                // it ends. The inner braces close it before the cycle is counted.
                brume::test::RealtimeScope scope;
                cycle(context);
                if (!scope.clean()) {
                    ++dirty;
                }
            }
            insideCycle = false;
            ++cycles;
        });
    }
};

// A render callback's context: what it plays and what it saw, in storage set aside beforehand.
struct Source {
    enum class Mode { constant, sine, untouched };
    struct Call {
        std::uint32_t frames;
        double sampleTime;
        std::uint64_t hostTime;
        std::uint32_t flags;
        std::uint32_t bus;
        std::uint32_t buffers;
        std::uint32_t byteSize;
        std::thread::id thread;
        bool insideCycle;
        // The virtual clock does not move while a cycle runs, so calls with the same value belong
        // to the same device block. The tests use this to add up the frames pulled per block.
        std::uint64_t now;
    };

    Mode mode = Mode::constant;
    float value = 0.25f;
    double hz = 1000;
    double rate = 48000;
    OSStatus status = 0;
    std::vector<Call> calls;

    // The callback runs inside the real-time guard, so room for 65536 records is set aside here.
    // When it is used up, further calls go unrecorded, because growing the vector would allocate.
    Source() { calls.reserve(1u << 16); }

    // The status is returned in every mode, including after the samples have been written. That
    // lets a test tell a callback that fails with good data in its buffers from one that never
    // touched them.
    static OSStatus render(void* context, at::AudioUnitRenderActionFlags*, const at::AudioTimeStamp* stamp,
                           std::uint32_t bus, std::uint32_t frames, at::AudioBufferList* data) {
        auto& self = *static_cast<Source*>(context);
        if (self.calls.size() < self.calls.capacity()) {
            self.calls.push_back({frames, stamp->mSampleTime, stamp->mHostTime, stamp->mFlags, bus, data->mNumberBuffers,
                                  data->mBuffers[0].mDataByteSize, std::this_thread::get_id(), insideCycle,
                                  dispatch::Time::now().ticks()});
        }
        if (self.mode == Mode::untouched) {
            return self.status;
        }
        for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c) {
            auto* samples = static_cast<float*>(data->mBuffers[c].mData);
            for (std::uint32_t i = 0; i < frames; ++i) {
                // The phase is taken from the time stamp, so the sine runs on smoothly across
                // calls of any length as long as the unit's sample times follow on without gaps.
                // In constant mode channel c plays value + c, which tells the channels apart.
                samples[i] = self.mode == Mode::constant
                                 ? self.value + static_cast<float>(c)
                                 : self.value * static_cast<float>(std::sin(2 * std::numbers::pi * self.hz *
                                                                            (stamp->mSampleTime + i) / self.rate));
            }
        }
        return self.status;
    }
};

// An input callback's context: renders bus 1 into its own two-channel list.
struct Sink {
    // To be set between opening the unit and starting it: the callback renders from this unit, and
    // its address is not known until the open is done.
    AudioUnit unit = nullptr;
    std::uint32_t channels = 2;
    std::uint32_t byteSize = 0;  // 0: frames x 4
    std::uint32_t extraFrames = 0;
    // Room for 32 planes of 4096 frames, with channel c starting at c * 4096. Like the reserved
    // vectors below, it is allocated before the first cycle so that the callback need not
    // allocate.
    std::vector<float> storage = std::vector<float>(32 * 4096);
    std::vector<std::uint8_t> list = std::vector<std::uint8_t>(hal::audioBufferListByteCount(32));
    std::vector<float> received;
    std::vector<OSStatus> statuses;
    std::vector<double> sampleTimes;
    bool insideCycle = false;

    Sink() {
        received.reserve(1u << 18);
        statuses.reserve(4096);
        sampleTimes.reserve(4096);
    }

    static OSStatus input(void* context, at::AudioUnitRenderActionFlags* flags, const at::AudioTimeStamp* stamp,
                          std::uint32_t bus, std::uint32_t frames, at::AudioBufferList* data) {
        auto& self = *static_cast<Sink*>(context);
        // The member hides the thread-local of the same name, hence the full qualification. The
        // value is copied because the test reads it later from its own thread, where the
        // thread-local has a different value.
        self.insideCycle = ::attest::insideCycle;
        auto* buffers = reinterpret_cast<at::AudioBufferList*>(self.list.data());
        buffers->mNumberBuffers = self.channels;
        for (std::uint32_t c = 0; c < self.channels; ++c) {
            buffers->mBuffers[c] = {1, self.byteSize != 0 ? self.byteSize : frames * 4, self.storage.data() + c * 4096};
        }
        // The callback's flags, stamp and bus are handed on as received. extraFrames asks for more
        // than the block that was captured, which the unit has to refuse.
        const auto rendered = at::AudioUnitRender(self.unit, flags, stamp, bus, frames + self.extraFrames, buffers);
        if (self.statuses.size() < self.statuses.capacity()) {
            // An input callback gets no buffer list and has to render the data itself. If one is
            // passed after all, -1 is recorded, which fails the comparison with the expected
            // statuses.
            self.statuses.push_back(data == nullptr ? rendered : -1);
            self.sampleTimes.push_back(stamp->mSampleTime);
        }
        if (rendered == 0) {
            // The frame loop ends when another stereo frame would exceed the reserved room.
            // Buffers 0 and 1 are both read, so a render that is meant to succeed needs at least
            // two channels.
            for (std::uint32_t i = 0; i < frames && self.received.size() + 2 <= self.received.capacity(); ++i) {
                for (std::uint32_t c = 0; c < 2; ++c) {
                    self.received.push_back(static_cast<float*>(buffers->mBuffers[c].mData)[i]);
                }
            }
        }
        return rendered;
    }
};

PhysicalDeviceDescription speakers(const char* uid = "test.speakers", std::uint32_t channels = 2, double rate = 48000) {
    PhysicalDeviceDescription description{uid, "Speakers", "Maker"};
    description.setOutputChannels(channels);
    description.setNominalRate(rate);
    description.setAvailableRates({{44100, 44100}, {48000, 48000}});
    // The capture stores interleaved samples, so the room for 96000 frames, two seconds at 48 kHz,
    // is multiplied by the channel count: 192000 samples for stereo.
    description.setOutputCaptureCapacity(std::size_t{channels} * 96000);
    return description;
}

class HALOutputUnit : public AudioToolboxTest {
protected:
    // The manual clock is switched on before a test adds its devices, so that their cycles run
    // only when the test advances the time, and their number can be worked out exactly.
    void SetUp() override { dispatch::VirtualTime::enable(); }

    AudioUnit open(OpenRequest request) {
        AudioUnit unit = nullptr;
        EXPECT_EQ(openUnit(request, unit), 0);
        return unit;
    }
};

TEST_F(HALOutputUnit, PropertiesLiveWhereTheEngineSetsThem) {
    const auto device = hal::test::addPhysicalDevice(speakers("test.speakers", 6, 44100));
    const auto component = at::AudioComponentFindNext(nullptr, &halOutput);
    AudioUnit unit = nullptr;
    ASSERT_EQ(at::AudioComponentInstanceNew(component, &unit), 0);

    struct Place {
        at::AudioUnitPropertyID id;
        at::AudioUnitScope scope;
        at::AudioUnitElement element;
        OSStatus status;
        std::uint32_t size;
        bool writable;
    };
    // Output is element 0 and input is element 1. The client's side is the input scope of element
    // 0 and the output scope of element 1, both writable, while the output scope of element 0
    // belongs to the device and can only be read. The channel map's 8 bytes are two 32-bit
    // entries, and a callback's 16 are two pointers.
    const Place places[] = {
        {property::enableIO, scope::output, 0, 0, 4, true},
        {property::enableIO, scope::input, 1, 0, 4, true},
        {property::enableIO, scope::output, 1, status::invalidElement, 0, false},
        {property::enableIO, scope::global, 0, status::invalidScope, 0, false},
        {property::currentDevice, scope::global, 0, 0, 4, true},
        {property::currentDevice, scope::global, 1, status::invalidElement, 0, false},
        {property::streamFormat, scope::input, 0, 0, 40, true},
        {property::streamFormat, scope::output, 1, 0, 40, true},
        {property::streamFormat, scope::output, 0, 0, 40, false},
        {property::streamFormat, scope::global, 0, status::invalidScope, 0, false},
        {property::channelMap, scope::output, 1, 0, 8, true},
        {property::channelMap, scope::input, 0, status::invalidScope, 0, false},
        {property::setRenderCallback, scope::input, 0, 0, 16, true},
        {property::setInputCallback, scope::global, 0, 0, 16, true},
        {property::maximumFramesPerSlice, scope::global, 0, 0, 4, true},
        {12, scope::global, 0, status::invalidProperty, 0, false},
    };
    for (const auto& p : places) {
        std::uint32_t size = 0;
        bool writable = false;
        EXPECT_EQ(at::AudioUnitGetPropertyInfo(unit, p.id, p.scope, p.element, &size, &writable), p.status)
            << p.id << "/" << p.scope << "/" << p.element;
        if (p.status == 0) {
            EXPECT_EQ(size, p.size) << p.id;
            EXPECT_EQ(writable, p.writable) << p.id;
        }
    }

    // The device: only a physical one that is present.
    EXPECT_EQ(setProperty(unit, property::currentDevice, scope::global, 0, hal::systemObject), status::noSuchDevice);
    EXPECT_EQ(setProperty(unit, property::currentDevice, scope::global, 0, std::uint16_t{1}), status::invalidPropertySize);
    ASSERT_EQ(setProperty(unit, property::currentDevice, scope::global, 0, device), 0);
    EXPECT_EQ(getProperty<hal::AudioObjectID>(unit, property::currentDevice, scope::global, 0), device);
    // Until set, the client side follows the device; the device side is the device's stream.
    EXPECT_EQ(getProperty<at::AudioStreamBasicDescription>(unit, property::streamFormat, scope::input, 0),
              clientFormat(44100, 6));
    const auto deviceSide = getProperty<at::AudioStreamBasicDescription>(unit, property::streamFormat, scope::output, 0);
    EXPECT_EQ(deviceSide->mChannelsPerFrame, 6u);
    EXPECT_EQ(setProperty(unit, property::streamFormat, scope::output, 0, clientFormat(48000, 2)),
              status::propertyNotWritable);

    // Client formats: float, non-interleaved, 1 to 32 channels, a positive rate.
    auto interleaved = clientFormat(48000, 2);
    interleaved.mFormatFlags &= ~platform::audioserverplugin::formatFlags::isNonInterleaved;
    auto integer = clientFormat(48000, 2);
    integer.mFormatFlags = platform::audioserverplugin::formatFlags::isSignedInteger |
                           platform::audioserverplugin::formatFlags::isNonInterleaved;
    for (const auto& refused : {interleaved, integer, clientFormat(48000, 0), clientFormat(48000, 33), clientFormat(0, 2),
                                clientFormat(std::nan(""), 2)}) {
        EXPECT_EQ(setProperty(unit, property::streamFormat, scope::input, 0, refused), status::formatNotSupported);
    }
    // The device runs at 44.1 kHz with 6 channels, so neither the rate nor the width has to match
    // it: the unit converts the one and maps the other.
    EXPECT_EQ(setProperty(unit, property::streamFormat, scope::input, 0, clientFormat(22050, 32)), 0);
    EXPECT_EQ(setProperty(unit, property::enableIO, scope::input, 1, std::uint32_t{2}), status::invalidPropertyValue);
    EXPECT_EQ(setProperty(unit, property::maximumFramesPerSlice, scope::global, 0, std::uint32_t{0}),
              status::invalidPropertyValue);
    // -1 is a valid entry that leaves a client channel silent, which makes -2 the first value
    // below the range. The size of 6 bytes in the second call is not a whole number of 4-byte
    // entries.
    const std::int32_t badMap[] = {0, -2};
    EXPECT_EQ(at::AudioUnitSetProperty(unit, property::channelMap, scope::output, 1, badMap, 8),
              status::invalidPropertyValue);
    EXPECT_EQ(at::AudioUnitSetProperty(unit, property::channelMap, scope::output, 1, badMap, 6),
              status::invalidPropertySize);

    // Initialised, the shape is fixed; stopped, the callbacks may still change.
    ASSERT_EQ(at::AudioUnitInitialize(unit), 0);
    EXPECT_EQ(setProperty(unit, property::streamFormat, scope::input, 0, clientFormat(48000, 2)),
              status::cannotDoInCurrentContext);
    EXPECT_EQ(setProperty(unit, property::currentDevice, scope::global, 0, device), status::cannotDoInCurrentContext);
    // An empty callback struct is accepted while the unit is stopped. Once it runs the same call
    // is refused, because the device's thread may be using the callback at that moment.
    EXPECT_EQ(setProperty(unit, property::setRenderCallback, scope::input, 0, at::AURenderCallbackStruct{}), 0);
    ASSERT_EQ(at::AudioOutputUnitStart(unit), 0);
    EXPECT_EQ(setProperty(unit, property::setRenderCallback, scope::input, 0, at::AURenderCallbackStruct{}),
              status::cannotDoInCurrentContext);
    EXPECT_EQ(at::AudioUnitUninitialize(unit), 0) << "stops first";
    EXPECT_EQ(at::AudioOutputUnitStart(unit), status::uninitialized);
    EXPECT_EQ(at::AudioComponentInstanceDispose(unit), 0);
}

TEST_F(HALOutputUnit, EveryOpenStepCanFailWithItsStatus) {
    const auto device = hal::test::addPhysicalDevice(speakers());
    // The context can be null because no render callback runs in this test: the clock is never
    // advanced, and the one start that is tried is made to fail.
    const OpenRequest output{device, false, 48000, 2, &Source::render, nullptr, std::nullopt};
    const UnitOperation steps[] = {
        UnitOperation::instanceNew(),
        UnitOperation::setProperty(property::enableIO, scope::output, 0),
        UnitOperation::setProperty(property::enableIO, scope::input, 1),
        UnitOperation::setProperty(property::currentDevice, scope::global, 0),
        UnitOperation::setProperty(property::streamFormat, scope::input, 0),
        UnitOperation::setProperty(property::setRenderCallback, scope::input, 0),
        UnitOperation::setProperty(property::maximumFramesPerSlice, scope::global, 0),
        UnitOperation::initialize(),
    };
    // Each injection gets a new number, 101 to 108 for the output steps, 109 to 111 for the input
    // steps and 112 for the start. A status left over from an earlier step could not pass for the
    // expected one.
    OSStatus injected = 100;
    for (const auto& step : steps) {
        at::test::injectUnitStatus(halOutput, step, ++injected);
        AudioUnit unit = nullptr;
        EXPECT_EQ(openUnit(output, unit), injected) << static_cast<int>(step.kind) << " " << step.property;
        // An open that fails halfway must dispose of the instance it had created.
        EXPECT_EQ(at::test::liveInstances(), 0u);
        // A status of 0 takes the injection back. Without it the next open would already fail at
        // this step and never reach the one under test.
        at::test::injectUnitStatus(halOutput, step, 0);
    }
    // The input-only steps.
    PhysicalDeviceDescription mic{"test.mic", "Mic", "Maker"};
    mic.setInputChannels(1);
    mic.setOutputChannels(0);
    const auto microphone = hal::test::addPhysicalDevice(mic);
    for (const auto& step : {UnitOperation::setProperty(property::streamFormat, scope::output, 1),
                             UnitOperation::setProperty(property::channelMap, scope::output, 1),
                             UnitOperation::setProperty(property::setInputCallback, scope::global, 0)}) {
        at::test::injectUnitStatus(halOutput, step, ++injected);
        AudioUnit unit = nullptr;
        // The channel map is given so that the open sets that property at all; without a map its
        // injected failure would have nothing to act on.
        EXPECT_EQ(openUnit({microphone, true, 48000, 2, &Sink::input, nullptr, std::vector<std::int32_t>{0, 0}}, unit),
                  injected);
        at::test::injectUnitStatus(halOutput, step, 0);
    }
    // Start, once open.
    AudioUnit unit = nullptr;
    ASSERT_EQ(openUnit(output, unit), 0);
    // Injected on this one instance, not on the component as above, so the start fails but opening
    // was left alone.
    at::test::injectUnitStatus(unit, UnitOperation::start(), ++injected);
    EXPECT_EQ(at::AudioOutputUnitStart(unit), injected);

    // Refusals of the unit itself.
    struct Refusal {
        const char* name;
        OpenRequest request;
        OSStatus expected;
    };
    // The first two rows ask for a direction the device has no channels for, which comes out only
    // at Initialize. The third shows that input is not converted: output may run at any accepted
    // client rate, but input has to match the device's.
    const Refusal refusals[] = {
        {"input on a device without one", {device, true, 48000, 2, &Sink::input, nullptr, std::nullopt},
         status::failedInitialization},
        {"output on a microphone", {microphone, false, 48000, 2, &Source::render, nullptr, std::nullopt},
         status::failedInitialization},
        {"input at another rate", {microphone, true, 44100, 2, &Sink::input, nullptr, std::nullopt},
         status::formatNotSupported},
        {"no device", {hal::unknownObject, false, 48000, 2, nullptr, nullptr, std::nullopt}, status::noSuchDevice},
    };
    for (const auto& r : refusals) {
        AudioUnit refused = nullptr;
        EXPECT_EQ(openUnit(r.request, refused), r.expected) << r.name;
    }
    at::test::hideComponent(halOutput);
    EXPECT_EQ(at::AudioComponentFindNext(nullptr, &halOutput), nullptr);
}

TEST_F(HALOutputUnit, OutputCallbacksRunOnTheDeviceThreadInsideTheGuard) {
    GuardedCycles guard;
    const auto device = hal::test::addPhysicalDevice(speakers());
    Source source;
    const auto unit = open({device, false, 48000, 2, &Source::render, &source, std::nullopt});
    ASSERT_EQ(at::AudioOutputUnitStart(unit), 0);
    // One second holds 48000 / 512 = 93.75 blocks, so 93 whole cycles run. With equal rates each
    // cycle makes one callback, and the guard's count has to agree with the number of calls.
    dispatch::VirtualTime::advance(1s);
    ASSERT_EQ(at::AudioOutputUnitStop(unit), 0);

    ASSERT_EQ(source.calls.size(), 93u);
    for (std::size_t k = 0; k < source.calls.size(); ++k) {
        const auto& call = source.calls[k];
        EXPECT_EQ(call.frames, 512u);
        EXPECT_EQ(call.sampleTime, 512.0 * static_cast<double>(k));
        // The stamp carries the time of the cycle itself, which under the manual clock is exactly
        // the time the callback reads.
        EXPECT_EQ(call.hostTime, call.now);
        EXPECT_EQ(call.flags, at::timeStampFlags::sampleTimeValid | at::timeStampFlags::hostTimeValid);
        EXPECT_EQ(call.bus, 0u);
        EXPECT_EQ(call.buffers, 2u);
        EXPECT_EQ(call.byteSize, 512u * 4);
        EXPECT_TRUE(call.insideCycle);
        EXPECT_EQ(call.thread, source.calls[0].thread);
    }
    EXPECT_NE(source.calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(guard.cycles.load(), 93u);
    EXPECT_EQ(guard.dirty.load(), 0u) << "a cycle allocated or locked";

    const auto capture = hal::test::deviceOutputCapture("test.speakers");
    ASSERT_EQ(capture->blocksReceived, 93u);
    // The capture is interleaved, so even positions are the left channel and odd ones the right.
    for (std::size_t i = 0; i < capture->samples.size(); ++i) {
        ASSERT_EQ(capture->samples[i], i % 2 == 0 ? 0.25f : 1.25f) << i;
    }
    dispatch::VirtualTime::advance(1s);
    EXPECT_EQ(source.calls.size(), 93u) << "no callback after Stop";
}

TEST_F(HALOutputUnit, UnitsOnOneDeviceSumAndFailuresPlaySilence) {
    struct Case {
        const char* name;
        Source::Mode mode;
        OSStatus status;
        // What is already in the buffers when a callback gets them. A callback that writes nothing
        // but returns 0 has it mixed in: 0.25 + 0.125 = 0.375 on the left. One that fails adds
        // nothing, whatever its buffers hold, and the other unit is heard alone.
        float poison;
        float left;
        float right;
    };
    // The first unit plays 0.25 and 1.25, the second 0.5 and 1.5 when it writes.
    const Case cases[] = {
        {"both play", Source::Mode::constant, 0, 0, 0.75f, 2.75f},
        {"second fails", Source::Mode::constant, -1, 0, 0.25f, 1.25f},
        {"second writes nothing", Source::Mode::untouched, 0, 0.125f, 0.375f, 1.375f},
        {"second fails without writing", Source::Mode::untouched, -1, 0.125f, 0.25f, 1.25f},
    };
    for (const auto& c : cases) {
        const auto device = hal::test::addPhysicalDevice(speakers());
        at::test::setRenderPoison(c.poison);
        Source first;
        Source second;
        second.value = 0.5f;
        second.mode = c.mode;
        second.status = c.status;
        const auto a = open({device, false, 48000, 2, &Source::render, &first, std::nullopt});
        const auto b = open({device, false, 48000, 2, &Source::render, &second, std::nullopt});
        ASSERT_EQ(at::AudioOutputUnitStart(a), 0);
        ASSERT_EQ(at::AudioOutputUnitStart(b), 0);
        // 50 ms are 2400 frames, or 4.69 blocks, so four are captured. The checks take the first
        // sample and the last, so the mix has to hold from the first block to the end. The values
        // are sums of binary fractions and can be compared exactly.
        dispatch::VirtualTime::advance(50ms);
        at::AudioComponentInstanceDispose(a);
        at::AudioComponentInstanceDispose(b);
        const auto capture = hal::test::deviceOutputCapture("test.speakers");
        ASSERT_EQ(capture->blocksReceived, 4u) << c.name;
        EXPECT_EQ(capture->samples[0], c.left) << c.name;
        EXPECT_EQ(capture->samples.back(), c.right) << c.name;
        // The next case adds a device with the same identifier, so this one has to go first.
        hal::test::removePhysicalDevice("test.speakers");
    }
}

TEST_F(HALOutputUnit, ClientChannelsMapOntoTheDevicesFirstChannels) {
    struct Case {
        std::uint32_t client;
        std::uint32_t device;
    };
    // Two channels on six leave the other four silent, and four on two lose the last two, which
    // are dropped and not mixed into the first pair. One on one is the plain case.
    for (const auto& c : {Case{2, 6}, Case{4, 2}, Case{1, 1}}) {
        const auto device = hal::test::addPhysicalDevice(speakers("test.speakers", c.device));
        Source source;
        const auto unit = open({device, false, 48000, c.client, &Source::render, &source, std::nullopt});
        ASSERT_EQ(at::AudioOutputUnitStart(unit), 0);
        // A block of 512 frames takes 10.67 ms, so 11 ms give exactly one cycle. The last frame of
        // that block is checked, at 511 * channels + ch in the interleaved capture.
        dispatch::VirtualTime::advance(11ms);
        at::AudioComponentInstanceDispose(unit);
        const auto capture = hal::test::deviceOutputCapture("test.speakers");
        ASSERT_EQ(capture->blocks.size(), 1u);
        ASSERT_EQ(capture->samples.size(), 512u * c.device);
        for (std::uint32_t ch = 0; ch < c.device; ++ch) {
            const float expected = ch < c.client ? 0.25f + static_cast<float>(ch) : 0.0f;
            EXPECT_EQ(capture->samples[std::size_t{511} * c.device + ch], expected) << c.client << "->" << c.device;
        }
        hal::test::removePhysicalDevice("test.speakers");
    }
}

TEST_F(HALOutputUnit, ConvertsTheClientRateToTheDeviceRate) {
    GuardedCycles guard;
    const auto device = hal::test::addPhysicalDevice(speakers("test.speakers", 2, 44100));
    Source source;
    source.mode = Source::Mode::sine;
    source.value = 0.5f;
    source.rate = 48000;
    const auto unit = open({device, false, 48000, 2, &Source::render, &source, std::nullopt});
    ASSERT_EQ(at::AudioOutputUnitStart(unit), 0);
    dispatch::VirtualTime::advance(1s);
    at::AudioOutputUnitStop(unit);
    EXPECT_EQ(guard.dirty.load(), 0u) << "the converter allocated or locked in a cycle";

    // Per device block of 512 frames, 557 or 558 client frames (512 x 48000 / 44100 = 557.28), and never
    // more in all than the blocks so far need.
    std::vector<std::uint64_t> perBlock;
    std::uint64_t last = 0;
    for (const auto& call : source.calls) {
        // A new time starts a new block. The test for an empty vector opens the first one even if
        // its time equals the initial 0 in last.
        if (perBlock.empty() || call.now != last) {
            perBlock.push_back(0);
            last = call.now;
        }
        perBlock.back() += call.frames;
    }
    ASSERT_EQ(perBlock.size(), 86u);  // 1 s of 512-frame cycles at 44.1 kHz
    std::uint64_t pulled = 0;
    for (std::size_t k = 0; k < perBlock.size(); ++k) {
        EXPECT_TRUE(perBlock[k] == 557 || perBlock[k] == 558) << k << ": " << perBlock[k];
        pulled += perBlock[k];
        // Client frames needed so far, rounded up by adding the divisor less one: for the first
        // block (24576000 + 44099) / 44100 gives 558. The running total may be at most one above
        // it and never below, so the converter neither piles up input nor starves, even over many
        // blocks.
        const std::uint64_t exact = ((k + 1) * 512 * 48000 + 44099) / 44100;  // rounded up
        EXPECT_LE(pulled, exact + 1) << k;
        EXPECT_GE(pulled, exact) << k;
    }

    // The device plays the same sine at its rate, behind by the converter's delay (found here, at most
    // 2 frames); after that, within 0.002 of the ideal.
    const auto capture = hal::test::deviceOutputCapture("test.speakers");
    const auto& played = capture->samples;
    double bestError = 1;
    double bestDelay = 0;
    // The converter's exact delay is not known, so delays from 0 to 2 frames are tried in steps of
    // 0.01. For each the largest error over the capture is found, and the delay with the smallest
    // such error is kept. The first 64 frames are left out because the converter is still starting
    // up there.
    for (double delay = 0; delay <= 2.0; delay += 0.01) {
        double worst = 0;
        for (std::size_t n = 64; n < played.size() / 2; ++n) {
            const double ideal = 0.5 * std::sin(2 * std::numbers::pi * 1000 * (static_cast<double>(n) - delay) / 44100);
            worst = std::max(worst, std::abs(static_cast<double>(played[2 * n]) - ideal));
        }
        if (worst < bestError) {
            bestError = worst;
            bestDelay = delay;
        }
    }
    EXPECT_LT(bestError, 0.002) << "at a delay of " << bestDelay << " frames";
}

TEST_F(HALOutputUnit, FollowsTheDeviceRateWhileRunning) {
    const auto device = hal::test::addPhysicalDevice(speakers("test.speakers", 2, 48000));
    Source source;
    const auto unit = open({device, false, 48000, 2, &Source::render, &source, std::nullopt});
    ASSERT_EQ(at::AudioOutputUnitStart(unit), 0);
    dispatch::VirtualTime::advance(100ms);
    // Everything recorded from this index on was called after the rate change, so only those calls
    // are grouped below.
    const auto before = source.calls.size();
    ASSERT_TRUE(hal::test::setDeviceNominalRate("test.speakers", 44100));
    // At 44.1 kHz, 200 ms hold 8820 / 512 = 17.2 blocks. The check below asks for 15, which leaves
    // some room around the switch.
    dispatch::VirtualTime::advance(200ms);
    at::AudioOutputUnitStop(unit);

    // After the switch each 512-frame block pulls 557 or 558 frames in one call, as from the start.
    std::map<std::uint64_t, std::pair<std::uint64_t, int>> blocks;
    for (std::size_t i = before; i < source.calls.size(); ++i) {
        auto& block = blocks[source.calls[i].now];
        block.first += source.calls[i].frames;
        ++block.second;
    }
    ASSERT_GE(blocks.size(), 15u);
    for (const auto& [when, block] : blocks) {
        EXPECT_TRUE(block.first == 557 || block.first == 558) << block.first;
        EXPECT_EQ(block.second, 1);
    }
}

TEST_F(HALOutputUnit, SlicesNeverExceedTheMaximumFrames) {
    struct Case {
        const char* name;
        double deviceRate;
        std::uint32_t maximum;
        std::vector<std::uint64_t> perBlockTotals;  // any of these
        std::uint32_t largest;
    };
    // 4096 * 48000 / 44100 is 4458.2, so a block needs 4458 or 4459 frames: one slice of 4096 and
    // a short one for the rest. At equal rates and a maximum of 1000, the 4096 frames come as four
    // full slices and one of 96.
    const Case cases[] = {
        {"4096 device frames at 44.1 kHz need 4459 at 48 kHz", 44100, 4096, {4458, 4459}, 4096},
        {"equal rates, slices of 1000", 48000, 1000, {4096}, 1000},
    };
    for (const auto& c : cases) {
        auto description = speakers("test.speakers", 2, c.deviceRate);
        description.setIOBufferFrames(4096);
        const auto device = hal::test::addPhysicalDevice(description);
        Source source;
        OpenRequest request{device, false, 48000, 2, &Source::render, &source, std::nullopt};
        request.maximumFrames = c.maximum;
        const auto unit = open(request);
        ASSERT_EQ(at::AudioOutputUnitStart(unit), 0);
        dispatch::VirtualTime::advance(1s);
        at::AudioComponentInstanceDispose(unit);
        std::map<std::uint64_t, std::uint64_t> blocks;
        std::uint32_t largest = 0;
        for (const auto& call : source.calls) {
            blocks[call.now] += call.frames;
            largest = std::max(largest, call.frames);
        }
        ASSERT_GE(blocks.size(), 10u) << c.name;
        // The first block is passed over, as the converter starts there. The size check before the
        // loop also makes sure that there is a second block to begin with.
        for (auto it = std::next(blocks.begin()); it != blocks.end(); ++it) {
            EXPECT_NE(std::find(c.perBlockTotals.begin(), c.perBlockTotals.end(), it->second), c.perBlockTotals.end())
                << c.name << ": " << it->second;
        }
        // Equality rather than a limit: slices have to be filled up to the maximum, and not only
        // stay below it.
        EXPECT_EQ(largest, c.largest) << c.name;
        hal::test::removePhysicalDevice("test.speakers");
    }
}

TEST_F(HALOutputUnit, InputCallbacksRenderTheCapturedBlockThroughTheMap) {
    GuardedCycles guard;
    PhysicalDeviceDescription mic{"test.mic", "Mic", "Maker"};
    mic.setInputChannels(1);
    mic.setOutputChannels(0);
    mic.setInputSignal(hal::test::signal::testSignal());
    const auto device = hal::test::addPhysicalDevice(mic);

    struct Case {
        const char* name;
        std::optional<std::vector<std::int32_t>> map;
        bool secondIsMic;
    };
    // A map has one entry per client channel, naming the device channel it reads. [0, 0] puts the
    // mono microphone on both sides. Without a map channel 1 looks for a device channel 1 that
    // does not exist and stays silent, and -1 asks for that silence outright.
    for (const auto& c : {Case{"map [0, 0]", std::vector<std::int32_t>{0, 0}, true}, Case{"no map", std::nullopt, false},
                          Case{"map [0, -1]", std::vector<std::int32_t>{0, -1}, false}}) {
        Sink sink;
        const auto unit = open({device, true, 48000, 2, &Sink::input, &sink, c.map});
        sink.unit = unit;
        ASSERT_EQ(at::AudioOutputUnitStart(unit), 0);
        dispatch::VirtualTime::advance(22ms);  // two cycles
        ASSERT_EQ(at::AudioOutputUnitStop(unit), 0);
        ASSERT_EQ(sink.statuses, (std::vector<OSStatus>{0, 0})) << c.name;
        EXPECT_EQ(sink.sampleTimes, (std::vector<double>{0, 512})) << c.name;
        EXPECT_TRUE(sink.insideCycle);
        ASSERT_EQ(sink.received.size(), 2u * 1024);
        for (std::size_t i = 0; i < 1024; ++i) {
            // The comparison begins at sample 0 of the signal in all three cases, so each start
            // has to begin the capture afresh.
            ASSERT_EQ(sink.received[2 * i], hal::testSignalSample(i, 0)) << c.name << " " << i;
            ASSERT_EQ(sink.received[2 * i + 1], c.secondIsMic ? hal::testSignalSample(i, 0) : 0.0f) << c.name << " " << i;
        }
        at::AudioComponentInstanceDispose(unit);
    }
    EXPECT_EQ(guard.dirty.load(), 0u);

    // Lists the unit cannot fill, and a render outside the callback.
    struct Bad {
        const char* name;
        std::uint32_t channels;
        std::uint32_t byteSize;
        std::uint32_t extraFrames;
        OSStatus expected;
    };
    // The block has 512 frames. 511 * 4 bytes is one frame short for it. In the last row the
    // buffers have room for 4096 frames, so the refusal of 513 frames can come only from the
    // captured block being smaller.
    for (const auto& b : {Bad{"one buffer for two channels", 1, 0, 0, status::parameterError},
                          Bad{"short buffers", 2, 511 * 4, 0, status::parameterError},
                          Bad{"more frames than the slice", 2, 4096 * 4, 1, status::tooManyFramesToProcess}}) {
        Sink sink;
        sink.channels = b.channels;
        sink.byteSize = b.byteSize;
        sink.extraFrames = b.extraFrames;
        const auto unit = open({device, true, 48000, 2, &Sink::input, &sink, std::vector<std::int32_t>{0, 0}});
        sink.unit = unit;
        ASSERT_EQ(at::AudioOutputUnitStart(unit), 0);
        dispatch::VirtualTime::advance(11ms);
        at::AudioOutputUnitStop(unit);
        EXPECT_EQ(sink.statuses, (std::vector<OSStatus>{b.expected})) << b.name;
        std::vector<float> storage(1024);
        at::AudioBufferList list{1, {{1, 1024 * 4, storage.data()}}};
        // The captured block exists only during the input callback. The unit is stopped but still
        // initialised, and the list also has too few buffers, so this shows that the context is
        // checked before the list.
        EXPECT_EQ(at::AudioUnitRender(unit, nullptr, nullptr, 1, 512, &list), status::cannotDoInCurrentContext);
        at::AudioComponentInstanceDispose(unit);
    }
}

TEST_F(HALOutputUnit, StopIsSynchronousAndARemovedDeviceStopsItsUnits) {
    const auto device = hal::test::addPhysicalDevice(speakers());
    Source source;
    const auto unit = open({device, false, 48000, 2, &Source::render, &source, std::nullopt});
    ASSERT_EQ(at::AudioOutputUnitStart(unit), 0);
    ASSERT_EQ(at::AudioOutputUnitStart(unit), 0) << "starting twice is starting once";
    dispatch::VirtualTime::advance(100ms);
    // 100 ms are 4800 frames, or 9.4 blocks. A second start that registered the unit again would
    // have doubled the 9 calls.
    ASSERT_EQ(source.calls.size(), 9u);
    ASSERT_EQ(at::AudioOutputUnitStop(unit), 0);
    ASSERT_EQ(at::AudioOutputUnitStop(unit), 0);
    dispatch::VirtualTime::advance(100ms);
    EXPECT_EQ(source.calls.size(), 9u);

    // Started again: the client's time starts over.
    ASSERT_EQ(at::AudioOutputUnitStart(unit), 0);
    dispatch::VirtualTime::advance(11ms);
    ASSERT_EQ(source.calls.size(), 10u);
    EXPECT_EQ(source.calls.back().sampleTime, 0.0);

    // The device goes: its units stay started without cycles; stopping and disposing return at once.
    ASSERT_TRUE(hal::test::removePhysicalDevice("test.speakers"));
    dispatch::VirtualTime::advance(100ms);
    EXPECT_EQ(source.calls.size(), 10u);
    EXPECT_EQ(at::AudioOutputUnitStop(unit), 0);
    // The removed device did not stop the unit by itself, so Stop still succeeds above. Only a new
    // start looks for the device and reports that it is gone.
    EXPECT_EQ(at::AudioOutputUnitStart(unit), status::noSuchDevice);
    EXPECT_EQ(at::AudioComponentInstanceDispose(unit), 0);
}

// Two devices, a 48 kHz client converted to 44.1 kHz until that device switches to 48 kHz, a second unit
// on a 6-channel device that is removed halfway.
std::pair<hal::RecorderCapture, hal::RecorderCapture> runScenario() {
    // The scenario sets up the clock and clears everything at the end, so that both runs begin
    // from the same state and a difference can come only from the processing itself.
    dispatch::VirtualTime::enable();
    const auto first = hal::test::addPhysicalDevice(speakers("test.first", 2, 44100));
    const auto second = hal::test::addPhysicalDevice(speakers("test.second", 6, 48000));
    Source sine;
    sine.mode = Source::Mode::sine;
    sine.value = 0.5f;
    Source ramp;
    ramp.value = 0.125f;
    AudioUnit a = nullptr;
    AudioUnit b = nullptr;
    EXPECT_EQ(openUnit({first, false, 48000, 2, &Source::render, &sine, std::nullopt}, a), 0);
    EXPECT_EQ(openUnit({second, false, 48000, 4, &Source::render, &ramp, std::nullopt}, b), 0);
    EXPECT_EQ(at::AudioOutputUnitStart(a), 0);
    EXPECT_EQ(at::AudioOutputUnitStart(b), 0);
    dispatch::VirtualTime::advance(300ms);
    EXPECT_TRUE(hal::test::setDeviceNominalRate("test.first", 48000));
    dispatch::VirtualTime::advance(200ms);
    EXPECT_TRUE(hal::test::removePhysicalDevice("test.second"));
    dispatch::VirtualTime::advance(500ms);
    at::AudioComponentInstanceDispose(a);
    at::AudioComponentInstanceDispose(b);
    // The captures are copied out before the resets below. The second device was removed halfway,
    // but what it had captured can still be read.
    auto captures = std::pair{*hal::test::deviceOutputCapture("test.first"), *hal::test::deviceOutputCapture("test.second")};
    at::test::reset();
    hal::test::reset();
    dispatch::VirtualTime::disable();
    return captures;
}

TEST_F(HALOutputUnit, TwoManualClockRunsGiveBitIdenticalCaptures) {
    const auto one = runScenario();
    const auto two = runScenario();
    // A whole second at 44.1 kHz would give only 86 blocks, so more than that shows that the
    // switch to 48 kHz took effect. The second device ran for half a second, 46.9 blocks, before
    // it was removed.
    EXPECT_GT(one.first.blocksReceived, 86u);
    EXPECT_GT(one.second.blocksReceived, 40u);
    EXPECT_EQ(one.first, two.first);
    EXPECT_EQ(one.second, two.second);
    // Different digests for the two devices show that the digest depends on what was captured, so
    // the equalities above say something.
    EXPECT_NE(one.first.digest, one.second.digest);
}

}  // namespace
}  // namespace attest
