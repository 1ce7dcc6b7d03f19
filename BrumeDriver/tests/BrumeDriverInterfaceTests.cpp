// The driver through its outer shell: the factory, the interface table's argument checks and reference
// counting, the exported entry points' order of checks, the I/O dispatch under the real-time guard, and the
// input reads that skip a stale backlog.
#include "BrumeDriverInterface.hpp"

#include <BrumeTest/RealtimeGuard.hpp>
#include <CoreFoundation/CoreFoundation.hpp>
#include <Mach/HostClock.hpp>

#include "BrumeDriverState.hpp"
#include "DriverTestSupport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace brume {
namespace {

namespace asp = platform::audioserverplugin;
namespace cf = platform::cf;
using asp::fourCC;

constexpr std::uint32_t glob = fourCC("glob");
constexpr std::uint32_t outp = fourCC("outp");
constexpr std::int32_t ok = 0;
constexpr std::int32_t nope = asp::status::illegalOperation;
constexpr std::int32_t who = asp::status::unknownProperty;
constexpr std::int32_t badObject = asp::status::badObject;
constexpr std::int32_t badSize = asp::status::badPropertySize;
constexpr std::int32_t unop = asp::status::unsupportedOperation;
constexpr std::uint32_t rite = asp::ioOperation::writeMix;
constexpr std::uint32_t read = asp::ioOperation::readInput;

// One driver made by the factory, as the audio server would have it, released to zero at the end.
class BrumeDriverInterfaceTest : public ::testing::Test {
protected:
    // The factory hands over one reference, so each test starts with a count of 1. The null check
    // has to come before stateOf, which is given the driver reference to look into.
    void SetUp() override {
        driver = static_cast<asp::AudioServerPlugInDriverRef>(
            BrumeFactory(nullptr, cf::uuidGetConstantUUIDWithBytes(asp::plugInTypeUUID)));
        ASSERT_NE(driver, nullptr);
        state = BrumeDriverInterface::stateOf(driver);
        ASSERT_NE(state, nullptr);
    }
    // Releases until the count reaches 0, so a test may leave extra references behind. A test that
    // has already destroyed the driver must set the pointer to null, or this loop would call
    // through freed memory.
    void TearDown() override {
        if (driver != nullptr) {
            while (table().Release(driver) != 0) {
            }
        }
    }

    // The driver reference points to a pointer to the table, hence the two dereferences. The
    // reference itself, not the table, is what each operation takes as its first argument.
    const asp::AudioServerPlugInDriverInterface& table() const { return **driver; }
    // Kept out of SetUp because some tests need a driver that has not been initialized. A failed
    // ASSERT here returns from this helper only; the calling test goes on.
    void initialize() { ASSERT_EQ(table().Initialize(driver, host.ref()), ok); }
    DriverDevice& device() const { return state->device(); }

    asp::AudioServerPlugInDriverRef driver = nullptr;
    // Borrowed from the driver: it dies with the last release and must not be used after that.
    BrumeDriverState* state = nullptr;
    // A member rather than a local, so it outlives the releases in TearDown.
    test::ScriptedHost host;
};

TEST(BrumeDriverFactory, MakesADriverOnlyForThePlugInType) {
    EXPECT_EQ(BrumeFactory(nullptr, nullptr), nullptr);
    EXPECT_EQ(BrumeFactory(nullptr, cf::uuidGetConstantUUIDWithBytes(asp::driverInterfaceUUID)), nullptr);
    // A string object cast to a UUID reference: not null, yet of the wrong type, so a null check
    // alone would let it through.
    const auto text = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("443ABAB8-E7B3-491A-B985-BEB9187030DB"));
    EXPECT_EQ(BrumeFactory(nullptr, reinterpret_cast<cf::UUIDRef>(text.get())), nullptr);

    // A UUID object of its own with the type's bytes serves as well as the constant.
    const auto type = cf::Retained<cf::UUIDRef>::adopt(cf::uuidCreateFromUUIDBytes(asp::plugInTypeUUID));
    auto* made = static_cast<asp::AudioServerPlugInDriverRef>(BrumeFactory(nullptr, type.get()));
    ASSERT_NE(made, nullptr);
    // The reserved slot is how the table's operations find their state; an empty one makes them
    // fail, as a later test shows.
    EXPECT_NE((*made)->reserved, nullptr);
    EXPECT_EQ((*made)->Release(made), 0u);
}

