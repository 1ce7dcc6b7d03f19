// Discovery against simulated devices: device lists and their filters, the bounds of the stream
// configuration, nominal and available rates with the rate switch in virtual time, channel layouts through
// format services, and speakers with the stereo-pair fallback.
#include "RoutingTestSupport.hpp"

#include <Routing/PhysicalDeviceFormatDiscovery.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>

#include <Dispatch/Time.hpp>

#include <chrono>
#include <cmath>
#include <limits>

namespace routingtest {
namespace {

namespace discovery = brume::PhysicalDeviceFormatDiscovery;
using brume::AudioDirection;
using brume::PhysicalDeviceIOError;
using brume::Speaker;
using namespace std::chrono_literals;

// Keeps order and repeats, which the tests rely on when they compare the platform's order or count
// how often one device is listed.
std::vector<std::string> uids(const std::vector<brume::AudioDeviceIdentity>& devices) {
    std::vector<std::string> result;
    for (const auto& d : devices) {
        result.push_back(d.uid());
    }
    return result;
}

class DeviceDiscovery : public RoutingTest {};

TEST_F(DeviceDiscovery, ListsPhysicalDevicesPerDirection) {
    add(device("usb.interface", 2, 2));
    add(device("builtin.mic", 1, 0));
    add(device(virtualUID, 2, 2));
    add(device("com.northfen.Brume.driver.output", 0, 2));
    add(device("com.northfen.Brume.visualizer.tap-1", 2, 2));
    add(device("com.northfen.Brume.visualizerX", 2, 0));  // the prefix ends with its full stop
    add(device("builtin.speakers", 0, 2));
    const auto nameless = add(device("nameless", 2, 2));
    // Only the manufacturer query fails, while uid, name and streams remain readable. That is
    // enough to keep the device out of both lists below.
    hal::test::injectStatus(nameless, fourCC("lmak"), PropertyOperation::get, -1);

    // The microphone drops out for having no output channels, the nameless device for lacking an
    // identity, and the app's own virtual devices by uid, although they do have output channels.
    EXPECT_EQ(uids(discovery::devices(AudioDirection::output)),
              (std::vector<std::string>{"usb.interface", "builtin.speakers"}));
    EXPECT_EQ(uids(discovery::devices(AudioDirection::input)),
              (std::vector<std::string>{"usb.interface", "builtin.mic", "com.northfen.Brume.visualizerX"}));
    // Every device with a full identity, the virtual ones included, in the platform's order.
    EXPECT_EQ(discovery::allDevices().size(), 7u);
    const auto mic = discovery::identity(*discovery::deviceID("builtin.mic"));
    ASSERT_TRUE(mic.has_value());
    EXPECT_EQ(mic->name(), "builtin.mic name");
    EXPECT_EQ(mic->manufacturer(), "builtin.mic maker");
    EXPECT_EQ(discovery::identity(nameless), std::nullopt) << "a missing manufacturer: no identity";
    EXPECT_EQ(discovery::identity(hal::unknownObject), std::nullopt);
    EXPECT_EQ(discovery::deviceID(""), std::nullopt);
    EXPECT_EQ(discovery::deviceID("absent"), std::nullopt);

    // A null string reference is no name.
    hal::test::overridePropertyValue(*discovery::deviceID("builtin.mic"), address(fourCC("lnam")),
                                     std::vector<std::uint8_t>(8, 0));
    // Losing its name costs the microphone its whole identity, so it leaves the list even though
    // its uid and its stream still answer.
    EXPECT_EQ(uids(discovery::devices(AudioDirection::input)),
              (std::vector<std::string>{"usb.interface", "com.northfen.Brume.visualizerX"}));
    // A short answer is never followed as a reference.
    hal::test::overridePropertyValue(*discovery::deviceID("usb.interface"), address(fourCC("uid ")),
                                     std::vector<std::uint8_t>(4, 0x11));
    EXPECT_EQ(uids(discovery::devices(AudioDirection::output)), (std::vector<std::string>{"builtin.speakers"}));
}

TEST_F(DeviceDiscovery, ReadsAtMost256DeviceIdsWhateverTheSize) {
    const auto first = add(device("first", 0, 2));
    const auto second = add(device("second", 0, 2));
    EXPECT_EQ(discovery::allDevices().size(), 2u);

    // The list as the system object answers it: 256 of the first and then 4 of the second; ids of 0 skipped.
    const auto ids = [&](std::size_t firsts, std::size_t seconds, std::size_t zeros = 0) {
        std::vector<AudioObjectID> list(firsts, first);
        list.insert(list.end(), seconds, second);
        list.insert(list.end(), zeros, hal::unknownObject);
        std::vector<std::uint8_t> bytes(list.size() * 4);
        std::memcpy(bytes.data(), list.data(), bytes.size());
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t firsts;
        std::size_t seconds;
    };
    auto odd = ids(1, 1);
    odd.resize(7);  // one whole id and three stray bytes
    auto over = ids(256, 4);
    over.push_back(0);
    // The limit is tested from both sides. With 255 and 1, the second device takes the last
    // permitted place and is found; with 256 and 4, it begins just past the limit and must not
    // appear. The 1041 bytes are 260 ids of four bytes and one stray byte, so an odd size must not
    // upset the limit either.
    const Case cases[] = {
        {"no ids", {}, 0, 0},
        {"3 bytes", {1, 0, 0}, 0, 0},
        {"one id", ids(0, 1), 0, 1},
        {"7 bytes", odd, 1, 0},
        {"256 ids", ids(255, 1), 255, 1},
        {"260 ids", ids(256, 4), 256, 0},
        {"1041 bytes", over, 256, 0},
        {"ids of 0 between", ids(1, 1, 3), 1, 1},
    };
    for (const auto& c : cases) {
        hal::test::overridePropertyValue(hal::systemObject, address(fourCC("dev#")), c.bytes);
        const auto listed = uids(discovery::allDevices());
        // Repeated ids are not merged, so the number of entries shows exactly how many ids were
        // read.
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "first"), static_cast<std::ptrdiff_t>(c.firsts)) << c.name;
        EXPECT_EQ(std::count(listed.begin(), listed.end(), "second"), static_cast<std::ptrdiff_t>(c.seconds)) << c.name;
    }
    hal::test::clearPropertyValueOverride(hal::systemObject, address(fourCC("dev#")));
    // Reading the list takes a size query and a data query. Each is made to fail alone, and its
    // status is cleared before the next round, so either failure by itself must give an empty list
    // and not an exception.
    for (const auto operation : {PropertyOperation::getSize, PropertyOperation::get}) {
        hal::test::injectStatus(hal::systemObject, fourCC("dev#"), operation, -1);
        EXPECT_TRUE(discovery::allDevices().empty());
        EXPECT_TRUE(discovery::devices(AudioDirection::output).empty());
        hal::test::clearInjectedStatus(hal::systemObject, fourCC("dev#"), operation);
    }
}

