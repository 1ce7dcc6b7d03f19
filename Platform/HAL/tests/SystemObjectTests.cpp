// The system object, simulated physical devices, listener delivery and injected statuses.
#include "HALTestSupport.hpp"

#include <cstring>

namespace haltest {
namespace {

using hal::test::PhysicalDeviceDescription;
using hal::test::PropertyOperation;
namespace property = hal::property;
namespace status = hal::status;
namespace scope = hal::scope;

// Two output channels and no input count set. DefaultsFollowTheDevicesThatCanTakeThem relies on
// this: these speakers are published first, yet the microphone must become the default input.
PhysicalDeviceDescription speakers() {
    PhysicalDeviceDescription description{"test.speakers", "Speakers", "Maker"};
    description.setOutputChannels(2);
    return description;
}

// The output count is set to 0 explicitly, because a description left as constructed can serve as
// an output, as the headphones in the later tests do. Without that line the microphone could be
// accepted as the default output.
PhysicalDeviceDescription microphone() {
    PhysicalDeviceDescription description{"test.microphone", "Microphone", "Maker"};
    description.setInputChannels(1);
    description.setOutputChannels(0);
    return description;
}

class SystemObject : public HALTest {};

// Follows two devices from publishing to removal. The order matters: the list is compared in
// publishing order, and the refused duplicate comes before the short read, so that read also shows
// the first entry still in its place.
TEST_F(SystemObject, ListsDevicesAndTranslatesTheirUIDs) {
    const auto out = hal::test::addPhysicalDevice(speakers());
    const auto in = hal::test::addPhysicalDevice(microphone());
    ASSERT_NE(out, hal::unknownObject);
    ASSERT_NE(in, hal::unknownObject);
    EXPECT_EQ(readIDs(hal::systemObject, address(property::devices)), (std::vector{out, in}));
    EXPECT_EQ(deviceForUID("test.microphone"), in);
    EXPECT_EQ(deviceForUID("nobody"), hal::unknownObject);
    EXPECT_EQ(deviceForUID(""), hal::unknownObject);
    EXPECT_EQ(hal::test::addPhysicalDevice(speakers()), hal::unknownObject) << "a UID is taken once";

    // A list read into a smaller buffer gives the ids that fit.
    AudioObjectID first = 0;
    // Six bytes hold one 4-byte id with two left over. The call must round down to whole ids and
    // report 4, the bytes written, not the 8 that the full list needs.
    std::uint32_t size = 6;
    const auto where = address(property::devices);
    EXPECT_EQ(hal::AudioObjectGetPropertyData(hal::systemObject, &where, 0, nullptr, &size, &first), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(first, out);

    // Removal retires the id as well as the list entry, so reading through the old id gives
    // badObject and not a stale rate.
    EXPECT_TRUE(hal::test::removePhysicalDevice("test.speakers"));
    EXPECT_EQ(readIDs(hal::systemObject, address(property::devices)), (std::vector{in}));
    EXPECT_EQ(read<double>(out, address(property::nominalSampleRate)).status, status::badObject);
}

// A translation record points at its input and its output and carries a size for each. The table
// spoils one field per row and leaves the others valid, so each expected status can come only from
// that field.
TEST_F(SystemObject, RefusesMalformedTranslationRecords) {
    hal::test::addPhysicalDevice(speakers());
    const auto uid = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("test.speakers"));
    auto reference = uid.get();
    AudioObjectID device = 0;
    const auto where = address(property::translateUIDToDevice);
    struct Case {
        const char* name;
        hal::AudioValueTranslation record;
        std::uint32_t size;
        OSStatus expected;
    };
    // The whole record is 32 bytes: two 8-byte pointers and two 4-byte sizes, each size padded to
    // 8. The 24-byte row passes the same full record and understates only the size given to the
    // call. Wrong sizes expect badPropertySize, null pointers expect parameterError.
    const Case cases[] = {
        {"whole record", {&reference, 8, &device, 4}, 32, status::noError},
        {"short record", {&reference, 8, &device, 4}, 24, status::badPropertySize},
        {"input not a reference", {&reference, 4, &device, 4}, 32, status::badPropertySize},
        {"output too small", {&reference, 8, &device, 2}, 32, status::badPropertySize},
        {"no input", {nullptr, 8, &device, 4}, 32, status::parameterError},
        {"no output", {&reference, 8, nullptr, 4}, 32, status::parameterError},
    };
    for (const auto& c : cases) {
        // The table is const while the call takes both record and size through writable pointers,
        // so each row works on its own copies.
        auto record = c.record;
        auto size = c.size;
        EXPECT_EQ(hal::AudioObjectGetPropertyData(hal::systemObject, &where, 0, nullptr, &size, &record), c.expected)
            << c.name;
    }
    // A reference that is not a string translates to nothing.
    const auto data = cf::Retained<cf::DataRef>::adopt(cf::dataCreate(nullptr, 0));
    // The cast only satisfies the compiler; the object behind the reference is still data. The
    // lookup has to check the real type before reading it as text, and the expected outcome is
    // success with no device, not an error.
    auto notString = reinterpret_cast<cf::StringRef>(data.get());
    // Starts from a value other than unknownObject, so the last check proves that the call wrote
    // the output.
    device = 7;
    hal::AudioValueTranslation record{&notString, 8, &device, 4};
    std::uint32_t size = sizeof record;
    EXPECT_EQ(hal::AudioObjectGetPropertyData(hal::systemObject, &where, 0, nullptr, &size, &record), 0);
    EXPECT_EQ(device, hal::unknownObject);
}

// Walks the defaults through filling, refused writes, a real change, a repeated change and
// removal. The listeners cover just the three default selectors, so changes to the device list do
// not appear in the log.
TEST_F(SystemObject, DefaultsFollowTheDevicesThatCanTakeThem) {
    NoticeLog log;
    for (const auto selector : {property::defaultOutputDevice, property::defaultSystemOutputDevice,
                                property::defaultInputDevice}) {
        ASSERT_EQ(log.listen(hal::systemObject, address(selector)), 0);
    }
    const auto out = hal::test::addPhysicalDevice(speakers());
    const auto in = hal::test::addPhysicalDevice(microphone());
    const auto headphones = hal::test::addPhysicalDevice(PhysicalDeviceDescription{"test.headphones", "Headphones", "Maker"});

    // The speakers came first and took both output roles. The headphones, added last, could take
    // them too but must not displace a default that is already filled.
    EXPECT_EQ(read<AudioObjectID>(hal::systemObject, address(property::defaultOutputDevice)).value, out);
    EXPECT_EQ(read<AudioObjectID>(hal::systemObject, address(property::defaultSystemOutputDevice)).value, out);
    EXPECT_EQ(read<AudioObjectID>(hal::systemObject, address(property::defaultInputDevice)).value, in);

    bool settable = false;
    const auto defaultOutput = address(property::defaultOutputDevice);
    EXPECT_EQ(hal::AudioObjectIsPropertySettable(hal::systemObject, &defaultOutput, &settable), 0);
    EXPECT_TRUE(settable);
    EXPECT_EQ(write(hal::systemObject, address(property::defaultOutputDevice), in), status::illegalOperation)
        << "a microphone cannot be the output";
    // No object has the id 9999. A missing device gets the same status as one that lacks the
    // needed direction.
    EXPECT_EQ(write(hal::systemObject, address(property::defaultInputDevice), AudioObjectID{9999}),
              status::illegalOperation);
    // Two bytes where a 4-byte id is expected: the size is refused before the value 1 could be
    // taken for a device.
    EXPECT_EQ(write(hal::systemObject, address(property::defaultOutputDevice), std::uint16_t{1}),
              status::badPropertySize);
    // Drops the notices from publishing the three devices, so that the count below covers the two
    // writes alone.
    log.clear();
    EXPECT_EQ(write(hal::systemObject, address(property::defaultOutputDevice), headphones), 0);
    EXPECT_EQ(write(hal::systemObject, address(property::defaultOutputDevice), headphones), 0);
    const auto heard = log.notices();
    ASSERT_EQ(heard.size(), 1u) << "setting the same default again tells nobody";
    EXPECT_EQ(heard[0].addresses, (std::vector{address(property::defaultOutputDevice)}));

    // The default's device goes: the first remaining device that can take it steps in.
    log.clear();
    hal::test::removePhysicalDevice("test.headphones");
    EXPECT_EQ(read<AudioObjectID>(hal::systemObject, address(property::defaultOutputDevice)).value, out);
    // The microphone was the only device with input, so there is no successor and the default
    // input becomes unknownObject. That too must be announced, as the last check shows.
    hal::test::removePhysicalDevice("test.microphone");
    EXPECT_EQ(read<AudioObjectID>(hal::systemObject, address(property::defaultInputDevice)).value, hal::unknownObject);
    const auto vacated = log.heard(hal::systemObject);
    EXPECT_TRUE(contains(vacated, address(property::defaultOutputDevice)));
    EXPECT_TRUE(contains(vacated, address(property::defaultInputDevice)));
}

// The speakers are published first and hold the default, so writing the headphones is a real
// change that must produce a notice.
TEST_F(SystemObject, ListenerBlocksRunLaterOnTheirQueue) {
    hal::test::addPhysicalDevice(speakers());
    const auto headphones = hal::test::addPhysicalDevice(PhysicalDeviceDescription{"test.headphones", "H", "M"});
    NoticeLog log;
    ASSERT_EQ(log.listen(hal::systemObject, address(property::defaultOutputDevice)), 0);
    std::size_t heardInsideTheCall = 0;
    // The change is made from the listener's own queue: a block run inline would show up before sync returns.
    log.queue()->sync([&] {
        EXPECT_EQ(write(hal::systemObject, address(property::defaultOutputDevice), headphones), 0);
        heardInsideTheCall = log.countSoFar();
    });
    const auto heard = log.notices();
    EXPECT_EQ(heardInsideTheCall, 0u);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].onItsQueue);
}

