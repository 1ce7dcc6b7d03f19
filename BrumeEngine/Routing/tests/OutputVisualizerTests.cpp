// The output visualizer on the manual clock: the tap, its private aggregate device and I/O procedure over a
// simulated speaker, what the platform is handed and that nothing is left behind on any path; the meter's
// event on every tick with its ballistics, its selection rules, the system-version and refused-tap issues,
// and the real-time guard over the tapped device's cycles.
#include "RoutingTestSupport.hpp"

#include <Routing/OutputAudioTap.hpp>
#include <Routing/OutputMeter.hpp>
#include <Routing/PhysicalDeviceFormatDiscovery.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>

#include <BrumeCore/BrumePrivateDeviceUIDs.hpp>
#include <BrumeCore/UUID.hpp>
#include <BrumeTest/RealtimeGuard.hpp>

#include <CoreFoundation/CoreFoundation.hpp>
#include <Foundation/TestControls.hpp>
#include <HAL/DeviceIO.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace routingtest {
namespace {

using brume::OutputAudioCapturing;
using brume::OutputAudioTap;
using brume::OutputMeter;
using brume::OutputSpectrum;
using brume::PhysicalDeviceIOError;
using namespace std::chrono_literals;
namespace cf = platform::cf;
namespace foundation = platform::foundation;

// Element 0 of the global scope. The size query and the data read below share this one address, so
// both ask about the same list.
constexpr AudioObjectPropertyAddress devicesAddress{fourCC("dev#"), fourCC("glob"), 0};

// Reads the list in two steps, size first and then the IDs. A failed call gives an empty list
// instead of an error, so a caller that expects devices sees the failure as a mismatch.
std::vector<AudioObjectID> systemDevices() {
    std::uint32_t size = 0;
    if (hal::AudioObjectGetPropertyDataSize(hal::systemObject, &devicesAddress, 0, nullptr, &size) != 0) {
        return {};
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (hal::AudioObjectGetPropertyData(hal::systemObject, &devicesAddress, 0, nullptr, &size, ids.data()) != 0) {
        return {};
    }
    // The read writes back the number of bytes it really filled. Trimming to that count keeps zero
    // IDs off the end if the list became shorter between the two calls.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

// Gives nullopt both when the read fails and when it hands back no string. The tests rely on this
// to probe whether an object still exists: an ID that has gone has no property to read.
std::optional<std::string> stringProperty(AudioObjectID object, std::uint32_t selector) {
    const auto where = address(selector);
    cf::StringRef value = nullptr;
    std::uint32_t size = sizeof value;
    if (hal::AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) != 0 || value == nullptr) {
        return std::nullopt;
    }
    // The read hands over a reference that the caller must release, so it is adopted here without
    // a further retain and released on return.
    const auto owned = cf::Retained<cf::StringRef>::adopt(value);
    return cf::stringGetUTF8(owned.get());
}

// Checks the type before the cast, so a value of another type gives nullopt and fails the
// comparison instead of being read as a string.
std::optional<std::string> textOf(cf::TypeRef value) {
    if (value == nullptr || cf::getTypeID(value) != cf::stringGetTypeID()) {
        return std::nullopt;
    }
    return cf::stringGetUTF8(static_cast<cf::StringRef>(value));
}

// Accepts a real boolean only: a number 1 under the key would not count as true.
bool isTrue(cf::TypeRef value) {
    return value != nullptr && cf::getTypeID(value) == cf::booleanGetTypeID() &&
           cf::booleanGetValue(static_cast<cf::BooleanRef>(value));
}

// Plays amplitude x sin(2 pi hz t) on every channel of the device's mix, continuous across cycles.
class SinePlayer : public hal::DeviceIOParticipant {
public:
    SinePlayer(double hz, double amplitude) : hz_(hz), amplitude_(amplitude) {}
    void deviceOutput(const hal::DeviceIOCycle& cycle, float* const* mix, std::uint32_t channels) noexcept override {
        for (std::uint32_t i = 0; i < cycle.frames; ++i) {
            // Time comes from the cycle's own sample position and not from a counter, so the phase
            // carries on from one cycle to the next. At 48 kHz a 1500 Hz tone repeats every 32
            // frames.
            const double t = (cycle.sampleTime + i) / cycle.rate;
            const auto sample = static_cast<float>(amplitude_ * std::sin(2.0 * std::numbers::pi * hz_ * t));
            for (std::uint32_t c = 0; c < channels; ++c) {
                // Added to the mix, not assigned, so whatever is already in the buffer stays
                // audible.
                mix[c][i] += sample;
            }
        }
    }

private:
    double hz_;
    double amplitude_;
};

// What the meter sent, in order; its handler runs on the meter's queue.
class EventLog {
public:
    struct Event {
        std::vector<float> levels;
        std::optional<std::string> issue;
    };

    // The handler keeps a plain pointer to this log, so the log has to outlive the meter. The
    // tests declare the log first, which destroys it last.
    OutputMeter::Handler handler() {
        return [this](const brume::EngineEventEnvelope& envelope) {
            EXPECT_EQ(envelope.version(), 1u);
            const auto* meter = envelope.event().meterPayload();
            // A fatal assertion leaves only this handler, not the test. An envelope without a
            // meter payload is reported as a failure and not stored, so the event counts come out
            // short as well.
            ASSERT_NE(meter, nullptr);
            const std::lock_guard guard{lock_};
            events_.push_back({meter->levels, meter->issue});
        };
    }

    // Everything sent since the last call.
    std::vector<Event> take() {
        // Empties the log under the lock that the handler also takes. Each count in a test
        // therefore covers only what came since the previous take, and a test drains the events it
        // does not care about before the step it measures.
        const std::lock_guard guard{lock_};
        return std::exchange(events_, {});
    }

private:
    std::mutex lock_;
    std::vector<Event> events_;
};

const std::vector<float> zeros(6, 0.0F);

class Visualizer : public RoutingTest {
protected:
    void SetUp() override {
        dispatch::VirtualTime::enable();
        speakers_ = add(device(speakersUID, 0, 2));
    }
    // The version override is put back after each test, so the one that pretends to run on 14.1
    // cannot make later ones find taps unsupported.
    void TearDown() override {
        foundation::test::resetOperatingSystemVersion();
        RoutingTest::TearDown();
    }

    // The aggregate devices in the system's list: the visualizer's, while one runs.
    static std::vector<AudioObjectID> aggregates() {
        // Recognises the visualizer's devices by their reserved UID and not by their kind. A
        // device whose UID cannot be read is skipped.
        std::vector<AudioObjectID> found;
        for (const auto id : systemDevices()) {
            const auto uid = stringProperty(id, fourCC("uid "));
            if (uid && brume::BrumePrivateDeviceUIDs::contains(*uid)) {
                found.push_back(id);
            }
        }
        return found;
    }

    // Works for taps only, through the tap's own UID property. Whether a device is still there is
    // checked through its "uid " property instead.
    static bool exists(AudioObjectID object) { return stringProperty(object, fourCC("tuid")).has_value(); }

    const std::string speakersUID = "test.speakers";
    AudioObjectID speakers_ = hal::unknownObject;
};

// --- the tap

TEST_F(Visualizer, TheTapIsPrivateOnStreamZeroAndTheAggregateCarriesExactlyItsFiveKeys) {
    // Both hooks note their arguments and then forward to the real call, so the tap and the
    // aggregate are really created and can be compared with what was asked for. The noted values
    // are declared before the tap because the hooks write to them by reference.
    std::optional<hal::TapDescription> described;
    std::vector<std::pair<std::string, cf::Retained<cf::TypeRef>>> keys;
    OutputAudioTap::Calls calls;
    calls.createProcessTap = [&](const hal::TapDescription* description, AudioObjectID* tap) {
        described = *description;
        return hal::AudioHardwareCreateProcessTap(description, tap);
    };
    calls.createAggregateDevice = [&](cf::DictionaryRef dictionary, AudioObjectID* device) {
        for (cf::Index i = 0; i < cf::dictionaryGetCount(dictionary); ++i) {
            // The dictionary only lends its values. Retaining each one keeps it readable in the
            // checks below, whatever happens to the dictionary after the call.
            keys.emplace_back(cf::stringGetUTF8(cf::dictionaryGetKeyAtIndex(dictionary, i)),
                              cf::Retained<cf::TypeRef>::retaining(cf::dictionaryGetValueAtIndex(dictionary, i)));
        }
        return hal::AudioHardwareCreateAggregateDevice(dictionary, device);
    };
    OutputAudioTap tap{speakersUID, calls};

    ASSERT_TRUE(described);
    EXPECT_TRUE(described->processesToExclude().empty());
    EXPECT_EQ(described->deviceUID(), speakersUID);
    EXPECT_EQ(described->stream(), 0u);
    EXPECT_EQ(described->name(), "Brume Output Visualizer");
    EXPECT_TRUE(described->isPrivate());
    EXPECT_EQ(described->muteBehavior(), 0u);

    // Fatal, because the checks below index keys 0 to 4. The comparison of names also fixes their
    // order, which is what ties each index to its key.
    ASSERT_EQ(keys.size(), 5u);
    std::vector<std::string> names;
    for (const auto& [name, value] : keys) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"name", "uid", "private", "tapautostart", "taps"}));
    EXPECT_EQ(textOf(keys[0].second.get()), "Brume Visualizer");
    const auto uid = textOf(keys[1].second.get()).value_or("");
    const std::string prefix{brume::BrumePrivateDeviceUIDs::visualizerPrefix};
    ASSERT_TRUE(uid.starts_with(prefix)) << uid;
    const auto uuid = uid.substr(prefix.size());
    EXPECT_TRUE(brume::UUID::make(uuid).has_value()) << uuid;
    // Parses the text and prints it again. Text that parses but is spelt differently from the
    // printed form, such as lower case, fails here although it passes the line above.
    EXPECT_EQ(brume::UUID::make(uuid).value_or(brume::UUID{}).uuidString(), uuid) << "upper case";
    EXPECT_TRUE(isTrue(keys[2].second.get()));
    EXPECT_TRUE(isTrue(keys[3].second.get()));
    const auto* taps = static_cast<cf::ArrayRef>(keys[4].second.get());
    ASSERT_EQ(cf::getTypeID(taps), cf::arrayGetTypeID());
    ASSERT_EQ(cf::arrayGetCount(taps), 1);
    const auto* entry = static_cast<cf::DictionaryRef>(cf::arrayGetValueAtIndex(taps, 0));
    ASSERT_EQ(cf::getTypeID(entry), cf::dictionaryGetTypeID());
    EXPECT_EQ(cf::dictionaryGetCount(entry), 1);
    // The UUID of the description is the link between the two objects: the aggregate's only tap
    // entry and the live tap's own property must both carry it.
    EXPECT_EQ(textOf(cf::dictionaryGetValue(entry, "uid")), described->uuidString());
    EXPECT_EQ(stringProperty(tap.tapID(), fourCC("tuid")), described->uuidString());

    // The aggregate is the only device besides the speakers, under the UID it was given; the analyser
    // follows the tapped format.
    EXPECT_EQ(systemDevices(), (std::vector{speakers_, tap.deviceID()}));
    EXPECT_EQ(stringProperty(tap.deviceID(), fourCC("uid ")), uid);
    EXPECT_EQ(tap.spectrum().channels(), 2u);
    EXPECT_EQ(tap.spectrum().sampleRate(), 48000.0);

    // Copied before the stop, which sets the tap's ID back to 0; the check that the object has
    // gone needs the old number.
    const auto tapID = tap.tapID();
    tap.stop();
    EXPECT_EQ(systemDevices(), (std::vector{speakers_}));
    EXPECT_FALSE(exists(tapID));
    EXPECT_EQ(tap.tapID(), 0u);
    EXPECT_EQ(tap.deviceID(), 0u);
    // A second stop has to be harmless with both IDs already 0, since the destructor still
    // follows.
    tap.stop();
}

