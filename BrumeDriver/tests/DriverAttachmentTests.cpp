// Attaching the engine's mapped pair from real region files: reuse by mapping identifier, release of what is
// no longer named, refusals that leave the previous rings in use, region files truncated under the rings,
// and no descriptor, mapping or guard registration left behind on any path.
#include "DriverDevice.hpp"

#include "DriverTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace brume {
namespace {

using test::RegionFile;
using Options = RegionFile::Options;

// Most tests share these two option sets, which name only the direction and leave the rest to the
// defaults of Options. Tests that need a bad mode, size or block length build their own.
constexpr Options inputRegion{.direction = AudioDirection::input};
constexpr Options outputRegion{.direction = AudioDirection::output};

// Each test gets its own device, which is built by the member initializer below before SetUp runs.
// The zero counts in SetUp therefore also show that a device with only its built-in rings opens no
// descriptor, maps no region and registers no guard.
class DriverAttachmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The three counters cover the process as seen by the test helpers, so whatever an earlier
        // test left behind would distort every count below. A fatal failure here skips the test
        // body, though TearDown still runs.
        ASSERT_EQ(test::openRegionDescriptors(), 0);
        ASSERT_EQ(test::regionMappings(), 0);
        ASSERT_EQ(MappedRegionGuard::registeredRegions(), 0u);
    }
    void TearDown() override {
        // The reset has to come before the counts. The fixture holds the reference that keeps the
        // device alive, and the regions stay mapped until the device is gone.
        device.reset();
        // The device's teardown releases every region it still holds.
        EXPECT_EQ(test::openRegionDescriptors(), 0);
        EXPECT_EQ(test::regionMappings(), 0);
        EXPECT_EQ(MappedRegionGuard::registeredRegions(), 0u);
    }

    // Identifiers come back as a set, so comparisons say which regions are mapped but not in what
    // order they were attached.
    std::set<std::uint64_t> held() const { return DriverDeviceTestAccess::mappedIdentifiers(*device); }

    // Writes a few frames through the output transport: they land in whichever ring is in use.
    std::uint32_t markOutputRing(std::uint32_t frames) {
        // The width is read at the moment of the call because an attachment changes it from 2 to
        // 16, and the block must match the ring in use. The frames left pending serve as a
        // fingerprint: if availableFrames() still gives the same count later, the same ring memory
        // is behind the transport.
        const auto width = device->outputTransport()->ringWidth();
        std::vector<float> block(std::size_t{width} * frames, 0.5F);
        return device->outputTransport()->writeOutputPlanar(block.data(), frames, width);
    }

    // The first argument is the width of the built-in rings, so a ringWidth() of 2 in a later
    // check means that no mapped ring was installed.
    std::shared_ptr<DriverDevice> device = DriverDevice::make(2, 4096);
};

// Covers the plain success path: both widths go from 2 to 16, and each region costs exactly one
// descriptor and one mapping for as long as it is held.
TEST_F(DriverAttachmentTest, TheEnginesPairAttachesAndWidensBothRings) {
    RegionFile input{inputRegion};
    RegionFile output{outputRegion};
    // The size follows from the ring: 16 channels times 16384 frames times 4 bytes per float is
    // 1048576, and 64 more bytes make 1048640. Other tests write this number out, so a layout
    // change has to fail here first.
    ASSERT_EQ(input.byteCount(), 1048640u);
    ASSERT_TRUE(device->attachMappedTransportPair(test::pairOf(input, output)));
    EXPECT_EQ(device->inputTransport()->ringWidth(), 16u);
    EXPECT_EQ(device->outputTransport()->ringWidth(), 16u);
    EXPECT_EQ(held(), (std::set<std::uint64_t>{input.identifier(), output.identifier()}));
    // The descriptors stay open after mapping, so two held regions count as two open descriptors
    // and not as none.
    EXPECT_EQ(test::openRegionDescriptors(), 2);
    EXPECT_EQ(test::regionMappings(), 2);
    // The engine published nothing: no controls.
    EXPECT_EQ(device->publishedOutputControls(), SharedOutputControlState::unavailable);
}