// The listener is registered before the device is added, so that it hears the publishing itself.
// The speakers have no input, which is why the second notice carries two default addresses and not
// three.
TEST_F(SystemObject, OneNoticeCarriesEveryAddressABlockListensTo) {
    NoticeLog log;
    ASSERT_EQ(log.listen(hal::systemObject, {hal::selectorWildcard, hal::scopeWildcard, hal::elementWildcard}), 0);
    hal::test::addPhysicalDevice(speakers());
    // Publishing tells 'dev#'; filling both output defaults is one more notice with both addresses.
    const auto heard = log.notices();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].addresses, (std::vector{address(property::devices)}));
    EXPECT_EQ(heard[1].addresses,
              (std::vector{address(property::defaultOutputDevice), address(property::defaultSystemOutputDevice)}));
}

// A registration is identified by object, address, queue and block together. The test adds one,
// fails to remove it with a different block, removes it, then finds nothing left to remove.
TEST_F(SystemObject, RemovingTakesTheSameBlockAndQueue) {
    const auto queue = dispatch::Queue::create("test.remove");
    const auto where = address(property::devices);
    const auto block = hal::makeListenerBlock([](std::uint32_t, const AudioObjectPropertyAddress*) {});
    // Same signature and same empty body, yet a separate block: matching goes by identity, not by
    // what the block does.
    const auto lookAlike = hal::makeListenerBlock([](std::uint32_t, const AudioObjectPropertyAddress*) {});
    EXPECT_EQ(hal::AudioObjectAddPropertyListenerBlock(hal::systemObject, &where, queue, block), 0);
    EXPECT_EQ(hal::AudioObjectAddPropertyListenerBlock(4242, &where, queue, block), status::badObject);
    EXPECT_EQ(hal::AudioObjectAddPropertyListenerBlock(hal::systemObject, &where, nullptr, block), status::parameterError);
    EXPECT_EQ(hal::AudioObjectRemovePropertyListenerBlock(hal::systemObject, &where, queue, lookAlike),
              status::illegalOperation);
    EXPECT_EQ(hal::AudioObjectRemovePropertyListenerBlock(hal::systemObject, &where, queue, block), 0);
    EXPECT_EQ(hal::AudioObjectRemovePropertyListenerBlock(hal::systemObject, &where, queue, block),
              status::illegalOperation);
}

