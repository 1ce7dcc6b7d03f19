// The device's clock and its three configuration changes, against a scripted host.
#include "DriverDevice.hpp"

#include "DriverTestSupport.hpp"

#include <Mach/HostClock.hpp>
#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace brume {
namespace {

namespace asp = platform::audioserverplugin;
namespace mach = platform::mach;
using test::ScriptedHost;

// These three codes tell the device which pending change to perform or abort. The host gets the
// same code in the request and would hand it back later, a step the tests carry out themselves.
constexpr std::uint64_t qmsr = DriverDevice::sampleRateChangeAction;
constexpr std::uint64_t qmch = DriverDevice::streamChannelsChangeAction;
constexpr std::uint64_t qmct = DriverDevice::outputControlsChangeAction;
constexpr std::int32_t nope = asp::status::illegalOperation;
constexpr std::int32_t badObject = asp::status::badObject;

// 125/3 ticks to nanoseconds: one 16384-frame period at 48 kHz is exactly 8,192,000 ticks.
constexpr std::uint64_t anchor = 5'000'000'000;
// Worked out: 16384 frames at 48000 per second last 341,333,333.3 ns, and dividing by 125/3 ns per
// tick gives 8,192,000. The exact result lets the tests compare host times for equality without
// rounding.
constexpr std::uint64_t periodAt48k = 8'192'000;

// The clock is set by hand, so time moves only when a test moves it.
class DriverDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Timebase and time must be set before the device is made, because the device takes the
        // host time of its creation as the anchor for sample time 0.
        mach::setTimebase({125, 3});
        mach::setManualTime(anchor);
        device = DriverDevice::make(2, 4096);
        ASSERT_TRUE(device);
    }
    // The clock override lies outside the fixture and would carry over into later tests.
    void TearDown() override { mach::resetClock(); }

    // The time stays where this call puts it. Later steps in a test, such as performing a rate
    // change, therefore happen at the last time passed here.
    DriverDevice::ZeroTimestamp at(std::uint64_t hostTime) {
        mach::setManualTime(hostTime);
        return device->zeroTimestamp();
    }

    std::shared_ptr<DriverDevice> device;
};

// A timestamp names the start of the latest whole period, not the current moment. At 1.5 periods
// the device reports sample 16384 and host time anchor + 8,192,000, exactly as it does one tick
// before the second period ends.
TEST_F(DriverDeviceTest, ClockAdvancesInWholePeriodsFromTheAnchor) {
    struct Case {
        const char* name;
        std::uint64_t hostTime;
        double sampleTime;
        std::uint64_t periodHostTime;
    };
    // The last two rows lie before the anchor. Subtracting the anchor from them in unsigned
    // arithmetic would wrap to a huge elapsed time, so the device has to stay at sample 0.
    const Case cases[] = {
        {"at the anchor", anchor, 0, anchor},
        {"just short of one period", anchor + periodAt48k - 1, 0, anchor},
        {"1.5 periods", anchor + periodAt48k * 3 / 2, 16384, anchor + periodAt48k},
        {"two periods less a tick", anchor + 2 * periodAt48k - 1, 16384, anchor + periodAt48k},
        {"two periods", anchor + 2 * periodAt48k, 32768, anchor + 2 * periodAt48k},
        {"one tick before the anchor", anchor - 1, 0, anchor},
        {"host time zero", 0, 0, anchor},
    };
    for (const auto& c : cases) {
        // The third member is the seed, which stays at 1 as long as no rate change is performed.
        EXPECT_EQ(at(c.hostTime), (DriverDevice::ZeroTimestamp{c.sampleTime, c.periodHostTime, 1})) << c.name;
    }
}

// The two timebases strain opposite conversions. With 125/3 the largest tick count exceeds 64 bits
// once turned into nanoseconds, and with 3/125 the way back from nanoseconds to ticks multiplies
// the value.
TEST_F(DriverDeviceTest, TheLatestHostTimesNeitherWrapNorOverflow) {
    for (const mach::TimebaseInfo timebase : {mach::TimebaseInfo{125, 3}, mach::TimebaseInfo{3, 125}}) {
        mach::setTimebase(timebase);
        mach::setManualTime(anchor);
        // A device is made for each timebase so that its anchor and its conversions belong to the
        // same clock setting.
        const auto fresh = DriverDevice::make(2, 4096);
        for (const std::uint64_t hostTime : {std::numeric_limits<std::uint64_t>::max(),
                                             std::numeric_limits<std::uint64_t>::max() - periodAt48k}) {
            mach::setManualTime(hostTime);
            const auto stamp = fresh->zeroTimestamp();
            // The exact stamp is left open, but it must lie between the anchor and the current
            // time. A wrapped product would be likely to fall outside that span.
            EXPECT_GE(stamp.hostTime, anchor) << timebase.numer << "/" << timebase.denom;
            EXPECT_LE(stamp.hostTime, hostTime);
            EXPECT_GT(stamp.sampleTime, 0.0);
        }
    }
}