TEST_F(BrumeDriverInterfaceTest, QueryInterfaceAnswersTheDriverAndBaseInterfacesOnly) {
    // Starts out non-null, so the null expected after the refused query must have been written by
    // the driver.
    void* out = &out;
    EXPECT_EQ(table().QueryInterface(driver, asp::driverInterfaceUUID, nullptr), -50);
    // The COM code for an interface that is not supported. The count stays at 1 below, so a
    // refused query takes no reference.
    EXPECT_EQ(table().QueryInterface(driver, asp::plugInTypeUUID, &out), static_cast<std::int32_t>(0x80004002u));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(state->referenceCount(), 1);

    out = nullptr;
    EXPECT_EQ(table().QueryInterface(driver, asp::baseInterfaceUUID, &out), ok);
    EXPECT_EQ(out, driver);
    EXPECT_EQ(state->referenceCount(), 2);
    // Gives back the reference the query took, from 2 to 1, and leaves the last one to TearDown.
    EXPECT_EQ(table().Release(driver), 1u);
}

TEST_F(BrumeDriverInterfaceTest, TwoReleasesAfterAQueryDestroyTheDriver) {
    void* out = nullptr;
    ASSERT_EQ(table().QueryInterface(driver, asp::driverInterfaceUUID, &out), ok);
    EXPECT_EQ(state->referenceCount(), 2);
    EXPECT_EQ(table().Release(driver), 1u);
    // The function pointer is copied out first, because the release that reaches 0 also frees the
    // table it came from.
    const auto release = table().Release;
    EXPECT_EQ(release(driver), 0u);  // state, table and reference freed: the sanitizer build would see a second free
    // Tells TearDown that there is nothing left to release.
    driver = nullptr;
}

// The count runs 1, 0, -1, 0, 1, 0. Only the last step, a table release going from exactly 1 to 0,
// may destroy the driver; the state is still read and counted up in between.
TEST_F(BrumeDriverInterfaceTest, ReleasingPastZeroDestroysNothingASecondTime) {
    // The entry point alone takes the count to 0 and destroys nothing.
    EXPECT_EQ(Brume_Release(state), 0u);
    // A table release below zero answers 0 but is not the release from 1 to 0.
    EXPECT_EQ(table().Release(driver), 0u);
    // The raw count does go negative, though Release answered 0; reading it also relies on the
    // state still being alive.
    EXPECT_EQ(state->referenceCount(), -1);
    // From -1 to 0, so two calls are needed to get back to one real reference.
    EXPECT_EQ(Brume_AddRef(state), 0u);
    EXPECT_EQ(Brume_AddRef(state), 1u);
    // Only now does the driver go, once.
    EXPECT_EQ(table().Release(driver), 0u);
    driver = nullptr;
}

TEST_F(BrumeDriverInterfaceTest, EntryPointsWithoutAStateAnswerTheirOwnStatus) {
    std::uint32_t size = 0;
    std::uint8_t data[8] = {};
    double sampleTime = 0;
    std::uint64_t hostTime = 0;
    std::uint64_t seed = 0;
    alignas(8) std::uint8_t pair[24] = {};
    // This entry point returns status and size in one 64-bit value, so the error sits in the high
    // half and the size in the low half is 0.
    EXPECT_EQ(Brume_GetPropertyDataSize(nullptr, 2, glob, fourCC("nsrt")), std::int64_t{nope} << 32);
    // The two counting calls return a count, not a status, so without a state they answer 0.
    EXPECT_EQ(Brume_AddRef(nullptr), 0u);
    EXPECT_EQ(Brume_Release(nullptr), 0u);
    EXPECT_EQ(Brume_Initialize(nullptr, host.ref()), nope);
    EXPECT_FALSE(Brume_HasProperty(nullptr, 2, glob, fourCC("nsrt")));
    EXPECT_FALSE(Brume_IsPropertySettable(nullptr, 2, glob, fourCC("nsrt")));
    EXPECT_EQ(Brume_GetPropertyData(nullptr, 2, glob, fourCC("nsrt"), 8, &size, data), nope);
    EXPECT_EQ(Brume_GetPropertyDataWithQualifier(nullptr, 2, glob, fourCC("nsrt"), 0, nullptr, 8, &size, data), nope);
    EXPECT_EQ(Brume_SetPropertyData(nullptr, 2, glob, fourCC("nsrt"), 8, data), nope);
    EXPECT_EQ(Brume_PerformConfigurationChange(nullptr, fourCC("QMSR")), nope);
    EXPECT_EQ(Brume_AbortConfigurationChange(nullptr, fourCC("QMSR")), nope);
    EXPECT_EQ(Brume_GetZeroTimestamp(nullptr, &sampleTime, &hostTime, &seed), nope);
    EXPECT_EQ(Brume_DoIOOperation(nullptr, 4, rite, 16, data), nope);
    EXPECT_EQ(Brume_AttachMappedTransportPair(nullptr, pair), nope);
    // Starting and stopping answer a bad object here, unlike the illegal operation of the calls
    // above; the two must not be merged into one default.
    EXPECT_EQ(Brume_StartIO(nullptr, 2, 1), badObject);
    EXPECT_EQ(Brume_StopIO(nullptr, 2, 1), badObject);
    Brume_Destroy(nullptr);

    // A table whose reserved slot is empty reaches no state either.
    asp::AudioServerPlugInDriverInterface empty = table();
    // A copy of the real table, so the calls below run the real functions and only the lookup of
    // the state fails. The driver under test keeps its own table untouched.
    empty.reserved = nullptr;
    asp::AudioServerPlugInDriverInterface* emptyRef = &empty;
    asp::AudioObjectID device = 0;
    EXPECT_EQ(empty.CreateDevice(&emptyRef, nullptr, nullptr, &device), nope);
    EXPECT_EQ(empty.AddDeviceClient(&emptyRef, 2, nullptr), badObject);
    EXPECT_EQ(empty.Release(&emptyRef), 0u);
    // Here the driver reference itself is null, one step earlier than the empty slot, with the
    // same answer.
    EXPECT_EQ(empty.CreateDevice(nullptr, nullptr, nullptr, &device), nope);
}