// An identifier that is already held is served from its mapping and not by opening the file again.
// The test proves it by removing both files between two attachments of one pair.
TEST_F(DriverAttachmentTest, TheSamePairAgainOpensNoFile) {
    RegionFile input{inputRegion};
    RegionFile output{outputRegion};
    const auto pair = test::pairOf(input, output);
    ASSERT_TRUE(device->attachMappedTransportPair(pair));
    // These ten frames are written before the second attachment so that the last check can tell
    // old memory from a newly mapped region, which would report 0.
    ASSERT_EQ(markOutputRing(10), 10u);
    // Without the files, only the mappings already held can serve.
    input.remove();
    output.remove();
    ASSERT_TRUE(device->attachMappedTransportPair(pair));
    EXPECT_EQ(held(), (std::set<std::uint64_t>{input.identifier(), output.identifier()}));
    EXPECT_EQ(test::openRegionDescriptors(), 2);
    EXPECT_EQ(test::regionMappings(), 2);
    EXPECT_EQ(device->outputTransport()->availableFrames(), 10u);  // a new ring over the same memory
}

// Reuse is decided for each side separately: the input identifier is unchanged and keeps its
// mapping, while the first output is no longer named and must go. The counts stay at 2, where a
// leaked first output would make them 3.
TEST_F(DriverAttachmentTest, ANewOutputIdentifierReusesTheInputAndReleasesTheOldOutput) {
    RegionFile input{inputRegion};
    RegionFile firstOutput{outputRegion};
    RegionFile secondOutput{outputRegion};
    ASSERT_TRUE(device->attachMappedTransportPair(test::pairOf(input, firstOutput)));
    input.remove();  // the input side must come from the held mapping
    ASSERT_TRUE(device->attachMappedTransportPair(test::pairOf(input, secondOutput)));
    EXPECT_EQ(held(), (std::set<std::uint64_t>{input.identifier(), secondOutput.identifier()}));
    EXPECT_EQ(test::openRegionDescriptors(), 2);
    EXPECT_EQ(test::regionMappings(), 2);
    EXPECT_EQ(device->outputTransport()->availableFrames(), 0u);
}

