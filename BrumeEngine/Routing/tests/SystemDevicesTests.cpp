// The system's default devices in both selection modes, output volume and mute, the virtual stream's
// channel width through its physical format, the format observer, and the factory's virtual-device calls.
#include "RoutingTestSupport.hpp"

#include <Routing/AudioHALPhysicalDeviceInventoryProvider.hpp>
#include <Routing/AudioHALPhysicalDeviceIO.hpp>
#include <Routing/DefaultPhysicalDeviceIOFactory.hpp>
#include <Routing/DeviceFormatObserver.hpp>
#include <Routing/PhysicalDeviceFormatDiscovery.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>

namespace routingtest {
namespace {

namespace discovery = brume::PhysicalDeviceFormatDiscovery;
using brume::AudioDirection;
using brume::AudioStreamFormat;
using brume::DeviceSelectionMode;
using brume::PhysicalDeviceIOError;
using brume::SharedOutputControlState;

// Checks what the discovery functions, the format observer and the device factory do against a
// simulated HAL. A test publishes devices there, calls the code, then compares return values or
// errors with the HAL's own record: property writes, registered listeners and the defaults as read
// back. That HAL is shared state, so a status injected for one step stays in force until it is
// cleared or the HAL is reset, and several tests depend on that order. Changes that reach the code
// through notices must be drained from the server before the results are read.
constexpr auto dOut = fourCC("dOut");
constexpr auto sOut = fourCC("sOut");
constexpr auto dIn = fourCC("dIn ");

// Reads the default straight from the HAL rather than through discovery, so the check does not
// depend on the code under test. The status is dropped: a read that fails without writing leaves
// 0.
AudioObjectID defaultOf(std::uint32_t selector) {
    AudioObjectID id = 0;
    std::uint32_t size = sizeof id;
    const auto where = address(selector);
    hal::AudioObjectGetPropertyData(hal::systemObject, &where, 0, nullptr, &size, &id);
    return id;
}

// The default-device selectors written to the system object, in order.
std::vector<std::uint32_t> defaultWrites() {
    std::vector<std::uint32_t> selectors;
    // Writes are filtered by object alone, so a write of some other system property would also
    // show up here and fail the comparisons.
    for (const auto& write : hal::test::propertyWrites()) {
        if (write.object == hal::systemObject) {
            selectors.push_back(write.address.mSelector);
        }
    }
    return selectors;
}

class SystemDevices : public RoutingTest {};

TEST_F(SystemDevices, SetDefaultDeviceInBothModes) {
    const auto speakers = add(device("speakers", 0, 2));
    add(device("headphones", 0, 2));
    const auto endpoint = add(device(virtualUID, 2, 2));
    add(device("mic", 1, 0));
    // changed and unchanged are both a normal return; the recorded writes and the final defaults
    // tell them apart. The other two are the errors expected from the call.
    enum class Outcome { changed, unchanged, notFound, systemDevice };
    struct Case {
        const char* name;
        AudioObjectID current;  // the output and input default before
        std::string uid;
        AudioDirection direction;
        DeviceSelectionMode mode;
        Outcome outcome;
        std::vector<std::uint32_t> written;
        // Zero means that no write is refused.
        std::uint32_t failing = 0;  // a selector whose write is refused
    };
    const auto select = DeviceSelectionMode::select;
    const auto restore = DeviceSelectionMode::restore;
    const Case cases[] = {
        {"select output", speakers, "headphones", AudioDirection::output, select, Outcome::changed, {dOut, sOut}},
        {"select input", endpoint, "mic", AudioDirection::input, select, Outcome::changed, {dIn}},
        {"already the default", speakers, "speakers", AudioDirection::output, select, Outcome::unchanged, {}},
        {"already the default, restoring", endpoint, virtualUID, AudioDirection::output, restore, Outcome::unchanged, {}},
        {"select an unknown device", speakers, "absent", AudioDirection::output, select, Outcome::notFound, {}},
        {"select with an empty UID", speakers, "", AudioDirection::output, select, Outcome::notFound, {}},
        {"restore over a physical default", speakers, "headphones", AudioDirection::output, restore, Outcome::unchanged, {}},
        {"restore an unknown device over a physical default", speakers, "absent", AudioDirection::output, restore,
         Outcome::unchanged, {}},
        {"restore an empty UID over a physical default", speakers, "", AudioDirection::output, restore, Outcome::unchanged,
         {}},
        {"restore from the virtual endpoint", endpoint, "headphones", AudioDirection::output, restore, Outcome::changed,
         {dOut, sOut}},
        {"restore an input from the virtual endpoint", endpoint, "mic", AudioDirection::input, restore, Outcome::changed,
         {dIn}},
        {"restore an unknown device from the virtual endpoint", endpoint, "absent", AudioDirection::output, restore,
         Outcome::notFound, {}},
        {"restore an empty UID from the virtual endpoint", endpoint, "", AudioDirection::output, restore,
         Outcome::notFound, {}},
        {"the system output refuses", speakers, "headphones", AudioDirection::output, select, Outcome::systemDevice,
         {dOut, sOut}, sOut},
        {"the output refuses", speakers, "headphones", AudioDirection::output, select, Outcome::systemDevice, {dOut}, dOut},
    };
    for (const auto& c : cases) {
        for (const auto selector : {dOut, sOut}) {
            // All cases share the same four devices, so each one first puts the defaults back.
            // current acts as a two-way switch: the endpoint, or the physical devices.
            ASSERT_TRUE(hal::test::setDefaultDevice(selector, c.current == endpoint ? virtualUID : "speakers"));
        }
        // The physical input default is the mic, since the speakers have no input channels.
        ASSERT_TRUE(hal::test::setDefaultDevice(dIn, c.current == endpoint ? virtualUID : "mic"));
        if (c.failing != 0) {
            hal::test::injectStatus(hal::systemObject, c.failing, PropertyOperation::set, fourCC("nope"));
        }
        // Taken after the defaults are set up, so that whatever the setup recorded is not counted
        // as the call's own writes.
        const auto before = hal::test::propertyWrites().size();
        // The order matters: refused below is an index into this list, and output writes dOut
        // before sOut.
        const auto selectors = c.direction == AudioDirection::output ? std::vector{dOut, sOut} : std::vector{dIn};
        std::vector<AudioObjectID> was;
        for (const auto selector : selectors) {
            was.push_back(defaultOf(selector));
        }
        try {
            discovery::setDefaultDevice(c.uid, c.direction, c.mode);
            EXPECT_TRUE(c.outcome == Outcome::changed || c.outcome == Outcome::unchanged) << c.name;
        } catch (const PhysicalDeviceIOError& error) {
            // If a case that should return throws instead, it is compared with the 'nope' error,
            // which is injected for the refusing cases alone, so the mismatch is reported.
            EXPECT_EQ(error, c.outcome == Outcome::notFound ? PhysicalDeviceIOError::deviceNotFound()
                                                            : PhysicalDeviceIOError::systemDevice(fourCC("nope")))
                << c.name;
        }
        auto written = defaultWrites();
        // before counts writes to every object while written holds those to the system object, so
        // the two line up only as long as this test writes to nothing else.
        written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
        // A refused write is recorded too: when sOut refuses, the list is still dOut, sOut. When
        // dOut refuses, the list ends there, so sOut was not attempted.
        EXPECT_EQ(written, c.written) << c.name;
        // For an unknown or empty UID this is the unknown object, but no such case counts as
        // landed, so it is not compared.
        const auto target = discovery::deviceID(c.uid).value_or(hal::unknownObject);
        // A refused write leaves those before it written.
        const auto refused = std::find(selectors.begin(), selectors.end(), c.failing) - selectors.begin();
        for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(selectors.size()); ++i) {
            // With sOut refusing, refused is 1: selector 0 now holds the headphones and selector 1
            // still holds the speakers. With dOut refusing, refused is 0 and both keep their old
            // device.
            const bool landed = c.outcome == Outcome::changed || (c.outcome == Outcome::systemDevice && i < refused);
            EXPECT_EQ(defaultOf(selectors[static_cast<std::size_t>(i)]), landed ? target : was[static_cast<std::size_t>(i)])
                << c.name << " selector " << i;
        }
        if (c.failing != 0) {
            // The injected status would otherwise refuse the same write in the cases that follow.
            hal::test::clearInjectedStatus(hal::systemObject, c.failing, PropertyOperation::set);
        }
    }
}

TEST_F(SystemDevices, SelectVirtualEndpointWritesUnconditionally) {
    try {
        // The failed lookup must come before any write: the full list of writes checked further
        // down has no entry for this call.
        discovery::selectVirtualEndpoint(AudioDirection::output);
        ADD_FAILURE() << "no virtual device yet";
    } catch (const PhysicalDeviceIOError& error) {
        EXPECT_EQ(error, PhysicalDeviceIOError::deviceNotFound());
    }
    const auto endpoint = add(device(virtualUID, 2, 2));
    add(device("speakers", 0, 2));
    discovery::selectVirtualEndpoint(AudioDirection::output);
    // The endpoint is already the default by now, yet both selectors are written again.
    // setDefaultDevice differs here: it writes nothing when the device is already the default.
    discovery::selectVirtualEndpoint(AudioDirection::output);
    discovery::selectVirtualEndpoint(AudioDirection::input);
    EXPECT_EQ(defaultWrites(), (std::vector{dOut, sOut, dOut, sOut, dIn}));
    EXPECT_EQ(defaultOf(dOut), endpoint);
    EXPECT_EQ(defaultOf(sOut), endpoint);
    EXPECT_EQ(defaultOf(dIn), endpoint);
    EXPECT_EQ(discovery::defaultDevice(AudioDirection::input)->uid(), virtualUID);
    // Refusing the second of the two output writes shows that its status, -7, is carried in the
    // error and that success of the first does not hide it.
    hal::test::injectStatus(hal::systemObject, sOut, PropertyOperation::set, -7);
    try {
        discovery::selectVirtualEndpoint(AudioDirection::output);
        ADD_FAILURE();
    } catch (const PhysicalDeviceIOError& error) {
        EXPECT_EQ(error, PhysicalDeviceIOError::systemDevice(-7));
    }
    // A default that cannot be read gives an empty optional, not an exception.
    hal::test::injectStatus(hal::systemObject, dIn, PropertyOperation::get, -1);
    EXPECT_EQ(discovery::defaultDevice(AudioDirection::input), std::nullopt);
}

TEST_F(SystemDevices, ReadOutputControls) {
    using Control = hal::test::DeviceControl<float>;
    using Mute = hal::test::DeviceControl<std::uint32_t>;
    struct Case {
        const char* name;
        std::optional<Control> volume;
        std::optional<Mute> mute;
        std::optional<std::vector<std::uint8_t>> volumeBytes;  // planted in place of the volume's value
        // In order: volume settable, mute settable, volume, muted. A control that is not settable
        // reports the neutral value, 1.0 or false, whatever the device holds: a read-only 0.25
        // comes back as 1.0.
        SharedOutputControlState expected;
    };
    // NaN compares false with both bounds, so a plain clamp to 0 and 1 would let it through; the
    // expected result is 1.0.
    const float nan = std::nanf("");
    const Case cases[] = {
        {"no controls", std::nullopt, std::nullopt, std::nullopt, {false, false, 1.0F, false}},
        {"both settable", Control{true, 0.5F}, Mute{true, 1}, std::nullopt, {true, true, 0.5F, true}},
        {"mute of 2 is muted", std::nullopt, Mute{true, 2}, std::nullopt, {false, true, 1.0F, true}},
        {"readable, not settable", Control{false, 0.25F}, Mute{false, 1}, std::nullopt, {false, false, 1.0F, false}},
        {"above 1", Control{true, 1.7F}, std::nullopt, std::nullopt, {true, false, 1.0F, false}},
        {"below 0", Control{true, -0.2F}, std::nullopt, std::nullopt, {true, false, 0.0F, false}},
        {"not a number", Control{true, nan}, std::nullopt, std::nullopt, {true, false, 1.0F, false}},
        {"3 bytes", Control{true, 0.5F}, std::nullopt, std::vector<std::uint8_t>{0, 0, 0}, {false, false, 1.0F, false}},
        {"8 bytes, the first 4 read", Control{true, 0.5F}, std::nullopt, [] {
             // Four bytes hold 0.75 and four of 0xFF follow, so a reader that used the tail, or
             // insisted on an exact size, would miss the value. Three bytes are too few, and the
             // volume then counts as not settable.
             auto bytes = bytesOf(0.75F);
             bytes.resize(8, 0xFF);
             return bytes;
         }(), {true, false, 0.75F, false}},
    };
    for (const auto& c : cases) {
        auto description = device("speakers", 0, 2);
        description.setVolume(c.volume);
        description.setMute(c.mute);
        const auto id = add(description);
        if (c.volumeBytes) {
            // Planted after add, because the override needs the object ID.
            hal::test::overridePropertyValue(id, address(fourCC("vmvc"), outp), *c.volumeBytes);
        }
        EXPECT_EQ(discovery::readOutputControls(id), c.expected) << c.name;
        // Every case publishes its own "speakers", so the previous one and its planted bytes have
        // to go first.
        hal::test::reset();
    }
    auto description = device("speakers", 0, 2);
    description.setVolume(Control{true, 0.5F});
    const auto id = add(description);
    // If the HAL cannot say whether the volume is settable, it is reported as not settable.
    hal::test::injectStatus(id, fourCC("vmvc"), PropertyOperation::isSettable, -1);
    EXPECT_FALSE(discovery::readOutputControls(id).volumeIsSettable());
    EXPECT_EQ(discovery::readOutputControls(hal::unknownObject), SharedOutputControlState::unavailable);
}

// The HAL's own test driver stands in for the virtual device here: its streams take physical formats.
class StreamChannels : public SystemDevices {
protected:
    void SetUp() override {
        const auto bundle = std::filesystem::path(HAL_TEST_PLUGINS_DIR) / "TestDriver.driver";
        // loadPlugIn returns a value on failure, so an empty result means the driver is loaded.
        // The lookups below dereference their optionals and rely on it.
        ASSERT_FALSE(hal::server::loadPlugIn(bundle).has_value());
        device_ = *discovery::deviceID(uid);
        stream_ = *discovery::firstStream(device_, AudioDirection::output);
    }