TEST_F(BrumeDriverInterfaceTest, DataSizeIsPackedStatusHighSizeLow) {
    // With status 0 the high half is empty and the packed value is simply the size: 96 bytes, six
    // ranges of two doubles.
    EXPECT_EQ(Brume_GetPropertyDataSize(state, 2, glob, fourCC("nsr#")), 96);
    EXPECT_EQ(Brume_GetPropertyDataSize(state, 9, glob, fourCC("nsr#")), std::int64_t{badObject} << 32);
    EXPECT_EQ(Brume_GetPropertyDataSize(state, 2, outp, fourCC("nsr#")), std::int64_t{who} << 32);

    std::uint32_t size = 0xDEAD;
    const asp::AudioObjectPropertyAddress rates{fourCC("nsr#"), glob, 0};
    EXPECT_EQ(table().GetPropertyDataSize(driver, 2, 0, &rates, 0, nullptr, &size), ok);
    EXPECT_EQ(size, 96u);
    const asp::AudioObjectPropertyAddress unknown{fourCC("nsr#"), outp, 0};
    EXPECT_EQ(table().GetPropertyDataSize(driver, 2, 0, &unknown, 0, nullptr, &size), who);
    // The error also overwrites the size with 0, so a caller that ignores the status does not act
    // on the old 0xDEAD.
    EXPECT_EQ(size, 0u);
}

TEST_F(BrumeDriverInterfaceTest, ValueQuestionsCheckInTheirOrder) {
    // One question with the status it must give and the size it must leave behind. The two flags
    // say whether the out pointers are passed or null.
    struct Case {
        const char* name;
        std::uint32_t object;
        std::uint32_t scope;
        char selector[5];
        std::uint32_t inSize;
        bool outSize;
        bool outData;
        std::int32_t status;
        std::uint32_t reportedSize;  // 0xDEAD: left alone
    };
    // The first three rows also break a later check, so their status shows which check ran first.
    // Row two, for instance, has a bad object and a size of 0, and must answer for the object. In
    // the fifth row the size 8 is already written when the missing data pointer is refused; in the
    // sixth a null data pointer is fine because there is nothing to copy.
    const Case cases[] = {
        {"no out-size pointer comes first", 9, glob, "zzzz", 0, false, false, nope, 0xDEAD},
        {"then the object", 9, glob, "nsrt", 0, true, true, badObject, 0xDEAD},
        {"then the property", 2, outp, "nsrt", 0, true, true, who, 0xDEAD},
        {"then the size", 2, glob, "nsrt", 7, true, true, badSize, 0xDEAD},
        {"then the out size is set", 2, glob, "nsrt", 8, true, false, nope, 8},
        {"a size of 0 ends there", 4, glob, "ownd", 0, true, false, ok, 0},
        {"all present", 2, glob, "nsrt", 8, true, true, ok, 8},
    };
    for (const auto& c : cases) {
        // Reset for each row, so a size left alone can be told from one that was written.
        std::uint32_t size = 0xDEAD;
        std::uint8_t data[8] = {};
        EXPECT_EQ(Brume_GetPropertyDataWithQualifier(state, c.object, c.scope, fourCC(c.selector), 0, nullptr,
                                                     c.inSize, c.outSize ? &size : nullptr, c.outData ? data : nullptr),
                  c.status)
            << c.name;
        EXPECT_EQ(size, c.reportedSize) << c.name;
    }
}