// Each case pairs one bad region with one good one on the other side. The good region may already
// be mapped when the bad one is refused, so the counts falling back to 2 also show that the good
// one was released.
TEST_F(DriverAttachmentTest, RefusedRegionsLeaveThePreviousRingsAndNothingMapped) {
    RegionFile input{inputRegion};
    RegionFile output{outputRegion};
    ASSERT_TRUE(device->attachMappedTransportPair(test::pairOf(input, output)));
    // The ten pending frames identify the output ring that must survive all the refusals below.
    ASSERT_EQ(markOutputRing(10), 10u);

    struct Case {
        const char* name;
        Options options;
        // Tells which side of the pair receives the bad file. The direction in options cannot tell
        // this, because the two wrong-direction cases put a file on the side that it was not made
        // for.
        bool onInputSide;
    };
    // Each row departs from a good region in one respect. The one-byte-short file, for instance,
    // holds 1048639 bytes while the pair names 1048640, so the size in the pair alone cannot
    // justify mapping it.
    const Case cases[] = {
        {"mode 0644", {.direction = AudioDirection::output, .mode = 0644}, false},
        {"mode 0664", {.direction = AudioDirection::input, .mode = 0664}, true},
        {"one byte short", {.direction = AudioDirection::output, .sizeAdjustment = -1}, false},
        {"4095 frames per block", {.direction = AudioDirection::output, .framesPerBlock = 4095}, false},
        {"4095 frames per block, input", {.direction = AudioDirection::input, .framesPerBlock = 4095}, true},
        {"1 channel", {.direction = AudioDirection::input, .channels = 1}, true},
        {"wrong direction on the output side", {.direction = AudioDirection::input}, false},
        {"wrong direction on the input side", {.direction = AudioDirection::output}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegionFile bad{c.options};
        // The partner always suits the other side, so a refusal can only come from the bad region.
        RegionFile good{c.onInputSide ? outputRegion : inputRegion};
        // The pair names the size the engine's layout has, whatever the bad file holds.
        const auto pair = c.onInputSide
                              ? *SharedMappedTransportPair::makeWithMappingIdentifiers(
                                    bad.identifier(), 1048640, good.identifier(), good.byteCount())
                              : *SharedMappedTransportPair::makeWithMappingIdentifiers(
                                    good.identifier(), good.byteCount(), bad.identifier(), 1048640);
        EXPECT_FALSE(device->attachMappedTransportPair(pair));
        EXPECT_EQ(held(), (std::set<std::uint64_t>{input.identifier(), output.identifier()}));
        EXPECT_EQ(test::openRegionDescriptors(), 2);
        EXPECT_EQ(test::regionMappings(), 2);
        // Ten frames here mean that the old output ring is still installed with its contents. An
        // empty replacement ring of the same width would pass a width check but show 0.
        EXPECT_EQ(device->outputTransport()->availableFrames(), 10u);
        EXPECT_EQ(device->inputTransport()->ringWidth(), 16u);
    }
}

// Follows a pair through its whole decline: files cut to nothing while mapped, rings that go
// silent, refusal of the same regions, and recovery with new ones.
TEST_F(DriverAttachmentTest, TruncatedRegionsGoSilentAreRefusedAgainAndGiveWayToAFreshPair) {
    RegionFile input{{.direction = AudioDirection::input, .prefillFrames = 100}};
    RegionFile output{outputRegion};
    ASSERT_TRUE(device->attachMappedTransportPair(test::pairOf(input, output)));
    // The registrations must exist before the files are cut. On POSIX systems, touching a mapped
    // page beyond the end of its file raises SIGBUS, which would end the test process if nothing
    // handled it.
    EXPECT_EQ(MappedRegionGuard::registeredRegions(), 2u);
    ASSERT_EQ(truncate(input.path().c_str(), 0), 0);
    ASSERT_EQ(truncate(output.path().c_str(), 0), 0);

    // Reads find nothing: the whole block is silence, counted at once, although 100 frames were pending.
    auto& inputTransport = *device->inputTransport();
    // The block starts at 1.0 so that silence has to be written into it. A read that returned 0
    // and left the buffer alone would fail the count of zeros below.
    std::vector<float> block(std::size_t{16} * 512, 1.0F);
    EXPECT_EQ(inputTransport.readInputPlanar(block.data(), 512, 16), 0u);
    EXPECT_EQ(inputTransport.underruns(), 512u);
    EXPECT_EQ(std::count(block.begin(), block.end(), 0.0F), static_cast<std::ptrdiff_t>(block.size()));

    // Writes go into zero pages nobody reads: taken until the ring is full, then dropped and counted.
    auto& outputTransport = *device->outputTransport();
    const std::vector<float> loud(std::size_t{16} * 4096, 0.5F);
    // Four writes of 4096 frames make 16384, the full capacity of the ring, so all of them are
    // accepted with no overrun. The fifth finds no room, returns 0 and adds its whole 4096 frames
    // to the overrun count.
    for (int write = 0; write < 4; ++write) {
        EXPECT_EQ(outputTransport.writeOutputPlanar(loud.data(), 4096, 16), 4096u) << write;
    }
    EXPECT_EQ(outputTransport.overruns(), 0u);
    EXPECT_EQ(outputTransport.writeOutputPlanar(loud.data(), 4096, 16), 0u);
    EXPECT_EQ(outputTransport.overruns(), 4096u);

    // The same pair again names revoked regions: refused, and the silent rings stay. So is a pair that
    // names one of them beside a fresh region.
    EXPECT_FALSE(device->attachMappedTransportPair(test::pairOf(input, output)));
    RegionFile freshInput{inputRegion};
    RegionFile freshOutput{outputRegion};
    // The fresh input is usable by itself, so this refusal comes from the revoked output. The pair
    // is taken or refused as a whole, and held() below shows that the fresh input was not kept.
    EXPECT_FALSE(device->attachMappedTransportPair(test::pairOf(freshInput, output)));
    EXPECT_EQ(held(), (std::set<std::uint64_t>{input.identifier(), output.identifier()}));
    EXPECT_EQ(outputTransport.ringWidth(), 16u);

    // Fresh regions restore audio and release the revoked mappings with their registrations.
    ASSERT_TRUE(device->attachMappedTransportPair(test::pairOf(freshInput, freshOutput)));
    EXPECT_EQ(held(), (std::set<std::uint64_t>{freshInput.identifier(), freshOutput.identifier()}));
    EXPECT_EQ(test::openRegionDescriptors(), 2);
    EXPECT_EQ(MappedRegionGuard::registeredRegions(), 2u);
    EXPECT_EQ(markOutputRing(10), 10u);
    // The reference taken before the attachment still works because the transport object stays and
    // only its ring is swapped. A count of 10, not 16384, shows that the writes landed in the
    // fresh ring and not in the full, silent one.
    EXPECT_EQ(outputTransport.availableFrames(), 10u);
}

// The link points to a region file that would be accepted under its own identifier, so being a
// link is the only ground for refusal.
TEST_F(DriverAttachmentTest, ASymbolicLinkNamedLikeARegionFileIsNotFollowed) {
    RegionFile input{inputRegion};
    RegionFile target{outputRegion};
    const auto linkIdentifier = test::randomMappingIdentifier();
    const auto linkPath = SharedMappedTransportPair::mappingName(linkIdentifier);
    std::filesystem::create_symlink(target.path(), linkPath);
    const auto pair = *SharedMappedTransportPair::makeWithMappingIdentifiers(input.identifier(), input.byteCount(),
                                                                             linkIdentifier, target.byteCount());
    EXPECT_FALSE(device->attachMappedTransportPair(pair));
    // The link was made by hand and belongs to no RegionFile, so the test has to remove it.
    std::filesystem::remove(linkPath);
    EXPECT_EQ(test::openRegionDescriptors(), 0);
    EXPECT_EQ(test::regionMappings(), 0);
    EXPECT_EQ(device->outputTransport()->ringWidth(), 2u);
}

// Every pair is tried through both entry points while a good pair is attached, which would expose
// a refusal that damages or releases what is already in use.
TEST_F(DriverAttachmentTest, PairsThatNameNoUsableRegionAreRefusedBeforeAnythingIsOpened) {
    RegionFile input{inputRegion};
    RegionFile output{outputRegion};
    ASSERT_TRUE(device->attachMappedTransportPair(test::pairOf(input, output)));
    const auto tag = SharedMappedTransportPair::mappingIdentifierTag;
    const struct {
        const char* name;
        // The pair is optional because the factories can decline to build one. Each row must get
        // past its factory, so that the refusal tested is the device's own.
        std::optional<SharedMappedTransportPair> pair;
    } cases[] = {
        {"raw output address", SharedMappedTransportPair::makeWithAddresses(input.token(), 1048640, 0x1008, 1048640)},
        {"tag alone", SharedMappedTransportPair::makeWithAddresses(tag, 1048640, output.token(), 1048640)},
        {"no such file", SharedMappedTransportPair::makeWithMappingIdentifiers(input.identifier(), 1048640,
                                                                               test::randomMappingIdentifier(), 1048640)},
        {"a held mapping asked for more bytes",
         SharedMappedTransportPair::makeWithMappingIdentifiers(input.identifier(), 1048641, output.identifier(),
                                                               1048640)},
        {"one file for both directions",
         SharedMappedTransportPair::makeWithMappingIdentifiers(output.identifier(), 1048640, output.identifier(),
                                                               1048640)},
    };
    // Mappings that are already held get no exemption: asking for 1048641 bytes of a region mapped
    // with 1048640 is refused, as is the output's file named for both sides.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.pair);
        EXPECT_FALSE(device->attachMappedTransportPair(*c.pair));
        // Passing true as the third argument forces the attachment past running I/O, so the
        // refusal here rests on the pair alone.
        EXPECT_FALSE(device->attachTransportPair(*c.pair, false, true));
        EXPECT_EQ(test::openRegionDescriptors(), 2);
        EXPECT_EQ(test::regionMappings(), 2);
    }
    EXPECT_EQ(held(), (std::set<std::uint64_t>{input.identifier(), output.identifier()}));
}

