// The HAL device I/O against simulated devices: the open steps in order as the output unit records them, a
// failure at each step leaving nothing behind, close in every state, start and stop, the system and format
// notices on the notification queue, a known signal played and captured sample for sample, the callback
// path inside the real-time guard, and the output controls.
#include "RoutingTestSupport.hpp"

#include <Routing/AudioHALPhysicalDeviceIO.hpp>
#include <Routing/PhysicalDeviceFormatDiscovery.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>

#include <BrumeTest/RealtimeGuard.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

namespace routingtest {
namespace {

using brume::AudioDirection;
using brume::AudioHALPhysicalDeviceIO;
using brume::AudioSampleRepresentation;
using brume::AudioStreamFormat;
using brume::PhysicalDeviceIO;
using brume::PhysicalDeviceIOError;
using brume::RenderHandlerBox;
using brume::SharedOutputControlState;
using at::test::UnitCall;
using at::test::UnitOperation;
using namespace std::chrono_literals;

// Drives AudioHALPhysicalDeviceIO against simulated devices and a simulated output unit that
// records its calls, so the tests can compare sequences, inject a status at a chosen call and
// count live instances. Tap serves as a render handler that counts, plays and records, and the
// DeviceIO fixture makes objects that share one notification queue. Tests that need device cycles
// enable virtual time and advance it; tests of notices let the simulated server go idle and drain
// the queue before they check. Devices and injected statuses outlast a single object, so several
// loops reset them between rows.
constexpr at::AudioComponentDescription halOutput{fourCC("auou"), fourCC("ahal"), fourCC("appl"), 0, 0};

// Stereo by default only: the tests also pass other channel counts, such as 33 to provoke a
// refusal.
AudioStreamFormat stereo(double rate = 48000, std::uint32_t channels = 2) {
    return AudioStreamFormat(rate, channels, false, AudioSampleRepresentation::float32);
}

// Bytes per packet and per frame stay 4 whatever the channel count, because each channel has its
// own buffer: a frame there is one 32-bit sample, so two channels give 4 and not 8.
hal::AudioStreamBasicDescription clientFormat(double rate, std::uint32_t channels) {
    return {rate, fourCC("lpcm"), 0x29, 4, 1, 4, channels, 32, 0};
}

// What a render handler saw, in storage set aside beforehand: it runs on the device's I/O thread.
struct Tap {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint64_t> withoutBuffers{0};
    std::atomic<std::uint32_t> lastFrames{0};
    std::vector<float> received;  // interleaved, input only
    std::uint64_t played = 0;     // frames played, output only
    // Handed back by the handler unchanged, so a test can set a value and look for it in the
    // callback's result.
    OSStatus status = 0;

    // Reserves 1,048,576 samples up front, because push_back must not allocate inside a device
    // cycle. The handler checks the capacity and drops what comes after that.
    Tap() { received.reserve(1u << 20); }

    // Output: the deterministic test signal, counted from the first block; input: keeps what came.
    PhysicalDeviceIO::RenderHandler handler(AudioDirection direction) {
        // The handler keeps a plain pointer to this Tap, which must therefore outlive the I/O
        // object. The tests declare the Tap first, so it is destroyed last.
        return [this, direction](hal::AudioBufferList* buffers, std::uint32_t frames) -> OSStatus {
            ++calls;
            lastFrames = frames;
            // Returns before `played` moves, so a call without buffers shifts neither the test
            // signal nor the recording.
            if (buffers == nullptr) {
                ++withoutBuffers;
                return status;
            }
            for (std::uint32_t i = 0; i < frames; ++i) {
                // Channels run inside frames, so the separate input planes end up interleaved in
                // `received`: left 0, right 0, left 1, right 1.
                for (std::uint32_t c = 0; c < buffers->mNumberBuffers; ++c) {
                    auto* samples = static_cast<float*>(buffers->mBuffers[c].mData);
                    if (direction == AudioDirection::output) {
                        // The position runs on across blocks. After a first block of 512 frames
                        // the next starts at signal frame 512, so a lost or repeated block shows
                        // up as mismatches.
                        samples[i] = hal::testSignalSample(played + i, c);
                    } else if (received.size() < received.capacity()) {
                        received.push_back(samples[i]);
                    }
                }
            }
            played += frames;
            return status;
        };
    }
};

class DeviceIO : public RoutingTest {
protected:
    // An empty render or format handler is allowed and means that no callback or no device
    // listener is installed. The two {} arguments are the handlers for the device list and the
    // default device, which the test of system notices supplies itself.
    std::shared_ptr<AudioHALPhysicalDeviceIO> make(PhysicalDeviceIO::RenderHandler render = {},
                                                   PhysicalDeviceIO::FormatHandler format = {},
                                                   AudioDirection notificationDirection = AudioDirection::output) {
        return AudioHALPhysicalDeviceIO::create(std::move(render), notificationDirection, queue_, {}, {}, std::move(format));
    }

    // Reports success without touching the buffers, for tests that look at no samples.
    static PhysicalDeviceIO::RenderHandler silence() {
        return [](hal::AudioBufferList*, std::uint32_t) -> OSStatus { return 0; };
    }

    // Expect the object closed with nothing of an opening left.
    static void expectClosed(const AudioHALPhysicalDeviceIO& io, const std::string& name) {
        EXPECT_EQ(io.audioUnit(), nullptr) << name;
        EXPECT_EQ(io.deviceID(), 0u) << name;
        EXPECT_EQ(io.direction(), std::nullopt) << name;
        EXPECT_EQ(io.format(), std::nullopt) << name;
        EXPECT_EQ(io.renderContext(), nullptr) << name;
        EXPECT_EQ(io.currentUID(), "") << name;
        EXPECT_FALSE(io.listenerInstalled()) << name;
        EXPECT_TRUE(io.deviceListeners().empty()) << name;
    }