TEST_F(BrumeDriverInterfaceTest, TableOperationsCheckAddressesElementsAndOutPointers) {
    const asp::AudioObjectPropertyAddress rate{fourCC("nsrt"), glob, 0};
    // The same property on element 1. The driver has its properties on element 0 only, so this
    // address must count as unknown throughout.
    const asp::AudioObjectPropertyAddress element1{fourCC("nsrt"), glob, 1};
    bool flag = true;
    std::uint32_t size = 0xDEAD;
    double value = 0;

    EXPECT_TRUE(table().HasProperty(driver, 2, 0, &rate));
    EXPECT_FALSE(table().HasProperty(driver, 2, 0, &element1));
    EXPECT_FALSE(table().HasProperty(driver, 2, 0, nullptr));

    EXPECT_EQ(table().IsPropertySettable(driver, 2, 0, nullptr, &flag), nope);
    EXPECT_EQ(table().IsPropertySettable(driver, 2, 0, &rate, nullptr), nope);
    EXPECT_EQ(table().IsPropertySettable(driver, 2, 0, &element1, &flag), who);
    // The flag started as true, so the refusal has cleared it.
    EXPECT_FALSE(flag);
    EXPECT_EQ(table().IsPropertySettable(driver, 2, 0, &rate, &flag), ok);
    EXPECT_TRUE(flag);

    EXPECT_EQ(table().GetPropertyDataSize(driver, 2, 0, nullptr, 0, nullptr, &size), nope);
    EXPECT_EQ(table().GetPropertyDataSize(driver, 2, 0, &rate, 0, nullptr, nullptr), nope);
    EXPECT_EQ(table().GetPropertyDataSize(driver, 2, 0, &element1, 0, nullptr, &size), who);
    EXPECT_EQ(size, 0u);

    size = 0xDEAD;
    EXPECT_EQ(table().GetPropertyData(driver, 2, 0, nullptr, 0, nullptr, 8, &size, &value), nope);
    EXPECT_EQ(table().GetPropertyData(driver, 2, 0, &rate, 0, nullptr, 8, nullptr, &value), nope);
    // The table checks its pointers before it asks for the value, so the size stays at 0xDEAD. The
    // entry point for the same question, given a null data pointer, has already reported 8.
    EXPECT_EQ(table().GetPropertyData(driver, 2, 0, &rate, 0, nullptr, 8, &size, nullptr), nope);
    EXPECT_EQ(size, 0xDEADu);
    EXPECT_EQ(table().GetPropertyData(driver, 2, 0, &element1, 0, nullptr, 8, &size, &value), who);
    // An unknown property, unlike a missing pointer, does reset the size to 0.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(table().GetPropertyData(driver, 2, 0, &rate, 0, nullptr, 8, &size, &value), ok);
    EXPECT_EQ(value, 48000.0);

    const double newRate = 96000.0;
    EXPECT_EQ(table().SetPropertyData(driver, 2, 0, nullptr, 0, nullptr, 8, &newRate), nope);
    EXPECT_EQ(table().SetPropertyData(driver, 2, 0, &element1, 0, nullptr, 8, &newRate), who);
    // Neither refused write may leave a rate waiting for a configuration change.
    EXPECT_EQ(device().pendingSampleRate(), std::nullopt);

    asp::AudioObjectID id = 0;
    EXPECT_EQ(table().CreateDevice(driver, nullptr, nullptr, nullptr), nope);
    // Answers 2, the id of the device the calls above have been using, and accepts a null
    // description.
    EXPECT_EQ(table().CreateDevice(driver, nullptr, nullptr, &id), ok);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(table().DestroyDevice(driver, 3), badObject);
    EXPECT_EQ(table().AddDeviceClient(driver, 3, nullptr), badObject);
    EXPECT_EQ(table().RemoveDeviceClient(driver, 2, nullptr), ok);

    bool inPlace = true;
    EXPECT_EQ(table().WillDoIOOperation(driver, 2, 1, rite, nullptr, &inPlace), nope);
    EXPECT_EQ(table().WillDoIOOperation(driver, 3, 1, rite, &flag, &inPlace), badObject);
    // An operation the driver does not do is not an error: the status is ok and both answers are
    // false. Both were true before the call, so both were written.
    EXPECT_EQ(table().WillDoIOOperation(driver, 2, 1, fourCC("mixo"), &flag, &inPlace), ok);
    EXPECT_FALSE(flag || inPlace);
    EXPECT_EQ(table().WillDoIOOperation(driver, 2, 1, read, &flag, &inPlace), ok);
    EXPECT_TRUE(flag && inPlace);
    EXPECT_EQ(table().BeginIOOperation(driver, 3, 1, rite, 16, nullptr), badObject);
    EXPECT_EQ(table().EndIOOperation(driver, 3, 1, rite, 16, nullptr), badObject);

    double sampleTime = 0;
    std::uint64_t hostTime = 0;
    EXPECT_EQ(table().GetZeroTimeStamp(driver, 2, 1, &sampleTime, &hostTime, nullptr), nope);
    EXPECT_EQ(table().StartIO(driver, 3, 1), badObject);
    EXPECT_EQ(table().StopIO(driver, 2, 1), nope);  // never started
    // An action code the driver does not know is refused, whereas aborting a known one succeeds
    // even with nothing pending.
    EXPECT_EQ(table().AbortDeviceConfigurationChange(driver, 2, fourCC("QMXX"), nullptr), nope);
    EXPECT_EQ(table().PerformDeviceConfigurationChange(driver, 2, fourCC("QMSR"), nullptr), nope);  // nothing pending
}

