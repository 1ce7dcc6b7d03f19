// The property writes: output controls into the ring's header, stream formats and the nominal rate into
// configuration requests, and the refusals of everything else.
#include "DriverPropertyWrites.hpp"

#include <BrumeCore/SharedMappedTransportPair.hpp>

#include "BrumeDriverState.hpp"
#include "DriverTestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace brume {
namespace {

namespace asp = platform::audioserverplugin;
using asp::fourCC;
using test::ScriptedHost;

// The tests send raw bytes to a numbered driver object and then look for the effect where it
// should land: the controls and generation in the output transport's ring, the calls a
// ScriptedHost recorded, or the device's pending rate and widths. Control tests call publish()
// first, because a control write is allowed or refused by the topology the device shows but
// changes the state held in the ring. Tests that expect requests or notices initialize the device
// with a host before writing.
constexpr std::uint32_t glob = fourCC("glob");
constexpr std::uint32_t outp = fourCC("outp");
constexpr std::int32_t ok = 0;
constexpr std::int32_t nope = asp::status::illegalOperation;
// Answer to a wrong byte count on a control or a stream format. The nominal rate and the transport
// pair answer a wrong size with `nope` instead.
constexpr std::int32_t badSize = asp::status::badPropertySize;
constexpr std::uint64_t qmsr = DriverDevice::sampleRateChangeAction;
constexpr std::uint64_t qmch = DriverDevice::streamChannelsChangeAction;

class DriverPropertyWritesTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = BrumeDriverState::make();
        ASSERT_TRUE(state);
    }

    DriverDevice& device() const { return state->device(); }
    DriverTransport& output() const { return *device().outputTransport(); }

    // The engine publishes `published` in the ring; the driver shows the controls of `topology`.
    void publish(const SharedOutputControlState& published, const SharedOutputControlState& topology) {
        // This store advances the generation too, so a test must take its baseline after
        // publish(), not before.
        ASSERT_TRUE(output().storeOutputControls(published));
        ASSERT_EQ(device().requestOutputControlTopology(topology), ok);
    }
    void publish(const SharedOutputControlState& published) { publish(published, published); }

    // The value sits at an odd address: client data carries no alignment promise.
    template <typename T>
    std::int32_t write(std::uint32_t object, std::uint32_t scope, const char (&selector)[5], const T& value,
                       std::uint32_t size = sizeof(T)) {
        // The vector's storage starts at an even address, so index 1 is odd. The buffer holds the
        // whole value whatever `size` claims: a 40-byte format can be sent as 36 bytes.
        std::vector<std::uint8_t> bytes(sizeof(T) + 1);
        std::memcpy(bytes.data() + 1, &value, sizeof(T));
        return DriverPropertyWrites::setPropertyData(state->objects(), object, scope, fourCC(selector), size,
                                                     bytes.data() + 1);
    }

    std::unique_ptr<BrumeDriverState> state;
};

TEST_F(DriverPropertyWritesTest, VolumeWritesAreClampedConvertedOrRefused) {
    struct Case {
        const char* name;
        char selector[5];
        float value;
        std::int32_t status;
        float stored;
    };
    // Decibels become a factor of 10^(dB/20), then the 0 to 1 limit applies: -6 dB gives 10^-0.3 =
    // 0.50119, and +3 dB would give 1.41 but is stored as 1. Infinity is refused, not clamped.
    const Case cases[] = {
        {"scalar above 1", "lcsv", 1.5F, ok, 1.0F},
        {"negative scalar", "lcsv", -0.2F, ok, 0.0F},
        {"scalar NaN", "lcsv", NAN, nope, 0.75F},
        {"scalar infinite", "lcsv", INFINITY, nope, 0.75F},
        {"-6 dB", "lcdv", -6.0F, ok, 0.50119F},
        {"+3 dB", "lcdv", 3.0F, ok, 1.0F},
        {"-120 dB", "lcdv", -120.0F, ok, 0.0F},
        {"-96 dB", "lcdv", -96.0F, ok, 0.0F},
    };
    for (const auto& c : cases) {
        // Published anew for each case, so no result carries over. 0.75 is none of the accepted
        // results, and the set mute flag would betray a write that replaced the whole state.
        publish({true, true, 0.75F, true});
        const auto generation = output().outputControlGeneration();
        EXPECT_EQ(write(6, glob, c.selector, c.value), c.status) << c.name;
        const auto stored = output().outputControls();
        // The tolerance is tight enough to tell silence from conversion at -96 dB: 10^(-96/20) is
        // about 1.6e-5, which would miss 0 by more than 1e-5.
        EXPECT_NEAR(stored.volume(), c.stored, 1e-5) << c.name;
        EXPECT_TRUE(stored.isMuted()) << c.name << ": the mute flag stays";
        EXPECT_EQ(output().outputControlGeneration(), generation + (c.status == ok ? 1 : 0)) << c.name;
    }
}