    // An empty sync() on this queue returns once the work queued before it has run, which is how
    // the tests wait for notices.
    std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::create("test.device-notifications");
};

// Opens each case against a cleared call log and compares call by call, so an added, missing or
// moved call fails. It then checks the closing sequence and the listeners, and finally an opening
// without handlers.
TEST_F(DeviceIO, OpensInTheStepOrderTheUnitRecords) {
    const auto speakers = add(device("speakers", 0, 2));
    const auto mic = add(device("mic", 1, 0));
    const auto interface = add(device("interface", 2, 2));
    struct Step {
        UnitCall::Kind kind;
        // The defaults suit calls that carry no property, such as instanceNew and initialize:
        // their recorded fields are expected to be zero and their data empty.
        at::AudioUnitPropertyID property = 0;
        at::AudioUnitScope scope = 0;
        at::AudioUnitElement element = 0;
        std::vector<std::uint8_t> data = {};
    };
    using K = UnitCall::Kind;
    const auto word = [](std::uint32_t value) { return bytesOf(value); };
    const std::vector<std::uint8_t> callbackMark{0xCB};  // stands for the callback record
    struct Case {
        const char* name;
        std::string uid;
        AudioDirection direction;
        std::uint32_t channels;
        std::vector<Step> steps;
    };
    // An output switches both directions off before it switches output on; an input switches
    // output off and input on. Both do so before the device is set. The channel map is expected
    // only where a one-channel device meets a two-channel format: {0, 0} feeds both client
    // channels from device channel 0.
    const Case cases[] = {
        {"output", "speakers", AudioDirection::output, 2,
         {{K::instanceNew},
          {K::setProperty, 2003, 2, 0, word(0)},
          {K::setProperty, 2003, 1, 1, word(0)},
          {K::setProperty, 2003, 2, 0, word(1)},
          {K::setProperty, 2000, 0, 0, word(speakers)},
          {K::setProperty, 8, 1, 0, bytesOf(clientFormat(48000, 2))},
          {K::setProperty, 23, 1, 0, callbackMark},
          {K::setProperty, 14, 0, 0, word(4096)},
          {K::initialize}}},
        {"input on a microphone, stereo format", "mic", AudioDirection::input, 2,
         {{K::instanceNew},
          {K::setProperty, 2003, 2, 0, word(0)},
          {K::setProperty, 2003, 1, 1, word(1)},
          {K::setProperty, 2000, 0, 0, word(mic)},
          {K::setProperty, 8, 2, 1, bytesOf(clientFormat(48000, 2))},
          {K::setProperty, 2002, 2, 1, bytesOf(std::array<std::int32_t, 2>{0, 0})},
          {K::setProperty, 2005, 0, 0, callbackMark},
          {K::setProperty, 14, 0, 0, word(4096)},
          {K::initialize}}},
        {"input on a stereo interface: no channel map", "interface", AudioDirection::input, 2,
         {{K::instanceNew},
          {K::setProperty, 2003, 2, 0, word(0)},
          {K::setProperty, 2003, 1, 1, word(1)},
          {K::setProperty, 2000, 0, 0, word(interface)},
          {K::setProperty, 8, 2, 1, bytesOf(clientFormat(48000, 2))},
          {K::setProperty, 2005, 0, 0, callbackMark},
          {K::setProperty, 14, 0, 0, word(4096)},
          {K::initialize}}},
        {"input on a microphone, mono format: no channel map", "mic", AudioDirection::input, 1,
         {{K::instanceNew},
          {K::setProperty, 2003, 2, 0, word(0)},
          {K::setProperty, 2003, 1, 1, word(1)},
          {K::setProperty, 2000, 0, 0, word(mic)},
          {K::setProperty, 8, 2, 1, bytesOf(clientFormat(48000, 1))},
          {K::setProperty, 2005, 0, 0, callbackMark},
          {K::setProperty, 14, 0, 0, word(4096)},
          {K::initialize}}},
    };
    for (const auto& c : cases) {
        // Empties the call log so that step numbers start at zero for this case. The devices added
        // above stay.
        at::test::reset();
        const auto io = make(silence(), [](const std::string&, const std::optional<AudioStreamFormat>&) {});
        io->open(c.uid, c.direction, stereo(48000, c.channels));
        const auto calls = at::test::unitCalls();
        // Ends the test on a wrong length, because the loop below uses the call's index to reach
        // into `steps`.
        ASSERT_EQ(calls.size(), c.steps.size()) << c.name;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto& step = c.steps[i];
            EXPECT_EQ(calls[i].kind, step.kind) << c.name << " step " << i;
            EXPECT_EQ(calls[i].status, 0) << c.name << " step " << i;
            EXPECT_EQ(calls[i].unit, io->audioUnit()) << c.name << " step " << i;
            EXPECT_EQ(calls[i].property, step.property) << c.name << " step " << i;
            EXPECT_EQ(calls[i].scope, step.scope) << c.name << " step " << i;
            EXPECT_EQ(calls[i].element, step.element) << c.name << " step " << i;
            // The callback record holds the address of this object's render context, which exists
            // only after open(), so the table carries a one-byte marker and the record is built
            // here. No other step can be taken for it, since their data is empty or at least four
            // bytes long.
            if (step.data == callbackMark) {
                const at::AURenderCallbackStruct callback{&RenderHandlerBox::callback, io->renderContext().get()};
                EXPECT_EQ(calls[i].data, bytesOf(callback)) << c.name << " step " << i;
            } else {
                EXPECT_EQ(calls[i].data, step.data) << c.name << " step " << i;
            }
        }
        EXPECT_EQ(io->deviceID(), *brume::PhysicalDeviceFormatDiscovery::deviceID(c.uid));
        EXPECT_EQ(io->direction(), c.direction);
        EXPECT_EQ(io->format(), stereo(48000, c.channels));
        EXPECT_EQ(io->currentUID(), c.uid);
        ASSERT_NE(io->renderContext(), nullptr);
        EXPECT_EQ(io->renderContext()->direction, c.direction);
        // Captured samples have to be rendered into storage of the object's own, while an output
        // writes to the buffers it is handed.
        EXPECT_EQ(io->renderContext()->captureStorage != nullptr, c.direction == AudioDirection::input);
        EXPECT_TRUE(io->listenerInstalled());
        const auto scope = c.direction == AudioDirection::output ? outp : inpt;
        // One listener follows the nominal rate and one the stream layout, the latter only in the
        // scope of the opened direction. A layout change on the other side of a duplex device thus
        // goes unheard.
        EXPECT_EQ(hal::test::listenerAddresses(io->deviceID()),
                  (std::vector{address(fourCC("nsrt")), address(fourCC("slay"), scope)}));
        io->start();
        io->stop();
        io->close();
        std::vector<UnitCall::Kind> tail;
        for (const auto& call : at::test::unitCalls()) {
            tail.push_back(call.kind);
        }
        // Removes the opening's calls, which were compared above, so that what remains began with
        // start().
        tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(c.steps.size()));
        // The second stop comes from close(), which stops the unit even when stop() has already
        // been called, and only then uninitialises and disposes of it.
        EXPECT_EQ(tail, (std::vector{K::start, K::stop, K::stop, K::uninitialize, K::dispose})) << c.name;
        EXPECT_TRUE(hal::test::listenerAddresses(*brume::PhysicalDeviceFormatDiscovery::deviceID(c.uid)).empty());
    }
    // Without a render handler no callback is installed; without a format handler no device listener.
    at::test::reset();
    const auto bare = make();
    bare->open("speakers", AudioDirection::output, stereo());
    for (const auto& call : at::test::unitCalls()) {
        // Property 23 carries the render callback of an output, as in the table above.
        EXPECT_NE(call.property, 23u);
    }
    EXPECT_EQ(bare->renderContext(), nullptr);
    EXPECT_FALSE(bare->listenerInstalled());
    EXPECT_TRUE(hal::test::listenerAddresses(speakers).empty());
}