TEST_F(BrumeDriverInterfaceTest, TransportPairArrivesAsOneDataObjectOfExactly24Bytes) {
    const test::RegionFile input{{.direction = AudioDirection::input}};
    const test::RegionFile output{{.direction = AudioDirection::output}};
    const auto pair = test::pairOf(input, output);
    // One byte longer than the pair, so the 25-byte object below can be made without reading past
    // the end.
    std::uint8_t pairBytes[25] = {};
    std::memcpy(pairBytes, &pair, 24);
    const auto data = [&](std::size_t length) {
        return cf::Retained<cf::DataRef>::adopt(cf::dataCreate(pairBytes, static_cast<cf::Index>(length)));
    };
    const auto exact = data(24);
    const auto short23 = data(23);
    const auto long25 = data(25);
    const auto string = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("not a data object, 24 chars"));
    // Addresses with nothing mapped for this test behind them; the pair has to be refused, not
    // followed.
    const auto untaggedPair = *SharedMappedTransportPair::makeWithAddresses(0x1000, 8, 0x2000, 8);
    const auto untagged = cf::Retained<cf::DataRef>::adopt(
        cf::dataCreate(reinterpret_cast<const std::uint8_t*>(&untaggedPair), 24));

    // Sets the property as a host would: the value is the 8-byte reference to the data object, not
    // the 24 bytes inside it.
    const auto set = [&](std::uint32_t object, std::uint32_t scope, std::uint32_t inSize, const void* reference) {
        // The reference itself at an odd address.
        std::uint8_t holder[9] = {};
        // Copies the pointer's own bytes to offset 1, so the driver cannot count on an aligned
        // pointer and has to copy it out as well.
        std::memcpy(holder + 1, &reference, 8);
        const asp::AudioObjectPropertyAddress address{fourCC("qmtr"), scope, 0};
        return table().SetPropertyData(driver, object, 0, &address, 0, nullptr, inSize, holder + 1);
    };
    EXPECT_EQ(set(2, glob, 8, short23.get()), badSize);
    EXPECT_EQ(set(2, glob, 8, long25.get()), badSize);
    EXPECT_EQ(set(2, glob, 8, string.get()), badSize);
    EXPECT_EQ(set(2, glob, 8, nullptr), badSize);
    // The object is right but the stated size is that of the pair; the property's value is a
    // reference, so only 8 fits.
    EXPECT_EQ(set(2, glob, 24, exact.get()), badSize);
    // From here the data is good and only the object, then the scope, is wrong.
    EXPECT_EQ(set(3, glob, 8, exact.get()), badObject);
    EXPECT_EQ(set(2, outp, 8, exact.get()), who);
    EXPECT_EQ(set(2, glob, 8, untagged.get()), nope);
    const asp::AudioObjectPropertyAddress address{fourCC("qmtr"), glob, 0};
    EXPECT_EQ(table().SetPropertyData(driver, 2, 0, &address, 0, nullptr, 8, nullptr), badSize);
    // A refused pair must leave the driver's own 2-channel ring in place; width 16 below is the
    // sign that the regions were taken over.
    EXPECT_EQ(device().outputTransport()->ringWidth(), 2u) << "nothing attached yet";

    EXPECT_EQ(set(2, glob, 8, exact.get()), ok);
    EXPECT_EQ(device().outputTransport()->ringWidth(), 16u);
    EXPECT_EQ(device().inputTransport()->ringWidth(), 16u);
}

