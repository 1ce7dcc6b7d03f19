// The plug-in host against the test driver bundle: loading through the factory, id translation, forwarded
// answers, the derived stream configuration, driver notices and configuration changes.
#include "HALTestSupport.hpp"

#include <cstdlib>
#include <fstream>

namespace haltest {
namespace {

namespace property = hal::property;
namespace status = hal::status;
namespace scope = hal::scope;
using Error = hal::PlugInLoadError;

class PlugInHost : public HALTest {};

// A bundle folder of its own with the given Info.plist and the test driver as its executable.
class BundleFolder {
public:
    // Makes a new folder for each object, so tests running side by side do not meet. A variable
    // that is set but empty counts as unset, and `/tmp` is used.
    BundleFolder() {
        const char* root = std::getenv("BRUME_TEST_TMPDIR");
        std::filesystem::path base = root != nullptr && *root != '\0' ? root : "/tmp";
        // `mkdtemp` creates only the last part of the path, so its parent has to exist first.
        std::filesystem::create_directories(base);
        // Has to be a writable string of its own, because `mkdtemp` replaces the six X characters
        // in place.
        std::string pattern = (base / "hal-bundles-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    // The error code overload keeps a failed cleanup from throwing out of the destructor. Links
    // are removed as links, so the real driver executable they point to stays.
    ~BundleFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    // `plist` empty: no Info.plist at all. `linkExecutable` false: no executable.
    std::filesystem::path make(const std::string& name, const std::string& plist, bool linkExecutable = true) {
        // `name` must be new within this folder, because creating a link that already exists
        // throws.
        const auto bundle = path_ / (name + ".driver");
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        if (!plist.empty()) {
            // The temporary stream is closed at the end of the statement, so the file is complete
            // before the bundle is handed out.
            std::ofstream{bundle / "Contents" / "Info.plist"} << plist;
        }
        if (linkExecutable) {
            // The link keeps the name TestDriver, which is what the description has to give as its
            // executable for the bundle to load.
            std::filesystem::create_symlink(testBundle() / "Contents" / "MacOS" / "TestDriver",
                                            bundle / "Contents" / "MacOS" / "TestDriver");
        }
        return bundle;
    }

private:
    std::filesystem::path path_;
};

// Only has to agree between the two places in the description where a factory is named. One of the
// cases below breaks exactly that link.
constexpr const char* factoryUUID = "7D3C1A2E-5B4F-4C6D-9E8A-1F2B3C4D5E6F";
// The type the host looks for in a bundle. A description listing only another type is refused with
// `noFactoryForType`, although its factory is sound.
constexpr const char* plugInType = "443ABAB8-E7B3-491A-B985-BEB9187030DB";

// Writes a description in which each link of the lookup can be broken separately: the type key
// leads to a listed factory, that factory's key leads to a function name, and the function is
// looked up in the executable. An empty `executable` leaves its key out altogether. The texts go
// in without XML escaping, so they must not contain characters such as & or <.
std::string plist(const std::string& executable, const std::string& typeKey, const std::string& listedFactory,
                  const std::string& factoryKey, const std::string& function) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    if (!executable.empty()) {
        text += "<key>CFBundleExecutable</key><string>" + executable + "</string>";
    }
    text += "<key>CFPlugInFactories</key><dict><key>" + factoryKey + "</key><string>" + function + "</string></dict>";
    text += "<key>CFPlugInTypes</key><dict><key>" + typeKey + "</key><array><string>" + listedFactory +
            "</string></array></dict>";
    return text + "</dict></plist>\n";
}

// Everything but the function name is right, so a failure with this description comes from the
// executable, the function or what the function returns.
std::string plistFor(const std::string& function) {
    return plist("TestDriver", plugInType, factoryUUID, factoryUUID, function);
}

// Follows one driver from loading to unloading: the report, the references held on it, its device
// as clients see it, and the defaults that come and go with it.
TEST_F(PlugInHost, LoadsTheBundleThroughItsFactory) {
    const auto reports = hal::server::loadPlugIns(testPlugIns());
    // Stops on a wrong count, because `reports[0]` is read next.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].loaded());
    EXPECT_EQ(reports[0].bundle(), testBundle());

    // The driver's own record of what the host did to it, which shows things that clients cannot
    // read through properties.
    auto& driver = probe();
    EXPECT_TRUE(driver.initialized);
    // The factory hands over one reference and QueryInterface adds a second; giving up the first
    // leaves 1. A count of 2 would mean that the driver is never let go, and 0 that the host uses
    // an interface it does not own.
    EXPECT_EQ(driver.references, 1u) << "QueryInterface's reference stays, the factory's is released";

    const auto device = deviceForUID(testdriver::deviceUID);
    ASSERT_NE(device, hal::unknownObject);
    // Exactly this one device, so the driver's objects are not listed twice and nothing else is in
    // the way.
    EXPECT_EQ(readIDs(hal::systemObject, address(property::devices)), (std::vector{device}));
    EXPECT_EQ(readString(device, address(property::name)), "Test Device");
    EXPECT_EQ(readString(device, address(property::manufacturer)), "Test Maker");
    EXPECT_EQ(read<double>(device, address(property::nominalSampleRate)).value, 48000.0);
    // The first device that can take them becomes the defaults; the test driver is no system-sound input.
    EXPECT_EQ(read<AudioObjectID>(hal::systemObject, address(property::defaultOutputDevice)).value, device);
    EXPECT_EQ(read<AudioObjectID>(hal::systemObject, address(property::defaultSystemOutputDevice)).value, device);
    EXPECT_EQ(read<AudioObjectID>(hal::systemObject, address(property::defaultInputDevice)).value, device);

    hal::server::unloadPlugIns();
    EXPECT_TRUE(readIDs(hal::systemObject, address(property::devices)).empty());
    // `device` still holds the old id. Unloading makes it invalid, so the read answers an error
    // and does not reach into the unloaded driver.
    EXPECT_EQ(read<double>(device, address(property::nominalSampleRate)).status, status::badObject);
    // The default does not keep pointing to a device that is gone; with no other device left it
    // becomes the unknown object.
    EXPECT_EQ(read<AudioObjectID>(hal::systemObject, address(property::defaultOutputDevice)).value, hal::unknownObject);
}

// Each case breaks one step on the way to a running driver, in about the order the steps are
// taken: reading the description, finding the factory, opening the executable, calling the
// function, asking for the interface, initializing. The table checks that the error names the step
// that failed.
TEST_F(PlugInHost, RefusesBundlesThatDoNotLeadToADriver) {
    BundleFolder folder;
    struct Case {
        const char* name;
        std::string plist;
        bool linkExecutable;
        Error::Case expected;
        // The status carried by the error. It is 0 where the failure is the host's own finding,
        // and a real status only for the last two cases, which get as far as the driver's
        // interface query or Initialize.
        OSStatus status;
    };
    const std::string lower = "7d3c1a2e-5b4f-4c6d-9e8a-1f2b3c4d5e6f";
    const std::string otherUUID = "11111111-2222-3333-4444-555555555555";
    const Case cases[] = {
        {"no description", "", true, Error::Case::missingDescription, 0},
        {"not a property list", "garbage", true, Error::Case::malformedDescription, 0},
        {"no executable key", plist("", plugInType, factoryUUID, factoryUUID, "TestDriverFactory"), true,
         Error::Case::malformedDescription, 0},
        {"executable outside the bundle", plist("../TestDriver", plugInType, factoryUUID, factoryUUID, "TestDriverFactory"),
         true, Error::Case::malformedDescription, 0},
        {"another plug-in type", plist("TestDriver", otherUUID, factoryUUID, factoryUUID, "TestDriverFactory"), true,
         Error::Case::noFactoryForType, 0},
        {"listed factory not described", plist("TestDriver", plugInType, factoryUUID, otherUUID, "TestDriverFactory"),
         true, Error::Case::noFactoryForType, 0},
        {"no executable file", plistFor("TestDriverFactory"), false, Error::Case::missingExecutable, 0},
        {"function not exported", plistFor("NoSuchFactory"), true, Error::Case::missingFactoryFunction, 0},
        {"factory gives nothing", plistFor("TestDriverNullFactory"), true, Error::Case::factoryFailed, 0},
        {"no driver interface", plistFor("TestDriverNoInterfaceFactory"), true, Error::Case::noDriverInterface,
         status::noInterface},
        {"Initialize refuses", plistFor("TestDriverFailingFactory"), true, Error::Case::initializeFailed,
         status::illegalOperation},
    };
    // Gives every case a bundle of its own, Case0, Case1 and so on, since the links of two cases
    // would collide in one folder.
    int index = 0;
    for (const auto& c : cases) {
        const auto bundle = folder.make("Case" + std::to_string(index++), c.plist, c.linkExecutable);
        const auto error = hal::server::loadPlugIn(bundle);
        // An empty result means that the bundle loaded. The check stops the test then, because the
        // error is dereferenced below.
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(error->errorCase(), c.expected) << c.name << ": " << error->what();
        EXPECT_EQ(error->status(), c.status) << c.name;
        // A refused bundle must leave nothing behind. This matters most for the last case, where
        // the driver was already running code when it refused.
        EXPECT_TRUE(readIDs(hal::systemObject, address(property::devices)).empty()) << c.name;
    }
    // UUID keys are compared by value, so either case loads.
    const auto bundle = folder.make("LowerCase", plist("TestDriver", plugInType, lower, lower, "TestDriverFactory"));
    EXPECT_FALSE(hal::server::loadPlugIn(bundle).has_value());
    // Checks that the driver's device really arrived, not only that no error came back.
    EXPECT_NE(deviceForUID(testdriver::deviceUID), hal::unknownObject);
    // The text gives the case, the bundle or detail it was made with, and the status as a plain
    // decimal number.
    EXPECT_STREQ(Error(Error::Case::initializeFailed, "X", status::illegalOperation).what(),
                 "initializeFailed(X, status 1852797029)");
}

// Clients and driver number the same objects differently. The test checks ids going in, ids coming
// back inside answers, and the id 1, which means the plug-in to the driver and the system object
// to clients.
TEST_F(PlugInHost, TranslatesObjectIDsBothWays) {
    const auto device = loadTestDriver();
    // The plug-in's own ids (1 to 5) collide with the system object and each other's meaning here.
    EXPECT_NE(device, testdriver::deviceID);
    // The system object's id is reserved on the client side, so no translated object may take it.
    EXPECT_NE(device, hal::systemObject);
    const auto streams = readIDs(device, address(property::streams));
    ASSERT_EQ(streams.size(), 2u);
    // The list without a scope holds the input stream first and the output stream second; the
    // scoped lists must give the very same ids.
    EXPECT_EQ(readIDs(device, address(property::streams, scope::input)), (std::vector{streams[0]}));
    EXPECT_EQ(readIDs(device, address(property::streams, scope::output)), (std::vector{streams[1]}));
    for (const auto stream : streams) {
        EXPECT_NE(stream, testdriver::inputStreamID);
        EXPECT_NE(stream, testdriver::outputStreamID);
        // The driver answers with its own id for the device. Getting the client's id back shows
        // that ids within property data are translated too, not only the object being asked.
        EXPECT_EQ(read<AudioObjectID>(stream, address(property::owner)).value, device);
        EXPECT_EQ(read<std::uint32_t>(stream, address(property::objectClass)).value, hal::objectClass::stream);
    }
    // 1 stands for input, which fits this stream's place in the input list above.
    EXPECT_EQ(read<std::uint32_t>(streams[0], address(property::streamDirection)).value, 1u);

    const auto plugIn = read<AudioObjectID>(device, address(property::owner)).value;
    EXPECT_NE(plugIn, hal::systemObject) << "the plug-in's object 1 is not the system object";
    EXPECT_EQ(read<std::uint32_t>(plugIn, address(property::objectClass)).value, hal::objectClass::plugIn);
    EXPECT_EQ(readIDs(plugIn, address(property::devices)), (std::vector{device}));
    EXPECT_EQ(read<std::uint32_t>(hal::systemObject, address(property::objectClass)).value, hal::objectClass::system);
    // An id that was not handed out to this test is refused, not passed on to the driver.
    EXPECT_EQ(read<std::uint32_t>(98765, address(property::objectClass)).status, status::badObject);
}

// The host does not improve on what the driver says. Sizes, statuses and refusals arrive as the
// driver gave them, even where the host's own objects would act differently.
TEST_F(PlugInHost, HandsTheDriversSizesAndStatusesThrough) {
    const auto device = loadTestDriver();
    // A strict driver refuses a list read into a buffer that is too small (local objects would truncate).
    AudioObjectID first = 0;
    // Room for one id, while the device has two streams and needs eight bytes.
    std::uint32_t size = sizeof first;
    const auto streams = address(property::streams);
    EXPECT_EQ(hal::AudioObjectGetPropertyData(device, &streams, 0, nullptr, &size, &first), status::badPropertySize);
    EXPECT_EQ(size, sizeof first) << "the driver left the size alone";

    // The driver answers this property with an unusual status and a size of 3, less than the 8
    // offered. Both have to arrive unchanged: no status mapped to a known one, no size reset
    // because of the error.
    std::uint8_t odd[8] = {};
    size = sizeof odd;
    const auto oddAnswer = address(testdriver::oddAnswer);
    EXPECT_EQ(hal::AudioObjectGetPropertyData(device, &oddAnswer, 0, nullptr, &size, odd), testdriver::oddStatus);
    EXPECT_EQ(size, 3u);

    std::uint32_t dataSize = 0;
    EXPECT_EQ(hal::AudioObjectGetPropertyDataSize(device, &streams, 0, nullptr, &dataSize), 0);
    // Two streams at four bytes per id.
    EXPECT_EQ(dataSize, 8u);
    const auto unknown = address(fourCC("zzzz"));
    EXPECT_FALSE(hal::AudioObjectHasProperty(device, &unknown));
    EXPECT_EQ(hal::AudioObjectGetPropertyDataSize(device, &unknown, 0, nullptr, &dataSize), status::unknownProperty);
    // Selector and scope are right and only the element differs, so the refusal shows that the
    // element is passed on as well.
    const AudioObjectPropertyAddress otherElement{property::nominalSampleRate, scope::global, 1};
    EXPECT_EQ(read<double>(device, otherElement).status, status::unknownProperty);
    bool settable = false;
    const auto rate = address(property::nominalSampleRate);
    EXPECT_EQ(hal::AudioObjectIsPropertySettable(device, &rate, &settable), 0);
    EXPECT_TRUE(settable);
    // These two writes fail for different reasons. 22050 has the right size but is a rate the
    // driver does not take; 1.0f has four bytes where the rate is a double of eight.
    EXPECT_EQ(write(device, rate, 22050.0), status::illegalOperation);
    EXPECT_EQ(write(device, rate, 1.0f), status::badPropertySize);
    // Nothing to copy: the driver answers a zero-size read without a buffer.
    size = 0;
    const auto noInputControls = address(property::controlList, scope::input);
    // A null data pointer goes with the size of 0, and the call must succeed instead of rejecting
    // the pointer.
    EXPECT_EQ(hal::AudioObjectGetPropertyData(device, &noInputControls, 0, nullptr, &size, nullptr), 0);
    EXPECT_EQ(size, 0u);
}

// The host works out the buffer list from the formats of the driver's streams: one stream of two
// channels per direction gives one buffer of 2 for each.
TEST_F(PlugInHost, DerivesTheStreamConfigurationFromTheStreamsFormats) {
    const auto device = loadTestDriver();
    EXPECT_EQ(streamConfiguration(device, scope::input), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(streamConfiguration(device, scope::output), (std::vector<std::uint32_t>{2}));
    const auto layout = address(property::streamConfiguration, scope::output);
    // Starts true, so that the expected false has to be written by the call.
    bool settable = true;
    EXPECT_TRUE(hal::AudioObjectHasProperty(device, &layout));
    EXPECT_EQ(hal::AudioObjectIsPropertySettable(device, &layout, &settable), 0);
    EXPECT_FALSE(settable);
    // One buffer needs an 8-byte head and a 16-byte entry, 24 bytes in all. 16 bytes are refused
    // outright rather than filled in part.
    std::uint8_t tooSmall[16];
    std::uint32_t size = sizeof tooSmall;
    EXPECT_EQ(hal::AudioObjectGetPropertyData(device, &layout, 0, nullptr, &size, tooSmall), status::badPropertySize);
}

// A format write only asks for the change; the driver carries it out later. The test waits for
// that and then checks the new layout and that each changed property is announced once.
TEST_F(PlugInHost, PerformsAChannelChangeLaterAndNotifiesWhatChanged) {
    const auto device = loadTestDriver();
    const auto output = readIDs(device, address(property::streams, scope::output)).front();
    NoticeLog log;
    log.listen(device, address(property::streamConfiguration, scope::output));
    // The input side should not change. Listening to it as well makes the exact comparison of the
    // device's notices below fail if it is announced anyway.
    log.listen(device, address(property::streamConfiguration, scope::input));
    log.listen(output, address(property::virtualFormat));
    log.listen(output, address(property::physicalFormat));

    // Reads the current format and alters only the channel count, so that the other fields still
    // hold values the stream itself gave.
    auto format = read<hal::AudioStreamBasicDescription>(output, address(property::physicalFormat)).value;
    format.mChannelsPerFrame = 6;
    ASSERT_EQ(write(output, address(property::physicalFormat), format), 0);
    // The write returns before the change has been carried out. Without this wait the counters and
    // the new layout could be read too early.
    hal::server::waitUntilIdle();
    auto& driver = probe();
    EXPECT_EQ(driver.channelChangesPerformed, 1u);
    EXPECT_EQ(driver.performedInsideRequest, 0u) << "the change runs later, not inside the write";
    EXPECT_EQ(streamConfiguration(device, scope::output), (std::vector<std::uint32_t>{6}));
    EXPECT_EQ(streamConfiguration(device, scope::input), (std::vector<std::uint32_t>{2}));

    EXPECT_EQ(log.heard(device), (std::vector{address(property::streamConfiguration, scope::output)}));
    // The driver's own 'sfmt' notice and what the re-read found make one notice: 'sfmt' is heard once.
    const auto streamHeard = log.heard(output);
    // The count together with the two lookups means one notice for each format and no duplicate,
    // while their order is left open.
    EXPECT_EQ(streamHeard.size(), 2u);
    EXPECT_TRUE(contains(streamHeard, address(property::virtualFormat)));
    EXPECT_TRUE(contains(streamHeard, address(property::physicalFormat)));
}

// A new rate breaks the relation between sample time and host time, so the driver has to start a
// new time line and show it by a new seed.
TEST_F(PlugInHost, PerformsARateChangeOnANewTimeLine) {
    const auto device = loadTestDriver();
    const auto before = hal::test::zeroTimeStamp(device);
    ASSERT_TRUE(before.has_value());
    // The starting value, so that the 2 at the end stands for exactly one new time line.
    EXPECT_EQ(before->seed, 1u);
    NoticeLog log;
    log.listen(device, address(property::nominalSampleRate));
    ASSERT_EQ(write(device, address(property::nominalSampleRate), 96000.0), 0);
    EXPECT_EQ(log.heard(device), (std::vector{address(property::nominalSampleRate)}));
    EXPECT_EQ(probe().rateChangesPerformed, 1u);
    EXPECT_EQ(read<double>(device, address(property::nominalSampleRate)).value, 96000.0);
    // Without a new seed, a client would go on calculating from time stamps taken at the old rate.
    EXPECT_EQ(hal::test::zeroTimeStamp(device)->seed, 2u);
}

// The driver starts without controls and adds one on request. The test follows the list of
// controls, then the new control itself, whose single write changes two properties.
TEST_F(PlugInHost, ControlsAppearAfterTheirChangeAndTheirNoticesCarryBothAddresses) {
    const auto device = loadTestDriver();
    EXPECT_TRUE(readIDs(device, address(property::controlList, scope::output)).empty());
    NoticeLog log;
    // The change is announced for the global scope and for the output scope, and each is listened
    // to separately, since neither registration covers the other address.
    log.listen(device, address(property::controlList));
    log.listen(device, address(property::controlList, scope::output));
    ASSERT_EQ(write(device, address(testdriver::showControls), std::uint32_t{1}), 0);
    const auto heard = log.heard(device);
    EXPECT_TRUE(contains(heard, address(property::controlList)));
    EXPECT_TRUE(contains(heard, address(property::controlList, scope::output)));
    EXPECT_EQ(probe().controlChangesPerformed, 1u);

    const auto controls = readIDs(device, address(property::controlList, scope::output));
    ASSERT_EQ(controls.size(), 1u);
    const auto volume = controls[0];
    // Objects that appear later get translated ids just like those present at loading.
    EXPECT_NE(volume, testdriver::volumeControlID);
    EXPECT_EQ(read<std::uint32_t>(volume, address(property::objectClass)).value, fourCC("vlme"));
    EXPECT_EQ(read<AudioObjectID>(volume, address(property::owner)).value, device);

    // A log of its own, so that the device's notices do not mix with the control's. The wildcard
    // covers the selector only; scope and element are fixed.
    NoticeLog volumeLog;
    volumeLog.listen(volume, {hal::selectorWildcard, scope::global, hal::mainElement});
    EXPECT_EQ(write(volume, address(testdriver::volumeScalar), 0.5f), 0);
    // `notices` keeps together the addresses that arrived in one call, where `heard` gives the
    // addresses alone. This is needed to show that scalar and decibels came in one notice and not
    // in two.
    const auto notices = volumeLog.notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].addresses,
              (std::vector{address(testdriver::volumeScalar), address(testdriver::volumeDecibels)}));
    EXPECT_EQ(read<float>(volume, address(testdriver::volumeScalar)).value, 0.5f);
}

}  // namespace
}  // namespace haltest