// Breaks one step of open() per row and expects the same result each time: the right error, a
// closed object, no live unit, no device listener, and a normal opening by the same object once
// the fault is gone.
TEST_F(DeviceIO, AFailureAtEachStepLeavesNothingBehind) {
    add(device("speakers", 0, 2));
    const auto mic = add(device("mic", 1, 0));
    constexpr OSStatus injected = 1234;
    struct Case {
        const char* name;
        AudioDirection direction;
        std::optional<UnitOperation> operation;  // none: the row sets up its own failure
        PhysicalDeviceIOError expected;
        // Says whether the fault strikes after the unit was made, in which case the last recorded
        // call must be a dispose. It also tells apart the two rows that have no operation.
        bool madeInstance;
    };
    // The injected status has to come back inside the error, so a failure reported with another
    // code does not match.
    const auto audioUnit = PhysicalDeviceIOError::audioUnit(injected);
    const Case cases[] = {
        {"no output unit", AudioDirection::output, std::nullopt, PhysicalDeviceIOError::audioUnit(-50), false},
        {"instance", AudioDirection::output, UnitOperation::instanceNew(), audioUnit, false},
        {"enable output", AudioDirection::output, UnitOperation::setProperty(2003, 2, 0), audioUnit, true},
        {"enable input", AudioDirection::output, UnitOperation::setProperty(2003, 1, 1), audioUnit, true},
        {"current device", AudioDirection::output, UnitOperation::setProperty(2000, 0, 0), audioUnit, true},
        {"output stream format", AudioDirection::output, UnitOperation::setProperty(8, 1, 0), audioUnit, true},
        {"render callback", AudioDirection::output, UnitOperation::setProperty(23, 1, 0), audioUnit, true},
        {"maximum frames", AudioDirection::output, UnitOperation::setProperty(14, 0, 0), audioUnit, true},
        {"initialise", AudioDirection::output, UnitOperation::initialize(), audioUnit, true},
        {"input stream format", AudioDirection::input, UnitOperation::setProperty(8, 2, 1), audioUnit, true},
        {"channel map", AudioDirection::input, UnitOperation::setProperty(2002, 2, 1), audioUnit, true},
        {"input callback", AudioDirection::input, UnitOperation::setProperty(2005, 0, 0), audioUnit, true},
        {"input channel count", AudioDirection::input, std::nullopt, PhysicalDeviceIOError::deviceNotFound(), true},
    };
    for (const auto& c : cases) {
        at::test::reset();
        if (c.operation) {
            at::test::injectUnitStatus(halOutput, *c.operation, injected);
        } else if (c.madeInstance) {
            // Reached by the "input channel count" row. The size query for the microphone's stream
            // layout fails, and open() must report deviceNotFound although the unit already
            // exists.
            hal::test::injectStatus(mic, fourCC("slay"), PropertyOperation::getSize, -1);
        } else {
            // Reached by the "no output unit" row: with the component hidden there is nothing to
            // make an instance of, and open() must report -50.
            at::test::hideComponent(halOutput);
        }
        bool formatCalled = false;
        const auto io = make(silence(), [&](const std::string&, const std::optional<AudioStreamFormat>&) { formatCalled = true; });
        const auto uid = c.direction == AudioDirection::output ? "speakers" : "mic";
        try {
            io->open(uid, c.direction, stereo());
            // Runs only if open() returned. It records a failure without ending the test, so the
            // state checks and the remaining rows still run.
            ADD_FAILURE() << c.name << " opened";
        } catch (const PhysicalDeviceIOError& error) {
            EXPECT_EQ(error, c.expected) << c.name << ": " << error.what();
        }
        expectClosed(*io, c.name);
        EXPECT_EQ(at::test::liveInstances(), 0u) << c.name;
        const auto calls = at::test::unitCalls();
        if (c.madeInstance) {
            ASSERT_FALSE(calls.empty()) << c.name;
            EXPECT_EQ(calls.back().kind, UnitCall::Kind::dispose) << c.name;
        }
        EXPECT_TRUE(hal::test::listenerAddresses(*brume::PhysicalDeviceFormatDiscovery::deviceID(uid)).empty()) << c.name;
        // Tries out what a forgotten listener would do: if one had survived the failed opening,
        // this rate change would lead to the format handler.
        hal::test::setDeviceNominalRate(uid, 44100);
        // Drained twice because a listener call puts its own work item behind itself: the first
        // sync() waits for the call, the second for the item.
        queue_->sync([] {});
        queue_->sync([] {});
        EXPECT_FALSE(formatCalled) << c.name;
        // The device is shared by the rows, so its rate goes back to 48000 before the next
        // opening.
        hal::test::setDeviceNominalRate(uid, 48000);

        // Nothing is left that stops the next opening.
        at::test::reset();
        // This status was injected on the device rather than the unit, so it is cleared by a call
        // of its own. In the other rows it was not set.
        hal::test::clearInjectedStatus(mic, fourCC("slay"), PropertyOperation::getSize);
        io->open(uid, c.direction, stereo());
        EXPECT_NE(io->audioUnit(), nullptr) << c.name;
        io->close();
    }
}