TEST_F(DriverPropertyWritesTest, MuteWritesSetTheFlagFromAnyNonZeroWord) {
    publish({true, true, 0.3F, false});
    EXPECT_EQ(write(7, glob, "bcvl", std::uint32_t{7}), ok);
    EXPECT_TRUE(output().outputControls().isMuted());
    EXPECT_NEAR(output().outputControls().volume(), 0.3F, 1e-7);
    EXPECT_EQ(write(7, glob, "bcvl", std::uint32_t{0}), ok);
    EXPECT_FALSE(output().outputControls().isMuted());
    EXPECT_EQ(write(7, glob, "bcvl", std::uint16_t{1}), badSize);
    EXPECT_EQ(write(6, glob, "lcsv", std::uint16_t{1}), badSize);
}

TEST_F(DriverPropertyWritesTest, EveryAcceptedWriteAdvancesTheGenerationAndNotifies) {
    ScriptedHost host;
    device().initialize(host.ref());
    publish({true, true, 0.5F, false});
    // ScriptedHost only records a request and never calls back, so the test has to carry out the
    // topology change itself.
    ASSERT_EQ(device().performConfigurationChange(DriverDevice::outputControlsChangeAction), ok);
    const auto generation = output().outputControlGeneration();

    EXPECT_EQ(write(6, glob, "lcsv", 0.5F), ok);  // unchanged value, still stored
    EXPECT_EQ(write(7, glob, "bcvl", std::uint32_t{1}), ok);
    EXPECT_EQ(output().outputControlGeneration(), generation + 2);
    using Notice = ScriptedHost::Notice;
    // Scalar and decibels are two views of one volume, so a single volume write announces both
    // selectors in one notice. Comparing the whole list also shows that publish() and the
    // performed change sent none.
    EXPECT_EQ(host.notices,
              (std::vector<Notice>{Notice{6, {{fourCC("lcsv"), glob, 0}, {fourCC("lcdv"), glob, 0}}},
                                   Notice{7, {{fourCC("bcvl"), glob, 0}}}}));
}

TEST_F(DriverPropertyWritesTest, TheStoredFlagsAreTheEnginesNotTheTopologys) {
    // The engine has since withdrawn the mute; the driver still shows both controls.
    publish({true, false, 0.5F, false}, {true, true, 0.5F, false});
    EXPECT_EQ(write(6, glob, "lcsv", 0.25F), ok);
    // The write got past the topology and changed only the volume. Had the driver stored its own
    // flags, the second field would have come back true and undone the withdrawal.
    EXPECT_EQ(output().outputControls(), (SharedOutputControlState{true, false, 0.25F, false}));
}

TEST_F(DriverPropertyWritesTest, ControlMisuseIsRefusedAndStoresNothing) {
    struct Case {
        const char* name;
        SharedOutputControlState topology;
        std::uint32_t object;
        std::uint32_t scope;
        char selector[5];
    };
    const Case cases[] = {
        {"volume not settable", {false, true, 1.0F, false}, 6, glob, "lcsv"},
        {"mute not settable", {true, false, 1.0F, false}, 7, glob, "bcvl"},
        {"scalar on the mute", {true, true, 1.0F, false}, 7, glob, "lcsv"},
        {"mute on the volume", {true, true, 1.0F, false}, 6, glob, "bcvl"},
        {"the input control", {true, true, 1.0F, false}, 5, glob, "lcsv"},
        {"the input control's own value", {true, true, 1.0F, false}, 5, glob, "bcvl"},
        {"volume in 'outp'", {true, true, 1.0F, false}, 6, outp, "lcsv"},
    };
    for (const auto& c : cases) {
        publish(c.topology);
        const auto generation = output().outputControlGeneration();
        // Four zero bytes are a valid size and value for either control, so the refusal can only
        // come from the object, scope, selector or topology.
        EXPECT_EQ(write(c.object, c.scope, c.selector, std::uint32_t{0}), nope) << c.name;
        EXPECT_EQ(output().outputControlGeneration(), generation) << c.name;
    }
    publish({true, true, 1.0F, false});
    // Everything but the pointer is right here. A null stream format answers `badSize` instead.
    EXPECT_EQ(DriverPropertyWrites::setPropertyData(state->objects(), 6, glob, fourCC("lcsv"), 4, nullptr), nope);
}