TEST_F(DeviceDiscovery, StreamConfigurationBounds) {
    const auto id = add(device("interface", 2, 2));
    const auto where = address(fourCC("slay"), outp);
    // Two errors are told apart: notFound for a configuration that can't be read or has an
    // unacceptable size, unsupported for one that was read but describes no usable channels.
    enum class Outcome { channels, notFound, unsupported };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Outcome outcome;
        std::uint32_t channels = 0;
    };
    const auto buffers = [](std::uint32_t count, std::uint32_t each) {
        return bufferList(count, std::vector<std::uint32_t>(count, each));
    };
    // The accepted ranges are 24 to 65536 bytes, 1 to 64 buffers and 1 to 32 channels in total.
    // One buffer needs 8 + 16 = 24 bytes, so 23 is too short, and 64 need 8 + 16 * 64 = 1032. In
    // the wrapping case 1 + 0xFFFFFFFF is 0 in 32 bits, so a sum checked only at the end would
    // hide the excess.
    const Case cases[] = {
        {"one stereo buffer", bufferList(1, {2}), Outcome::channels, 2},
        {"23 bytes", bufferList(1, {2}, 23), Outcome::notFound},
        {"65536 bytes", bufferList(1, {2}, 65536), Outcome::channels, 2},
        {"65537 bytes", bufferList(1, {2}, 65537), Outcome::notFound},
        {"0 buffers", bufferList(0, {2}), Outcome::unsupported},
        {"1 buffer of 32", bufferList(1, {32}), Outcome::channels, 32},
        {"64 buffers", bufferList(64, std::vector<std::uint32_t>(32, 1), 8 + 16 * 64), Outcome::channels, 32},
        {"65 buffers", buffers(65, 0), Outcome::unsupported},
        {"2 buffers claimed, 1 present", bufferList(2, {2}), Outcome::unsupported},
        {"16 and 16", bufferList(2, {16, 16}), Outcome::channels, 32},
        {"16 and 17", bufferList(2, {16, 17}), Outcome::unsupported},
        {"33 in one", bufferList(1, {33}), Outcome::unsupported},
        {"a sum that would wrap", bufferList(2, {1, 0xFFFFFFFFu}), Outcome::unsupported},
        {"32 then 1", bufferList(3, {32, 0, 1}), Outcome::unsupported},
        {"only empty buffers", bufferList(2, {0, 0}), Outcome::unsupported},
    };
    for (const auto& c : cases) {
        hal::test::overridePropertyValue(id, where, c.bytes);
        try {
            const auto channels = discovery::channelCount(id, AudioDirection::output);
            // Getting past the call is only right for cases that expect channels; the catch block
            // holds the opposite check, so a case fails whichever way it goes wrong.
            EXPECT_EQ(c.outcome, Outcome::channels) << c.name;
            EXPECT_EQ(channels, c.channels) << c.name;
        } catch (const PhysicalDeviceIOError& error) {
            const auto expected = c.outcome == Outcome::notFound ? PhysicalDeviceIOError::deviceNotFound()
                                                                 : PhysicalDeviceIOError::unsupportedFormat();
            EXPECT_NE(c.outcome, Outcome::channels) << c.name << ": " << error.what();
            EXPECT_EQ(error, expected) << c.name;
        }
    }
    // The override has to go first, so that the failures below strike the device's own
    // configuration, which is valid and would otherwise be counted.
    hal::test::clearPropertyValueOverride(id, where);
    for (const auto operation : {PropertyOperation::getSize, PropertyOperation::get}) {
        hal::test::injectStatus(id, fourCC("slay"), operation, -1);
        EXPECT_THROW(discovery::channelCount(id, AudioDirection::output), PhysicalDeviceIOError);
        hal::test::clearInjectedStatus(id, fourCC("slay"), operation);
    }
    // The device's own buffers, per direction; no stream is an unreadable configuration.
    hal::test::setDeviceStreamBuffers("interface", inpt, {1, 3});
    EXPECT_EQ(discovery::channelCount(id, AudioDirection::input), 4u);
    const auto speakersOnly = add(device("speakers", 0, 6));
    EXPECT_EQ(discovery::channelCount(speakersOnly, AudioDirection::output), 6u);
    EXPECT_EQ(discovery::discoverFormat("speakers", AudioDirection::output),
              brume::AudioStreamFormat(48000, 6, false, brume::AudioSampleRepresentation::float32));
    // Caught by hand because the test compares the error's value, which EXPECT_THROW cannot do;
    // ADD_FAILURE covers the case where nothing is thrown.
    try {
        discovery::discoverFormat("speakers", AudioDirection::input);
        ADD_FAILURE() << "no input stream";
    } catch (const PhysicalDeviceIOError& error) {
        EXPECT_EQ(error, PhysicalDeviceIOError::deviceNotFound());
    }
}