// Sample time must not jump or run backwards when the rate changes. The time elapsed so far is
// counted at the old rate, and only periods after the new anchor use the new one.
TEST_F(DriverDeviceTest, ARateChangeReanchorsAtTheOldRateAndAdvancesTheSeed) {
    ASSERT_EQ(device->requestSampleRate(96000), 0);
    // The clock keeps the installed rate while the change is pending.
    EXPECT_EQ(at(anchor + periodAt48k * 3 / 2), (DriverDevice::ZeroTimestamp{16384, anchor + periodAt48k, 1}));

    const auto performedAt = anchor + periodAt48k * 3 / 2;
    // The manual time still stands at 1.5 periods from the call above, so the change is performed
    // at that moment. Since no host was given, the request only left the rate pending.
    ASSERT_EQ(device->performConfigurationChange(qmsr), 0);
    EXPECT_EQ(device->sampleRate(), 96000.0);
    EXPECT_EQ(device->inputStream()->sampleRate(), 96000.0);
    EXPECT_EQ(device->outputStream()->sampleRate(), 96000.0);
    // New anchor: the host time of the perform, and the sample time of the period it fell in.
    EXPECT_EQ(at(performedAt), (DriverDevice::ZeroTimestamp{16384, performedAt, 2}));
    // The period stays at 16384 frames, so doubling the rate halves its length to 4,096,000 ticks.
    // One such period after the new anchor, the sample time is 16384 + 16384 = 32768.
    const std::uint64_t periodAt96k = periodAt48k / 2;
    EXPECT_EQ(at(performedAt + periodAt96k), (DriverDevice::ZeroTimestamp{32768, performedAt + periodAt96k, 2}));

    ASSERT_EQ(device->requestSampleRate(48000), 0);
    ASSERT_EQ(device->performConfigurationChange(qmsr), 0);
    // Returning to the first rate advances the seed again, so it counts performed changes and does
    // not identify a rate.
    EXPECT_EQ(device->zeroTimestamp().seed, 3u);
}

TEST_F(DriverDeviceTest, TheSeedWrapsToOneNeverZero) {
    // The largest 64-bit value is set directly, because adding one to it would give 0, the value
    // the seed must skip.
    DriverDeviceTestAccess::setSeed(*device, std::numeric_limits<std::uint64_t>::max());
    ASSERT_EQ(device->requestSampleRate(44100), 0);
    ASSERT_EQ(device->performConfigurationChange(qmsr), 0);
    EXPECT_EQ(device->zeroTimestamp().seed, 1u);
}

// What a request did: its status, the host requests it made and the state it left.
struct Outcome {
    std::int32_t status;
    std::vector<std::uint64_t> requested;
};

// Reduces the recorded requests to their action codes in the order they were made, and checks on
// the way that each one names object 2, the device.
std::vector<std::uint64_t> actions(const ScriptedHost& host) {
    std::vector<std::uint64_t> result;
    for (const auto& request : host.requests) {
        EXPECT_EQ(request.device, 2u);
        result.push_back(request.action);
    }
    return result;
}

// The first two kinds differ: with none the device is never initialized, while withoutRequest
// initializes it with a host that lacks the request function. Channel requests treat the two
// differently.
enum class Host { none, withoutRequest, accepting, refusing };

struct HostSetup {
    // The flag decides whether the scripted host offers the request function. The status 1234 is
    // just a nonzero value that no other code here uses, so a test can see it passed back
    // unchanged.
    explicit HostSetup(Host kind, DriverDevice& device) : host{kind != Host::withoutRequest} {
        host.requestStatus = kind == Host::refusing ? 1234 : 0;
        if (kind != Host::none) {
            device.initialize(host.ref());
        }
    }
    ScriptedHost host;
};

