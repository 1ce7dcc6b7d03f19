// Process taps, the aggregate devices over them and their I/O procedures, on the manual clock: a tap on a
// playing device hands that device's mix to the procedure on the device's I/O thread; the aggregate comes
// and goes in 'dev#'; "tapautostart" runs the clock or waits for others; a synchronous stop; and the
// refusals, the user's privacy refusal among them.
#include "HALTestSupport.hpp"

#include <BrumeTest/RealtimeGuard.hpp>

#include <CoreFoundation/CoreFoundation.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace haltest {
namespace {

using namespace std::chrono_literals;
using hal::DeviceIO;
using hal::DeviceIOCycle;
using hal::test::PhysicalDeviceDescription;
namespace status = hal::status;

// Plays channel c at the constant c + 1 into the device's mix and notes its thread.
class Player : public hal::DeviceIOParticipant {
public:
    // Adds to the mix instead of overwriting it, as other participants may have written there.
    // Constant levels, 1.0 on channel 0 and 2.0 on channel 1, let the tapped block check each
    // sample without knowing where in the signal it is.
    void deviceOutput(const DeviceIOCycle& cycle, float* const* mix, std::uint32_t channels) noexcept override {
        thread_.store(std::this_thread::get_id());
        for (std::uint32_t c = 0; c < channels; ++c) {
            for (std::uint32_t i = 0; i < cycle.frames; ++i) {
                mix[c][i] += static_cast<float>(c + 1);
            }
        }
    }
    std::thread::id thread() const { return thread_.load(); }

private:
    // Written on the I/O thread and read by the test's thread, hence atomic.
    std::atomic<std::thread::id> thread_{};
};

// An I/O procedure's block and what it saw, in storage set aside beforehand.
class Tapped {
public:
    // Plain values copied out of one run. No pointer into the buffers is kept, so a record can be
    // read after the cycle is over.
    struct Call {
        std::thread::id thread;
        std::uint32_t buffers;
        std::uint32_t channels;
        std::uint32_t bytes;
        std::uint32_t outputBuffers;
        double sampleTime;
        double outputSampleTime;
        bool matchesPlayer;  // every frame interleaved as c + 1
        // Every sample was zero. A buffer without samples would set both this and `matchesPlayer`.
        bool silent;
    };

    // Room for all records is made here, on the test's thread, so that `push_back` on the I/O
    // thread never has to allocate.
    Tapped() { calls_.reserve(4096); }

    // The block captures `this`, so the object must stay alive for as long as the procedure can
    // run. It examines the first buffer only and records how many there were.
    hal::AudioDeviceIOBlock block() {
        return [this](const hal::AudioTimeStamp*, const hal::AudioBufferList* in, const hal::AudioTimeStamp* inTime,
                      hal::AudioBufferList* out, const hal::AudioTimeStamp* outTime) {
            const auto& buffer = in->mBuffers[0];
            const auto* samples = static_cast<const float*>(buffer.mData);
            // Four bytes to a float sample: 4096 bytes are 1024 samples, or 512 stereo frames.
            const auto count = buffer.mDataByteSize / 4;
            bool matches = true;
            bool silent = true;
            for (std::uint32_t k = 0; k < count; ++k) {
                // Interleaved samples cycle through the channels. In stereo, k = 0, 1, 2, 3
                // expects 1, 2, 1, 2, which is what `Player` adds to a mix that was silent.
                matches = matches && samples[k] == static_cast<float>(k % buffer.mNumberChannels + 1);
                silent = silent && samples[k] == 0.0f;
            }
            // The I/O thread must not wait for the test's thread. If `calls()` holds the lock just
            // then, this run goes unrecorded.
            if (lock_.try_lock()) {
                // A full vector drops further records, since growing it would allocate within the
                // cycle.
                if (calls_.size() < calls_.capacity()) {
                    calls_.push_back({std::this_thread::get_id(), in->mNumberBuffers, buffer.mNumberChannels,
                                      buffer.mDataByteSize, out->mNumberBuffers, inTime->mSampleTime,
                                      outTime->mSampleTime, matches, silent});
                }
                lock_.unlock();
            }
        };
    }

