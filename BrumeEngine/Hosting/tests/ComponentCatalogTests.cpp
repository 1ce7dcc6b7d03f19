// The component catalogue: the platform listing (order, fallbacks, filters, the walk's cap), the explicit
// catalogue, the error texts, and instantiation by both paths with every way an asynchronous one can end.
#include "HostingTestSupport.hpp"

#include <Hosting/AUComponentCatalog.hpp>
#include <Hosting/AUComponentCatalogError.hpp>

#include <tuple>

namespace {

using namespace hostingtest;
using brume::AUComponentCatalog;
using brume::AUComponentCatalogError;
using brume::AUComponentDescriptor;
using brume::AudioDirection;
using Case = AUComponentCatalogError::Case;

using Listed = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::string>;

// Turns descriptors into tuples that compare field by field. The component handle is left out,
// since it cannot be known when an expected list is written down.
std::vector<Listed> listed(const std::vector<AUComponentDescriptor>& descriptors) {
    std::vector<Listed> result;
    for (const auto& d : descriptors) {
        result.emplace_back(d.type(), d.subtype(), d.manufacturer(), d.version(), d.displayName());
    }
    return result;
}

// Starts from a working pass-through component and replaces just the version and the name. An
// empty optional stands for a component that has none, which the listing has to make up for.
at::ComponentRecord record(at::AudioComponentDescription codes, std::optional<std::uint32_t> version,
                           std::optional<std::string> name) {
    auto made = at::test::passThroughRecord({codes, {}});
    made.version = version;
    made.name = std::move(name);
    return made;
}

// The built-in effects, as the listing shows them.
std::vector<Listed> builtInEffects() {
    namespace fx = at::effects;
    // The platform's output unit is missing because it is no effect. The order here is free: one
    // caller sorts the list again and the other uses its size.
    const auto standIn = at::componentManufacturer::standIn;
    return {
        {at::componentType::effect, at::componentSubType::gain, standIn, fx::version, "Gain"},
        {at::componentType::effect, at::componentSubType::equaliser, standIn, fx::version, "Three-Band Equaliser"},
        {at::componentType::effect, at::componentSubType::delay, standIn, fx::version, "Delay"},
        {at::componentType::effect, at::componentSubType::asynchronousGain, standIn, fx::version, "Gain (version 3)"},
        {at::componentType::musicEffect, at::componentSubType::gain, standIn, fx::version, "Gain"},
    };
}

// Turns a thrown catalogue error into a value that a test can compare with the one it expects.
// Other exceptions pass through and fail the test.
template <class F>
AUComponentCatalogError catalogError(F&& call) {
    try {
        call();
    } catch (const AUComponentCatalogError& error) {
        return error;
    }
    // Reached only when nothing was thrown. The failure is recorded here, so the value returned
    // next cannot make a test pass, even where unsupportedFormat is the expected error.
    ADD_FAILURE() << "no catalogue error";
    return AUComponentCatalogError::unsupportedFormat();
}

class ComponentCatalog : public HostingTest {};

// Registers components that each try one listing rule and compares the whole result with a list
// worked out by hand, so extra, missing and misplaced entries show.
TEST_F(ComponentCatalog, TheListingKeepsTheFirstOfAnIdentityFallsBackAndSortsUnsigned) {
    const auto manufacturer = fourCC("Lst1");
    std::vector<at::test::ComponentRegistration> registered;
    // Registered out of order: the listing sorts, with high-bit codes after low ones.
    registered.push_back(at::test::registerComponent(record(effectCodes(0x80000001u, manufacturer), 3, "High")));
    // These two share type, subtype and manufacturer and so count as one component. The one
    // registered first stays, although the second has the higher version.
    registered.push_back(at::test::registerComponent(record(effectCodes(fourCC("dupe"), manufacturer), 1, "First")));
    registered.push_back(at::test::registerComponent(record(effectCodes(fourCC("dupe"), manufacturer), 2, "Second")));
    registered.push_back(at::test::registerComponent(record(effectCodes(fourCC("nonm"), manufacturer), 5, std::nullopt)));
    // This record has a name, but the platform is made to hand back none. The result must be
    // "Audio Unit", as for the component without a name above.
    auto noName = record(effectCodes(fourCC("nulm"), manufacturer), 6, "ignored");
    noName.yieldsNoName = true;
    registered.push_back(at::test::registerComponent(noName));
    registered.push_back(at::test::registerComponent(record(effectCodes(fourCC("novr"), manufacturer), std::nullopt, "NoVersion")));
    registered.push_back(at::test::registerComponent(record({at::componentType::musicEffect, 0x7FFFFFFFu, manufacturer, 0, 0}, 7, "Music")));
    // Left out: a zero code, an unreadable description, an instrument.
    registered.push_back(at::test::registerComponent(record(effectCodes(0, manufacturer), 1, "ZeroSubtype")));
    // A zero in either the subtype or the manufacturer is enough for a component to be left out.
    registered.push_back(at::test::registerComponent(record(effectCodes(fourCC("zman"), 0), 1, "ZeroManufacturer")));
    // The codes are in order here; reading the description is what fails. The walk has to skip
    // this component and carry on.
    auto unreadable = record(effectCodes(fourCC("unrd"), manufacturer), 1, "Unreadable");
    unreadable.descriptionStatus = at::status::invalidComponent;
    registered.push_back(at::test::registerComponent(unreadable));
    registered.push_back(at::test::registerComponent(record({fourCC("aumu"), fourCC("inst"), manufacturer, 0, 0}, 1, "Instrument")));

    auto expected = builtInEffects();
    const auto aufx = at::componentType::effect;
    expected.emplace_back(aufx, 0x80000001u, manufacturer, 3, "High");
    expected.emplace_back(aufx, fourCC("dupe"), manufacturer, 1, "First");
    expected.emplace_back(aufx, fourCC("nonm"), manufacturer, 5, "Audio Unit");
    expected.emplace_back(aufx, fourCC("nulm"), manufacturer, 6, "Audio Unit");
    expected.emplace_back(aufx, fourCC("novr"), manufacturer, 0, "NoVersion");
    expected.emplace_back(at::componentType::musicEffect, 0x7FFFFFFFu, manufacturer, 7, "Music");
    // Codes compare as unsigned: 0x80000001 is 2147483649 and lands behind the four-letter
    // subtypes, where a signed comparison would read it as negative and put it first. Version and
    // name are not needed, as no two expected entries share all three codes.
    std::sort(expected.begin(), expected.end(), [](const Listed& a, const Listed& b) {
        return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
               std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
    });

    const AUComponentCatalog catalog;
    EXPECT_TRUE(catalog.systemCatalog());
    EXPECT_TRUE(catalog.entries().empty());
    const auto output = listed(catalog.components(AudioDirection::output));
    EXPECT_EQ(output, expected) << "the output unit and the left-out components are missing";
    // 1 and 32 are the ends of the accepted range, and a count within it does not change the
    // listing.
    for (const std::uint32_t channels : {1u, 32u}) {
        EXPECT_EQ(listed(catalog.components(AudioDirection::input, channels)), expected) << channels;
    }
}

TEST_F(ComponentCatalog, TheListingRefusesABadDirectionOrChannelCount) {
    const AUComponentCatalog catalog;
    for (const std::uint32_t channels : {0u, 33u}) {
        EXPECT_EQ(catalogError([&] { catalog.components(AudioDirection::output, channels); }),
                  AUComponentCatalogError::unsupportedFormat()) << channels;
    }
    // The channel count of 0 passed along with it is wrong as well, so the error that comes back
    // tells which check runs first.
    const auto strange = static_cast<AudioDirection>(7);
    EXPECT_EQ(catalogError([&] { catalog.components(strange, 0); }),
              AUComponentCatalogError::unsupportedDirection(strange)) << "the direction is checked first";
}

// The cap is on the components examined, not on the entries returned, and holds for the listing
// and for a look-up by codes.
TEST_F(ComponentCatalog, OneWalkLooksAtNoMoreThan1024Components) {
    std::vector<at::test::ComponentRegistration> registered;
    // Subtypes start at 1 because a zero code would be left out. With the six built-ins, 1031
    // components stand in line, 7 more than the walk takes.
    for (std::uint32_t i = 1; i <= 1025; ++i) {
        registered.push_back(at::test::registerComponent(record(effectCodes(i, fourCC("Many")), 1, "Many")));
    }
    // Six built-ins (the output unit among them) come first: 1018 registered ones fit in the walk.
    const auto all = AUComponentCatalog().components(AudioDirection::output);
    const auto many = std::count_if(all.begin(), all.end(),
                                    [](const auto& d) { return d.manufacturer() == fourCC("Many"); });
    EXPECT_EQ(many, 1018);
    // Five of the six built-ins are listed, so 1024 components examined give 1023 entries: the
    // output unit uses up a place without appearing.
    EXPECT_EQ(all.size(), builtInEffects().size() + 1018);

    // A look-up examines at most 1024 candidates of its codes as well.
    std::vector<at::test::ComponentRegistration> versions;
    // These share all their codes and differ only in version, so the look-up has to step through
    // them one by one. Version 1024 sits at index 1023, the last place within the cap.
    const auto codes = effectCodes(fourCC("vers"), fourCC("Many"));
    for (std::uint32_t version = 1; version <= 1025; ++version) {
        versions.push_back(at::test::registerComponent(record(codes, version, "Version")));
    }
    EXPECT_EQ(AUComponentCatalog::findComponent(codes.componentType, codes.componentSubType,
                                                codes.componentManufacturer, 1024),
              versions[1023].component());
    // Version 1025 is registered, but it is one candidate too far. The look-up answers with null
    // and does not throw.
    EXPECT_EQ(AUComponentCatalog::findComponent(codes.componentType, codes.componentSubType,
                                                codes.componentManufacturer, 1025),
              nullptr);
}

TEST_F(ComponentCatalog, TheErrorTextsWriteCodesInUnsignedDecimal) {
    // Type and manufacturer have the top bit set. Printed as signed numbers they would read
    // -2147483648 and -1.
    const brume::AUComponentIdentity identity{0x80000000u, 1, 0xFFFFFFFFu};
    const struct {
        AUComponentCatalogError error;
        const char* description;
        const char* plain;
    } cases[] = {
        {AUComponentCatalogError::duplicateDescriptor(identity),
         "Duplicate Audio Unit descriptor: AUComponentIdentity(type: 2147483648, subtype: 1, manufacturer: 4294967295).",
         "duplicateDescriptor(AUComponentIdentity(type: 2147483648, subtype: 1, manufacturer: 4294967295))"},
        {AUComponentCatalogError::componentNotFound({1635083896, 1, 2}),
         "Audio Unit component not found: AUComponentIdentity(type: 1635083896, subtype: 1, manufacturer: 2).",
         "componentNotFound(AUComponentIdentity(type: 1635083896, subtype: 1, manufacturer: 2))"},
        {AUComponentCatalogError::unsupportedDirection(AudioDirection::output),
         "Audio Units are not supported for the output route.", "unsupportedDirection(output)"},
        {AUComponentCatalogError::unsupportedDirection(AudioDirection::input),
         "Audio Units are not supported for the input route.", "unsupportedDirection(input)"},
        {AUComponentCatalogError::componentInstantiation(-50),
         "The Audio Unit could not be instantiated (OSStatus -50).", "componentInstantiation(-50)"},
        {AUComponentCatalogError::unsupportedFormat(), "The Audio Unit does not support Brume's audio format.",
         "unsupportedFormat"},
    };
    // An error has two texts: description() gives the full sentence, what() the terse form with
    // the case's name.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.plain);
    }
}