TEST_F(Visualizer, TheAnalyserFollowsTheTappedDevicesRateAndAtMostTwoOfItsChannels) {
    // Six channels at a rate other than the speakers' 48 kHz, so an analyser built with fixed
    // values instead of the tapped format would fail one of the two checks.
    auto surround = device("test.surround", 0, 6);
    surround.setNominalRate(44100);
    surround.setAvailableRates({{44100, 44100}});
    add(surround);
    const OutputAudioTap tap{"test.surround"};
    EXPECT_EQ(tap.spectrum().channels(), 2u);
    EXPECT_EQ(tap.spectrum().sampleRate(), 44100.0);
}

// Each case spoils one step through the table of platform calls, then checks the exact error and
// that every tap and aggregate made on the way has gone. A new step in the tap's construction
// needs a case here.
TEST_F(Visualizer, EveryRefusedStepThrowsAndLeavesNoTapDeviceOrProcedureBehind) {
    static constexpr OSStatus refusal = -4711;
    namespace plugin = platform::audioserverplugin;
    // Replaces the format the tap reports, or its size.
    const auto reformat = [](std::function<void(hal::AudioStreamBasicDescription&, std::uint32_t&)> change) {
        // Does the real read first and then lets the case alter one detail in place. The status
        // stays that of the real read and the other fields stay as reported, so the refusal has to
        // come from the check of that one detail.
        return [change](AudioObjectID object, const AudioObjectPropertyAddress* where, std::uint32_t* size, void* data) {
            const auto status = OutputAudioTap::Calls::defaultGetPropertyData(object, where, size, data);
            change(*static_cast<hal::AudioStreamBasicDescription*>(data), *size);
            return status;
        };
    };
    // An empty fail leaves the platform calls as they are; the error then has to come from the
    // device UID alone.
    struct Case {
        const char* name;
        std::function<void(OutputAudioTap::Calls&)> fail;
        std::string deviceUID;
        PhysicalDeviceIOError expected;
    };
    const std::vector<Case> cases{
        {"no such device", {}, "test.nothing", PhysicalDeviceIOError::audioUnit(hal::status::illegalOperation)},
        {"tap refused",
         [](auto& calls) { calls.createProcessTap = [](auto*, auto*) { return refusal; }; },
         speakersUID, PhysicalDeviceIOError::audioUnit(refusal)},
        {"format read refused",
         [](auto& calls) { calls.getPropertyData = [](auto, auto*, auto*, auto*) { return refusal; }; },
         speakersUID, PhysicalDeviceIOError::audioUnit(refusal)},
        {"not linear PCM",
         [&](auto& calls) { calls.getPropertyData = reformat([](auto& format, auto&) { format.mFormatID = fourCC("aac "); }); },
         speakersUID, PhysicalDeviceIOError::unsupportedFormat()},
        {"integer samples",
         [&](auto& calls) {
             // Clears the float bit only and leaves the other flags as the tap reported them.
             calls.getPropertyData = reformat([](auto& format, auto&) { format.mFormatFlags &= ~plugin::formatFlags::isFloat; });
         },
         speakersUID, PhysicalDeviceIOError::unsupportedFormat()},
        {"64-bit floats",
         [&](auto& calls) { calls.getPropertyData = reformat([](auto& format, auto&) { format.mBitsPerChannel = 64; }); },
         speakersUID, PhysicalDeviceIOError::unsupportedFormat()},
        {"a short format",
         [&](auto& calls) { calls.getPropertyData = reformat([](auto&, auto& size) { size = 32; }); },
         speakersUID, PhysicalDeviceIOError::unsupportedFormat()},
        {"no channels",
         [&](auto& calls) { calls.getPropertyData = reformat([](auto& format, auto&) { format.mChannelsPerFrame = 0; }); },
         speakersUID, PhysicalDeviceIOError::unsupportedFormat()},
        {"aggregate refused",
         [](auto& calls) { calls.createAggregateDevice = [](auto, auto*) { return refusal; }; },
         speakersUID, PhysicalDeviceIOError::audioUnit(refusal)},
        {"procedure refused",
         [](auto& calls) {
             calls.createIOProc = [](auto* proc, auto device, auto queue, auto block) {
                 // Made, then refused: the one that exists must go as well.
                 EXPECT_EQ(hal::AudioDeviceCreateIOProcIDWithBlock(proc, device, queue, block), 0);
                 // The procedure's ID has been filled in although the status is an error, so a
                 // cleanup that looked only at the status would miss it.
                 return refusal;
             };
         },
         speakersUID, PhysicalDeviceIOError::audioUnit(refusal)},
        {"start refused",
         [](auto& calls) { calls.start = [](auto, auto) { return refusal; }; },
         speakersUID, PhysicalDeviceIOError::audioUnit(refusal)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AudioObjectID> taps;
        std::vector<AudioObjectID> devices;
        OutputAudioTap::Calls calls;
        // Runs before the recording hooks are put on, so these wrap the case's replacement. The
        // other way round, a case would overwrite the hook and its objects would go unrecorded.
        // Calling an empty function would throw, hence the test.
        if (c.fail) {
            c.fail(calls);
        }
        // Notes what was made, whatever the case replaced.
        calls.createProcessTap = [inner = calls.createProcessTap, &taps](auto* description, AudioObjectID* tap) {
            // inner is a copy taken before the member is overwritten, so this reaches the earlier
            // function and not itself. The ID is noted only on status 0, as a refused call need
            // not have set it.
            const auto status = inner(description, tap);
            if (status == 0) {
                taps.push_back(*tap);
            }
            return status;
        };
        calls.createAggregateDevice = [inner = calls.createAggregateDevice, &devices](auto dictionary, AudioObjectID* device) {
            const auto status = inner(dictionary, device);
            if (status == 0) {
                devices.push_back(*device);
            }
            return status;
        };
        try {
            // When a constructor throws, the destructor of that object does not run. The
            // constructor therefore has to undo its own finished steps, and the checks after the
            // catch look for exactly that.
            OutputAudioTap tap{c.deviceUID, calls};
            ADD_FAILURE() << "no error";
        } catch (const PhysicalDeviceIOError& error) {
            EXPECT_EQ(error, c.expected) << error.what();
        }
        EXPECT_EQ(systemDevices(), (std::vector{speakers_}));
        for (const auto tap : taps) {
            EXPECT_FALSE(exists(tap)) << "tap " << tap;
        }
        for (const auto device : devices) {
            EXPECT_FALSE(stringProperty(device, fourCC("uid ")).has_value()) << "device " << device;
        }
    }
}

// --- the meter over the real tap

TEST_F(Visualizer, AMeterOnAPlayingDeviceSendsItsBandsEveryTickInsideTheRealtimeGuard) {
    // Atomic because the wrapper counts wherever the device's cycles run, while the test reads the
    // totals at the end.
    std::atomic<std::size_t> cycles{0};
    std::atomic<std::size_t> dirty{0};
    // Puts every I/O cycle inside its own realtime scope and counts those that were not clean. It
    // is installed before the player joins, so the cycles that joining starts are covered too.
    hal::test::setIOCycleWrapper([&](void (*cycle)(void*), void* context) {
        brume::test::RealtimeScope scope;
        cycle(context);
        ++cycles;
        if (!scope.clean()) {
            ++dirty;
        }
    });
    SinePlayer sine{1500, 1.0};
    const auto io = hal::DeviceIO::of(speakers_);
    ASSERT_EQ(io->join(sine, hal::DeviceIO::Role::output), 0);

    EventLog log;
    const auto meter = OutputMeter::create(log.handler());
    meter->select(speakersUID);
    // Selecting only queues the work. This runs what is already due without moving the clock on to
    // the next 50 ms tick, which is why exactly two events are expected.
    dispatch::VirtualTime::runUntilIdle();
    auto events = log.take();
    ASSERT_EQ(events.size(), 2u) << "the selection's zero event and the first tick, at once";
    for (const auto& event : events) {
        EXPECT_EQ(event.levels, zeros);
        EXPECT_FALSE(event.issue);
    }
    EXPECT_EQ(aggregates().size(), 1u);
    // The aggregate has an input stream, yet the device lists never offer it.
    for (const auto& identity : brume::PhysicalDeviceFormatDiscovery::devices(brume::AudioDirection::input)) {
        EXPECT_FALSE(brume::BrumePrivateDeviceUIDs::contains(identity.uid())) << identity.uid();
    }

    dispatch::VirtualTime::advance(1s);
    events = log.take();
    ASSERT_EQ(events.size(), 20u) << "one event per 50 ms tick";
    // A full-scale 1500 Hz sine on both channels: the fourth band at -6 dB, nothing elsewhere, the same on
    // every tick once the first block was analysed.
    const auto last = events.back().levels;
    // Half amplitude is -6.02 dB, and the scale maps -60 to 0 dB onto 0 to 1: (60 - 6.02) / 60 =
    // 0.8996.
    EXPECT_NEAR(last[3], 0.8996F, 1e-3F);
    for (const std::size_t b : {0U, 1U, 2U, 4U, 5U}) {
        EXPECT_LT(last[b], 0.05F) << b;
    }
    // Starts at 1 because a block takes 2048 frames, 42.7 ms at 48 kHz, so the first tick is not
    // held to a finished analysis. Later blocks agree wherever they begin: each holds 64 whole
    // periods of the tone, and a shifted start changes the phase but not the level.
    for (std::size_t k = 1; k < events.size(); ++k) {
        for (std::size_t b = 0; b < 6; ++b) {
            EXPECT_NEAR(events[k].levels[b], last[b], 1e-5F) << "tick " << k << ", unchanged and sent all the same";
        }
        EXPECT_FALSE(events[k].issue);
    }

    // Silence from now on: the tap keeps the clock running, and once the analyses read zeros the shown
    // band falls by 0.72 per tick (never faster) down to the floor, then reads 0.
    io->leave(sine, hal::DeviceIO::Role::output);
    // Thirty ticks. From 0.8996 the sixteenth decay gives 0.0047, the first value under the 0.005
    // floor, which leaves room for the blocks still holding some tone at the start.
    dispatch::VirtualTime::advance(1500ms);
    events = log.take();
    ASSERT_EQ(events.size(), 30u);
    float previous = last[3];
    std::size_t decays = 0;
    for (const auto& event : events) {
        const float shown = event.levels[3];
        const float decayed = previous * 0.72F;
        const float floored = decayed < 0.005F ? 0.0F : decayed;
        // Either the pure decay, or something higher while an analysis still reads above it. The
        // equality is exact, so the product here has to be formed in float as the meter forms it.
        EXPECT_TRUE(shown == floored || shown >= decayed) << shown << " after " << previous;
        // Counts only the steps that follow the decay from a value above zero. The zeros at the
        // tail would otherwise satisfy the minimum without any decay having been seen.
        decays += (shown == floored && previous > 0.0F) ? 1 : 0;
        previous = shown;
    }
    EXPECT_GE(decays, 10u);
    EXPECT_EQ(events.back().levels, zeros);

    // None: one zero event, the capture gone with its device and tap, and no more ticks.
    meter->select(std::nullopt);
    dispatch::VirtualTime::runUntilIdle();
    events = log.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].levels, zeros);
    EXPECT_TRUE(aggregates().empty());
    dispatch::VirtualTime::advance(500ms);
    EXPECT_TRUE(log.take().empty());
    // Without this, a device that never ran a cycle would pass the check for dirty cycles below.
    EXPECT_GT(cycles.load(), 100u);
    EXPECT_EQ(dirty.load(), 0u) << "the tapped cycles allocate and lock nothing";
}