    // Returns a copy made under the lock, so the caller can compare it at leisure while cycles go
    // on adding records.
    std::vector<Call> calls() {
        const std::lock_guard guard{lock_};
        return calls_;
    }

private:
    std::mutex lock_;
    std::vector<Call> calls_;
};

// A complete description: a name, a UID, both flags and one tap, named by its UUID string.
// `autoStart` sets whether the aggregate keeps the tapped device's clock running by itself. The
// local references are released on return, and the caller owns the dictionary.
cf::Retained<cf::DictionaryRef> aggregateDescription(const std::string& uid, const std::string& tapUID,
                                                     bool autoStart = true) {
    const auto name = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("Visualizer"));
    const auto identifier = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(uid));
    const auto tap = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(tapUID));
    const auto entry = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{"uid", tap.get()}}));
    const auto taps = cf::Retained<cf::ArrayRef>::adopt(cf::arrayCreate({entry.get()}));
    return cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate({{"name", name.get()},
                                                                       {"uid", identifier.get()},
                                                                       {"private", cf::booleanTrue()},
                                                                       {"tapautostart", autoStart ? cf::booleanTrue()
                                                                                                  : cf::booleanFalse()},
                                                                       {"taps", taps.get()}}));
}

class ProcessTap : public HALTest {
protected:
    // Time moves only when a test advances it, so the number of cycles follows from the durations
    // given below.
    void SetUp() override { dispatch::VirtualTime::enable(); }

    static AudioObjectID addSpeakers(const std::string& uid = "test.speakers") {
        return hal::test::addPhysicalDevice(PhysicalDeviceDescription{uid, "Speakers", "Maker"});
    }

    // A tap on stream 0 that does not mute, which the tap rules accept. The refusal test changes
    // one thing at a time from here.
    static hal::TapDescription description(const std::string& uid = "test.speakers") {
        hal::TapDescription tap{{}, uid, 0};
        tap.setName("Visualizer tap");
        tap.setPrivate(true);
        tap.setMuteBehavior(0);
        return tap;
    }
};