    hal::AudioStreamBasicDescription physicalFormat() const {
        // Zeroed first, so a read that writes nothing gives 0 channels and fails the channel
        // checks instead of comparing stray memory.
        hal::AudioStreamBasicDescription format{};
        std::uint32_t size = sizeof format;
        const auto where = address(fourCC("pft "));
        hal::AudioObjectGetPropertyData(stream_, &where, 0, nullptr, &size, &format);
        return format;
    }

    static constexpr const char* uid = "test.hal.device";
    AudioObjectID device_ = 0;
    AudioObjectID stream_ = 0;
};

TEST_F(StreamChannels, RewritesThePhysicalFormatWith4BytesPerChannel) {
    const auto before = physicalFormat();
    ASSERT_EQ(before.mChannelsPerFrame, 2u);
    EXPECT_TRUE(discovery::setStreamChannels(2, uid, AudioDirection::output));
    EXPECT_TRUE(hal::test::propertyWrites().empty()) << "already that wide";

    EXPECT_TRUE(discovery::setStreamChannels(6, uid, AudioDirection::output));
    auto expected = before;
    expected.mChannelsPerFrame = 6;
    // Six channels of 4 bytes make 24 bytes a frame, and a packet has the same size as a frame.
    // The other fields must be passed on unchanged.
    expected.mBytesPerFrame = 24;
    expected.mBytesPerPacket = 24;
    const auto writes = hal::test::propertyWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].object, stream_);
    EXPECT_EQ(writes[0].address, address(fourCC("pft ")));
    EXPECT_EQ(writes[0].data, bytesOf(expected)) << "everything else as read";
    // The format is read back only once the server has finished its pending work.
    hal::server::waitUntilIdle();
    EXPECT_EQ(physicalFormat().mChannelsPerFrame, 6u);

    // Refusals and what cannot be read.
    EXPECT_FALSE(discovery::setStreamChannels(5, uid, AudioDirection::output)) << "the driver offers no 5";
    EXPECT_FALSE(discovery::setStreamChannels(2, "absent", AudioDirection::output));
    hal::test::injectStatus(stream_, fourCC("pft "), PropertyOperation::get, -1);
    EXPECT_FALSE(discovery::setStreamChannels(2, uid, AudioDirection::output));
    // Cleared so that the next refusal can come only from the unreadable stream list.
    hal::test::clearInjectedStatus(stream_, fourCC("pft "), PropertyOperation::get);
    hal::test::injectStatus(device_, fourCC("stm#"), PropertyOperation::get, -1);
    EXPECT_FALSE(discovery::setStreamChannels(2, uid, AudioDirection::output));
    EXPECT_EQ(discovery::firstStream(device_, AudioDirection::output), std::nullopt);
}

