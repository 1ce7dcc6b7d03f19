// Simulated physical devices beyond identity and rates: stream buffers, layouts, stereo pairs, volume and
// mute answered byte for byte; exact-bytes overrides; listener operations that fail; rate switches that
// lag or never land; changes "as the user" with the server's notices.
#include "HALTestSupport.hpp"

#include <Dispatch/Sleep.hpp>
#include <Dispatch/Time.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

namespace haltest {
namespace {

using namespace std::chrono_literals;
using hal::test::ChannelLayoutValue;
using hal::test::DeviceControl;
using hal::test::PhysicalDeviceDescription;
using hal::test::PropertyOperation;
using hal::test::RateSwitch;
namespace property = hal::property;
namespace status = hal::status;
namespace scope = hal::scope;

// Reads a property with room for `buffer` bytes and trims the result to the size the call wrote
// back. The 0xEE fill makes a byte that is counted in the size but left unwritten differ from the
// zeros the tests expect. Any nonzero status gives an empty vector, so a failed read looks the
// same as an answer of zero bytes.
std::vector<std::uint8_t> bytesOf(AudioObjectID object, AudioObjectPropertyAddress where, std::uint32_t buffer) {
    std::vector<std::uint8_t> bytes(buffer, 0xEE);
    std::uint32_t size = buffer;
    if (hal::AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, bytes.data()) != 0) {
        return {};
    }
    bytes.resize(size);
    return bytes;
}

// Asks for the size alone. A failed query is recorded as a test failure but does not stop the
// test, and the function then returns whatever `size` holds.
std::uint32_t sizeOf(AudioObjectID object, AudioObjectPropertyAddress where) {
    std::uint32_t size = 0;
    EXPECT_EQ(hal::AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size), 0);
    return size;
}

// Copies the word in the machine's byte order. `offset` counts bytes, not words, and the vector
// must already reach four bytes past it, because nothing grows here.
void putWord(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t word) {
    std::memcpy(bytes.data() + offset, &word, sizeof word);
}

// Each entry is the channel count of one output buffer, so {16, 17} means two buffers. The UID is
// fixed: tests use "test.interface" to change or remove the device, and those that add it
// repeatedly remove the previous one first.
PhysicalDeviceDescription interfaceWith(std::vector<std::uint32_t> outputBuffers) {
    PhysicalDeviceDescription description{"test.interface", "Interface", "Maker"};
    description.setStreamBuffers(scope::output, std::move(outputBuffers));
    return description;
}

// Records when (on the platform clock) each notice arrived.
struct TimedNotices {
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::create("test.timed");
    std::mutex lock;
    std::vector<dispatch::Time> times;
    // The block captures `this`, so the struct must stay where it is for as long as the block is
    // registered. The mutex member makes it impossible to copy or move, which keeps the captured
    // pointer good; the user must still remove the listener before the struct goes.
    hal::AudioObjectPropertyListenerBlock block =
        hal::makeListenerBlock([this](std::uint32_t, const AudioObjectPropertyAddress*) {
            const std::lock_guard guard{lock};
            times.push_back(dispatch::Time::now());
        });
    // Hands out a copy taken under the lock, so a caller can go through it while the block may
    // still be appending on the queue.
    std::vector<dispatch::Time> heard() {
        const std::lock_guard guard{lock};
        return times;
    }
};

class PhysicalDevice : public HALTest {};