TEST_F(BrumeDriverInterfaceTest, AttachEntryPointTakesAnAlignedTaggedPair) {
    const test::RegionFile input{{.direction = AudioDirection::input}};
    const test::RegionFile output{{.direction = AudioDirection::output}};
    const auto pair = test::pairOf(input, output);
    alignas(8) std::uint8_t bytes[32] = {};
    // An offset of 4 in an 8-aligned array gives a pair with valid contents at a misaligned
    // address, so alignment is the only reason left to refuse it.
    std::memcpy(bytes + 4, &pair, 24);
    EXPECT_EQ(Brume_AttachMappedTransportPair(state, nullptr), nope);
    EXPECT_EQ(Brume_AttachMappedTransportPair(state, bytes + 4), nope);
    const auto untagged = *SharedMappedTransportPair::makeWithAddresses(0x1000, 8, 0x2000, 8);
    EXPECT_EQ(Brume_AttachMappedTransportPair(state, &untagged), nope);
    EXPECT_EQ(Brume_AttachMappedTransportPair(state, &pair), ok);
    EXPECT_EQ(device().outputTransport()->ringWidth(), 16u);
}

TEST_F(BrumeDriverInterfaceTest, ConfigurationChangesAndTheClockGoThroughTheDevice) {
    initialize();
    const asp::AudioObjectPropertyAddress rate{fourCC("nsrt"), glob, 0};
    const double newRate = 96000.0;
    ASSERT_EQ(table().SetPropertyData(driver, 2, 0, &rate, 0, nullptr, 8, &newRate), ok);
    // Setting the rate only files a request with the host; the device changes its rate when the
    // change is performed.
    EXPECT_EQ(host.requests, (std::vector<test::ScriptedHost::Request>{{2, fourCC("QMSR")}}));
    EXPECT_EQ(Brume_AbortConfigurationChange(state, fourCC("QMSR")), ok);
    // The abort dropped the pending rate, so there is nothing to perform, and the rate has to be
    // set again below.
    EXPECT_EQ(Brume_PerformConfigurationChange(state, fourCC("QMSR")), nope);
    ASSERT_EQ(table().SetPropertyData(driver, 2, 0, &rate, 0, nullptr, 8, &newRate), ok);
    EXPECT_EQ(Brume_PerformConfigurationChange(state, fourCC("QMSR")), ok);
    EXPECT_EQ(device().sampleRate(), 96000.0);
    // Nothing is pending any more, and aborting each of the known actions still succeeds.
    for (const std::uint64_t action : {fourCC("QMCH"), fourCC("QMCT"), fourCC("QMSR")}) {
        EXPECT_EQ(Brume_AbortConfigurationChange(state, action), ok);
    }

    // Below any valid answer, so the check at the end shows that a time was written.
    double sampleTime = -1;
    std::uint64_t hostTime = 0;
    std::uint64_t seed = 0;
    EXPECT_EQ(Brume_GetZeroTimestamp(state, &sampleTime, &hostTime, nullptr), nope);
    EXPECT_EQ(Brume_GetZeroTimestamp(state, &sampleTime, &hostTime, &seed), ok);
    EXPECT_EQ(seed, 2u);
    EXPECT_GE(sampleTime, 0.0);

    EXPECT_EQ(Brume_StartIO(state, 2, 5), ok);
    EXPECT_TRUE(Brume_HasProperty(state, 2, glob, fourCC("goin")));
    EXPECT_EQ(Brume_StopIO(state, 2, 5), ok);
    // Client 5 has already stopped, so a second stop is refused instead of taking the count of
    // running clients below zero.
    EXPECT_EQ(Brume_StopIO(state, 2, 5), nope);
}