// A valid rate becomes pending whatever the host says, and nothing is installed until a perform.
// An invalid rate is turned away first, so it neither becomes pending nor reaches the host.
TEST_F(DriverDeviceTest, SampleRateRequests) {
    struct Case {
        const char* name;
        Host host;
        double rate;
        std::int32_t status;
        std::optional<double> pending;
        std::vector<std::uint64_t> requested;
    };
    // A refusing host returns its status to the caller and yet the rate stays pending. Asking for
    // the rate already in use is not shortened either and still produces a host request.
    const Case cases[] = {
        {"no host", Host::none, 96000, 0, 96000, {}},
        {"host without the request function", Host::withoutRequest, 96000, 0, 96000, {}},
        {"accepting host", Host::accepting, 96000, 0, 96000, {qmsr}},
        {"refusing host keeps the rate pending", Host::refusing, 96000, 1234, 96000, {qmsr}},
        {"the current rate is still requested", Host::accepting, 48000, 0, 48000, {qmsr}},
        {"half a hertz off", Host::accepting, 44100.5, nope, std::nullopt, {}},
        {"NaN", Host::accepting, std::numeric_limits<double>::quiet_NaN(), nope, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fresh = DriverDevice::make(2, 4096);
        HostSetup setup{c.host, *fresh};
        EXPECT_EQ(fresh->requestSampleRate(c.rate), c.status);
        EXPECT_EQ(fresh->pendingSampleRate(), c.pending);
        EXPECT_EQ(actions(setup.host), c.requested);
        EXPECT_EQ(fresh->sampleRate(), 48000.0);  // only a perform installs it
        EXPECT_TRUE(setup.host.notices.empty());
    }
}

// There is one slot for a pending rate: the second request overwrites the first, and a perform or
// an abort empties it.
TEST_F(DriverDeviceTest, SampleRatePerformAndAbort) {
    ScriptedHost host;
    device->initialize(host.ref());
    EXPECT_EQ(device->performConfigurationChange(qmsr), nope);  // nothing pending

    ASSERT_EQ(device->requestSampleRate(176400), 0);
    ASSERT_EQ(device->requestSampleRate(88200), 0);  // replaces the pending rate
    ASSERT_EQ(device->performConfigurationChange(qmsr), 0);
    EXPECT_EQ(device->sampleRate(), 88200.0);
    EXPECT_EQ(device->pendingSampleRate(), std::nullopt);
    EXPECT_TRUE(host.notices.empty());  // the host re-reads the device after a change

    ASSERT_EQ(device->requestSampleRate(192000), 0);
    device->abortConfigurationChange(qmsr);
    EXPECT_EQ(device->pendingSampleRate(), std::nullopt);
    EXPECT_EQ(device->performConfigurationChange(qmsr), nope);
    EXPECT_EQ(device->sampleRate(), 88200.0);
    // Only one perform succeeded in this test, so the seed is 2. The refused performs and the
    // abort did not advance it.
    EXPECT_EQ(device->zeroTimestamp().seed, 2u);
}

// With no host at all, a channel request is performed on the spot. With a host that lacks the
// request function it stays pending, and so it does when the host refuses.
TEST_F(DriverDeviceTest, StreamChannelRequests) {
    using Pending = std::optional<DriverDevice::StreamChannels>;
    struct Case {
        const char* name;
        Host host;
        std::uint32_t stream;
        std::uint32_t channels;
        std::int32_t status;
        Pending pending;
        std::vector<std::uint64_t> requested;
        std::uint32_t inputWidth, outputWidth;
    };
    // The widths in the last two columns change only in the rows without a host. A count of 3 is
    // refused here although DriverStream itself would take it, because requests are limited to the
    // advertised counts.
    const Case cases[] = {
        {"no host performs at once", Host::none, 4, 6, 0, std::nullopt, {}, 2, 6},
        {"no host, input stream", Host::none, 3, 1, 0, std::nullopt, {}, 1, 2},
        {"host without the request function", Host::withoutRequest, 4, 6, 0, Pending{{4, 6}}, {}, 2, 2},
        {"accepting host", Host::accepting, 3, 16, 0, Pending{{3, 16}}, {qmch}, 2, 2},
        {"refusing host keeps it pending", Host::refusing, 4, 8, 1234, Pending{{4, 8}}, {qmch}, 2, 2},
        {"3 is not advertised", Host::accepting, 3, 3, nope, std::nullopt, {}, 2, 2},
        {"33 channels", Host::none, 4, 33, nope, std::nullopt, {}, 2, 2},
        {"not a stream", Host::accepting, 5, 2, badObject, std::nullopt, {}, 2, 2},
        {"the count is checked before the stream", Host::accepting, 5, 3, nope, std::nullopt, {}, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fresh = DriverDevice::make(2, 4096);
        HostSetup setup{c.host, *fresh};
        EXPECT_EQ(fresh->requestStreamChannels(c.stream, c.channels), c.status);
        EXPECT_EQ(fresh->pendingStreamChannels(), c.pending);
        EXPECT_EQ(actions(setup.host), c.requested);
        EXPECT_EQ(fresh->inputStream()->channels(), c.inputWidth);
        EXPECT_EQ(fresh->outputStream()->channels(), c.outputWidth);
    }
}

// Unlike a rate change, a performed channel change tells the host that the stream's format
// changed. The notice names only the stream concerned, here 3, and a host without the notice
// function must not keep the change from being installed.
TEST_F(DriverDeviceTest, StreamChannelPerformNotifiesTheStreamsFormat) {
    for (const bool withNotices : {true, false}) {
        SCOPED_TRACE(withNotices ? "host with notices" : "host without notices");
        const auto fresh = DriverDevice::make(2, 4096);
        ScriptedHost host{true, withNotices};
        fresh->initialize(host.ref());
        ASSERT_EQ(fresh->requestStreamChannels(3, 12), 0);
        ASSERT_EQ(fresh->performConfigurationChange(qmch), 0);
        EXPECT_EQ(fresh->inputStream()->channels(), 12u);
        EXPECT_EQ(fresh->outputStream()->channels(), 2u);
        const std::vector<ScriptedHost::Notice> expected{
            {3, {{0x73666D74 /* 'sfmt' */, asp::scope::global, 0}}}};
        EXPECT_EQ(host.notices, withNotices ? expected : std::vector<ScriptedHost::Notice>{});
        // The first perform used up the pending request, so a repeat finds nothing to do.
        EXPECT_EQ(fresh->performConfigurationChange(qmch), nope);
    }
}

// The pending slot belongs to the device and not to each stream. The request for stream 4
// displaces the one for stream 3, and the input keeps its width of 2 after the perform.
TEST_F(DriverDeviceTest, OnePendingChannelRequestServesBothStreams) {
    ScriptedHost host;
    device->initialize(host.ref());
    ASSERT_EQ(device->requestStreamChannels(3, 4), 0);
    ASSERT_EQ(device->requestStreamChannels(4, 8), 0);  // replaces the input stream's request
    ASSERT_EQ(device->performConfigurationChange(qmch), 0);
    EXPECT_EQ(device->inputStream()->channels(), 2u);
    EXPECT_EQ(device->outputStream()->channels(), 8u);

    ASSERT_EQ(device->requestStreamChannels(4, 16), 0);
    device->abortConfigurationChange(qmch);
    EXPECT_EQ(device->performConfigurationChange(qmch), nope);
    EXPECT_EQ(device->outputStream()->channels(), 8u);
}

// Only the two availability flags make up the topology. The volume and mute values travel with the
// state but do not cause a request by themselves.
TEST_F(DriverDeviceTest, OutputControlTopologyRequests) {
    const SharedOutputControlState volumeOnly{true, false, 0.5F, false};
    const SharedOutputControlState both{true, true, 0.25F, true};
    const auto none = SharedOutputControlState::unavailable;
    struct Case {
        const char* name;
        Host host;
        SharedOutputControlState state;
        std::int32_t status;
        SharedOutputControlState installed;
        std::vector<std::uint64_t> requested;
    };
    // The third row differs from the installed state in volume and mute value, yet its flags are
    // both false, as installed, so no request is made and the old values remain.
    const Case cases[] = {
        {"no host installs at once", Host::none, volumeOnly, 0, volumeOnly, {}},
        {"host without the request function installs at once", Host::withoutRequest, both, 0, both, {}},
        {"the installed flags request nothing", Host::accepting, SharedOutputControlState{false, false, 0.1F, true},
         0, none, {}},
        {"accepting host waits for the perform", Host::accepting, both, 0, none, {qmct}},
        {"refusing host", Host::refusing, both, 1234, none, {qmct}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fresh = DriverDevice::make(2, 4096);
        HostSetup setup{c.host, *fresh};
        EXPECT_EQ(fresh->requestOutputControlTopology(c.state), c.status);
        EXPECT_EQ(fresh->publishedOutputControls(), c.installed);
        EXPECT_EQ(actions(setup.host), c.requested);
        // Only an accepted host request leaves something to perform.
        const bool pending = c.host == Host::accepting && !c.requested.empty();
        EXPECT_EQ(fresh->performConfigurationChange(qmct), pending ? 0 : nope);
        EXPECT_EQ(fresh->publishedOutputControls(), pending ? c.state : c.installed);
    }
}

// Repeated requests are merged while one is waiting at the host, so one perform answers them all
// and installs whatever state is pending by then.
TEST_F(DriverDeviceTest, APendingTopologyIsReplacedOnlyByOtherFlagsAndNeverRequestedTwice) {
    ScriptedHost host;
    device->initialize(host.ref());
    const SharedOutputControlState first{true, false, 0.5F, false};
    ASSERT_EQ(device->requestOutputControlTopology(first), 0);
    // The flags match the pending state, so the volume of 0.9 is not taken over and the perform
    // installs 0.5.
    ASSERT_EQ(device->requestOutputControlTopology({true, false, 0.9F, true}), 0);  // same flags: kept as is
    ASSERT_EQ(device->performConfigurationChange(qmct), 0);
    EXPECT_EQ(device->publishedOutputControls(), first);

    const SharedOutputControlState muteOnly{false, true, 1.0F, true};
    ASSERT_EQ(device->requestOutputControlTopology({true, true, 1.0F, false}), 0);
    ASSERT_EQ(device->requestOutputControlTopology(muteOnly), 0);  // replaces, no second request
    // Four topology requests have been made so far but the host saw two: one for the first state
    // and one for volume with mute. The switch to muteOnly changed the pending state under the
    // second.
    EXPECT_EQ(actions(host), (std::vector<std::uint64_t>{qmct, qmct}));
    ASSERT_EQ(device->performConfigurationChange(qmct), 0);
    EXPECT_EQ(device->publishedOutputControls(), muteOnly);

    // Dropping both controls is a change of flags, so it becomes pending. The abort discards it
    // and the mute control installed before remains.
    ASSERT_EQ(device->requestOutputControlTopology(SharedOutputControlState::unavailable), 0);
    device->abortConfigurationChange(qmct);
    EXPECT_EQ(device->performConfigurationChange(qmct), nope);
    EXPECT_EQ(device->publishedOutputControls(), muteOnly);
}

TEST_F(DriverDeviceTest, OtherActionsAreRefusedAndAbortsOfThemChangeNothing) {
    ScriptedHost host;
    device->initialize(host.ref());
    ASSERT_EQ(device->requestSampleRate(96000), 0);
    EXPECT_EQ(device->performConfigurationChange(0x51534D52 /* 'QSMR' */), nope);
    // The low 32 bits equal the valid code and only bit 32 is added, so a comparison cut down to
    // 32 bits would wrongly accept it.
    EXPECT_EQ(device->performConfigurationChange(qmsr | (std::uint64_t{1} << 32)), nope);
    device->abortConfigurationChange(0);
    // The valid request survives both refused performs and the abort of an unknown action, so each
    // action clears only its own pending change.
    EXPECT_EQ(device->pendingSampleRate(), 96000.0);
}

// Clients are kept by identifier and not counted by calls. Client 9 starts twice, but one stop
// removes it, and the device stops running once client 10 leaves as well.
TEST_F(DriverDeviceTest, IOClients) {
    EXPECT_FALSE(device->isRunning());
    EXPECT_EQ(device->stopIO(9), nope);
    EXPECT_EQ(device->startIO(9), 0);
    EXPECT_EQ(device->startIO(9), 0);  // harmless
    EXPECT_TRUE(device->isRunning());
    EXPECT_EQ(device->startIO(10), 0);
    EXPECT_EQ(device->stopIO(9), 0);
    EXPECT_TRUE(device->isRunning());
    EXPECT_EQ(device->stopIO(10), 0);
    EXPECT_FALSE(device->isRunning());
    // Stopping a client that has already left is refused just like stopping one that never
    // started.
    EXPECT_EQ(device->stopIO(10), nope);
}

// An empty list is dropped before it reaches the host, so only the call for object 6 is recorded,
// with both addresses in one notice.
TEST_F(DriverDeviceTest, NotifyPropertiesChangedForwardsNonEmptyListsToAHostThatListens) {
    device->notifyPropertiesChanged(4, {{1, 2, 0}});  // no host yet: nothing to call
    ScriptedHost host;
    device->initialize(host.ref());
    device->notifyPropertiesChanged(4, {});
    device->notifyPropertiesChanged(6, {{1, 2, 0}, {3, 4, 0}});
    EXPECT_EQ(host.notices, (std::vector<ScriptedHost::Notice>{{6, {{1, 2, 0}, {3, 4, 0}}}}));

    ScriptedHost deaf{true, false};
    // Initializing again replaces the host. This one offers no notice function, so the call has to
    // return without trying to use it.
    device->initialize(deaf.ref());
    device->notifyPropertiesChanged(6, {{1, 2, 0}});
    EXPECT_TRUE(deaf.notices.empty());
}

}  // namespace
}  // namespace brume