// Builds the expected buffer list by hand for each case and compares it whole, then checks that
// the same channel counts also show up as a single output stream.
TEST_F(PhysicalDevice, StreamConfigurationAnswersTheBuffersExactly) {
    struct Case {
        std::vector<std::uint32_t> buffers;
        bool hasStream;
    };
    // An empty list means no stream at all. 64 and 65 one-channel buffers check that long lists
    // are answered in full: 65 entries take 8 + 65 * 16 = 1048 bytes.
    const Case cases[] = {{{}, false}, {{2}, true}, {{16, 17}, true}, {std::vector<std::uint32_t>(64, 1), true},
                          {std::vector<std::uint32_t>(65, 1), true}};
    for (const auto& c : cases) {
        const auto device = hal::test::addPhysicalDevice(interfaceWith(c.buffers));
        ASSERT_NE(device, hal::unknownObject);
        const auto where = address(property::streamConfiguration, scope::output);
        const auto count = static_cast<std::uint32_t>(c.buffers.size());
        // Everything not set below stays zero, so the comparison also demands zeros in the
        // padding, byte sizes and data pointers of the answer.
        std::vector<std::uint8_t> expected(hal::audioBufferListByteCount(count), 0);
        putWord(expected, 0, count);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Entry i begins where a list of i buffers would end. For {16, 17} the 16 goes to
            // offset 8 and the 17 to offset 24, in 40 bytes altogether.
            putWord(expected, hal::audioBufferListByteCount(i), c.buffers[i]);
        }
        EXPECT_EQ(sizeOf(device, where), expected.size()) << count << " buffers";
        // The room is far larger than any of these answers, so the equality also shows that the
        // reported size is the true length and not the size of the caller's buffer.
        EXPECT_EQ(bytesOf(device, where, 70000), expected) << count << " buffers";
        const auto streams = readIDs(device, address(property::streams, scope::output));
        // Stops the test on a wrong count, since `streams[0]` is read below.
        ASSERT_EQ(streams.size(), c.hasStream ? 1u : 0u);
        if (c.hasStream) {
            // One stream carries the channels of all the buffers, so its width is their sum: 33
            // for {16, 17}, 64 for the list of 64 ones.
            std::uint32_t width = 0;
            for (const auto channels : c.buffers) {
                width += channels;
            }
            EXPECT_EQ(read<hal::AudioStreamBasicDescription>(streams[0], address(property::physicalFormat))
                          .value.mChannelsPerFrame,
                      width);
        }
        // The next turn, and the part after the loop, add a device with the same UID.
        ASSERT_TRUE(hal::test::removePhysicalDevice("test.interface"));
    }

    // Sizes no buffer count gives come from an override: 65536 bytes, answered in full.
    const auto device = hal::test::addPhysicalDevice(interfaceWith({2}));
    const auto where = address(property::streamConfiguration, scope::output);
    // An 8-byte head and 16-byte entries never add up to this: 65536 - 8 = 65528, which is 4095.5
    // entries. The two words set below claim one buffer of two channels, and the rest stays zero.
    std::vector<std::uint8_t> large(65536, 0);
    putWord(large, 0, 1);
    putWord(large, 8, 2);
    hal::test::overridePropertyValue(device, where, large);
    EXPECT_EQ(sizeOf(device, where), 65536u);
    EXPECT_EQ(bytesOf(device, where, 65536), large);
    // Eight bytes are the head alone, with a buffer count of 0, because the device has no input.
    // The override is tied to the scope as well as to the object and selector.
    EXPECT_EQ(sizeOf(device, address(property::streamConfiguration, scope::input)), 8u) << "other scope untouched";
}