// A bad format or UID must be turned down before the unit is made, which is why the call log has
// to stay empty through all the rows. One object serves them all, so a refusal must also leave it
// fit for the next attempt.
TEST_F(DeviceIO, RefusesBeforeMakingAUnit) {
    add(device("speakers", 0, 2));
    struct Case {
        const char* name;
        std::string uid;
        AudioStreamFormat format;
        PhysicalDeviceIOError expected;
    };
    // The channel counts 0 and 33 lie just outside the accepted range; 1 and 32 are opened
    // successfully in these tests.
    const Case cases[] = {
        {"interleaved", "speakers", AudioStreamFormat(48000, 2, true, AudioSampleRepresentation::float32),
         PhysicalDeviceIOError::unsupportedFormat()},
        {"no channels", "speakers", stereo(48000, 0), PhysicalDeviceIOError::unsupportedFormat()},
        {"33 channels", "speakers", stereo(48000, 33), PhysicalDeviceIOError::unsupportedFormat()},
        {"32-bit integers", "speakers", AudioStreamFormat(48000, 2, false, AudioSampleRepresentation::int32),
         PhysicalDeviceIOError::unsupportedFormat()},
        {"22050 Hz", "speakers", stereo(22050), PhysicalDeviceIOError::unsupportedFormat()},
        {"an empty UID", "", stereo(), PhysicalDeviceIOError::deviceNotFound()},
        {"an unknown UID", "absent", stereo(), PhysicalDeviceIOError::deviceNotFound()},
    };
    const auto io = make(silence());
    for (const auto& c : cases) {
        try {
            io->open(c.uid, AudioDirection::output, c.format);
            ADD_FAILURE() << c.name << " opened";
        } catch (const PhysicalDeviceIOError& error) {
            EXPECT_EQ(error, c.expected) << c.name;
        }
        EXPECT_TRUE(at::test::unitCalls().empty()) << c.name;
        expectClosed(*io, c.name);
    }
    // Other rates that open() has to accept, at the widest format allowed. The device has two
    // channels, so the client format may be wider than the hardware. A refusal would throw and
    // fail the test.
    for (const auto rate : {44100.0, 88200.0, 176400.0, 192000.0}) {
        io->open("speakers", AudioDirection::output, stereo(rate, 32));
        io->close();
    }
}