// An explicit catalogue checks for duplicates when it is built, filters and sorts when it lists,
// and needs the component to be installed only when it instantiates.
TEST_F(ComponentCatalog, AnExplicitCatalogueRefusesDuplicatesFiltersAndFindsItsEntries) {
    const auto codes = effectCodes(fourCC("expl"));
    EXPECT_EQ(catalogError([&] { AUComponentCatalog({descriptorOf(codes, 1), descriptorOf(codes, 2)}); }),
              AUComponentCatalogError::duplicateDescriptor(descriptorOf(codes).identity()))
        << "a different version is still the same component";

    const AUComponentDescriptor later = descriptorOf(effectCodes(fourCC("late")));
    const AUComponentDescriptor instrument{fourCC("aumu"), fourCC("inst"), fourCC("Test"), 1, "Instrument"};
    const AUComponentDescriptor musicEffect{at::componentType::musicEffect, 5, fourCC("Test"), 1, "Music"};
    // The entries come out of order and with an instrument among them. The constructor accepts
    // that and keeps all four; components() leaves the instrument out and sorts the rest.
    const AUComponentCatalog catalog({later, instrument, musicEffect, descriptorOf(codes)});
    EXPECT_FALSE(catalog.systemCatalog());
    ASSERT_EQ(catalog.entries().size(), 4u);
    EXPECT_EQ(catalog.entries()[0].component(), nullptr) << "nothing is installed yet; no error";
    EXPECT_EQ(listed(catalog.components(AudioDirection::input)),
              listed({descriptorOf(codes), later, musicEffect}));

    // Installed after the catalogue was built: looked up again when instantiated.
    const auto registration = at::test::registerComponent(at::test::passThroughRecord({effectCodes(fourCC("late")), {}}));
    const auto node = catalog.instantiate(later);
    EXPECT_NE(node.audioUnit(), nullptr);
    // No chain takes this unit over, so the test disposes of it.
    at::AudioComponentInstanceDispose(node.audioUnit());
    EXPECT_EQ(catalogError([&] { catalog.instantiate(descriptorOf(effectCodes(fourCC("none")))); }).kind(),
              Case::componentNotFound)
        << "only the catalogue's own entries";
}