TEST_F(SystemDevices, FormatObserverListensOnItsQueueUntilDestroyed) {
    EXPECT_EQ(brume::DeviceFormatObserver::make("absent", AudioDirection::output, {}), nullptr);
    EXPECT_EQ(brume::DeviceFormatObserver::make("", AudioDirection::output, {}), nullptr);

    auto description = device("interface", 2, 2);
    description.setAvailableRates({{44100, 96000}});
    const auto id = add(description);
    struct Call {
        std::string uid;
        std::optional<AudioStreamFormat> format;
        bool onQueue;
    };
    std::vector<Call> calls;
    // Filled in after make returns, because the queue belongs to the observer. The handler
    // dereferences it, so nothing that triggers a notice may happen before the assignment.
    std::shared_ptr<dispatch::Queue> queue;
    auto observer = brume::DeviceFormatObserver::make(
        "interface", AudioDirection::input, [&](const std::string& uid, const std::optional<AudioStreamFormat>& format) {
            calls.push_back({uid, format, queue->isCurrent()});
        });
    ASSERT_NE(observer, nullptr);
    // This shared pointer also keeps the queue alive for settle after the observer is destroyed.
    queue = observer->queue();
    EXPECT_EQ(queue->label(), "com.northfen.Brume.format-observer-input");
    EXPECT_EQ(observer->device(), id);
    ASSERT_EQ(observer->listeners().size(), 2u);
    EXPECT_EQ(observer->listeners()[0].address, address(fourCC("nsrt")));
    // Stream layout is watched in the observer's own direction, while the nominal rate is watched
    // for the whole device.
    EXPECT_EQ(observer->listeners()[1].address, address(fourCC("slay"), inpt));
    EXPECT_EQ(hal::test::listenerAddresses(id), (std::vector{address(fourCC("nsrt")), address(fourCC("slay"), inpt)}));

    // The order matters: the server first finishes sending its notices, then an empty block waits
    // behind the handlers they queued. Only after that may the test thread read calls.
    const auto settle = [&] {
        hal::server::waitUntilIdle();
        queue->sync([] {});
    };
    hal::test::setDeviceNominalRate("interface", 96000);
    settle();
    hal::test::setDeviceStreamBuffers("interface", inpt, {4});
    settle();
    hal::test::setDeviceStreamBuffers("interface", outp, {6});  // another direction: not listened to
    settle();
    hal::test::setDeviceStreamBuffers("interface", inpt, {});  // no input any more: the format is unreadable
    settle();
    // Four changes give three calls: 96000 with 2 channels, 96000 with 4, then no format. The
    // output change adds none.
    ASSERT_EQ(calls.size(), 3u) << "one call per notice";
    EXPECT_EQ(calls[0].uid, "interface");
    EXPECT_EQ(calls[0].format, AudioStreamFormat(96000, 2, false, brume::AudioSampleRepresentation::float32));
    EXPECT_EQ(calls[1].format, AudioStreamFormat(96000, 4, false, brume::AudioSampleRepresentation::float32));
    EXPECT_EQ(calls[2].format, std::nullopt);
    for (const auto& call : calls) {
        EXPECT_TRUE(call.onQueue);
    }

    observer.reset();
    EXPECT_TRUE(hal::test::listenerAddresses(id).empty()) << "removed with the same address, queue and block";
    // A listener left behind would turn this change into a fourth call.
    hal::test::setDeviceNominalRate("interface", 44100);
    settle();
    EXPECT_EQ(calls.size(), 3u);

    // Listeners that cannot be added are skipped; the observer exists even with none.
    hal::test::injectStatus(id, fourCC("slay"), PropertyOperation::addListener, -1);
    auto one = brume::DeviceFormatObserver::make("interface", AudioDirection::output, {});
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->listeners().size(), 1u);
    EXPECT_EQ(one->queue()->label(), "com.northfen.Brume.format-observer-output");
    // The refusal of the stream layout listener is still in force, so now neither listener can be
    // added.
    hal::test::injectStatus(id, fourCC("nsrt"), PropertyOperation::addListener, -1);
    const auto none = brume::DeviceFormatObserver::make("interface", AudioDirection::output, {});
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->listeners().empty());
}