// Input and output get different channel counts, 4 and 6, so an answer taken from the wrong scope
// shows up at once.
TEST_F(SystemObject, PhysicalDevicesAnswerTheirStreamsAndRates) {
    auto description = speakers();
    description.setInputChannels(4);
    description.setOutputChannels(6);
    const auto device = hal::test::addPhysicalDevice(description);
    EXPECT_EQ(readString(device, address(property::deviceUID)), "test.speakers");
    EXPECT_EQ(readString(device, address(property::name)), "Speakers");
    EXPECT_EQ(readString(device, address(property::manufacturer)), "Maker");
    EXPECT_EQ(streamConfiguration(device, scope::input), (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(streamConfiguration(device, scope::output), (std::vector<std::uint32_t>{6}));
    const auto outputStreams = readIDs(device, address(property::streams, scope::output));
    ASSERT_EQ(outputStreams.size(), 1u);
    EXPECT_EQ(read<hal::AudioStreamBasicDescription>(outputStreams[0], address(property::virtualFormat)).value.mChannelsPerFrame,
              6u);
    EXPECT_EQ(read<AudioObjectID>(outputStreams[0], address(property::owner)).value, device);
    // Asked without a scope, the device lists one stream for each direction, not one for each of
    // its ten channels.
    EXPECT_EQ(readIDs(device, address(property::streams)).size(), 2u);

    NoticeLog log;
    log.listen(device, address(property::nominalSampleRate));
    log.listen(outputStreams[0], address(property::virtualFormat));
    EXPECT_EQ(write(device, address(property::nominalSampleRate), 22050.0), status::illegalOperation)
        << "a rate the device does not offer";
    // The f suffix makes this a 4-byte float, so the write fails on its size even though 96000 is
    // an offered rate.
    EXPECT_EQ(write(device, address(property::nominalSampleRate), 96000.0f), status::badPropertySize);
    EXPECT_EQ(write(device, address(property::nominalSampleRate), 96000.0), 0);
    EXPECT_EQ(read<double>(device, address(property::nominalSampleRate)).value, 96000.0);
    EXPECT_EQ(read<hal::AudioStreamBasicDescription>(outputStreams[0], address(property::virtualFormat)).value.mSampleRate,
              96000.0);
    // Exact equality also proves that the two refused writes above sent no notice. The stream's
    // format carries the sample rate, so its listener has to hear of the change as well.
    EXPECT_EQ(log.heard(device), (std::vector{address(property::nominalSampleRate)}));
    EXPECT_TRUE(contains(log.heard(outputStreams[0]), address(property::virtualFormat)));

    // Absent properties and scopes.
    EXPECT_FALSE(hal::AudioObjectHasProperty(device, nullptr));
    // The layout exists for input and for output separately; a global request has no single
    // answer, so the property counts as absent.
    const auto globalLayout = address(property::streamConfiguration);
    EXPECT_FALSE(hal::AudioObjectHasProperty(device, &globalLayout));
    EXPECT_EQ(read<std::uint32_t>(device, address(fourCC("zzzz"))).status, status::unknownProperty);
    // A single value cannot be cut short the way an id list can: 4 bytes for an 8-byte rate is an
    // error, not a partial read.
    std::uint32_t small = 0;
    std::uint32_t size = sizeof small;
    const auto rate = address(property::nominalSampleRate);
    EXPECT_EQ(hal::AudioObjectGetPropertyData(device, &rate, 0, nullptr, &size, &small), status::badPropertySize);
}

// An injected status is keyed by object, selector and operation. The test sets all five operations
// on one property, then clears one to show that the others stay in force.
TEST_F(SystemObject, InjectedStatusesReplaceTheAnswer) {
    const auto device = hal::test::addPhysicalDevice(speakers());
    const auto rate = address(property::nominalSampleRate);
    const std::uint32_t injected = fourCC("boom");
    for (const auto operation : {PropertyOperation::isSettable, PropertyOperation::getSize, PropertyOperation::get,
                                 PropertyOperation::set, PropertyOperation::has}) {
        hal::test::injectStatus(device, property::nominalSampleRate, operation, static_cast<OSStatus>(injected));
    }
    bool settable = false;
    std::uint32_t size = 0;
    // This call returns a bool and has no room for a status, so an injected one turns the answer
    // into false.
    EXPECT_FALSE(hal::AudioObjectHasProperty(device, &rate));
    EXPECT_EQ(hal::AudioObjectIsPropertySettable(device, &rate, &settable), static_cast<OSStatus>(injected));
    EXPECT_EQ(hal::AudioObjectGetPropertyDataSize(device, &rate, 0, nullptr, &size), static_cast<OSStatus>(injected));
    EXPECT_EQ(read<double>(device, rate).status, static_cast<OSStatus>(injected));
    EXPECT_EQ(write(device, rate, 48000.0), static_cast<OSStatus>(injected));
    // Other selectors and objects are untouched.
    EXPECT_TRUE(readString(device, address(property::deviceUID)).has_value());

    hal::test::clearInjectedStatus(device, property::nominalSampleRate, PropertyOperation::get);
    // Only the get entry was cleared. The read gives the device's own 48000 again, while the has
    // entry still hides the property on the next line.
    EXPECT_EQ(read<double>(device, rate).value, 48000.0);
    EXPECT_FALSE(hal::AudioObjectHasProperty(device, &rate));
    hal::test::reset();
    EXPECT_EQ(read<AudioObjectID>(hal::systemObject, address(property::defaultOutputDevice)).value, hal::unknownObject);
}

// The write log keeps refused attempts too, each with its bytes and the status returned, in call
// order. Even a write to the id 4242, which names no object, is recorded.
TEST_F(SystemObject, LogsWritesAndListsListeners) {
    const auto device = hal::test::addPhysicalDevice(speakers());
    const auto rate = address(property::nominalSampleRate);
    EXPECT_EQ(write(device, rate, 96000.0), 0);
    hal::test::injectStatus(device, property::nominalSampleRate, PropertyOperation::set, -1);
    EXPECT_EQ(write(device, rate, 44100.0), -1);
    EXPECT_EQ(write(4242, rate, 44100.0), status::badObject);
    // The log stores raw bytes, so each expected rate is turned into the 8 bytes of its double
    // before comparing.
    const auto bytes = [](double value) {
        std::vector<std::uint8_t> out(sizeof value);
        std::memcpy(out.data(), &value, sizeof value);
        return out;
    };
    const std::vector<hal::test::PropertyWrite> expected{
        {device, rate, bytes(96000.0), 0}, {device, rate, bytes(44100.0), -1}, {4242, rate, bytes(44100.0), status::badObject}};
    EXPECT_EQ(hal::test::propertyWrites(), expected);

    NoticeLog log;
    const auto layout = address(property::streamConfiguration, scope::output);
    log.listen(device, rate);
    log.listen(device, layout);
    // Addresses come back in the order of registration and only for the object asked about, hence
    // the empty list for the system object.
    EXPECT_EQ(hal::test::listenerAddresses(device), (std::vector{rate, layout}));
    EXPECT_TRUE(hal::test::listenerAddresses(hal::systemObject).empty());
    hal::test::reset();
    EXPECT_TRUE(hal::test::propertyWrites().empty());
}

}  // namespace
}  // namespace haltest