TEST_F(ProcessTap, ATapOnAPlayingDeviceHandsItsMixToTheProcedureOnTheDevicesIOThread) {
    const auto speakers = addSpeakers();
    const auto tapDescription = description();
    AudioObjectID tap = 0;
    ASSERT_EQ(hal::AudioHardwareCreateProcessTap(&tapDescription, &tap), 0);
    const auto format = read<hal::AudioStreamBasicDescription>(tap, address(hal::property::tapFormat));
    ASSERT_EQ(format.status, 0);
    // One double and eight 32-bit fields: 8 + 32 bytes.
    EXPECT_EQ(format.size, 40u);
    namespace flags = platform::audioserverplugin::formatFlags;
    EXPECT_EQ(format.value.mFormatID, platform::audioserverplugin::linearPCMFormat);
    // The non-interleaved flag is absent, so both channels share one buffer. The block's check of
    // `k % mNumberChannels` depends on that.
    EXPECT_EQ(format.value.mFormatFlags, flags::isFloat | flags::isPacked) << "interleaved float";
    EXPECT_EQ(format.value.mSampleRate, 48000.0);
    EXPECT_EQ(format.value.mChannelsPerFrame, 2u);
    EXPECT_EQ(format.value.mBitsPerChannel, 32u);
    EXPECT_EQ(readString(tap, address(hal::property::tapUID)), tapDescription.uuidString());
    // 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(tapDescription.uuidString().size(), 36u);

    // Listening begins before the aggregate is created, so the single notice expected below
    // belongs to its arrival in the device list.
    NoticeLog notices;
    ASSERT_EQ(notices.listen(hal::systemObject, address(hal::property::devices)), 0);
    const auto uid = "test.visualizer." + tapDescription.uuidString();
    AudioObjectID aggregate = 0;
    ASSERT_EQ(hal::AudioHardwareCreateAggregateDevice(aggregateDescription(uid, tapDescription.uuidString()).get(),
                                                      &aggregate),
              0);
    EXPECT_EQ(readIDs(hal::systemObject, address(hal::property::devices)), (std::vector{speakers, aggregate}));
    EXPECT_EQ(deviceForUID(uid), aggregate);
    EXPECT_EQ(readString(aggregate, address(hal::property::deviceUID)), uid);
    EXPECT_EQ(readString(aggregate, address(hal::property::name)), "Visualizer");
    EXPECT_EQ(streamConfiguration(aggregate, hal::scope::input), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(notices.notices().size(), 1u);

    Tapped tapped;
    hal::AudioDeviceIOProcID proc = nullptr;
    // A procedure on a queue would leave the I/O thread, where the records below expect it to run.
    EXPECT_EQ(hal::AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, dispatch::Queue::create("q"), tapped.block()),
              status::unsupportedOperation)
        << "only without a queue";
    ASSERT_EQ(hal::AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, nullptr, tapped.block()), 0);

    std::atomic<std::size_t> dirty{0};
    // Wraps each I/O cycle in a scope that watches for work unfit for a real-time thread. The
    // count is atomic because the cycles run on another thread, and it is checked once the
    // procedure has stopped.
    hal::test::setIOCycleWrapper([&](void (*cycle)(void*), void* context) {
        brume::test::RealtimeScope scope;
        cycle(context);
        if (!scope.clean()) {
            ++dirty;
        }
    });
    Player player;
    const auto io = DeviceIO::of(speakers);
    // The player joins before the procedure starts, so even the first recorded run carries its
    // mix. That is why every record can be held to `matchesPlayer`.
    ASSERT_EQ(io->join(player, DeviceIO::Role::output), 0);
    ASSERT_EQ(hal::AudioDeviceStart(aggregate, proc), 0);
    dispatch::VirtualTime::advance(100ms);
    ASSERT_EQ(hal::AudioDeviceStop(aggregate, proc), 0);
    const auto seen = tapped.calls();
    // 100 ms at 48000 Hz are 4800 frames, or 9.375 cycles of 512. Asking for eight leaves room for
    // the start.
    ASSERT_GE(seen.size(), 8u);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        const auto& call = seen[k];
        EXPECT_EQ(call.thread, player.thread()) << "the device's I/O thread, right after its mix";
        EXPECT_NE(call.thread, std::this_thread::get_id());
        EXPECT_EQ(call.buffers, 1u);
        EXPECT_EQ(call.channels, 2u);
        EXPECT_EQ(call.bytes, 512u * 2 * 4);
        // The aggregate holds nothing but the tap, which is input, so there is nothing to fill.
        EXPECT_EQ(call.outputBuffers, 0u);
        EXPECT_TRUE(call.matchesPlayer) << k;
        // Records fall at 0, 512, 1024 and so on. A skipped, repeated or unrecorded cycle would
        // break the sequence.
        EXPECT_EQ(call.sampleTime, 512.0 * static_cast<double>(k));
        // Output is stamped one buffer of 512 frames after the input handed over in the same run.
        EXPECT_EQ(call.outputSampleTime, call.sampleTime + 512);
    }
    EXPECT_EQ(dirty.load(), 0u) << "a cycle with a tap allocates and locks nothing";

    // Stopped means stopped: nothing more reaches the block, though the device plays on.
    dispatch::VirtualTime::advance(100ms);
    EXPECT_EQ(tapped.calls().size(), seen.size());
    // The device calls the player from its own thread, so the player leaves before it goes out of
    // scope.
    io->leave(player, DeviceIO::Role::output);

    ASSERT_EQ(hal::AudioDeviceDestroyIOProcID(aggregate, proc), 0);
    // The aggregate still exists and only the procedure is gone, so the status is
    // `illegalOperation`. Once the aggregate itself is destroyed, its id answers `badObject`.
    EXPECT_EQ(hal::AudioDeviceStart(aggregate, proc), status::illegalOperation) << "gone";
    notices.clear();
    ASSERT_EQ(hal::AudioHardwareDestroyAggregateDevice(aggregate), 0);
    EXPECT_EQ(readIDs(hal::systemObject, address(hal::property::devices)), (std::vector{speakers}));
    EXPECT_EQ(deviceForUID(uid), hal::unknownObject);
    EXPECT_EQ(notices.notices().size(), 1u);
    EXPECT_EQ(hal::AudioHardwareDestroyAggregateDevice(aggregate), status::badObject);
    ASSERT_EQ(hal::AudioHardwareDestroyProcessTap(tap), 0);
    EXPECT_EQ(hal::AudioHardwareDestroyProcessTap(tap), status::badObject);
    EXPECT_EQ(read<hal::AudioStreamBasicDescription>(tap, address(hal::property::tapFormat)).status, status::badObject);
}