TEST_F(DriverPropertyWritesTest, AControlWriteThatCannotReadTheCurrentControlsStoresNothing) {
    ScriptedHost host;
    device().initialize(host.ref());
    const SharedOutputControlState published{true, true, 0.4F, true};
    publish(published);
    ASSERT_EQ(device().performConfigurationChange(DriverDevice::outputControlsChangeAction), ok);
    const auto generation = output().outputControlGeneration();
    {
        // The constructor returns once its thread has the gate, and the closing brace gives it
        // back. The checks stand after that brace because, with the gate held elsewhere,
        // outputControls() answers `unavailable` and the generation reads 0.
        test::GateHolder holder{output()};
        // A volume write has to read the stored state to keep the flags and the mute; without that
        // read it gives up instead of overwriting them.
        EXPECT_EQ(write(6, glob, "lcsv", 0.9F), nope);
        EXPECT_EQ(write(7, glob, "bcvl", std::uint32_t{0}), nope);
    }
    EXPECT_EQ(output().outputControls(), published);
    EXPECT_EQ(output().outputControlGeneration(), generation);
    EXPECT_TRUE(host.notices.empty());
}

// Interleaved 32-bit samples with one frame to a packet, so 6 channels give 24 bytes for both.
asp::AudioStreamBasicDescription format(double rate, std::uint32_t channels) {
    return asp::AudioStreamBasicDescription{rate, fourCC("lpcm"), 9, 4 * channels, 1, 4 * channels, channels, 32, 0};
}

// An accepted format write requests the channel change even for an unchanged width, but the rate
// only when it differs from the device's 48000, and the rate goes first. Requests name device 2,
// not the stream written.
TEST_F(DriverPropertyWritesTest, FormatWritesBecomeRateAndChannelRequests) {
    using Request = ScriptedHost::Request;
    struct Case {
        const char* name;
        std::uint32_t stream;
        asp::AudioStreamBasicDescription format;
        std::int32_t status;
        std::vector<Request> requests;
    };
    auto notLinear = format(48000, 2);
    notLinear.mFormatID = fourCC("aac ");
    auto oddFlags = format(48000, 2);
    oddFlags.mFormatFlags = 0x29;  // not looked at
    // The format is checked whole before anything is requested: 96000 Hz with 3 channels leaves no
    // rate request behind, though the rate alone would do.
    const Case cases[] = {
        {"new rate and width", 4, format(96000, 6), ok, {{2, qmsr}, {2, qmch}}},
        {"same rate", 4, format(48000, 6), ok, {{2, qmch}}},
        {"same rate and width", 3, format(48000, 2), ok, {{2, qmch}}},
        {"flags ignored", 3, oddFlags, ok, {{2, qmch}}},
        {"3 channels", 4, format(96000, 3), nope, {}},
        {"44100.5 Hz", 4, format(44100.5, 2), nope, {}},
        {"not linear PCM", 4, notLinear, nope, {}},
    };
    for (const auto& c : cases) {
        ScriptedHost host;
        device().initialize(host.ref());
        EXPECT_EQ(write(c.stream, glob, "sfmt", c.format), c.status) << c.name;
        EXPECT_EQ(host.requests, c.requests) << c.name;
        // The host never performs the changes, so pending ones are dropped before the next case,
        // which brings its own host.
        device().abortConfigurationChange(qmsr);
        device().abortConfigurationChange(qmch);
    }
}

TEST_F(DriverPropertyWritesTest, ARefusedRateRequestStopsTheFormatWriteBeforeTheChannels) {
    ScriptedHost host;
    host.requestStatus = fourCC("busy");
    device().initialize(host.ref());
    EXPECT_EQ(write(4, glob, "pft ", format(96000, 6)), static_cast<std::int32_t>(fourCC("busy")));
    // The host records a request before it answers, so a channel request would show up here had
    // one been made.
    EXPECT_EQ(host.requests, (std::vector<ScriptedHost::Request>{{2, qmsr}}));
    EXPECT_EQ(device().pendingSampleRate(), 96000.0);  // stays pending
}