TEST_F(Visualizer, ARefusedTapIsReportedOnceAndRetriedOnlyAfterAnotherSelection) {
    add(device("test.headphones", 0, 2));
    constexpr OSStatus privacy = -6000;
    hal::test::setProcessTapStatus(privacy);
    EventLog log;
    const auto meter = OutputMeter::create(log.handler());
    // The text ends in the status set above, so the two have to be changed together.
    const std::string issue{"Output visualizer unavailable. Allow Brume Engine to capture system audio in System "
                            "Settings. Core Audio could not configure or start the device (OSStatus -6000)."};
    const auto expectRefused = [&](const char* step) {
        // Long enough for four more ticks, yet only two events may come: the selection's zero
        // event without an issue, then the refusal. A meter that kept ticking or retrying after a
        // refusal would send more.
        dispatch::VirtualTime::advance(200ms);
        const auto events = log.take();
        ASSERT_EQ(events.size(), 2u) << step;
        EXPECT_EQ(events[0].levels, zeros) << step;
        EXPECT_FALSE(events[0].issue) << step;
        EXPECT_EQ(events[1].levels, zeros) << step;
        EXPECT_EQ(events[1].issue, issue) << step;
    };
    meter->select(speakersUID);
    expectRefused("first selection");
    // Compared with the current selection even though that one failed, so not even a zero event is
    // sent.
    meter->select(speakersUID);
    dispatch::VirtualTime::advance(200ms);
    EXPECT_TRUE(log.take().empty()) << "the same UID again is not retried";

    meter->select("test.headphones");
    expectRefused("another device");
    meter->select(speakersUID);
    expectRefused("back to the first");
    meter->select(std::nullopt);
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(log.take().size(), 1u);

    // Allowed now: the next selection taps.
    hal::test::setProcessTapStatus(0);
    // Works as a new selection only because none was selected in between. The speakers were the
    // refused selection, and naming them again directly would have been ignored.
    meter->select(speakersUID);
    dispatch::VirtualTime::advance(200ms);
    const auto events = log.take();
    ASSERT_EQ(events.size(), 1u + 5u) << "the zero event, then a tick at once and every 50 ms";
    for (const auto& event : events) {
        EXPECT_FALSE(event.issue);
    }
    EXPECT_EQ(aggregates().size(), 1u);
}