// Takes a single object through its states in order: new, open, start refused, running, stopped,
// running again, closed while running, closed twice, and opened and closed without a start.
TEST_F(DeviceIO, OpenTwiceStartStopAndCloseInEveryState) {
    dispatch::VirtualTime::enable();
    add(device("speakers", 0, 2));
    Tap tap;
    const auto io = make(tap.handler(AudioDirection::output));
    // A new object: start refuses, stop and close do nothing.
    try {
        io->start();
        ADD_FAILURE();
    } catch (const PhysicalDeviceIOError& error) {
        EXPECT_EQ(error, PhysicalDeviceIOError::notOpen());
    }
    io->stop();
    io->close();
    EXPECT_TRUE(at::test::unitCalls().empty());
    expectClosed(*io, "new");

    io->open("speakers", AudioDirection::output, stereo());
    const auto unit = io->audioUnit();
    // A second open() must refuse without disturbing the first, so the unit pointer and the number
    // of live instances are compared afterwards.
    try {
        io->open("speakers", AudioDirection::output, stereo());
        ADD_FAILURE();
    } catch (const PhysicalDeviceIOError& error) {
        EXPECT_EQ(error, PhysicalDeviceIOError::alreadyOpen());
    }
    EXPECT_EQ(io->audioUnit(), unit) << "the first opening stays";
    EXPECT_EQ(at::test::liveInstances(), 1u);
    dispatch::VirtualTime::advance(100ms);
    EXPECT_EQ(tap.calls.load(), 0u) << "open but silent";

    // A start the unit refuses leaves it open and stopped; a later start plays.
    at::test::injectUnitStatus(unit, UnitOperation::start(), 99);
    try {
        io->start();
        ADD_FAILURE();
    } catch (const PhysicalDeviceIOError& error) {
        EXPECT_EQ(error, PhysicalDeviceIOError::audioUnit(99));
    }
    EXPECT_EQ(io->audioUnit(), unit);
    // Status 0 replaces the injected 99, so the next start() goes through.
    at::test::injectUnitStatus(unit, UnitOperation::start(), 0);
    io->start();
    dispatch::VirtualTime::advance(100ms);
    // Serves as the reference for both checks below: the count must stand still after stop() and
    // grow again after the second start().
    const auto played = tap.calls.load();
    EXPECT_GT(played, 0u);
    io->stop();
    dispatch::VirtualTime::advance(100ms);
    EXPECT_EQ(tap.calls.load(), played) << "stopped";
    io->start();
    dispatch::VirtualTime::advance(100ms);
    EXPECT_GT(tap.calls.load(), played) << "started again";

    // Close while running, close again, reopen.
    io->close();
    expectClosed(*io, "closed while running");
    EXPECT_EQ(at::test::liveInstances(), 0u);
    // Closing without a stop() must end the callbacks too, so the count may not move during
    // another 100 ms.
    const auto afterClose = tap.calls.load();
    dispatch::VirtualTime::advance(100ms);
    EXPECT_EQ(tap.calls.load(), afterClose);
    io->close();
    expectClosed(*io, "closed twice");
    io->open("speakers", AudioDirection::output, stereo());
    io->close();
    expectClosed(*io, "closed without starting");
}

// Follows the notices that concern the whole system, the device list and the default device,
// through the life of one object: the first default after construction, later changes, and silence
// once the object is gone.
TEST_F(DeviceIO, SystemNoticesArriveOnTheNotificationQueue) {
    add(device("speakers", 0, 2));
    add(device("mic", 1, 0));
    hal::test::setDefaultDevice(fourCC("dIn "), "mic");
    // Written by handlers on the notification queue and read by the test thread, hence the lock.
    // The handlers hold it through a shared pointer, so it lives as long as they do.
    struct Heard {
        std::mutex lock;
        std::vector<std::string> defaults;
        std::vector<std::size_t> lists;
        // Once true it stays true, so a single handler call outside the queue is enough to fail
        // the check.
        bool offQueue = false;
    };
    auto heard = std::make_shared<Heard>();
    std::shared_ptr<AudioHALPhysicalDeviceIO> io;
    {
        // The first default is delivered by the queue, never inside construction.
        QueueGate gate(queue_);
        // The gate holds the queue during construction. Whatever is found in `defaults` at the
        // check below could only have been delivered directly by create().
        io = AudioHALPhysicalDeviceIO::create(
            {}, AudioDirection::input, queue_,
            [heard, queue = queue_](const std::vector<brume::AudioDeviceIdentity>& devices) {
                const std::lock_guard guard{heard->lock};
                heard->lists.push_back(devices.size());
                heard->offQueue = heard->offQueue || !queue->isCurrent();
            },
            [heard, queue = queue_](const brume::AudioDeviceIdentity& device) {
                const std::lock_guard guard{heard->lock};
                heard->defaults.push_back(device.uid());
                heard->offQueue = heard->offQueue || !queue->isCurrent();
            },
            {});
        // Declared after the gate and therefore released before it, so the lock is free again when
        // the waiting notice runs.
        const std::lock_guard guard{heard->lock};
        EXPECT_TRUE(heard->defaults.empty());
    }
    // The simulated server finishes first, then the queue is drained twice: once for the listener
    // calls and once for the work they queue behind themselves.
    const auto settle = [&] {
        hal::server::waitUntilIdle();
        queue_->sync([] {});
        queue_->sync([] {});
    };
    settle();
    EXPECT_EQ(io->systemListeners().size(), 2u);
    add(device("usb.mic", 2, 0));
    settle();
    hal::test::setDefaultDevice(fourCC("dIn "), "usb.mic");
    hal::test::setDefaultDevice(fourCC("dOut"), "usb.mic");  // another direction
    settle();
    {
        const std::lock_guard guard{heard->lock};
        // The first entry comes from construction, the second from the change to "usb.mic". The
        // change of the output default adds nothing, because this object follows inputs.
        EXPECT_EQ(heard->defaults, (std::vector<std::string>{"mic", "usb.mic"}));
        // One notice, for the arrival of "usb.mic". It lists 2 devices, "mic" and "usb.mic"; the
        // speakers have no input channels and are left out.
        EXPECT_EQ(heard->lists, (std::vector<std::size_t>{2}));
        EXPECT_FALSE(heard->offQueue);
    }

    // Gone: no notice reaches a handler, and the system listeners are removed.
    io.reset();
    EXPECT_TRUE(hal::test::listenerAddresses(hal::systemObject).empty());
    add(device("late", 1, 0));
    hal::test::setDefaultDevice(fourCC("dIn "), "late");
    settle();
    {
        const std::lock_guard guard{heard->lock};
        EXPECT_EQ(heard->defaults.size(), 2u);
        EXPECT_EQ(heard->lists.size(), 1u);
    }

    // With no default device for the direction, nothing is delivered.
    hal::test::reset();
    // With an output as the sole device there is no default input to report.
    add(device("speakers", 0, 2));
    std::atomic<int> defaults{0};
    const auto quiet = AudioHALPhysicalDeviceIO::create({}, AudioDirection::input, queue_, {},
                                                        [&](const brume::AudioDeviceIdentity&) { ++defaults; }, {});
    settle();
    EXPECT_EQ(defaults.load(), 0);
}