TEST_F(BrumeDriverInterfaceTest, DoIOOperationChecksInOrder) {
    // Room for 4097 frames of 32 channels, so even the one-too-many request has memory behind it.
    std::vector<float> buffer(32 * 4097, 0.5F);
    const auto io = [&](std::uint32_t stream, std::uint32_t operation, std::uint32_t frames, bool withBuffer = true) {
        return table().DoIOOperation(driver, 2, stream, 1, operation, frames, nullptr,
                                     withBuffer ? buffer.data() : nullptr, nullptr);
    };
    // Order matters in the calls below: Initialize comes first, then the frame count (0 is ok,
    // above 4096 is a bad size), and only then whether stream and operation belong together.
    EXPECT_EQ(io(4, rite, 0), nope) << "before Initialize, even for 0 frames";
    EXPECT_EQ(io(4, rite, 512), nope);
    initialize();
    EXPECT_EQ(io(4, rite, 512, false), nope);
    EXPECT_EQ(io(5, rite, 0), ok) << "0 frames before the stream";
    EXPECT_EQ(io(5, rite, 4097), badSize) << "the frame limit before the stream";
    EXPECT_EQ(io(4, rite, 4097), badSize);
    EXPECT_EQ(io(5, rite, 512), unop);
    // Both stream and operation exist, but stream 3 takes only input reads and stream 4 only
    // output writes.
    EXPECT_EQ(io(3, rite, 512), unop);
    EXPECT_EQ(io(4, read, 512), unop);
    EXPECT_EQ(io(4, fourCC("mixo"), 512), unop);
    EXPECT_EQ(table().DoIOOperation(driver, 3, 4, 1, rite, 512, nullptr, buffer.data(), nullptr), badObject);
    EXPECT_EQ(device().outputTransport()->availableFrames(), 0u) << "nothing written so far";

    // Exactly at the limit: 4096 frames are accepted and all of them arrive in the ring.
    EXPECT_EQ(io(4, rite, 4096), ok);
    EXPECT_EQ(device().outputTransport()->availableFrames(), 4096u);
    EXPECT_EQ(io(3, read, 4096), ok);
    // The input ring is empty, so the read succeeds with silence in place of the 0.5 that was
    // there and counts all 4096 frames as underruns.
    EXPECT_EQ(buffer[0], 0.0F);
    EXPECT_EQ(device().inputTransport()->underruns(), 4096u);
}