// The third argument decides whether a plain address is acceptable: 0x1008 is refused with false
// and taken with true, while address 0 is refused even with true.
TEST_F(DriverAttachmentTest, ResolvingChecksTheByteCountAndTheAddressForm) {
    RegionFile output{outputRegion};
    EXPECT_FALSE(device->resolveMappedRegion(output.token(), 0, false));
    // The operand is made 64 bits wide before the shift, since shifting a 32-bit int by 32 is
    // undefined. The result, 4294967296 bytes, is one more than an unsigned 32-bit count can hold.
    EXPECT_FALSE(device->resolveMappedRegion(output.token(), std::int64_t{1} << 32, false));
    EXPECT_FALSE(device->resolveMappedRegion(0x1008, 64, false));
    EXPECT_FALSE(device->resolveMappedRegion(0, 64, true));
    // The address is made up, so resolving must hand it back without reading from it. The result
    // is marked as already mapped and carries no identifier, which leaves no region for the device
    // to hold or release.
    const auto raw = device->resolveMappedRegion(0x1008, 64, true);
    ASSERT_TRUE(raw);
    EXPECT_TRUE(raw->alreadyMapped);
    EXPECT_FALSE(raw->mappingIdentifier);
    EXPECT_EQ(test::openRegionDescriptors(), 0);
}

