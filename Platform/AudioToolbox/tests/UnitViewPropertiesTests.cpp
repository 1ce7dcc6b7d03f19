// What a host reads from a unit to show it: the Cocoa view (property 31: its size, the record with every
// reference the caller's, the faulty answers a plug-in may give), the parameter list (3), the state fixture's
// ClassInfo answers with states serialising to an exact length, and the version-3 unit's view controller.
#include "AudioToolboxTestSupport.hpp"

#include <CoreFoundation/CoreFoundation.hpp>
#include <Foundation/PropertyListSerialization.hpp>

#include <array>
#include <cstring>

namespace attest {
namespace {

namespace cf = platform::cf;
namespace effects = at::effects;
namespace foundation = platform::foundation;
namespace property = at::unitProperty;
namespace scope = at::unitScope;
namespace status = at::status;

// The tests register components under these shared codes or pick a built-in effect, then act as a
// host would: find the component, make a unit, ask for a property's size and read it. The
// fixture's makeWith registers a declaration and keeps the registration, and make looks the
// component up by its codes. The expected statuses and byte counts follow from what was declared,
// so each test compares a declaration with the answer a host receives.
constexpr at::AudioComponentDescription viewCodes{fourCC("aufx"), fourCC("view"), fourCC("Test"), 0, 0};
constexpr const char* bundlePath = "/Library/Audio/Plug-Ins/Components/Echo.component/Contents/Resources/View.bundle";

class UnitViewProperties : public AudioToolboxTest {
protected:
    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. A
    // failed creation is therefore reported and the test goes on with whatever the unit pointer
    // holds.
    AudioUnit make(const at::AudioComponentDescription& description) {
        const auto component = at::AudioComponentFindNext(nullptr, &description);
        AudioUnit unit = nullptr;
        EXPECT_EQ(at::AudioComponentInstanceNew(component, &unit), 0);
        return unit;
    }
    // The registration has to come before make, which finds the component by the same codes.
    AudioUnit makeWith(at::CocoaViewDeclaration declaration) {
        registrations.push_back(at::test::registerComponent(at::test::cocoaViewRecord({viewCodes, {}}, declaration)));
        return make(viewCodes);
    }
    std::vector<at::test::ComponentRegistration> registrations;
};

TEST_F(UnitViewProperties, ACocoaViewRecordHoldsTheBundleAndEveryClassNameForTheCaller) {
    const auto unit = makeWith({bundlePath, {"EchoViewFactory", "EchoViewFactoryOld"}});
    std::uint32_t size = 0;
    bool writable = true;
    ASSERT_EQ(at::AudioUnitGetPropertyInfo(unit, property::cocoaUI, scope::global, 0, &size, &writable), 0);
    // One 8-byte bundle reference and two 8-byte class names: 8 + 2 * 8 = 24.
    EXPECT_EQ(size, 24u);
    EXPECT_FALSE(writable);

    // Read as raw bytes because the second name lies at offset 16, behind the bundle reference and
    // the first name.
    std::array<std::uint8_t, 24> record{};
    // Sixteen bytes would hold the bundle and the first name, yet the read is refused rather than
    // cut. The separate variable leaves size at 24 for the read that follows.
    std::uint32_t small = 16;
    EXPECT_EQ(at::AudioUnitGetProperty(unit, property::cocoaUI, scope::global, 0, record.data(), &small),
              status::invalidPropertySize) << "a buffer without room for every name";
    ASSERT_EQ(at::AudioUnitGetProperty(unit, property::cocoaUI, scope::global, 0, record.data(), &size), 0);
    EXPECT_EQ(size, 24u);
    at::AudioUnitCocoaViewInfo info{};
    cf::StringRef second = nullptr;
    std::memcpy(&info, record.data(), sizeof info);
    std::memcpy(&second, record.data() + 16, sizeof second);
    EXPECT_EQ(cf::urlGetFileSystemPath(info.mCocoaAUViewBundleLocation), bundlePath);
    EXPECT_TRUE(cf::urlHasDirectoryPath(info.mCocoaAUViewBundleLocation));
    EXPECT_EQ(cf::stringGetUTF8(info.mCocoaAUViewClass[0]), "EchoViewFactory");
    EXPECT_EQ(cf::stringGetUTF8(second), "EchoViewFactoryOld");
    // A count of 1 before the release shows that the unit kept no share in what it handed out.
    for (cf::TypeRef reference : {cf::TypeRef{info.mCocoaAUViewBundleLocation}, cf::TypeRef{info.mCocoaAUViewClass[0]},
                                  cf::TypeRef{second}}) {
        EXPECT_EQ(cf::retainCount(reference), 1) << "the caller's only";
        cf::release(reference);
    }

    EXPECT_EQ(at::AudioUnitGetPropertyInfo(unit, property::cocoaUI, scope::input, 0, &size, nullptr),
              status::invalidScope);
    EXPECT_EQ(at::AudioUnitSetProperty(unit, property::cocoaUI, scope::global, 0, record.data(), 24),
              status::propertyNotWritable);
    const auto plain = make(effects::gain);
    EXPECT_EQ(at::AudioUnitGetPropertyInfo(plain, property::cocoaUI, scope::global, 0, &size, nullptr),
              status::invalidProperty) << "a unit without a view of its own";
}

TEST_F(UnitViewProperties, FaultyCocoaViewAnswersAreAnsweredAsDeclared) {
    struct Case {
        const char* name;
        at::CocoaViewDeclaration declaration;
        OSStatus infoStatus;
        std::uint32_t infoSize;
        OSStatus readStatus;
        std::uint32_t readSize;
    };
    // Starts from a sound declaration with one class name and applies one change, so a row differs
    // from the sound one in a single respect.
    const auto fault = [](auto change) {
        at::CocoaViewDeclaration declaration{bundlePath, {"EchoViewFactory"}};
        change(declaration);
        return declaration;
    };
    // A sound answer is 16 bytes, bundle plus one name, and 8 without the name. The size call and
    // the read are declared independently: a unit whose info fails or claims 12 bytes still reads
    // 16.
    const Case cases[] = {
        {"sound", fault([](auto&) {}), 0, 16, 0, 16},
        {"no class name", fault([](auto& d) { d.classNames.clear(); }), 0, 8, 0, 8},
        {"info fails", fault([](auto& d) { d.infoStatus = -10879; }), -10879, 0, 0, 16},
        {"info too small", fault([](auto& d) { d.infoSize = 12; }), 0, 12, 0, 16},
        {"read fails", fault([](auto& d) { d.readStatus = -10878; }), 0, 16, -10878, 0},
        {"read short", fault([](auto& d) { d.readSize = 8; }), 0, 16, 0, 8},
    };
    for (const auto& c : cases) {
        // Every case uses the same codes, so the previous registration is dropped before the next
        // lookup.
        registrations.clear();
        const auto unit = makeWith(c.declaration);
        std::uint32_t size = 0;
        EXPECT_EQ(at::AudioUnitGetPropertyInfo(unit, property::cocoaUI, scope::global, 0, &size, nullptr),
                  c.infoStatus) << c.name;
        // After a failed info call the size means nothing; the zero in that row is only a filler.
        if (c.infoStatus == 0) {
            EXPECT_EQ(size, c.infoSize) << c.name;
        }
        // Four null references, 32 bytes, leave room beyond the 16 of a sound answer. Slots the
        // unit does not write stay null, so the loop below can release all four.
        std::array<cf::TypeRef, 4> record{};
        size = sizeof record;
        EXPECT_EQ(at::AudioUnitGetProperty(unit, property::cocoaUI, scope::global, 0, record.data(), &size),
                  c.readStatus) << c.name;
        if (c.readStatus == 0) {
            EXPECT_EQ(size, c.readSize) << c.name;
        }
        for (const auto reference : record) {
            cf::release(reference);  // nothing is written on a failed or short read
        }
        // The short read reports success and 8 bytes, but must leave the record as untouched as a
        // failed one.
        if (c.readStatus != 0 || c.declaration.readSize) {
            EXPECT_EQ(record, (std::array<cf::TypeRef, 4>{})) << c.name;
        }
        // The unit goes before the next pass drops the registration it was made from.
        at::AudioComponentInstanceDispose(unit);
    }
}

TEST_F(UnitViewProperties, TheParameterListGivesTheIdsInDeclaredOrder) {
    // The vector is sized from the byte count the unit reports, so comparing it checks the number
    // of ids as well as their order.
    const auto read = [](AudioUnit unit) {
        std::uint32_t size = 0;
        bool writable = true;
        EXPECT_EQ(at::AudioUnitGetPropertyInfo(unit, property::parameterList, scope::global, 0, &size, &writable), 0);
        EXPECT_FALSE(writable);
        std::vector<at::AudioUnitParameterID> ids(size / sizeof(at::AudioUnitParameterID));
        EXPECT_EQ(at::AudioUnitGetProperty(unit, property::parameterList, scope::global, 0, ids.data(), &size), 0);
        return ids;
    };
    EXPECT_EQ(read(make(effects::gain)), std::vector<at::AudioUnitParameterID>{0});
    EXPECT_EQ(read(make(effects::equaliser)), (std::vector<at::AudioUnitParameterID>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    const auto unit = make(effects::equaliser);
    // Room for eight of the equaliser's nine ids, 32 bytes of 36: the list is refused, not
    // truncated.
    std::array<at::AudioUnitParameterID, 8> small{};
    std::uint32_t size = sizeof small;
    EXPECT_EQ(at::AudioUnitGetProperty(unit, property::parameterList, scope::global, 0, small.data(), &size),
              status::invalidPropertySize);
}

TEST_F(UnitViewProperties, AStateUnitAnswersItsSourceAndStatesCanBeMadeToAnExactLength) {
    // Shared with the registered record, so a later setState or setFailure changes what the unit
    // already made answers.
    const auto source = std::make_shared<at::test::StateSource>();
    const auto registration = at::test::registerComponent(at::test::stateRecord({viewCodes, {}}, source));
    const auto unit = make(viewCodes);
    // Clears the reference first, so one left from an earlier read cannot pass for a new answer.
    const auto read = [&](cf::PropertyListRef& state) {
        std::uint32_t size = sizeof state;
        state = nullptr;
        return at::AudioUnitGetProperty(unit, property::classInfo, scope::global, 0, &state, &size);
    };
    cf::PropertyListRef state = nullptr;
    EXPECT_EQ(read(state), 0);
    EXPECT_EQ(state, nullptr) << "success without a reference";

    // 524288 is 2^19; the next length is a single byte more, which shows that the size is met
    // exactly.
    for (const std::size_t length : {std::size_t{524288}, std::size_t{524289}, std::size_t{200}}) {
        const auto made = at::test::stateOfSerializedSize(length);
        ASSERT_TRUE(made) << length;
        source->setState(made.get());
        ASSERT_EQ(read(state), 0);
        EXPECT_TRUE(cf::equal(state, made.get()));
        foundation::ErrorRef error;
        // Serialises the object the unit returned, not the one made, and so must run before that
        // reference is released.
        const auto bytes = foundation::PropertyListSerialization::dataWithPropertyList(
            state, foundation::PropertyListFormat::binary, 0, &error);
        cf::release(state);
        ASSERT_TRUE(bytes) << length;
        EXPECT_EQ(bytes->size(), length);
    }
    // The header and trailer of a binary list alone take 8 + 32 = 40 bytes.
    EXPECT_FALSE(at::test::stateOfSerializedSize(10)) << "below the smallest list";

    // The 200-byte state is still set, so the failure has to win over it.
    source->setFailure(-10867);
    EXPECT_EQ(read(state), -10867);
}

TEST_F(UnitViewProperties, OnlyTheVersionThreeGainHandsOutAViewController) {
    // Reads the registered record directly; no unit is made.
    const auto record = at::componentRecord(at::AudioComponentFindNext(nullptr, &effects::asynchronousGain));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->viewController.outcome, at::ViewControllerRequest::Outcome::controller);
    EXPECT_EQ(record->viewController.delay, dispatch::Duration::zero());
    EXPECT_EQ(at::componentRecord(at::AudioComponentFindNext(nullptr, &effects::gain))->viewController.outcome,
              at::ViewControllerRequest::Outcome::noController);
}

}  // namespace
}  // namespace attest