// Checks which device changes reach the format handler, that close() ends them, and that a notice
// already on its way is dropped when the object has been destroyed.
TEST_F(DeviceIO, FormatNoticesHoldTheObjectWeakly) {
    auto description = device("interface", 2, 2);
    // The device is moved to 96000, 48000 and 44100 below, all of which lie within these limits.
    description.setAvailableRates({{44100, 96000}});
    const auto id = add(description);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto formats = std::make_shared<std::vector<std::optional<AudioStreamFormat>>>();
    auto io = make(silence(), [calls, formats](const std::string& uid, const std::optional<AudioStreamFormat>& format) {
        EXPECT_EQ(uid, "interface");
        formats->push_back(format);
        ++*calls;
    });
    io->open("interface", AudioDirection::input, stereo());
    const auto settle = [&] {
        hal::server::waitUntilIdle();
        queue_->sync([] {});
        queue_->sync([] {});
    };
    hal::test::setDeviceNominalRate("interface", 96000);
    settle();
    hal::test::setDeviceStreamBuffers("interface", inpt, {4});
    settle();
    hal::test::setDeviceStreamBuffers("interface", outp, {6});  // the other direction: not listened to
    settle();
    // Three changes give two notices, for the rate and for the input layout. The test ends here on
    // another count, because the next lines index two entries.
    ASSERT_EQ(calls->load(), 2);
    // The notices carry the device's current format, not the one passed to open(): the rate moves
    // from 48000 to 96000 first, and the later layout change reports 4 channels at the new rate.
    // `formats` is read without a lock because settle() has drained the queue that fills it.
    EXPECT_EQ((*formats)[0], stereo(96000, 2));
    EXPECT_EQ((*formats)[1], stereo(96000, 4));

    // After close nothing arrives.
    io->close();
    hal::test::setDeviceNominalRate("interface", 48000);
    settle();
    EXPECT_EQ(calls->load(), 2);

    // The listener runs while the object lives, its work item after the object is gone: nothing happens.
    io->open("interface", AudioDirection::input, stereo());
    {
        // Two gates force an order that would otherwise depend on timing. The listener call has to
        // run while the object exists, and its work item after the object is gone. The second gate
        // must be queued before the first opens, or the item could run too early.
        QueueGate first(queue_);
        hal::test::setDeviceNominalRate("interface", 44100);  // the listener call waits behind the first gate
        QueueGate second(queue_);                             // and this one behind it
        first.open();
        second.waitUntilHeld();  // the listener has run and queued its work item behind the second gate
        // The work item still waits behind the second gate, which this scope holds until its end.
        // Destruction must therefore not wait for the queue, or it would block here, and it must
        // remove the device listeners straight away.
        io.reset();
        EXPECT_TRUE(hal::test::listenerAddresses(id).empty());
    }
    settle();
    EXPECT_EQ(calls->load(), 2);
}