TEST_F(SystemDevices, FactoryReachesTheVirtualDevice) {
    brume::DefaultPhysicalDeviceIOFactory factory;
    const AudioStreamFormat fallback(48000, 2, false, brume::AudioSampleRepresentation::float32);
    // Without a virtual device, the format falls back to the caller's, the observer is null, and
    // selecting the endpoint throws.
    EXPECT_EQ(factory.virtualEndpointFormat(AudioDirection::output, fallback), fallback);
    EXPECT_EQ(factory.makeFormatObserver(AudioDirection::output, {}), nullptr);
    EXPECT_THROW(factory.selectVirtualEndpoint(AudioDirection::input), PhysicalDeviceIOError);

    auto endpoint = device(virtualUID, 2, 16);
    endpoint.setNominalRate(96000);
    add(endpoint);
    add(device("speakers", 0, 2));
    EXPECT_EQ(factory.virtualEndpointFormat(AudioDirection::output, fallback),
              AudioStreamFormat(96000, 16, false, brume::AudioSampleRepresentation::float32));
    EXPECT_NE(factory.makeFormatObserver(AudioDirection::input, {}), nullptr);
    // Both devices have outputs, but one is listed: the virtual endpoint is left out, so it cannot
    // be offered as its own physical target.
    EXPECT_EQ(factory.devices(AudioDirection::output).size(), 1u);
    EXPECT_EQ(brume::AudioHALPhysicalDeviceInventoryProvider{}.devices(AudioDirection::output),
              factory.devices(AudioDirection::output));
    factory.setDefaultDevice("speakers", AudioDirection::output, DeviceSelectionMode::select);
    EXPECT_EQ(factory.defaultDevice(AudioDirection::output)->uid(), "speakers");
    EXPECT_FALSE(factory.setVirtualStreamChannels(4, AudioDirection::output)) << "a physical stream takes no format";

    // Each I/O gets a notification queue of its own; nothing is opened.
    const auto first = factory.makeObserverIO(AudioDirection::output, {}, {});
    const auto second = factory.makeRenderIO(AudioDirection::output, {}, {}, {});
    const auto* a = dynamic_cast<brume::AudioHALPhysicalDeviceIO*>(first.get());
    const auto* b = dynamic_cast<brume::AudioHALPhysicalDeviceIO*>(second.get());
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(a->notificationQueue()->label(), "com.northfen.Brume.device-notifications");
    // Separate queues, although both I/Os come from the same factory and direction.
    EXPECT_NE(a->notificationQueue(), b->notificationQueue());
    EXPECT_EQ(a->audioUnit(), nullptr);
    EXPECT_TRUE(a->systemListeners().empty()) << "no handlers, no listeners";
    // Constructing the I/Os must not create an audio unit.
    EXPECT_EQ(at::test::liveInstances(), 0u);
}

}  // namespace
}  // namespace routingtest