using Instantiated = std::variant<brume::PreparedAUNode, AUComponentCatalogError>;

// Instantiates on a control queue, as the route coordinators do, while the test thread serves the main queue.
// Errors come back as values: nothing is thrown through a queue.
Instantiated instantiateOnControlQueue(const AUComponentDescriptor& descriptor) {
    const auto control = dispatch::Queue::create("test.control");
    // Instantiation can need the main thread while the control queue waits for the result.
    // runBlocking keeps the test thread serving the main queue meanwhile; a plain sync from here
    // would leave the two waiting for each other.
    return dispatch::VirtualTime::runBlocking([&] {
        // The return type is spelled out because the lambda returns a node in one place and an
        // error in the other, and both must become the variant.
        return control->sync([&]() -> Instantiated {
            try {
                return AUComponentCatalog().instantiate(descriptor);
            } catch (const AUComponentCatalogError& error) {
                return error;
            }
        });
    });
}

// Covers refusals before the platform is asked for an instance and failures while it makes one.
// Each must end in a catalogue error and leave no unit alive.
TEST_F(ComponentCatalog, InstantiationRefusesWhatCannotBeMade) {
    const auto codes = effectCodes(fourCC("fail"));
    auto failing = at::test::passThroughRecord({codes, {}});
    failing.instanceStatus = -1234;
    const auto failingRegistration = at::test::registerComponent(failing);
    const auto emptyCodes = effectCodes(fourCC("empt"));
    auto empty = at::test::passThroughRecord({emptyCodes, {}});
    // The platform reports success but gives no instance. There is no failing status to pass on,
    // so the catalogue answers with -50.
    empty.succeedsWithoutInstance = true;
    const auto emptyRegistration = at::test::registerComponent(empty);
    // The instrument is registered as a working component, so the refusal below comes from its
    // type alone.
    const auto instrumentCodes = at::AudioComponentDescription{fourCC("aumu"), fourCC("inst"), fourCC("Test"), 0, 0};
    const auto instrumentRegistration = at::test::registerComponent(at::test::passThroughRecord({instrumentCodes, {}}));

    // A type other than the two effect types is refused before the platform is asked anything.
    EXPECT_EQ(catalogError([&] { AUComponentCatalog().instantiate(descriptorOf(instrumentCodes)); }),
              AUComponentCatalogError::componentNotFound(descriptorOf(instrumentCodes).identity()));
    EXPECT_TRUE(at::test::unitCalls().empty());

    // A component of another version counts as not found. The error names the identity, which has
    // no version, so the expected value for 0x20000 can be built from descriptorOf(codes).
    const struct {
        const char* name;
        AUComponentDescriptor descriptor;
        AUComponentCatalogError expected;
    } cases[] = {
        {"another version", descriptorOf(codes, 0x20000),
         AUComponentCatalogError::componentNotFound(descriptorOf(codes).identity())},
        {"nothing installed", descriptorOf(effectCodes(fourCC("none"))),
         AUComponentCatalogError::componentNotFound(descriptorOf(effectCodes(fourCC("none"))).identity())},
        {"a failing instance", descriptorOf(codes), AUComponentCatalogError::componentInstantiation(-1234)},
        {"a success without an instance", descriptorOf(emptyCodes),
         AUComponentCatalogError::componentInstantiation(-50)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(catalogError([&] { AUComponentCatalog().instantiate(c.descriptor); }), c.expected) << c.name;
    }
    EXPECT_EQ(at::test::liveInstances(), 0u);
    // None of these components carries a version-3 or asynchronous flag, so the asynchronous path
    // must not have been tried.
    EXPECT_TRUE(av::test::instantiationRequests().empty());
}

TEST_F(ComponentCatalog, VersionTwoUnitsAreMadeOnTheMainThread) {
    dispatch::VirtualTime::enable();
    // The name differs from the listed "Gain", which shows that the node keeps the descriptor it
    // was asked for and not the platform's own name.
    const auto descriptor = AUComponentDescriptor{at::componentType::effect, at::componentSubType::gain,
                                                  at::componentManufacturer::standIn, at::effects::version, "My Gain"};
    const auto outcome = instantiateOnControlQueue(descriptor);
    ASSERT_TRUE(std::holds_alternative<brume::PreparedAUNode>(outcome));
    const auto& node = std::get<brume::PreparedAUNode>(outcome);
    EXPECT_EQ(node.descriptor().displayName(), "My Gain");
    // A version-2 unit has no owner object. A new node is active and starts without parameters or
    // a saved state.
    EXPECT_EQ(node.avAudioUnit(), nullptr);
    EXPECT_FALSE(node.bypassed());
    EXPECT_TRUE(node.parameters().empty());
    EXPECT_FALSE(node.audioUnitState());
    // The call came from the control queue, so a unit made on the calling thread would show up
    // here as not on the main thread.
    const auto created = instanceEventsOf(at::test::InstanceEvent::Kind::created);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_TRUE(created[0].onMainThread);
    const auto second = AUComponentCatalog().instantiate(descriptor);
    EXPECT_NE(second.id(), node.id()) << "every node gets a new id";
    at::AudioComponentInstanceDispose(node.audioUnit());
    at::AudioComponentInstanceDispose(second.audioUnit());
}

// Runs the possible endings through the same steps. Time is virtual, so the waits of 14 and 15
// seconds can be compared exactly.
TEST_F(ComponentCatalog, AsynchronousInstantiationEndsInEveryWay) {
    dispatch::VirtualTime::enable();
    using Async = at::AsynchronousInstantiation;
    const struct {
        const char* name;
        // Either of the two flags alone is enough to select the asynchronous path.
        std::uint32_t flags;
        Async behaviour;
        std::optional<std::int32_t> failure;  // none: a unit
        // The time the caller is held up. The limit is 15 seconds: a unit after 14 is still
        // accepted, while one that never comes ends in -50 once 15 have passed.
        dispatch::Duration waited;
    } cases[] = {
        {"a unit", at::componentFlags::isV3AudioUnit, Async::immediate(), std::nullopt, 0s},
        {"asks for asynchronous instantiation", at::componentFlags::requiresAsyncInstantiation, Async::immediate(),
         std::nullopt, 0s},
        {"late but in time", at::componentFlags::isV3AudioUnit, Async::after(14s), std::nullopt, 14s},
        {"a unit and an error is a success", at::componentFlags::isV3AudioUnit, Async::unitAndError(-3), std::nullopt,
         0s},
        {"an error", at::componentFlags::isV3AudioUnit, Async::errorOnly(-4321), -4321, 0s},
        {"an error code beyond 32 bits", at::componentFlags::isV3AudioUnit, Async::errorOnly(std::int64_t{1} << 40),
         std::numeric_limits<std::int32_t>::max(), 0s},
        {"nothing", at::componentFlags::isV3AudioUnit, Async::nothing(), -50, 0s},
        {"never", at::componentFlags::isV3AudioUnit, Async::never(), -50, 15s},
    };
    std::uint32_t subtype = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto codes = effectCodes(subtype++, fourCC("Asyn"), c.flags);
        auto made = at::test::passThroughRecord({codes, {}});
        made.asynchronous = c.behaviour;
        const auto registration = at::test::registerComponent(made);
        const auto started = dispatch::Time::now();
        const auto outcome = instantiateOnControlQueue(descriptorOf(codes));
        EXPECT_EQ(dispatch::Time::now() - started, c.waited);
        // A platform error code that does not fit is clamped: 2^40 becomes 2147483647. Cutting off
        // the upper bits would give 0, which reads as success.
        if (c.failure) {
            ASSERT_TRUE(std::holds_alternative<AUComponentCatalogError>(outcome));
            EXPECT_EQ(std::get<AUComponentCatalogError>(outcome),
                      AUComponentCatalogError::componentInstantiation(*c.failure));
        } else {
            ASSERT_TRUE(std::holds_alternative<brume::PreparedAUNode>(outcome));
            const auto& node = std::get<brume::PreparedAUNode>(outcome);
            ASSERT_NE(node.avAudioUnit(), nullptr);
            // The node's unit is the one inside the version-3 object, not a second instance made
            // beside it.
            EXPECT_EQ(node.audioUnit(), node.avAudioUnit()->audioUnit());
        }
        const auto requests = av::test::instantiationRequests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().options, av::instantiationOptions::loadInProcess);
        // The expected codes are built without flags: the component's flags decide the path, but
        // they are not sent on in the request.
        EXPECT_EQ(requests.back().description, effectCodes(codes.componentSubType, fourCC("Asyn")))
            << "flags and mask are 0";
    }
}