// One meter is used for both versions, which shows that the version is looked up again for a later
// selection and not kept from the first.
TEST_F(Visualizer, BelowTheTapSystemVersionTheMeterSaysSoAndTapsNothing) {
    foundation::test::setOperatingSystemVersion({14, 1, 0});
    EventLog log;
    const auto meter = OutputMeter::create(log.handler());
    meter->select(speakersUID);
    dispatch::VirtualTime::advance(200ms);
    const auto events = log.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].levels, zeros);
    EXPECT_FALSE(events[0].issue);
    EXPECT_EQ(events[1].levels, zeros);
    EXPECT_EQ(events[1].issue, "The output visualizer requires macOS 14.2 or later.");
    EXPECT_TRUE(aggregates().empty());

    // 14.2 itself has taps.
    foundation::test::setOperatingSystemVersion({14, 2, 0});
    // The speakers are still the current selection, and selecting them again would do nothing. The
    // detour through a UID that no device here has makes the next line a real change, and it
    // leaves no aggregate behind.
    meter->select("test.other");
    meter->select(speakersUID);
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(aggregates().size(), 1u);
}

// --- the meter over a capture the test feeds

// A capture whose analyser the test feeds on its own thread between ticks.
class FedCapture : public OutputAudioCapturing {
public:
    const OutputSpectrum& spectrum() const noexcept override { return spectrum_; }
    // Only counts. The analyser stays readable afterwards, and the tests can tell one stop from
    // none or two.
    void stop() override { ++stops; }