// Layouts and stereo pairs exist only on the scopes they were set for. The test sets different
// values per scope and compares raw bytes, so a mixed-up scope or field shows.
TEST_F(PhysicalDevice, LayoutsAndStereoPairsAnswerPerScope) {
    auto description = interfaceWith({4});
    description.setInputChannels(2);
    // The first value is answered at byte 0, the second at byte 4, and the number of labels at
    // byte 8. Output uses the label list, input the second value, so each scope covers a different
    // form.
    description.setPreferredLayout(scope::output, ChannelLayoutValue{0, 0, {1, 2, 5, 6}});
    description.setPreferredLayout(scope::input, ChannelLayoutValue{0x10000, 0x3, {}});
    description.setPreferredStereoPair(scope::output, std::pair{3u, 4u});
    const auto device = hal::test::addPhysicalDevice(description);

    // Tag 0: a 12-byte head and 20 bytes per label, flags and coordinates 0.
    std::vector<std::uint8_t> descriptions(12 + 4 * 20, 0);
    putWord(descriptions, 8, 4);
    for (std::uint32_t i = 0; i < 4; ++i) {
        // The label is the first word of its 20-byte entry. Label 5, at i = 2, lands at 12 + 40 =
        // 52.
        putWord(descriptions, 12 + 20 * i, std::vector<std::uint32_t>{1, 2, 5, 6}[i]);
    }
    EXPECT_EQ(bytesOf(device, address(property::preferredChannelLayout, scope::output), 1000), descriptions);
    // The bitmap form: a head only.
    std::vector<std::uint8_t> bitmap(12, 0);
    putWord(bitmap, 0, 0x10000);
    putWord(bitmap, 4, 0x3);
    EXPECT_EQ(bytesOf(device, address(property::preferredChannelLayout, scope::input), 1000), bitmap);
    // Neither layout was set for the global scope, and the answer is an error, not a fallback to
    // one of the two.
    EXPECT_EQ(read<std::uint32_t>(device, address(property::preferredChannelLayout)).status, status::unknownProperty);

    using Pair = std::array<std::uint32_t, 2>;
    const auto pair = read<Pair>(device, address(property::preferredChannelsForStereo, scope::output));
    EXPECT_EQ(pair.status, 0);
    EXPECT_EQ(pair.size, 8u);
    EXPECT_EQ(pair.value, (Pair{3, 4}));
    // The input has two channels but no pair was set for it, so none is made up: the property is
    // absent, and a read fails too.
    const auto inputPair = address(property::preferredChannelsForStereo, scope::input);
    EXPECT_FALSE(hal::AudioObjectHasProperty(device, &inputPair));
    EXPECT_EQ(read<Pair>(device, inputPair).status, status::unknownProperty);

    // Another tag, and an over-long layout through an override.
    hal::test::removePhysicalDevice("test.interface");
    // Starts from a new description, so the input channels, layouts and pair from above do not
    // carry over.
    description = interfaceWith({2});
    description.setPreferredLayout(scope::output, ChannelLayoutValue{(3u << 16) | 2, 0, {}});
    const auto other = hal::test::addPhysicalDevice(description);
    const auto layout = address(property::preferredChannelLayout, scope::output);
    // (3 << 16) | 2 is 0x00030002, which is 2, 0, 3, 0 in little-endian order. With no labels the
    // answer is the 12-byte head alone, which fills the buffer exactly.
    EXPECT_EQ(bytesOf(other, layout, 12), (std::vector<std::uint8_t>{2, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    hal::test::overridePropertyValue(other, layout, std::vector<std::uint8_t>(65540, 0));
    // 65540 is four past 65536, so a size cut to 16 bits would come out as 4.
    EXPECT_EQ(sizeOf(other, layout), 65540u);
}

// Follows both controls through client writes and through changes made as the user. Values come
// back as stored, outside 0 to 1 as well, and the write counters show which client writes reached
// the device.
TEST_F(PhysicalDevice, VolumeAndMuteAreStoredRaw) {
    auto description = interfaceWith({2});
    // The first field decides whether clients may write the control, the second is its starting
    // value. 1.7 lies above full scale on purpose: a clamp would turn it into 1.
    description.setVolume(DeviceControl<float>{true, 1.7f});
    description.setMute(DeviceControl<std::uint32_t>{false, 1});
    const auto device = hal::test::addPhysicalDevice(description);
    const auto volume = address(property::volumeScalar, scope::output);
    const auto mute = address(property::mute, scope::output);

    // Reads into a larger buffer answer exactly 4 bytes.
    EXPECT_EQ(bytesOf(device, volume, 8).size(), 4u);
    EXPECT_EQ(bytesOf(device, mute, 8).size(), 4u);
    EXPECT_EQ(read<float>(device, volume).value, 1.7f);
    // Starts false and must become true, then must become false again, so each check fails if the
    // call leaves the variable alone.
    bool settable = false;
    EXPECT_EQ(hal::AudioObjectIsPropertySettable(device, &volume, &settable), 0);
    EXPECT_TRUE(settable);
    EXPECT_EQ(hal::AudioObjectIsPropertySettable(device, &mute, &settable), 0);
    EXPECT_FALSE(settable);
    const auto globalVolume = address(property::volumeScalar);
    EXPECT_FALSE(hal::AudioObjectHasProperty(device, &globalVolume)) << "only on 'outp'";

    NoticeLog log;
    log.listen(device, volume);
    // Of the four writes below, the first changes the value and sends the one notice. The second
    // succeeds and is counted but changes nothing. The third is refused for its size and the mute
    // write because clients may not set it, and neither is counted. That leaves two volume writes,
    // no mute writes and one notice.
    EXPECT_EQ(write(device, volume, -0.2f), 0);
    EXPECT_EQ(write(device, volume, -0.2f), 0);
    // The literal is a double, so eight bytes arrive where a four-byte float belongs.
    EXPECT_EQ(write(device, volume, 0.5), status::badPropertySize);
    EXPECT_EQ(write(device, mute, std::uint32_t{0}), status::unsupportedOperation);
    EXPECT_EQ(read<float>(device, volume).value, -0.2f);
    EXPECT_EQ(log.heard(device).size(), 1u) << "an unchanged value tells nobody";
    const auto controls = hal::test::deviceControls("test.interface");
    // Stops here if the device is not found, because the result is dereferenced below.
    ASSERT_TRUE(controls);
    EXPECT_EQ(controls->volume, -0.2f);
    EXPECT_EQ(controls->mute, 1u);
    EXPECT_EQ(controls->volumeWrites, 2u);
    EXPECT_EQ(controls->muteWrites, 0u);

    // As the user, NaN included.
    EXPECT_TRUE(hal::test::setDeviceVolume("test.interface", std::numeric_limits<float>::quiet_NaN()));
    // NaN never equals itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(read<float>(device, volume).value));
    // Clients were refused above, but a change as the user goes through. 7 is kept as it is, not
    // reduced to 1.
    EXPECT_TRUE(hal::test::setDeviceMute("test.interface", 7));
    EXPECT_EQ(read<std::uint32_t>(device, mute).value, 7u);

    // This description sets neither control, so the property does not exist, and even the
    // user-side setter has nothing to change and answers false.
    const auto plain = hal::test::addPhysicalDevice(PhysicalDeviceDescription{"test.plain", "Plain", "Maker"});
    EXPECT_FALSE(hal::AudioObjectHasProperty(plain, &volume));
    EXPECT_FALSE(hal::test::setDeviceVolume("test.plain", 0.5f));
}

// Puts byte strings of awkward sizes behind properties and reads them back through the normal
// calls. The second device shows that an override stays with its own object.
TEST_F(PhysicalDevice, OverridesGiveExactBytes) {
    std::vector<AudioObjectID> devices;
    for (const auto* uid : {"test.a", "test.b"}) {
        devices.push_back(hal::test::addPhysicalDevice(PhysicalDeviceDescription{uid, "Device", "Maker"}));
    }
    const auto list = address(property::devices);

    // 3 bytes: less than one id.
    hal::test::overridePropertyValue(hal::systemObject, list, {1, 2, 3});
    EXPECT_EQ(sizeOf(hal::systemObject, list), 3u);
    // The room offered is 1040 bytes and only three come back, so the answer is not padded to a
    // whole id.
    EXPECT_EQ(bytesOf(hal::systemObject, list, 1040), (std::vector<std::uint8_t>{1, 2, 3}));

    // 1040 bytes (260 ids) read into 1024: the first 1024 bytes.
    std::vector<std::uint8_t> many(1040);
    for (std::size_t i = 0; i < many.size(); ++i) {
        // The cast wraps at 256, so the pattern repeats four times within the first 1024 bytes. A
        // shift by anything but a multiple of 256 would show.
        many[i] = static_cast<std::uint8_t>(i);
    }
    hal::test::overridePropertyValue(hal::systemObject, list, many);
    EXPECT_EQ(sizeOf(hal::systemObject, list), 1040u);
    // The shortened read must still answer status 0, because `bytesOf` returns an empty vector for
    // any error.
    EXPECT_EQ(bytesOf(hal::systemObject, list, 1024), std::vector<std::uint8_t>(many.begin(), many.begin() + 1024));

    // Clearing brings the real list back, with both devices in the order they were added.
    hal::test::clearPropertyValueOverride(hal::systemObject, list);
    EXPECT_EQ(readIDs(hal::systemObject, list), devices);

    // A null string reference with status 0; an absent property made present.
    hal::test::overridePropertyValue(devices[0], address(property::manufacturer), std::vector<std::uint8_t>(8, 0));
    // Eight zero bytes fill one 64-bit pointer, so the read has its full size and succeeds while
    // the reference in it is null. Callers have to check the value as well as the status.
    const auto manufacturer = read<cf::StringRef>(devices[0], address(property::manufacturer));
    EXPECT_EQ(manufacturer.status, 0);
    EXPECT_EQ(manufacturer.value, nullptr);
    EXPECT_EQ(readString(devices[1], address(property::manufacturer)), "Maker") << "other objects untouched";
    const auto stereo = address(property::preferredChannelsForStereo, scope::output);
    // Four bytes are only half a stereo pair. The override need not be a well-formed value to make
    // the property present.
    hal::test::overridePropertyValue(devices[0], stereo, {2, 0, 0, 0});
    EXPECT_TRUE(hal::AudioObjectHasProperty(devices[0], &stereo));

    // Injected statuses still come first.
    hal::test::injectStatus(devices[0], property::manufacturer, PropertyOperation::get, status::illegalOperation);
    // The null-string override on this property still stands, so a status of 0 here would mean
    // that the override had been asked first.
    EXPECT_EQ(read<cf::StringRef>(devices[0], address(property::manufacturer)).status, status::illegalOperation);
}

// Makes adding and then removing a listener fail, and after each failure changes the rate to learn
// from the notice count whether the listener is really registered.
TEST_F(PhysicalDevice, ListenerOperationsCanBeMadeToFail) {
    const auto device = hal::test::addPhysicalDevice(interfaceWith({2}));
    const auto rate = address(property::nominalSampleRate);
    const auto queue = dispatch::Queue::create("test.listeners");
    // Atomic because the block counts on the queue while the test reads here. The block holds a
    // reference to this local, so the listener has to be gone before the test returns.
    std::atomic<int> heard{0};
    const auto block = hal::makeListenerBlock([&](std::uint32_t, const AudioObjectPropertyAddress*) { ++heard; });

    hal::test::injectStatus(device, property::nominalSampleRate, PropertyOperation::addListener, status::illegalOperation);
    EXPECT_EQ(hal::AudioObjectAddPropertyListenerBlock(device, &rate, queue, block), status::illegalOperation);
    EXPECT_TRUE(hal::test::setDeviceNominalRate("test.interface", 96000));
    // Two waits are needed. The first lets the server finish sending; the empty block then runs
    // behind the notices already on the queue. Without them a count of 0 could just mean that a
    // notice had not arrived yet.
    hal::server::waitUntilIdle();
    queue->sync([] {});
    EXPECT_EQ(heard.load(), 0) << "a failed add registers nothing";

    hal::test::clearInjectedStatus(device, property::nominalSampleRate, PropertyOperation::addListener);
    ASSERT_EQ(hal::AudioObjectAddPropertyListenerBlock(device, &rate, queue, block), 0);
    hal::test::injectStatus(device, property::nominalSampleRate, PropertyOperation::removeListener, status::badObject);
    EXPECT_EQ(hal::AudioObjectRemovePropertyListenerBlock(device, &rate, queue, block), status::badObject);
    // Another rate than the 96000 set above, so that this is a real change with a notice to send.
    EXPECT_TRUE(hal::test::setDeviceNominalRate("test.interface", 44100));
    hal::server::waitUntilIdle();
    queue->sync([] {});
    // Exactly 1: the switch to 96000 came before the successful add, so only the one to 44100 was
    // heard.
    EXPECT_EQ(heard.load(), 1) << "a failed removal leaves the listener in place";
    hal::test::clearInjectedStatus(device, property::nominalSampleRate, PropertyOperation::removeListener);
    // The same queue and block as in the add name the listener. Success shows it was still
    // registered, and ends the block's use of `heard`.
    EXPECT_EQ(hal::AudioObjectRemovePropertyListenerBlock(device, &rate, queue, block), 0);
}

// Writes 96000 to a device at 48000 and looks just before and just after the 30 ms mark. Time is
// virtual and moves by `advance`, so the two readings and the notice times are exact, however
// loaded the machine.
TEST_F(PhysicalDevice, RateSwitchesLandLateNeverOrNotAtAll) {
    dispatch::VirtualTime::enable();
    const auto rate = address(property::nominalSampleRate);
    struct Case {
        const char* name;
        RateSwitch rateSwitch;
        // When set, this status is injected for writes of the rate. It is separate from
        // `rateSwitch`: a refused write fails at once, while one that never lands still answers 0.
        std::optional<OSStatus> refusal;
        OSStatus status;
        double rateAt29ms;
        double rateAt30ms;
        // Time from the write to the notice; empty means that no notice may come at all.
        std::optional<dispatch::Duration> noticeAfter;
    };
    // With a 30 ms delay the write answers 0, the rate still reads 48000 at 29 ms and 96000 at 30
    // ms, and the notice is stamped 30 ms. In the last two cases the rate stays at 48000, and only
    // the status of the write tells them apart.
    const Case cases[] = {
        {"immediate", RateSwitch::immediate(), std::nullopt, 0, 96000, 96000, 0ms},
        {"after 30 ms", RateSwitch::after(30ms), std::nullopt, 0, 48000, 96000, 30ms},
        {"never", RateSwitch::never(), std::nullopt, 0, 48000, 48000, std::nullopt},
        {"refused", RateSwitch::immediate(), status::illegalOperation, status::illegalOperation, 48000, 48000,
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto description = interfaceWith({2});
        description.setRateSwitch(c.rateSwitch);
        const auto device = hal::test::addPhysicalDevice(description);
        if (c.refusal) {
            hal::test::injectStatus(device, property::nominalSampleRate, PropertyOperation::set, *c.refusal);
        }
        // Lives for one turn only, so the listener is removed at the end of the turn, before the
        // block's captured `this` goes away.
        TimedNotices notices;
        ASSERT_EQ(hal::AudioObjectAddPropertyListenerBlock(device, &rate, notices.queue, notices.block), 0);
        // Taken before the write, so that the notice of an immediate switch is exactly 0 ms later.
        const auto start = dispatch::Time::now();
        EXPECT_EQ(write(device, rate, 96000.0), c.status) << c.name;
        dispatch::VirtualTime::advance(29ms);
        EXPECT_EQ(read<double>(device, rate).value, c.rateAt29ms) << c.name;
        dispatch::VirtualTime::advance(1ms);
        EXPECT_EQ(read<double>(device, rate).value, c.rateAt30ms) << c.name;
        // Goes on to 130 ms, so that a late or second notice would be caught, and the silence of
        // the cases without one means something.
        dispatch::VirtualTime::advance(100ms);
        const auto heard = notices.heard();
        if (c.noticeAfter) {
            ASSERT_EQ(heard.size(), 1u) << c.name;
            EXPECT_EQ(heard[0] - start, *c.noticeAfter) << c.name;
        } else {
            EXPECT_TRUE(heard.empty()) << c.name;
        }
        // A switch that never lands still counts as a write the device received. The injected
        // refusal answers before the device, so the count stays at 0.
        EXPECT_EQ(hal::test::deviceControls("test.interface")->nominalRateWrites, c.refusal ? 0u : 1u) << c.name;
        hal::AudioObjectRemovePropertyListenerBlock(device, &rate, notices.queue, notices.block);
        hal::test::removePhysicalDevice("test.interface");
    }
}

// Runs a polling loop against a switch that lands late and one that never does, checking both the
// number of reads and the virtual time spent.
TEST_F(PhysicalDevice, ARatePollSeesALateSwitchAndGivesUpOnNone) {
    // The caller's way: write 'nsrt', then read it back up to 50 times, 10 ms apart.
    const auto pollFor = [](AudioObjectID device, double rate) {
        EXPECT_EQ(write(device, address(property::nominalSampleRate), rate), 0);
        // Check n happens (n - 1) * 10 ms after the write. A switch after 30 ms is therefore seen
        // by check 4, after three sleeps. 0 is free to mean giving up, because the checks count
        // from 1.
        for (int check = 1; check <= 50; ++check) {
            if (read<double>(device, address(property::nominalSampleRate)).value == rate) {
                return check;
            }
            // The sleep also follows the 50th failed check, so giving up takes 500 ms and not 490.
            dispatch::sleepFor(10ms);
        }
        return 0;
    };
    dispatch::VirtualTime::enable();
    for (const auto& [rateSwitch, checks, waited] :
         {std::tuple{RateSwitch::after(30ms), 4, 30ms}, std::tuple{RateSwitch::never(), 0, 500ms}}) {
        auto description = interfaceWith({2});
        description.setRateSwitch(rateSwitch);
        const auto device = hal::test::addPhysicalDevice(description);
        const auto start = dispatch::Time::now();
        // The loop sleeps on the virtual clock and nothing here calls `advance`, so time has to
        // pass within `runBlocking`.
        EXPECT_EQ(dispatch::VirtualTime::runBlocking([&] { return pollFor(device, 96000); }), checks);
        EXPECT_EQ(dispatch::Time::now() - start, waited);
        hal::test::removePhysicalDevice("test.interface");
    }
}

// Changes the device from the user's side and compares the exact lists of notices, order included,
// on the device and both of its streams. It also follows what happens to stream ids when streams
// change, go and return.
TEST_F(PhysicalDevice, ChangesAsTheUserSendTheServersNotices) {
    auto description = interfaceWith({2});
    description.setInputChannels(1);
    const auto device = hal::test::addPhysicalDevice(description);
    // Both ids are taken before any change, to compare with later. `at` throws if a stream is
    // absent.
    const auto output = readIDs(device, address(property::streams, scope::output)).at(0);
    const auto input = readIDs(device, address(property::streams, scope::input)).at(0);
    NoticeLog log;
    // Listening to everything means that an unexpected notice makes the exact comparisons below
    // fail too.
    const AudioObjectPropertyAddress everything{hal::selectorWildcard, hal::scopeWildcard, hal::elementWildcard};
    for (const auto object : {device, output, input}) {
        log.listen(object, everything);
    }

    EXPECT_TRUE(hal::test::setDeviceNominalRate("test.interface", 44100));
    EXPECT_EQ(log.heard(device), (std::vector{address(property::nominalSampleRate)}));
    // A stream's format includes its sample rate, so a change of the device's rate reaches both
    // formats of both streams. The comparison fixes the order: virtual before physical.
    const std::vector formats{address(property::virtualFormat), address(property::physicalFormat)};
    EXPECT_EQ(log.heard(output), formats);
    EXPECT_EQ(log.heard(input), formats);
    EXPECT_EQ(read<double>(device, address(property::nominalSampleRate)).value, 44100.0);
    // Unlike the volume, the rate does not accept NaN. Both this and an unknown UID answer false.
    EXPECT_FALSE(hal::test::setDeviceNominalRate("test.interface", std::nan("")));
    EXPECT_FALSE(hal::test::setDeviceNominalRate("test.nobody", 44100));

    // A wider stream keeps its id; a stream that goes and comes back gets a new one.
    log.clear();
    // Two buffers of 4 and 2 channels make the one stream 6 wide. The list of streams is
    // unchanged, so the device announces only its configuration.
    EXPECT_TRUE(hal::test::setDeviceStreamBuffers("test.interface", scope::output, {4, 2}));
    EXPECT_EQ(log.heard(device), (std::vector{address(property::streamConfiguration, scope::output)}));
    EXPECT_EQ(log.heard(output), formats);
    EXPECT_EQ(read<hal::AudioStreamBasicDescription>(output, address(property::physicalFormat)).value.mChannelsPerFrame,
              6u);
    log.clear();
    // An empty buffer list takes the input stream away. That changes the list of streams too, and
    // it is announced for the input scope and again for the global scope, which lists both
    // directions.
    EXPECT_TRUE(hal::test::setDeviceStreamBuffers("test.interface", scope::input, {}));
    EXPECT_EQ(log.heard(device), (std::vector{address(property::streamConfiguration, scope::input),
                                              address(property::streams, scope::input), address(property::streams)}));
    EXPECT_EQ(read<hal::AudioStreamBasicDescription>(input, address(property::physicalFormat)).status, status::badObject);
    EXPECT_TRUE(readIDs(device, address(property::streams, scope::input)).empty());
    EXPECT_TRUE(hal::test::setDeviceStreamBuffers("test.interface", scope::input, {2}));
    const auto returned = readIDs(device, address(property::streams, scope::input));
    ASSERT_EQ(returned.size(), 1u);
    // With a new id, a client that kept the old one gets an error and does not silently reach the
    // new stream.
    EXPECT_NE(returned[0], input);

    // Defaults as the system settings set them.
    const auto other = hal::test::addPhysicalDevice(PhysicalDeviceDescription{"test.other", "Other", "Maker"});
    EXPECT_TRUE(hal::test::setDefaultDevice(property::defaultOutputDevice, "test.other"));
    EXPECT_EQ(read<AudioObjectID>(hal::systemObject, address(property::defaultOutputDevice)).value, other);
    // The same device was just accepted as the default output, so the refusal concerns the
    // direction, not the UID.
    EXPECT_FALSE(hal::test::setDefaultDevice(property::defaultInputDevice, "test.other")) << "no input stream";
    // A selector that names no default device is refused, even with a known UID.
    EXPECT_FALSE(hal::test::setDefaultDevice(property::nominalSampleRate, "test.other"));
}

}  // namespace
}  // namespace haltest