TEST_F(DriverPropertyWritesTest, FormatAndRateWritesCheckSizeScopeAndSelector) {
    ScriptedHost host;
    device().initialize(host.ref());
    EXPECT_EQ(write(4, glob, "sfmt", format(48000, 2), 36), badSize);
    EXPECT_EQ(DriverPropertyWrites::setPropertyData(state->objects(), 4, glob, fourCC("sfmt"), 40, nullptr), badSize);
    EXPECT_EQ(write(4, outp, "sfmt", format(48000, 2)), nope);
    EXPECT_EQ(write(4, glob, "lnam", format(48000, 2)), nope);
    EXPECT_EQ(write(2, glob, "nsrt", 96000.0F), nope);  // 4 bytes: 'nope', not '!siz'
    EXPECT_EQ(write(2, glob, "nsrt", 44100.5), nope);
    EXPECT_EQ(write(2, outp, "nsrt", 96000.0), nope);
    EXPECT_EQ(write(2, glob, "lnam", 96000.0), nope);
    EXPECT_EQ(write(1, glob, "nsrt", 96000.0), nope);
    EXPECT_EQ(write(9, glob, "nsrt", 96000.0), nope);
    EXPECT_TRUE(host.requests.empty());

    // The current rate is requested all the same.
    EXPECT_EQ(write(2, glob, "nsrt", 48000.0), ok);
    // A format write would leave out the request for an unchanged rate; the nominal rate property
    // does not.
    EXPECT_EQ(host.requests, (std::vector<ScriptedHost::Request>{{2, qmsr}}));
    EXPECT_EQ(device().pendingSampleRate(), 48000.0);
}

TEST_F(DriverPropertyWritesTest, WithoutAHostARateWaitsAndAWidthIsAppliedAtOnce) {
    EXPECT_EQ(write(4, glob, "sfmt", format(96000, 6)), ok);
    EXPECT_EQ(device().outputStream()->channels(), 6u);
    EXPECT_EQ(device().sampleRate(), 48000.0);
    EXPECT_EQ(device().pendingSampleRate(), 96000.0);
}

TEST_F(DriverPropertyWritesTest, TransportPairWritesAttachOnlyTaggedAlignedPairs) {
    const test::RegionFile input{{.direction = AudioDirection::input}};
    const test::RegionFile output{{.direction = AudioDirection::output}};
    const auto pair = test::pairOf(input, output);
    // 32 bytes, so that 24 bytes from offset 4 stay inside the array; the alignment makes sure
    // that offset is a misaligned one.
    alignas(8) std::array<std::uint8_t, 32> bytes{};
    std::memcpy(bytes.data(), &pair, 24);
    // Bypasses write(), which places its value at an odd address; the pair must lie on an 8-byte
    // boundary.
    const auto set = [&](std::uint32_t scope, std::uint32_t size, const void* data) {
        return DriverPropertyWrites::setPropertyData(state->objects(), 2, scope, fourCC("qmtr"), size, data);
    };

    // A well-formed pair with the true byte counts but plain addresses, so only the missing tag
    // can cause the refusal.
    const auto untagged = *SharedMappedTransportPair::makeWithAddresses(0x1000, input.byteCount(), 0x2000,
                                                                        output.byteCount());
    alignas(8) std::array<std::uint8_t, 24> raw{};
    std::memcpy(raw.data(), &untagged, 24);
    EXPECT_EQ(set(glob, 24, raw.data()), nope);
    EXPECT_EQ(set(glob, 23, bytes.data()), nope);
    EXPECT_EQ(set(glob, 24, nullptr), nope);
    EXPECT_EQ(set(glob, 24, bytes.data() + 4), nope);  // not 8-aligned
    EXPECT_EQ(set(outp, 24, bytes.data()), nope);
    EXPECT_EQ(device().inputTransport()->ringWidth(), 2u) << "nothing attached";

    EXPECT_EQ(set(glob, 24, bytes.data()), ok);
    // 16 is RegionFile's default width. Seeing it on both transports shows that one write replaced
    // both 2-channel rings.
    EXPECT_EQ(device().inputTransport()->ringWidth(), 16u);
    EXPECT_EQ(device().outputTransport()->ringWidth(), 16u);
}

}  // namespace
}  // namespace brume