    // One 2048-frame block of amplitude x sin at 1500 Hz (exactly bin 64 at 48 kHz).
    void feed(double amplitude) {
        // Exactly one analysis block, so each feed completes one new analysis and leaves no
        // samples over. 1500 x 2048 / 48000 = 64 whole periods fit in it.
        std::vector<float> block(2048);
        for (std::size_t n = 0; n < block.size(); ++n) {
            block[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 1500.0 * static_cast<double>(n) / 48000.0));
        }
        // Storage in 64-bit words gives the list the alignment its data pointer needs. The byte
        // count is rounded up to whole words: 24 bytes take 3, 25 would take 4.
        std::vector<std::uint64_t> words((hal::audioBufferListByteCount(1) + 7) / 8);
        auto* list = reinterpret_cast<hal::AudioBufferList*>(words.data());
        list->mNumberBuffers = 1;
        list->mBuffers[0] = {1, static_cast<std::uint32_t>(block.size() * 4), block.data()};
        spectrum_.process(list);
    }

    int stops = 0;

private:
    OutputSpectrum spectrum_{1, 48000};
};

// The order of the members matters. The meter comes last, so the log exists before its handler is
// made, and on destruction the meter goes first, while the log and the capture it may still use
// are alive. Its opener holds the address of this object, which therefore must not be copied or
// moved.
struct FedMeter {
    EventLog log;
    std::vector<std::string> opened;
    std::shared_ptr<FedCapture> capture;
    std::shared_ptr<OutputMeter> meter = OutputMeter::create(log.handler(), [this](const std::string& uid) {
        opened.push_back(uid);
        // Shared between the meter and the test, so the test can feed the capture while it runs
        // and still read its stop count after the meter has let it go. Each opening replaces the
        // previous one here.
        capture = std::make_shared<FedCapture>();
        return capture;
    });
};