TEST_F(ProcessTap, AutoStartRunsTheTappedClockOtherwiseTheProcedureWaitsForPlayers) {
    const auto speakers = addSpeakers();
    const auto io = DeviceIO::of(speakers);
    // Both rounds use the same speakers and the same aggregate UID, so the second also needs the
    // first to have cleaned up fully.
    for (const bool autoStart : {true, false}) {
        const auto tapDescription = description();
        AudioObjectID tap = 0;
        ASSERT_EQ(hal::AudioHardwareCreateProcessTap(&tapDescription, &tap), 0);
        AudioObjectID aggregate = 0;
        ASSERT_EQ(hal::AudioHardwareCreateAggregateDevice(
                      aggregateDescription("test.aggregate", tapDescription.uuidString(), autoStart).get(), &aggregate),
                  0);
        Tapped tapped;
        hal::AudioDeviceIOProcID proc = nullptr;
        ASSERT_EQ(hal::AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, nullptr, tapped.block()), 0);
        ASSERT_EQ(hal::AudioDeviceStart(aggregate, proc), 0);
        EXPECT_EQ(hal::AudioDeviceStart(aggregate, proc), 0) << "a second start does nothing";
        dispatch::VirtualTime::advance(50ms);
        // The baseline before anyone plays. Later counts are compared with it, since `tapped`
        // keeps its records for the whole round.
        const auto alone = tapped.calls();
        if (autoStart) {
            // Has to be an ASSERT, because `back()` on an empty vector is undefined.
            ASSERT_FALSE(alone.empty());
            EXPECT_TRUE(alone.back().silent) << "nothing plays";
        } else {
            EXPECT_TRUE(alone.empty()) << "nothing keeps the clock running";
        }
        Player player;
        // With `autoStart` off, it is this join that sets the clock running and brings the waiting
        // procedure its first runs.
        ASSERT_EQ(io->join(player, DeviceIO::Role::output), 0);
        dispatch::VirtualTime::advance(50ms);
        const auto played = tapped.calls();
        ASSERT_GT(played.size(), alone.size());
        EXPECT_TRUE(played.back().matchesPlayer);
        io->leave(player, DeviceIO::Role::output);
        dispatch::VirtualTime::advance(50ms);
        // With the player gone, the count grows only if the aggregate itself keeps the clock
        // going: true for the first round, false for the second.
        EXPECT_EQ(tapped.calls().size() > played.size(), autoStart);

        // Destroying the tap stops its procedures for good; the aggregate then destroys them with itself.
        ASSERT_EQ(hal::AudioHardwareDestroyProcessTap(tap), 0);
        // Read after the destruction has returned, so any later run would raise the count.
        const auto atDestroy = tapped.calls().size();
        dispatch::VirtualTime::advance(50ms);
        EXPECT_EQ(tapped.calls().size(), atDestroy);
        EXPECT_EQ(hal::AudioDeviceStart(aggregate, proc), status::illegalOperation);
        // The procedure was never destroyed by hand, and the aggregate must still go without
        // complaint.
        ASSERT_EQ(hal::AudioHardwareDestroyAggregateDevice(aggregate), 0);
    }
}