// An input read that does not follow on from the previous one (the first since I/O started, or one more than
// twice its duration after the previous read, on the host clock) serves the newest frames of the input ring,
// not the backlog that piled up while nobody read; reads that follow on skip nothing.
TEST_F(BrumeDriverInterfaceTest, InputReadsThatDoNotFollowOnSkipTheStaleBacklog) {
    // Restores the real clock in its destructor, so a failed ASSERT that leaves the test early
    // does not freeze time for the tests after it.
    struct ManualClock {
        ManualClock() { platform::mach::setManualTime(1'000'000'000); }
        ~ManualClock() { platform::mach::resetClock(); }
    } clock;
    initialize();
    auto& input = *device().inputTransport();
    std::uint64_t written = 0;  // the engine's side: frame i carries the value i on both channels
    const auto engineWrites = [&](std::uint32_t frames) {
        std::vector<float> planes(2 * frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Planar layout: channel 0 fills the first half and channel 1 starts at index frames.
            // The values stay below 7300, which a float holds exactly, so each sample tells its
            // frame number.
            planes[i] = planes[frames + i] = static_cast<float>(written + i);
        }
        ASSERT_EQ(input.writeInputPlanar(planes.data(), frames, 2), frames);
        written += frames;
    };
    std::vector<float> buffer(2 * 512);
    const auto firstFrameRead = [&] { return static_cast<std::uint64_t>(buffer[0]); };
    const auto later = [](std::uint64_t nanoseconds) { platform::mach::advanceManualTime(nanoseconds); };

    ASSERT_EQ(Brume_StartIO(state, 2, 7), ok);
    engineWrites(3000);
    EXPECT_REALTIME_SAFE(Brume_DoIOOperation(state, 3, read, 512, buffer.data()));
    // Of 3000 pending frames the oldest 2488 are dropped and frames 2488 to 2999 are served, which
    // empties the ring.
    EXPECT_EQ(firstFrameRead(), 3000u - 512u) << "the first read since I/O started";
    EXPECT_EQ(input.skippedFrames(), 3000u - 512u);

    engineWrites(1100);
    // One period of 512 frames at 48 kHz, well within the limit of two, so the read takes 3000 to
    // 3511 and leaves 588 pending.
    later(10'666'667);
    ASSERT_EQ(Brume_DoIOOperation(state, 3, read, 512, buffer.data()), ok);
    EXPECT_EQ(firstFrameRead(), 3000u) << "follows on: nothing skipped";
    // The limit is 1024 / 48000 s, or 21,333,333.3 ns, so this gap is the longest whole number of
    // nanoseconds that still follows on. The read leaves 76 frames.
    later(21'333'333);  // just under twice 512 frames at 48 kHz
    ASSERT_EQ(Brume_DoIOOperation(state, 3, read, 512, buffer.data()), ok);
    EXPECT_EQ(firstFrameRead(), 3512u);
    EXPECT_EQ(input.skippedFrames(), 3000u - 512u);

    engineWrites(2000);  // 2076 pending
    // Far over the limit, so 2076 - 512 = 1564 frames are skipped and the read starts at frame
    // 5588.
    later(100'000'000);
    EXPECT_REALTIME_SAFE(Brume_DoIOOperation(state, 3, read, 512, buffer.data()));
    EXPECT_EQ(firstFrameRead(), written - 512);
    EXPECT_EQ(input.skippedFrames(), 3000u - 512u + 2076u - 512u);

    // Stopped and started again at once: still the first read of a new run.
    ASSERT_EQ(Brume_StopIO(state, 2, 7), ok);
    ASSERT_EQ(Brume_StartIO(state, 2, 7), ok);
    engineWrites(600);
    // The clock has not moved since the last read, so only the restart can cause this skip, of 600
    // - 512 = 88 frames.
    ASSERT_EQ(Brume_DoIOOperation(state, 3, read, 512, buffer.data()), ok);
    EXPECT_EQ(firstFrameRead(), written - 512);
    EXPECT_EQ(input.skippedFrames(), 3000u - 512u + 2076u - 512u + 88u);
    // A second client joining a running device starts nothing new.
    engineWrites(600);
    ASSERT_EQ(Brume_StartIO(state, 2, 8), ok);
    later(10'666'667);
    ASSERT_EQ(Brume_DoIOOperation(state, 3, read, 512, buffer.data()), ok);
    // All 600 pending frames are kept and the read starts at 6700; a wrongly detected new run
    // would have started at 6788.
    EXPECT_EQ(firstFrameRead(), written - 600);
    // Each read found at least 512 frames pending, the fewest being 588, so skipping must not have
    // cost any audio it needed.
    EXPECT_EQ(input.underruns(), 0u);
    EXPECT_EQ(device().outputTransport()->skippedFrames(), 0u);
}

TEST_F(BrumeDriverInterfaceTest, IOAllocatesNothingAndTakesNoBlockingLock) {
    initialize();
    // Fits the widest stream tried below, 16 channels of 512 frames.
    std::vector<float> buffer(16 * 512, 0.25F);
    const auto run = [&](const char* what) {
        SCOPED_TRACE(what);
        // The widths go up and down and mostly differ from the ring's, so the guarded calls also
        // have to handle a stream and a ring of unequal width.
        for (const std::uint32_t channels : {2u, 16u, 1u, 6u}) {
            for (const std::uint32_t stream : {3u, 4u}) {
                // A request only leaves a pending change; performing it puts the width into
                // effect. Both run outside the guard, since only the I/O itself must be real-time
                // safe.
                ASSERT_EQ(device().requestStreamChannels(stream, channels), ok);
                ASSERT_EQ(Brume_PerformConfigurationChange(state, fourCC("QMCH")), ok);
            }
            EXPECT_REALTIME_SAFE(Brume_DoIOOperation(state, 4, rite, 512, buffer.data()));
            EXPECT_REALTIME_SAFE(Brume_DoIOOperation(state, 3, read, 512, buffer.data()));
        }
    };
    // Must run before the attach below, which replaces the driver's own rings with the mapped
    // ones.
    run("the driver's own rings");
    const test::RegionFile input{{.direction = AudioDirection::input, .prefillFrames = 1024}};
    const test::RegionFile output{{.direction = AudioDirection::output}};
    const auto pair = test::pairOf(input, output);
    ASSERT_EQ(Brume_AttachMappedTransportPair(state, &pair), ok);
    run("the engine's 16-channel rings");
}

}  // namespace
}  // namespace brume