TEST_F(DeviceDiscovery, NominalRatesAndFormats) {
    auto slow = device("slow", 1, 0);
    slow.setNominalRate(22050);
    add(slow);
    const auto id = add(device("odd", 0, 2));
    EXPECT_EQ(discovery::discoverFormat("slow", AudioDirection::input),
              brume::AudioStreamFormat(22050, 1, false, brume::AudioSampleRepresentation::float32))
        << "any positive rate is a format";
    // NaN and infinity need their own cases: NaN compares false with everything, so a test for
    // rate <= 0 would let it through, and infinity is positive.
    for (const double rate : {0.0, -48000.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        hal::test::overridePropertyValue(id, address(fourCC("nsrt")), bytesOf(rate));
        EXPECT_THROW(discovery::nominalRate(id), PhysicalDeviceIOError) << rate;
        EXPECT_THROW(discovery::discoverFormat("odd", AudioDirection::output), PhysicalDeviceIOError) << rate;
    }
    // A float is four bytes where the rate is an eight-byte double, so the answer must be rejected
    // by its size; the value itself would be a valid rate.
    hal::test::overridePropertyValue(id, address(fourCC("nsrt")), bytesOf(44100.0f));
    EXPECT_THROW(discovery::nominalRate(id), PhysicalDeviceIOError) << "a short answer";
    hal::test::clearPropertyValueOverride(id, address(fourCC("nsrt")));
    EXPECT_EQ(discovery::nominalRate(id), 48000.0);
    try {
        discovery::discoverFormat("", AudioDirection::output);
        ADD_FAILURE();
    } catch (const PhysicalDeviceIOError& error) {
        EXPECT_EQ(error, PhysicalDeviceIOError::deviceNotFound());
    }

    // Available rates: whole 16-byte ranges only.
    const std::vector<hal::AudioValueRange> ranges{{44100, 44100}, {88200, 96000}};
    struct Case {
        std::size_t bytes;
        std::size_t ranges;
    };
    // The number of ranges is the size divided by 16, rounded down: 31 bytes hold one whole range
    // and 15 stray bytes, which are ignored.
    for (const auto& c : {Case{0, 0}, Case{15, 0}, Case{16, 1}, Case{31, 1}, Case{32, 2}}) {
        std::vector<std::uint8_t> bytes(32);
        std::memcpy(bytes.data(), ranges.data(), 32);
        bytes.resize(c.bytes);
        hal::test::overridePropertyValue(id, address(fourCC("nsr#")), bytes);
        EXPECT_EQ(discovery::availableRates(id).size(), c.ranges) << c.bytes;
    }
    // The last override still holds two whole ranges, so the empty result can only come from the
    // failed read. Unlike nominalRate(), this query reports failure as an empty list.
    hal::test::injectStatus(id, fourCC("nsr#"), PropertyOperation::get, -1);
    EXPECT_TRUE(discovery::availableRates(id).empty());
}

TEST_F(DeviceDiscovery, SetNominalRateWritesThenPollsInVirtualTime) {
    // Switched on before the first time is taken, so the waits cost no real time and the blocked
    // durations can be compared exactly.
    dispatch::VirtualTime::enable();
    using hal::test::RateSwitch;
    struct Case {
        const char* name;
        RateSwitch rateSwitch;
        std::vector<hal::AudioValueRange> offered;
        double rate;
        bool refuse;
        bool result;
        std::uint64_t writes;
        dispatch::Duration blocked;
    };
    const std::vector<hal::AudioValueRange> discrete{{44100, 44100}, {48000, 48000}, {96000, 96000}};
    const std::vector<hal::AudioValueRange> span{{44100, 96000}};
    // A write happens only if the rate differs from the current 48000 and lies within an offered
    // range, bounds included. After the write the call waits for the device to report the new
    // rate: a switch after 95 ms is noticed by the check at 100 ms, and a device that never
    // switches makes it give up at 500 ms. A refused write returns at once.
    const Case cases[] = {
        {"already at the rate", RateSwitch::immediate(), discrete, 48000, false, true, 0, 0ms},
        {"an offered rate", RateSwitch::immediate(), discrete, 96000, false, true, 1, 0ms},
        {"inside a range", RateSwitch::immediate(), span, 88200, false, true, 1, 0ms},
        {"on a range's bound", RateSwitch::immediate(), span, 44100, false, true, 1, 0ms},
        {"outside every range", RateSwitch::immediate(), discrete, 88200, false, false, 0, 0ms},
        {"nothing offered", RateSwitch::immediate(), {}, 96000, false, false, 0, 0ms},
        {"switches 95 ms later", RateSwitch::after(95ms), discrete, 96000, false, true, 1, 100ms},
        {"never switches", RateSwitch::never(), discrete, 96000, false, false, 1, 500ms},
        {"refuses the write", RateSwitch::immediate(), discrete, 96000, true, false, 0, 0ms},
    };
    for (const auto& c : cases) {
        auto description = device("clocked", 0, 2);
        description.setRateSwitch(c.rateSwitch);
        description.setAvailableRates(c.offered);
        const auto id = add(description);
        if (c.refuse) {
            hal::test::injectStatus(id, fourCC("nsrt"), PropertyOperation::set, fourCC("nope"));
        }
        const auto before = dispatch::Time::now();
        // The call blocks while it polls, so it runs inside runBlocking, which lets virtual time
        // move on during the wait.
        const bool result = dispatch::VirtualTime::runBlocking([&] { return discovery::setNominalRate("clocked", c.rate); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(dispatch::Time::now() - before, c.blocked) << c.name;
        EXPECT_EQ(hal::test::deviceControls("clocked")->nominalRateWrites, c.writes) << c.name;
        const auto writes = hal::test::propertyWrites();
        // The condition reads as (refuse || writes > 0) ? 1 : 0. A refused write is recorded as an
        // attempt although the device's own counter stays at 0, so this tells a refusal apart from
        // a rate that was never requested.
        EXPECT_EQ(writes.size(), c.refuse || c.writes > 0 ? 1u : 0u) << c.name;
        // The size check above does not stop the test when it fails, so the first element is
        // touched only if there is one.
        if (!writes.empty()) {
            EXPECT_EQ(writes[0].address, address(fourCC("nsrt"))) << c.name;
            EXPECT_EQ(writes[0].data, bytesOf(c.rate)) << c.name;
        }
        // Each case adds "clocked" again and expects at most one recorded write, so the device,
        // its injected status and the write list must not carry over.
        hal::test::reset();
    }
    // An unknown device is reported as false here, whereas discoverFormat() throws for one.
    EXPECT_FALSE(discovery::setNominalRate("absent", 48000));
}

TEST_F(DeviceDiscovery, PreferredLayoutThroughFormatServices) {
    const auto id = add(device("surround", 0, 8));
    const auto where = address(fourCC("srnd"), outp);
    using Labels = std::optional<std::vector<std::uint32_t>>;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Labels labels;
    };
    // A header takes 12 bytes and each description 20. The labels read are the smaller of the
    // count claimed and the whole descriptions present: 12 + 20 + 19 = 51 bytes is one short of
    // two, so only the first label remains. In the bitmap, bit n stands for label n + 1, so bits
    // 0, 1, 2 and 6 give 1, 2, 3 and 7. An empty list means a readable layout without labels,
    // which differs from no value at all.
    const Case cases[] = {
        {"descriptions", layout(0, 0, 3, {1, 2, 3}), Labels{{1, 2, 3}}},
        {"more claimed than present", layout(0, 0, 5, {1, 2}), Labels{{1, 2}}},
        {"fewer claimed than present", layout(0, 0, 1, {4, 5, 6}), Labels{{4}}},
        {"a description cut short", layout(0, 0, 2, {1, 2}, 12 + 20 + 19), Labels{{1}}},
        {"header only", layout(0, 0, 0, {}), Labels{std::vector<std::uint32_t>{}}},
        {"11 bytes", layout(0, 0, 0, {}, 11), std::nullopt},
        {"65536 bytes", layout(0, 0, 2, {1, 2}, 65536), Labels{{1, 2}}},
        {"65537 bytes", layout(0, 0, 2, {1, 2}, 65537), std::nullopt},
        {"bitmap", layout(0x10000, 0b1000111, 0, {}), Labels{{1, 2, 3, 7}}},
        {"stereo tag", layout(at::layoutTag::stereo, 0, 0, {}), Labels{{1, 2}}},
        {"5.1 tag, descriptions ignored", layout(at::layoutTag::surround51, 0, 1, {42}), Labels{{1, 2, 3, 4, 5, 6}}},
        {"a tag format services do not know", layout((9u << 16) | 3, 0, 0, {}), std::nullopt},
    };
    for (const auto& c : cases) {
        hal::test::overridePropertyValue(id, where, c.bytes);
        EXPECT_EQ(discovery::preferredLayout(id, AudioDirection::output), c.labels) << c.name;
    }
    // Without the override the device has no preferred layout, since the test set none, and this
    // absence gives no value instead of an empty list.
    hal::test::clearPropertyValueOverride(id, where);
    EXPECT_EQ(discovery::preferredLayout(id, AudioDirection::output), std::nullopt) << "no such property";
}

TEST_F(DeviceDiscovery, SpeakersWithTheStereoPairFallback) {
    using List = brume::SpeakerList;
    constexpr auto L = Speaker::left;
    constexpr auto R = Speaker::right;
    constexpr auto C = Speaker::center;
    constexpr std::optional<Speaker> none;
    using Pair = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    using Layout = std::optional<hal::test::ChannelLayoutValue>;
    // Tag and bitmap are both 0, so the layout is described by its labels alone.
    const auto labels = [](std::vector<std::uint32_t> l) { return Layout{hal::test::ChannelLayoutValue{0, 0, std::move(l)}}; };
    struct Case {
        const char* name;
        std::uint32_t channels;
        Layout layout;
        Pair pair;
        List speakers;
    };
    // The stereo pair, counted from 1, only fills in what the layout lacks. Labels 3, 4, 5, 6 name
    // neither left nor right, so pair (1, 2) overwrites the first two speakers and keeps the side
    // ones. Labels 3, 3, 1 already have a left on channel 3, so only the right is placed, on
    // channel 2. Channels outside the device, such as 0 or 5 of 4, place nothing, and a single
    // channel is mono whatever else is set.
    const Case cases[] = {
        {"one channel", 1, labels({1}), Pair{{1, 2}}, {Speaker::mono}},
        {"stereo without layout or pair", 2, std::nullopt, std::nullopt, {L, R}},
        {"pair (3, 4) on four channels", 4, std::nullopt, Pair{{3, 4}}, {none, none, L, R}},
        {"pair replaces other speakers", 4, labels({3, 4, 5, 6}), Pair{{1, 2}},
         {L, R, Speaker::sideLeft, Speaker::sideRight}},
        {"layout with both sides wins", 4, labels({3, 2, 1, 4}), Pair{{1, 2}}, {C, R, L, Speaker::lfe}},
        {"layout tag", 6, Layout{hal::test::ChannelLayoutValue{at::layoutTag::surround51, 0, {}}}, Pair{{3, 4}},
         {L, R, C, Speaker::lfe, Speaker::sideLeft, Speaker::sideRight}},
        {"labels shorter than the channels", 3, labels({3}), std::nullopt, {L, R, none}},
        {"only a left: the pair adds the right", 3, labels({3, 3, 1}), Pair{{1, 2}}, {C, R, L}},
        {"one channel for both sides, neither present", 4, std::nullopt, Pair{{2, 2}}, {L, R, none, none}},
        {"one channel for both sides, a left present", 4, labels({3, 3, 3, 1}), Pair{{2, 2}}, {C, R, C, L}},
        {"a zero and an out-of-range channel", 4, std::nullopt, Pair{{0, 5}}, {none, none, none, none}},
        {"(0, 0) keeps nothing", 2, labels({3, 3}), Pair{{0, 0}}, {C, C}},
    };
    for (const auto& c : cases) {
        auto description = device("dev", 0, c.channels);
        description.setPreferredLayout(outp, c.layout);
        description.setPreferredStereoPair(outp, c.pair);
        add(description);
        EXPECT_EQ(discovery::speakers("dev", AudioDirection::output), std::optional{c.speakers}) << c.name;
        // Each case adds a device with the same uid, so the previous one has to be removed first.
        hal::test::reset();
    }
    // An unreadable pair falls back to (1, 2); an unknown or unreadable device has no speakers.
    auto description = device("dev", 2, 4);
    // The pair is deliberately not (1, 2), so the result below proves that the default was used
    // when the read failed.
    description.setPreferredStereoPair(outp, Pair{{3, 4}});
    const auto id = add(description);
    hal::test::injectStatus(id, fourCC("dch2"), PropertyOperation::get, -1);
    EXPECT_EQ(discovery::preferredStereoPair(id, AudioDirection::output), (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
    EXPECT_EQ(discovery::speakers("dev", AudioDirection::output), (std::optional<List>{{L, R, none, none}}));
    // The input side has its own channel count: two channels and the default pair give left and
    // right, without the two unassigned entries of the four-channel output.
    EXPECT_EQ(discovery::speakers("dev", AudioDirection::input), (std::optional<List>{{L, R}}));
    EXPECT_EQ(discovery::speakers("absent", AudioDirection::output), std::nullopt);
    // The channel count decides how long the speaker list is, so when it can't be read there is no
    // list at all, rather than an empty one.
    hal::test::injectStatus(id, fourCC("slay"), PropertyOperation::get, -1);
    EXPECT_EQ(discovery::speakers("dev", AudioDirection::output), std::nullopt);

    // Several labels can mean the same speaker: 10 gives the left side speaker, as label 5 does in
    // the cases above.
    EXPECT_EQ(discovery::speaker(10), Speaker::sideLeft);
    EXPECT_EQ(discovery::speaker(16), Speaker::topRearLeft);
    EXPECT_EQ(discovery::speaker(54), Speaker::topRearRight);
    EXPECT_EQ(discovery::speaker(42), Speaker::mono);
    // The known labels are not one continuous range: 16 and 54 are mapped while 17, 37, 50 and 53
    // are not, so a range check could not replace the lookup.
    for (const std::uint32_t unlisted : {0u, 7u, 14u, 17u, 37u, 50u, 53u, 65536u}) {
        EXPECT_EQ(discovery::speaker(unlisted), std::nullopt) << unlisted;
    }
}

}  // namespace
}  // namespace routingtest