TEST_F(ProcessTap, RefusalsComeWithTheirStatuses) {
    const auto speakers = addSpeakers();
    // A real device with one input channel and no output, so that its refusal below is about
    // direction and not about an unknown UID.
    PhysicalDeviceDescription microphone{"test.mic", "Mic", "Maker"};
    microphone.setInputChannels(1);
    microphone.setOutputChannels(0);
    ASSERT_NE(hal::test::addPhysicalDevice(microphone), hal::unknownObject);

    // The user's privacy setting, then the tap rules.
    const auto good = description();
    AudioObjectID tap = 0;
    const auto privacy = static_cast<OSStatus>(fourCC("priv"));
    // The set status must reach the caller unchanged. It is put back to 0 afterwards, or it could
    // hide the tap rules' own answers.
    hal::test::setProcessTapStatus(privacy);
    EXPECT_EQ(hal::AudioHardwareCreateProcessTap(&good, &tap), privacy);
    hal::test::setProcessTapStatus(0);
    // Built without the name and flags of `description()`. The concurrency test creates its taps
    // just so on stream 0, which leaves the stream as the reason for refusal.
    const hal::TapDescription otherStream{{}, "test.speakers", 1};
    auto muting = description();
    muting.setMuteBehavior(1);
    struct TapCase {
        const char* name;
        hal::TapDescription tap;
    };
    const TapCase taps[] = {
        {"no such device", description("test.none")},
        {"a device without output", description("test.mic")},
        {"stream 1", otherStream},
        {"muting", muting},
    };
    for (const auto& c : taps) {
        EXPECT_EQ(hal::AudioHardwareCreateProcessTap(&c.tap, &tap), status::illegalOperation) << c.name;
    }
    EXPECT_EQ(hal::AudioHardwareCreateProcessTap(nullptr, &tap), status::parameterError);
    // The same description that the privacy setting refused now succeeds, so the refusal did not
    // use up its UUID.
    ASSERT_EQ(hal::AudioHardwareCreateProcessTap(&good, &tap), 0);
    AudioObjectID again = 0;
    EXPECT_EQ(hal::AudioHardwareCreateProcessTap(&good, &again), status::illegalOperation) << "one tap per UUID";

    // The aggregate's dictionary: exactly its keys, with their kinds.
    const auto text = [](const char* value) { return cf::Retained<cf::TypeRef>::adopt(cf::stringCreateWithUTF8(value)); };
    const auto name = text("Visualizer");
    const auto uid = text("test.aggregate");
    const auto tapUID = text(good.uuidString().c_str());
    const auto entry = cf::Retained<cf::TypeRef>::adopt(cf::dictionaryCreate({{"uid", tapUID.get()}}));
    const auto taken = text("test.speakers");
    const auto empty = text("");
    const auto unknownTap = text("00000000-0000-0000-0000-000000000000");
    const auto unknownEntry = cf::Retained<cf::TypeRef>::adopt(cf::dictionaryCreate({{"uid", unknownTap.get()}}));
    const auto oneTap = cf::Retained<cf::TypeRef>::adopt(cf::arrayCreate({entry.get()}));
    const auto twoTaps = cf::Retained<cf::TypeRef>::adopt(cf::arrayCreate({entry.get(), entry.get()}));
    const auto strangerTap = cf::Retained<cf::TypeRef>::adopt(cf::arrayCreate({unknownEntry.get()}));
    using Entries = std::vector<cf::DictionaryEntry>;
    const Entries complete{{"name", name.get()}, {"uid", uid.get()}, {"private", cf::booleanTrue()},
                           {"tapautostart", cf::booleanTrue()}, {"taps", oneTap.get()}};
    // Copies `complete` without `key`, then adds `key` with `value` unless that is null. So
    // `with("uid", nullptr)` has four entries, `with("uid", x)` five with the UID replaced, and
    // `with("subdevices", x)` six, as no entry had that key.
    const auto with = [&](std::string_view key, cf::TypeRef value) {
        Entries changed;
        for (const auto& e : complete) {
            if (e.key != key) {
                changed.push_back(e);
            }
        }
        if (value != nullptr) {
            changed.push_back({key, value});
        }
        return cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate(changed));
    };
    struct AggregateCase {
        const char* name;
        cf::Retained<cf::DictionaryRef> dictionary;
    };
    // Each dictionary departs from `complete` in one entry, so a refusal can be put down to that
    // entry.
    const AggregateCase aggregates[] = {
        {"no name", with("name", nullptr)},
        {"no uid", with("uid", nullptr)},
        {"an empty uid", with("uid", empty.get())},
        {"a uid a device has", with("uid", taken.get())},
        {"no taps", with("taps", nullptr)},
        {"two taps", with("taps", twoTaps.get())},
        {"a tap that does not exist", with("taps", strangerTap.get())},
        {"private as text", with("private", name.get())},
        {"a key of its own", with("subdevices", oneTap.get())},
    };
    AudioObjectID aggregate = 0;
    for (const auto& c : aggregates) {
        EXPECT_EQ(hal::AudioHardwareCreateAggregateDevice(c.dictionary.get(), &aggregate), status::illegalOperation)
            << c.name;
    }
    EXPECT_EQ(hal::AudioHardwareCreateAggregateDevice(nullptr, &aggregate), status::parameterError);
    // The speakers and the microphone only.
    EXPECT_EQ(readIDs(hal::systemObject, address(hal::property::devices)).size(), 2u) << "nothing was published";
    const auto lean = with("private", nullptr);
    ASSERT_EQ(hal::AudioHardwareCreateAggregateDevice(with("tapautostart", nullptr).get(), &aggregate), 0)
        << "the two flags may be left out";
    // `lean` leaves out just an optional flag, so the UID held by the aggregate created above is
    // what makes it fail.
    EXPECT_EQ(hal::AudioHardwareCreateAggregateDevice(lean.get(), &again), status::illegalOperation)
        << "its UID is taken now";

    // I/O procedures only on aggregates made here; an aggregate is never a default.
    Tapped tapped;
    hal::AudioDeviceIOProcID proc = nullptr;
    // The status depends on the id: a device that exists but is no aggregate gives
    // `illegalOperation`, an id without an object gives `badObject`. An empty block on a proper
    // aggregate is a `parameterError`.
    EXPECT_EQ(hal::AudioDeviceCreateIOProcIDWithBlock(&proc, speakers, nullptr, tapped.block()), status::illegalOperation);
    EXPECT_EQ(hal::AudioDeviceCreateIOProcIDWithBlock(&proc, 9999, nullptr, tapped.block()), status::badObject);
    EXPECT_EQ(hal::AudioDeviceCreateIOProcIDWithBlock(&proc, aggregate, nullptr, {}), status::parameterError);
    // For destruction, a physical device counts as no aggregate at all, so the answer is
    // `badObject` here, unlike for the procedure above.
    EXPECT_EQ(hal::AudioHardwareDestroyAggregateDevice(speakers), status::badObject);
    EXPECT_NE(write(hal::systemObject, address(hal::property::defaultOutputDevice), aggregate), 0);

    // A reset takes everything away.
    hal::test::reset();
    // Tap and aggregate were both alive until the reset, so `badObject` shows that the reset
    // removed them.
    EXPECT_EQ(hal::AudioHardwareDestroyProcessTap(tap), status::badObject);
    EXPECT_EQ(hal::AudioHardwareDestroyAggregateDevice(aggregate), status::badObject);
}

}  // namespace
}  // namespace haltest