TEST_F(Visualizer, EachTickShowsTheLargerOfTheNewLevelAndTheDecayedOneDownToTheFloor) {
    FedMeter fed;
    fed.meter->select(speakersUID);
    dispatch::VirtualTime::runUntilIdle();
    // Takes the selection's zero event and the first tick out of the way, so each step below sees
    // one tick only.
    ASSERT_EQ(fed.log.take().size(), 2u);

    // Full scale gives 0.8996, amplitude 0.1 gives 0.5663: the first quiet tick still shows the decayed
    // 0.8996 x 0.72 = 0.6477, the second the new 0.5663 (above 0.6477 x 0.72 = 0.4663).
    const std::vector<std::pair<double, float>> steps{{1.0, 0.8996F}, {0.1, 0.6477F}, {0.1, 0.5663F}};
    for (const auto& [amplitude, shown] : steps) {
        // Fed before the clock moves, so the tick 50 ms later finds an analysis that is still
        // fresh.
        fed.capture->feed(amplitude);
        dispatch::VirtualTime::advance(50ms);
        const auto events = fed.log.take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NEAR(events[0].levels[3], shown, 1e-4F) << amplitude;
        for (const std::size_t b : {0U, 1U, 2U, 4U, 5U}) {
            // Exactly zero, not merely small: what the window leaks into the other bands lies
            // under -60 dB, and the scale clamps that to 0.
            EXPECT_EQ(events[0].levels[b], 0.0F) << b;
        }
    }

    // Nothing new: the last analysis (fed 50 ms before this point) still reads at 100, 150 and 200 ms and
    // is stale at 250 ms; from then on the band decays, the value that would fall below 0.005 shows as 0,
    // and zero events keep coming.
    dispatch::VirtualTime::advance(2s);
    const auto events = fed.log.take();
    ASSERT_EQ(events.size(), 40u);
    // Starts from the rounded table value, which is good enough for the tolerance of the fresh
    // ticks. From then on it holds what was really shown, so the decay can be compared exactly.
    float previous = steps.back().second;
    std::size_t floored = 0;
    for (std::size_t k = 0; k < events.size(); ++k) {
        const float shown = events[k].levels[3];
        if (k < 3) {
            EXPECT_NEAR(shown, previous, 1e-4F) << "still fresh at tick " << k;
        } else {
            const float decayed = previous * 0.72F;
            // The first decay comes at k = 3. From 0.5663 the fourteenth step gives 0.0057 and the
            // fifteenth would give 0.0041, so the band reads 0 from k = 17 on.
            EXPECT_EQ(shown, decayed < 0.005F ? 0.0F : decayed) << k;
            // Counts the passage from above zero to zero, not the zeros after it; more than one
            // would mean that the band had risen again.
            floored += (shown == 0.0F && previous > 0.0F) ? 1 : 0;
        }
        previous = shown;
    }
    EXPECT_EQ(floored, 1u) << "one step from above the floor straight to 0";
    EXPECT_EQ(events.back().levels, zeros);
}