// The caller gives up at 15 seconds with -50 and the unit arrives at 20. Nobody is waiting for it
// by then, so the completion itself has to see to its release, or the unit would stay alive.
TEST_F(ComponentCatalog, ALateResultIsReleasedOnTheMainThread) {
    dispatch::VirtualTime::enable();
    const auto codes = effectCodes(fourCC("late"), fourCC("Asyn"), at::componentFlags::isV3AudioUnit);
    auto made = at::test::passThroughRecord({codes, {}});
    // Delivered on the platform's own queue, five seconds after the caller gave up.
    made.asynchronous = {at::AsynchronousInstantiation::Outcome::unit, 20s, false, -1};
    const auto registration = at::test::registerComponent(made);
    const auto outcome = instantiateOnControlQueue(descriptorOf(codes));
    ASSERT_TRUE(std::holds_alternative<AUComponentCatalogError>(outcome));
    EXPECT_EQ(std::get<AUComponentCatalogError>(outcome), AUComponentCatalogError::componentInstantiation(-50));
    // 15 + 10 = 25 seconds, which is past the delivery at 20.
    dispatch::VirtualTime::advance(10s);
    const auto created = instanceEventsOf(at::test::InstanceEvent::Kind::created);
    const auto disposed = instanceEventsOf(at::test::InstanceEvent::Kind::disposed);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_FALSE(created[0].onMainThread) << "made on the completion's thread";
    // The unit is made on another thread, so its release has to be sent over to the main thread.
    ASSERT_EQ(disposed.size(), 1u);
    EXPECT_TRUE(disposed[0].onMainThread);
    EXPECT_EQ(at::test::liveInstances(), 0u);
}

}  // namespace