// Both failures come after a usable pair was named, so the regions mapped for it have to be given
// up again when the swap does not take place.
TEST_F(DriverAttachmentTest, ALostGateOrRunningIOWithoutForceReleasesTheNewMappings) {
    RegionFile input{inputRegion};
    RegionFile output{outputRegion};
    const auto pair = test::pairOf(input, output);
    {
        // The gate is held until the inner block ends, so no attempt to take the output gate can
        // succeed during this call. The block must close before the forced attachment below, which
        // needs that gate.
        test::GateHolder holder{*device->outputTransport()};
        EXPECT_FALSE(device->attachMappedTransportPair(pair));
    }
    EXPECT_EQ(test::openRegionDescriptors(), 0);
    EXPECT_EQ(test::regionMappings(), 0);
    EXPECT_EQ(device->inputTransport()->ringWidth(), 2u);  // and the input gate was given back

    ASSERT_EQ(device->startIO(1), 0);
    // One started client is enough to refuse an unforced attachment. The only difference in the
    // successful call below is the third argument.
    EXPECT_FALSE(device->attachTransportPair(pair, false, false));
    EXPECT_EQ(test::openRegionDescriptors(), 0);
    EXPECT_TRUE(device->attachTransportPair(pair, false, true));  // forced, as every caller does
    EXPECT_EQ(device->outputTransport()->ringWidth(), 16u);
}

// An attachment also compares the controls published in the output region with those installed,
// and asks the host for a configuration change when they differ.
TEST_F(DriverAttachmentTest, PublishedControlsDecideTheTopology) {
    test::ScriptedHost host;
    device->initialize(host.ref());
    RegionFile input{inputRegion};
    RegionFile output{outputRegion};
    const auto pair = test::pairOf(input, output);
    ASSERT_TRUE(device->attachMappedTransportPair(pair));
    EXPECT_TRUE(host.requests.empty());  // nothing published, nothing changes

    const SharedOutputControlState published{true, true, 0.75F, false};
    // The state is stored in the mapped output region, so attaching the same pair again, which
    // reuses that mapping, is enough to pick it up.
    ASSERT_TRUE(device->outputTransport()->storeOutputControls(published));
    ASSERT_TRUE(device->attachMappedTransportPair(pair));
    ASSERT_EQ(host.requests.size(), 1u);
    EXPECT_EQ(host.requests[0].action, DriverDevice::outputControlsChangeAction);
    ASSERT_EQ(device->performConfigurationChange(DriverDevice::outputControlsChangeAction), 0);
    EXPECT_EQ(device->publishedOutputControls(), published);

    // A refused request fails the attachment, though the rings are already swapped.
    host.requestStatus = 1234;
    RegionFile nextOutput{outputRegion};
    // The new output region publishes no controls, while volume and mute are installed, so this
    // attachment asks to drop them. The host answers 1234 and the installed controls stay, but the
    // new output is already mapped and in use.
    EXPECT_FALSE(device->attachMappedTransportPair(test::pairOf(input, nextOutput)));
    EXPECT_EQ(held(), (std::set<std::uint64_t>{input.identifier(), nextOutput.identifier()}));
    EXPECT_EQ(device->publishedOutputControls(), published);
}

TEST_F(DriverAttachmentTest, ReleaseUnusedRegionsKeepsOnlyWhatIsNamed) {
    RegionFile input{inputRegion};
    RegionFile output{outputRegion};
    ASSERT_TRUE(device->attachMappedTransportPair(test::pairOf(input, output)));
    // The list names what to keep. The input is missing from it and is released, while 12345
    // matches nothing held and has no effect.
    device->releaseUnusedRegions({output.identifier(), 12345});
    EXPECT_EQ(held(), (std::set<std::uint64_t>{output.identifier()}));
    EXPECT_EQ(test::openRegionDescriptors(), 1);
    EXPECT_EQ(test::regionMappings(), 1);
}

}  // namespace
}  // namespace brume