TEST_F(Visualizer, SelectingTheSameDeviceTwiceChangesNothingAndNoneStopsTheTicks) {
    FedMeter fed;
    fed.meter->select(std::nullopt);
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_TRUE(fed.log.take().empty()) << "nothing was selected before";

    fed.meter->select(speakersUID);
    fed.meter->select(speakersUID);
    dispatch::VirtualTime::runUntilIdle();
    auto events = fed.log.take();
    ASSERT_EQ(events.size(), 2u) << "one zero event, one first tick";
    // The opener ran once for the two selections, so the second did not reopen the capture.
    EXPECT_EQ(fed.opened, (std::vector{speakersUID}));

    // Another device: the old capture stops before the new one opens, and the levels start from zero.
    fed.capture->feed(1.0);
    dispatch::VirtualTime::advance(50ms);
    EXPECT_GT(fed.log.take().at(0).levels[3], 0.8F);
    // Held here because opening the next device replaces fed.capture, and the old one's stop count
    // is still to be read.
    const auto first = fed.capture;
    fed.meter->select("test.headphones");
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(first->stops, 1);
    events = fed.log.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].levels, zeros);
    // A level carried over from the old device would show here as about 0.8996 x 0.72 = 0.648.
    EXPECT_EQ(events[1].levels, zeros) << "a new capture with nothing analysed yet";

    fed.meter->select(std::nullopt);
    dispatch::VirtualTime::runUntilIdle();
    events = fed.log.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].levels, zeros);
    EXPECT_EQ(fed.capture->stops, 1);
    // Time for twenty ticks, of which none may come once nothing is selected.
    dispatch::VirtualTime::advance(1s);
    EXPECT_TRUE(fed.log.take().empty());

    // Dropping the meter while it runs stops its capture and its ticks.
    fed.meter->select(speakersUID);
    dispatch::VirtualTime::runUntilIdle();
    fed.log.take();
    // Keeps the capture within reach after the meter has gone.
    const auto running = fed.capture;
    // Nothing runs the queue between this and the next check, so the capture has to be stopped by
    // the time the reset returns, not by work left for later.
    fed.meter.reset();
    EXPECT_EQ(running->stops, 1);
    dispatch::VirtualTime::advance(1s);
    EXPECT_TRUE(fed.log.take().empty());
}

}  // namespace
}  // namespace routingtest