// Plays a signal whose samples are known by position and compares what the device received with
// the same function, from frame 0 on.
TEST_F(DeviceIO, PlaysAKnownSignalSampleForSample) {
    dispatch::VirtualTime::enable();
    auto description = device("speakers", 0, 2);
    // Ample for the test: 250 ms at 48000 Hz is about 12,000 frames, or 24,000 samples in stereo.
    description.setOutputCaptureCapacity(2 * 48000);
    add(description);
    Tap tap;
    const auto io = make(tap.handler(AudioDirection::output));
    io->open("speakers", AudioDirection::output, stereo());
    io->start();
    dispatch::VirtualTime::advance(250ms);
    io->stop();
    const auto capture = hal::test::deviceOutputCapture("speakers");
    ASSERT_TRUE(capture.has_value());
    // About 12,000 frames are expected; the bound allows for cycles that fall outside the 250 ms.
    ASSERT_GT(capture->framesReceived, 10'000u);
    EXPECT_EQ(capture->framesReceived, tap.played);
    // Guards the indexing in the loop below, which reads two interleaved samples per frame.
    ASSERT_EQ(capture->samples.size(), 2 * capture->framesReceived);
    std::size_t mismatches = 0;
    for (std::uint64_t frame = 0; frame < capture->framesReceived; ++frame) {
        for (std::uint32_t c = 0; c < 2; ++c) {
            // The comparison is exact, so a change of gain, a resampling or swapped channels would
            // count. Mismatches are summed to give one failure in place of thousands.
            mismatches += capture->samples[2 * frame + c] != hal::testSignalSample(frame, c) ? 1 : 0;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// Records what the input handler receives and compares it with the device's signal, channel by
// channel, for several pairings of device and client width.
TEST_F(DeviceIO, HandsTheCapturedBlockToTheHandler) {
    dispatch::VirtualTime::enable();
    struct Case {
        const char* name;
        std::uint32_t deviceChannels;
        std::uint32_t formatChannels;
        std::vector<std::uint32_t> sourceOf;  // the device channel each handler channel carries
    };
    // A single microphone channel has to appear in both client channels, and a four-channel device
    // gives its first two.
    const Case cases[] = {
        {"a microphone into stereo", 1, 2, {0, 0}},
        {"a stereo interface", 2, 2, {0, 1}},
        {"a four-channel interface into stereo", 4, 2, {0, 1}},
        {"a microphone into mono", 1, 1, {0}},
    };
    for (const auto& c : cases) {
        auto description = device("capture", c.deviceChannels, 0);
        description.setInputSignal(hal::test::signal::testSignal());
        add(description);
        Tap tap;
        const auto io = make(tap.handler(AudioDirection::input));
        io->open("capture", AudioDirection::input, stereo(48000, c.formatChannels));
        io->start();
        dispatch::VirtualTime::advance(100ms);
        io->stop();
        // The recording is interleaved, so 9,600 stereo samples make 4,800 frames, which is what
        // 100 ms at 48000 Hz holds. The bound below sits somewhat under that.
        const auto frames = tap.received.size() / c.formatChannels;
        ASSERT_GT(frames, 4000u) << c.name;
        std::size_t mismatches = 0;
        for (std::size_t frame = 0; frame < frames; ++frame) {
            for (std::uint32_t ch = 0; ch < c.formatChannels; ++ch) {
                // Counted from signal frame 0, so a block dropped at the start would shift the
                // recording and fail.
                const auto expected = hal::testSignalSample(frame, c.sourceOf[ch]);
                mismatches += tap.received[frame * c.formatChannels + ch] != expected ? 1 : 0;
            }
        }
        EXPECT_EQ(mismatches, 0u) << c.name;
        EXPECT_EQ(tap.withoutBuffers.load(), 0u) << c.name;
        io->close();
        // The next row adds a different device under the same UID, so this one has to go first.
        hal::test::reset();
    }
}

TEST_F(DeviceIO, CallbackPathStaysInsideTheRealtimeGuard) {
    dispatch::VirtualTime::enable();
    std::atomic<std::size_t> cycles{0};
    std::atomic<std::size_t> dirty{0};
    for (const auto direction : {AudioDirection::output, AudioDirection::input}) {
        // From a single frame up to 4096, the maximum the object sets on the unit when it opens.
        for (const std::uint32_t frames : {1u, 64u, 512u, 4096u}) {
            const auto name = std::string(brume::rawValue(direction)) + " " + std::to_string(frames);
            auto description = device("duplex", 2, 2);
            description.setIOBufferFrames(frames);
            description.setInputSignal(hal::test::signal::sine(440, 0.5F));
            // Every device cycle, the unit's and ours inside it, is a real-time scope.
            hal::test::setIOCycleWrapper([&](void (*cycle)(void*), void* context) {
                brume::test::RealtimeScope scope;
                cycle(context);
                // The cycle only counts; the expectations are checked on the test thread after
                // stop().
                dirty += scope.clean() ? 0 : 1;
                ++cycles;
            });
            add(description);
            Tap tap;
            const auto io = make(tap.handler(direction));
            io->open("duplex", direction, stereo());
            // Zeroed after open(), which drops the counts of the previous round and leaves those
            // from start() on.
            cycles = 0;
            dirty = 0;
            io->start();
            // Enough for a few cycles of every size.
            dispatch::VirtualTime::advance(std::chrono::microseconds(1 + 4'000'000ull * frames / 48000));
            io->stop();
            // The time advanced is four buffers and a microsecond. For 512 frames it is 1 + 42,666
            // µs against about 10,667 µs per cycle, so three cycles fit even if one lands outside.
            EXPECT_GE(cycles.load(), 3u) << name;
            EXPECT_EQ(dirty.load(), 0u) << name;
            // The device's buffer size must reach the handler unsplit.
            EXPECT_EQ(tap.lastFrames.load(), frames) << name;
            EXPECT_GE(tap.calls.load(), 3u) << name;
            io->close();
            hal::test::reset();
        }
    }
}

// Fetches the installed callback from the unit and calls it by hand, with frame counts just
// outside the range of 1 to 4096. The handler must still hear of the call, but with a null buffer
// list.
TEST_F(DeviceIO, OutOfRangeFrameCountsReachTheHandlerWithoutBuffers) {
    add(device("duplex", 2, 2));
    for (const auto direction : {AudioDirection::output, AudioDirection::input}) {
        for (const std::uint32_t frames : {0u, 4097u}) {
            const auto name = std::string(brume::rawValue(direction)) + " " + std::to_string(frames);
            Tap tap;
            tap.status = 77;
            const auto io = make(tap.handler(direction));
            io->open("duplex", direction, stereo());
            at::AURenderCallbackStruct callback{};
            std::uint32_t size = sizeof callback;
            // The same places as in the step table: property 23 in scope 1 for an output, 2005 in
            // scope 0 for an input.
            const auto [property, scope] =
                direction == AudioDirection::output ? std::pair{23u, 1u} : std::pair{2005u, 0u};
            ASSERT_EQ(at::AudioUnitGetProperty(io->audioUnit(), property, scope, 0, &callback, &size), 0);
            // The callback receives the bare address of the render context, so the object has to
            // stay open for as long as the test calls it.
            ASSERT_EQ(callback.inputProcRefCon, io->renderContext().get());

            // What the platform's buffers held before: the device would play it again.
            std::vector<float> left(4100, 0.9F);
            std::vector<float> right(4100, 0.9F);
            // The list type declares room for one buffer, so two need raw storage of the computed
            // size, aligned for the list.
            alignas(hal::AudioBufferList) std::uint8_t storage[hal::audioBufferListByteCount(2)];
            auto* list = reinterpret_cast<hal::AudioBufferList*>(storage);
            list->mNumberBuffers = 2;
            list->mBuffers[0] = {1, 4100 * 4, left.data()};
            // Declares 16 bytes although the vector holds 4,100 samples. Clearing has to follow
            // the declared size, 16 / 4 = 4 samples, and leave the rest at 0.9.
            list->mBuffers[1] = {1, 16, right.data()};
            at::AudioTimeStamp stamp{};
            at::AudioUnitRenderActionFlags flags = 0;
            OSStatus result = 0;
            EXPECT_REALTIME_SAFE(result = callback.inputProc(callback.inputProcRefCon, &flags, &stamp, 0, frames, list));
            // The handler's own status is returned even though it was given no buffers.
            EXPECT_EQ(result, 77) << name;
            EXPECT_EQ(tap.withoutBuffers.load(), 1u) << name;
            EXPECT_EQ(tap.lastFrames.load(), frames) << name;
            const bool zeroed = direction == AudioDirection::output;
            // An output's buffers are cleared so that old sound is not repeated. An input leaves
            // the list it was passed alone, so no sample there turns to zero.
            EXPECT_EQ(std::count(left.begin(), left.end(), 0.0F), zeroed ? 4100 : 0) << name;
            EXPECT_EQ(std::count(right.begin(), right.end(), 0.0F), zeroed ? 4 : 0) << name << ": up to its byte size";
            if (direction == AudioDirection::output) {
                // An output callback without buffers: refused before the handler.
                EXPECT_EQ(callback.inputProc(callback.inputProcRefCon, &flags, &stamp, 0, 512, nullptr), -50);
                EXPECT_EQ(tap.calls.load(), 1u);
            } else {
                // Outside the unit's own input cycle the render is refused; its status comes back unchanged.
                EXPECT_EQ(callback.inputProc(callback.inputProcRefCon, &flags, &stamp, 1, 512, nullptr),
                          at::status::cannotDoInCurrentContext);
                EXPECT_EQ(tap.calls.load(), 1u);
            }
            io->close();
        }
    }
}

// Reads and writes the device's volume and mute through the object while it is closed, open as an
// input and open as an output, and then on a device that has neither control.
TEST_F(DeviceIO, OutputControlsOnlyForAnOpenOutput) {
    auto description = device("speakers", 2, 2);
    description.setVolume(hal::test::DeviceControl<float>{true, 0.5F});
    description.setMute(hal::test::DeviceControl<std::uint32_t>{true, 0});
    const auto id = add(description);
    add(device("plain", 0, 2));
    const auto io = make(silence());
    // The fields are, in order: volume settable, mute settable, volume, muted.
    const SharedOutputControlState wanted{true, true, 0.25F, true};
    EXPECT_EQ(io->readOutputControls(), SharedOutputControlState::unavailable) << "closed";
    EXPECT_FALSE(io->writeOutputControls(wanted));
    // The same device has both controls, so the refusal here comes from the direction it was
    // opened in.
    io->open("speakers", AudioDirection::input, stereo());
    EXPECT_EQ(io->readOutputControls(), SharedOutputControlState::unavailable) << "an input";
    EXPECT_FALSE(io->writeOutputControls(wanted));
    io->close();

    io->open("speakers", AudioDirection::output, stereo());
    EXPECT_EQ(io->readOutputControls(), (SharedOutputControlState{true, true, 0.5F, false}));
    EXPECT_TRUE(io->writeOutputControls(wanted));
    auto controls = *hal::test::deviceControls("speakers");
    EXPECT_EQ(controls.volume, 0.25F);
    EXPECT_EQ(controls.mute, 1u);
    EXPECT_EQ(io->readOutputControls(), wanted);

    // Only what is settable is written; a refused volume still lets the mute through.
    EXPECT_TRUE(io->writeOutputControls({false, false, 1.0F, false}));
    EXPECT_TRUE(io->writeOutputControls({false, true, 1.0F, false}));
    controls = *hal::test::deviceControls("speakers");
    // The volume was written once, with `wanted`. The mute was written twice, with `wanted` and
    // with the call that marked only the mute as settable.
    EXPECT_EQ(controls.volumeWrites, 1u);
    EXPECT_EQ(controls.muteWrites, 2u);
    hal::test::injectStatus(id, fourCC("vmvc"), PropertyOperation::set, -1);
    // The result is false because the volume failed, yet the mute is attempted as well, which
    // brings its writes to 3.
    EXPECT_FALSE(io->writeOutputControls({true, true, 0.75F, true}));
    EXPECT_EQ(hal::test::deviceControls("speakers")->muteWrites, 3u);
    io->close();

    io->open("plain", AudioDirection::output, stereo());
    // A device without controls reads as full volume, not muted and with neither value settable.
    EXPECT_EQ(io->readOutputControls(), (SharedOutputControlState{false, false, 1.0F, false}));
    EXPECT_FALSE(io->writeOutputControls(wanted)) << "the device has neither control";
}

}  // namespace
}  // namespace routingtest
