// The component registry: searching with wildcards and flag masks in registration order, what a record
// makes its component answer, instances and their log, hidden components and injected statuses.
#include "AudioToolboxTestSupport.hpp"

#include <CoreFoundation/String.hpp>

#include <thread>

namespace attest {
namespace {

namespace cf = platform::cf;
using at::AudioComponentDescription;
using at::ComponentRecord;

// A unit that answers everything with success and counts what reached it.
class Inert : public at::UnitBase {
public:
    // Only initialize is counted. The counter belongs to the test and must be alive whenever a
    // unit is initialised; null means no counting.
    explicit Inert(int* initialized = nullptr) : initialized_(initialized) {}
    OSStatus getPropertyInfo(at::AudioUnitPropertyID, at::AudioUnitScope, at::AudioUnitElement, std::uint32_t& size,
                             bool& writable) override {
        size = 4;
        writable = true;
        return 0;
    }
    // Neither the buffer nor the size is touched, so a caller sees its own values again with a
    // status of 0.
    OSStatus getProperty(at::AudioUnitPropertyID, at::AudioUnitScope, at::AudioUnitElement, void*, std::uint32_t&) override {
        return 0;
    }
    OSStatus setProperty(at::AudioUnitPropertyID, at::AudioUnitScope, at::AudioUnitElement, const void*,
                         std::uint32_t) override {
        return 0;
    }
    OSStatus initialize() override {
        if (initialized_ != nullptr) {
            ++*initialized_;
        }
        return 0;
    }
    OSStatus uninitialize() override { return 0; }
    OSStatus render(at::AudioUnitRenderActionFlags*, const at::AudioTimeStamp*, std::uint32_t, std::uint32_t,
                    at::AudioBufferList*) noexcept override {
        return 0;
    }

private:
    int* initialized_;
};

// Gives a complete, working record. Tests that need a faulty one change single fields of the
// returned value before registering it.
ComponentRecord effect(std::uint32_t subtype, std::uint32_t manufacturer, std::uint32_t flags = 0) {
    ComponentRecord record;
    record.description = {fourCC("aufx"), subtype, manufacturer, flags, 0};
    record.version = 0x20003;
    record.name = "Effect";
    // Each call makes a new Inert, so instances of one component share no state.
    record.factory = [] { return std::make_unique<Inert>(); };
    return record;
}

// Each component found is the starting point of the next search, and null both starts and ends the
// walk. The search is taken by value, so callers can pass a braced list.
std::vector<at::AudioComponent> findAll(AudioComponentDescription search) {
    std::vector<at::AudioComponent> found;
    for (auto c = at::AudioComponentFindNext(nullptr, &search); c != nullptr; c = at::AudioComponentFindNext(c, &search)) {
        found.push_back(c);
    }
    return found;
}

class ComponentRegistry : public AudioToolboxTest {};

TEST_F(ComponentRegistry, FindsInRegistrationOrderWithWildcardsAndMasks) {
    // A registration keeps its component in the registry only as long as the object lives, so each
    // result has to be held in a variable. The delay is not const because it is moved away further
    // down.
    const auto gain = at::test::registerComponent(effect(fourCC("gain"), fourCC("Brme")));
    auto delay = at::test::registerComponent(effect(fourCC("dely"), fourCC("Brme"), 0x4));
    const auto other = at::test::registerComponent(effect(fourCC("gain"), fourCC("Othr"), 0x8));
    const auto builtIn = at::AudioComponentFindNext(nullptr, &halOutput);
    ASSERT_NE(builtIn, nullptr);
    // The built-in effects, in their order.
    namespace effects = at::effects;
    const auto find = [](const AudioComponentDescription& d) { return at::AudioComponentFindNext(nullptr, &d); };
    const auto bGain = find(effects::gain);
    const auto bEqualiser = find(effects::equaliser);
    const auto bDelay = find(effects::delay);
    const auto bAsync = find(effects::asynchronousGain);
    const auto bMusic = find(effects::musicEffectGain);
    using List = std::vector<at::AudioComponent>;
    // Pins both the number and the order of the built-in effects; the lists below rely on it, as
    // built-ins come before whatever a test registers.
    ASSERT_EQ(findAll({0, 0, fourCC("Stdn"), 0, 0}), (List{bGain, bEqualiser, bDelay, bAsync, bMusic}));

    struct Case {
        const char* name;
        AudioComponentDescription search;
        std::vector<at::AudioComponent> expected;
    };
    // Zero in type, subtype or manufacturer matches anything. Flags match when they agree with the
    // search in the bits of the mask: searching 0x8 under mask 0x4 compares 0 with bit 0x4, so the
    // delay (0x4) drops out while the other gain (0x8) stays.
    const Case cases[] = {
        {"everything, built-ins first",
         {0, 0, 0, 0, 0},
         {builtIn, bGain, bEqualiser, bDelay, bAsync, bMusic, gain.component(), delay.component(), other.component()}},
        {"one type",
         {fourCC("aufx"), 0, 0, 0, 0},
         {bGain, bEqualiser, bDelay, bAsync, gain.component(), delay.component(), other.component()}},
        {"one subtype", {0, fourCC("gain"), 0, 0, 0}, {bGain, bMusic, gain.component(), other.component()}},
        {"one manufacturer", {0, 0, fourCC("Brme"), 0, 0}, {gain.component(), delay.component()}},
        {"exact", {fourCC("aufx"), fourCC("dely"), fourCC("Brme"), 0, 0}, {delay.component()}},
        {"flag 0x4 set", {0, 0, 0, 0x4, 0x4}, {bAsync, delay.component()}},
        {"flag 0x4 clear", {fourCC("aufx"), 0, 0, 0, 0x4}, {bGain, bEqualiser, bDelay, gain.component(), other.component()}},
        {"flags outside the mask ignored",
         {fourCC("aufx"), 0, 0, 0x8, 0x4},
         {bGain, bEqualiser, bDelay, gain.component(), other.component()}},
        {"no such type", {fourCC("zzzz"), 0, 0, 0, 0}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(findAll(c.search), c.expected) << c.name;
    }
    EXPECT_EQ(at::AudioComponentFindNext(nullptr, nullptr), nullptr);

    // Hidden components are skipped; a component no longer registered is gone from the search.
    at::test::hideComponent(halOutput);
    // Hiding does not unregister: once shown again, the search returns the same handle as before.
    EXPECT_EQ(at::AudioComponentFindNext(nullptr, &halOutput), nullptr);
    at::test::showComponent(halOutput);
    EXPECT_EQ(at::AudioComponentFindNext(nullptr, &halOutput), builtIn);
    // The handle is copied out first, because the next block ends the registration: the local
    // takes it over and is destroyed at the closing brace.
    const auto stale = delay.component();
    { auto gone = std::move(delay); }
    EXPECT_EQ(findAll({0, 0, fourCC("Brme"), 0, 0}), (std::vector{gain.component()}));
    AudioComponentDescription description{};
    EXPECT_EQ(at::AudioComponentGetDescription(stale, &description), at::status::invalidComponent);
    // The description began as zeros, which match every component, so null here means that a walk
    // from a vanished component ends and does not start over.
    EXPECT_EQ(at::AudioComponentFindNext(stale, &description), nullptr);
}

TEST_F(ComponentRegistry, RecordsDecideWhatTheirComponentsAnswer) {
    auto plain = effect(fourCC("gain"), fourCC("Brme"), 0xC);
    auto bare = effect(fourCC("bare"), fourCC("Brme"));
    // Without a version or a name the matching calls must fail, and descriptionStatus replaces the
    // answer of the description call with -1.
    bare.version.reset();
    bare.name.reset();
    bare.descriptionStatus = -1;
    const auto a = at::test::registerComponent(plain);
    const auto b = at::test::registerComponent(bare);

    // Filled with ones so that each field has to be overwritten, including the mask, which comes
    // back as 0.
    AudioComponentDescription description{1, 1, 1, 1, 1};
    EXPECT_EQ(at::AudioComponentGetDescription(a.component(), &description), 0);
    EXPECT_EQ(description, (AudioComponentDescription{fourCC("aufx"), fourCC("gain"), fourCC("Brme"), 0xC, 0}));
    std::uint32_t version = 0;
    EXPECT_EQ(at::AudioComponentGetVersion(a.component(), &version), 0);
    EXPECT_EQ(version, 0x20003u);
    cf::StringRef name = nullptr;
    ASSERT_EQ(at::AudioComponentCopyName(a.component(), &name), 0);
    EXPECT_EQ(cf::stringGetUTF8(name), "Effect");
    // The name was copied for the caller, who has to release it.
    cf::release(name);

    // The sevens show that a refused call leaves the caller's description alone.
    AudioComponentDescription untouched{7, 7, 7, 7, 7};
    EXPECT_EQ(at::AudioComponentGetDescription(b.component(), &untouched), -1);
    EXPECT_EQ(untouched.componentType, 7u);
    EXPECT_NE(at::AudioComponentGetVersion(b.component(), &version), 0);
    EXPECT_NE(at::AudioComponentCopyName(b.component(), &name), 0);
    EXPECT_EQ(at::AudioComponentGetVersion(b.component(), nullptr), at::status::parameterError);

    auto nameless = effect(fourCC("nonm"), fourCC("Brme"));
    nameless.yieldsNoName = true;
    const auto c = at::test::registerComponent(nameless);
    // A non-null filler, never to be dereferenced: it proves that the call itself stores null when
    // it succeeds without a name.
    name = reinterpret_cast<cf::StringRef>(1);
    EXPECT_EQ(at::AudioComponentCopyName(c.component(), &name), 0) << "success, but no name";
    EXPECT_EQ(name, nullptr);
}

TEST_F(ComponentRegistry, AWalkReachesEveryOneOfManyComponentsInRegistrationOrder) {
    // The vector keeps all registrations alive during the walk. Subtypes count from 1 because 0
    // would be a wildcard in a search, and each differs so that the last can be recognised.
    std::vector<at::test::ComponentRegistration> registered;
    for (std::uint32_t i = 1; i <= 1025; ++i) {
        registered.push_back(at::test::registerComponent(effect(i, fourCC("Many"))));
    }
    const auto all = findAll({0, 0, 0, 0, 0});
    // Six built-ins are the HAL output unit and the five effects. The size must be asserted before
    // the loop, which reads up to index 6 + 1024 = 1030.
    ASSERT_EQ(all.size(), 6u + 1025u) << "the built-ins, then every registered one";
    for (std::size_t i = 0; i < registered.size(); ++i) {
        ASSERT_EQ(all[6 + i], registered[i].component()) << i;
    }
    AudioComponentDescription last{};
    ASSERT_EQ(at::AudioComponentGetDescription(all.back(), &last), 0);
    EXPECT_EQ(last.componentSubType, 1025u);
}

TEST_F(ComponentRegistry, TheLogShowsInstancesMadeAndDisposedOnTheMainThreadThroughASyncHop) {
    namespace effects = at::effects;
    dispatch::VirtualTime::enable();
    const auto control = dispatch::Queue::create("test.control");
    const auto component = at::AudioComponentFindNext(nullptr, &effects::gain);
    // Runs the work on the main queue by way of the control queue, both hops synchronous, and
    // passes its status back. The test thread is inside runBlocking meanwhile and serves the main
    // queue, so the inner sync can finish.
    const auto onMain = [&](auto work) {
        return dispatch::VirtualTime::runBlocking(
            [&] { return control->sync([&] { return dispatch::Queue::main()->sync(work); }); });
    };
    AudioUnit unit = nullptr;
    ASSERT_EQ(onMain([&] { return at::AudioComponentInstanceNew(component, &unit); }), 0);
    ASSERT_EQ(onMain([&] { return at::AudioComponentInstanceDispose(unit); }), 0);
    AudioUnit stray = nullptr;
    // One hop only: the instance is made on the control queue, giving a third event to set against
    // the first two. It is left for TearDown to dispose.
    ASSERT_EQ(dispatch::VirtualTime::runBlocking(
                  [&] { return control->sync([&] { return at::AudioComponentInstanceNew(component, &stray); }); }),
              0);
    const auto events = at::test::instanceEvents();
    ASSERT_EQ(events.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(events[i].onMainThread) << i;
        EXPECT_EQ(events[i].thread, std::this_thread::get_id()) << "the test thread serves the main queue";
        // The event carries the component's description, so a disposal can still be told apart
        // after the instance is gone.
        EXPECT_EQ(events[i].component, effects::gain);
    }
    EXPECT_EQ(events[1].kind, at::test::InstanceEvent::Kind::disposed);
    EXPECT_FALSE(events[2].onMainThread) << "made on the control queue itself";
}

TEST_F(ComponentRegistry, InstancesComeAndGoWithTheirLog) {
    // Three ways to get no instance: a status of the record's own, success that yields nothing,
    // and a record without a factory.
    auto failing = effect(fourCC("fail"), fourCC("Brme"));
    failing.instanceStatus = fourCC("nope");
    auto empty = effect(fourCC("empt"), fourCC("Brme"));
    empty.succeedsWithoutInstance = true;
    auto factoryless = effect(fourCC("none"), fourCC("Brme"));
    factoryless.factory = nullptr;
    const auto good = at::test::registerComponent(effect(fourCC("gain"), fourCC("Brme")));
    const auto bad = at::test::registerComponent(failing);
    const auto nothing = at::test::registerComponent(empty);
    const auto broken = at::test::registerComponent(factoryless);

    // The filler is not a real handle; it shows that the call resets the result to null even when
    // it fails.
    AudioUnit unit = reinterpret_cast<AudioUnit>(1);
    EXPECT_EQ(at::AudioComponentInstanceNew(bad.component(), &unit), static_cast<OSStatus>(fourCC("nope")));
    EXPECT_EQ(unit, nullptr);
    unit = reinterpret_cast<AudioUnit>(1);
    EXPECT_EQ(at::AudioComponentInstanceNew(nothing.component(), &unit), 0);
    EXPECT_EQ(unit, nullptr) << "success without an instance";
    EXPECT_EQ(at::AudioComponentInstanceNew(broken.component(), &unit), at::status::invalidComponent);
    EXPECT_EQ(at::AudioComponentInstanceNew(good.component(), nullptr), at::status::parameterError);

    AudioUnit first = nullptr;
    ASSERT_EQ(at::AudioComponentInstanceNew(good.component(), &first), 0);
    AudioUnit second = nullptr;
    // Joining at once makes the second handle and its log entry visible to this thread and fixes
    // the order of events. A failed ASSERT leaves only the lambda, so the count of live instances
    // below is what catches it in the test body.
    std::thread([&] { ASSERT_EQ(at::AudioComponentInstanceNew(good.component(), &second), 0); }).join();
    EXPECT_EQ(at::test::liveInstances(), 2u);
    EXPECT_EQ(at::AudioComponentInstanceGetComponent(first), good.component());
    EXPECT_EQ(at::AudioComponentInstanceDispose(first), 0);
    EXPECT_EQ(at::AudioComponentInstanceDispose(first), at::status::invalidInstance) << "a stale handle is refused";
    EXPECT_EQ(at::AudioUnitInitialize(first), at::status::invalidInstance);

    const auto events = at::test::instanceEvents();
    // Three events: two creations and one disposal. The four refused or empty creations and the
    // second disposal of the same handle leave no entry.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, at::test::InstanceEvent::Kind::created);
    EXPECT_EQ(events[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(events[0].onMainThread);
    EXPECT_NE(events[1].thread, std::this_thread::get_id());
    EXPECT_FALSE(events[1].onMainThread);
    EXPECT_EQ(events[2].kind, at::test::InstanceEvent::Kind::disposed);
    EXPECT_EQ(events[2].component.componentSubType, fourCC("gain"));

    at::test::reset();
    EXPECT_EQ(at::test::liveInstances(), 0u) << "reset disposes what a test left";
    EXPECT_EQ(at::AudioComponentInstanceDispose(second), at::status::invalidInstance);
}

TEST_F(ComponentRegistry, InjectedStatusesReplaceTheUnitsAnswer) {
    int initialized = 0;
    auto record = effect(fourCC("gain"), fourCC("Brme"));
    // Units made from this record count into the test's own variable, which tells whether an
    // Initialize got through to them.
    record.factory = [&initialized] { return std::make_unique<Inert>(&initialized); };
    const auto gain = at::test::registerComponent(record);
    using at::test::UnitOperation;
    // Names a type only, so an injection under it reaches every effect, the built-in ones
    // included.
    const AudioComponentDescription anyEffect{fourCC("aufx"), 0, 0, 0, 0};

    at::test::injectUnitStatus(anyEffect, UnitOperation::instanceNew(), -1);
    AudioUnit unit = nullptr;
    EXPECT_EQ(at::AudioComponentInstanceNew(gain.component(), &unit), -1);
    // A status of 0 removes the injection; it does not force success, and the next call goes to
    // the factory again.
    at::test::injectUnitStatus(anyEffect, UnitOperation::instanceNew(), 0);
    ASSERT_EQ(at::AudioComponentInstanceNew(gain.component(), &unit), 0);

    // Per component, then one unit's own injection over it; 0 clears.
    at::test::injectUnitStatus(anyEffect, UnitOperation::initialize(), -2);
    at::test::injectUnitStatus(unit, UnitOperation::initialize(), -3);
    // The unit's own -3 wins over the component's -2. Clearing the first uncovers the second, and
    // clearing that lets the call through, so of three Initialize calls one is counted.
    EXPECT_EQ(at::AudioUnitInitialize(unit), -3);
    at::test::injectUnitStatus(unit, UnitOperation::initialize(), 0);
    EXPECT_EQ(at::AudioUnitInitialize(unit), -2);
    at::test::injectUnitStatus(anyEffect, UnitOperation::initialize(), 0);
    EXPECT_EQ(at::AudioUnitInitialize(unit), 0);
    EXPECT_EQ(initialized, 1) << "an injected status never reaches the unit";

    // Set-property injections name one id, scope and element.
    const std::uint32_t value = 1;
    at::test::injectUnitStatus(unit, UnitOperation::setProperty(8, 1, 0), -4);
    // The injection is for id 8, scope 1, element 0. Changing the scope to 2 or the id to 14
    // already misses it, and the call reaches Inert, which answers 0.
    EXPECT_EQ(at::AudioUnitSetProperty(unit, 8, 1, 0, &value, 4), -4);
    EXPECT_EQ(at::AudioUnitSetProperty(unit, 8, 2, 0, &value, 4), 0);
    EXPECT_EQ(at::AudioUnitSetProperty(unit, 14, 1, 0, &value, 4), 0);

    // Render injections also reach instances made before them.
    at::test::injectUnitStatus(anyEffect, UnitOperation::render(), -5);
    // The unit was made before this injection, so the status has to be looked up at each render
    // and not fixed when the instance is made.
    EXPECT_EQ(at::AudioUnitRender(unit, nullptr, nullptr, 0, 16, nullptr), -5);
    at::test::injectUnitStatus(anyEffect, UnitOperation::render(), 0);
    EXPECT_EQ(at::AudioUnitRender(unit, nullptr, nullptr, 0, 16, nullptr), 0);
    EXPECT_EQ(at::AudioUnitRender(nullptr, nullptr, nullptr, 0, 16, nullptr), at::status::invalidInstance);
}

TEST_F(ComponentRegistry, LogsEveryUnitCallWithItsAnswer) {
    const auto gain = at::test::registerComponent(effect(fourCC("gain"), fourCC("Brme")));
    using Kind = at::test::UnitCall::Kind;
    AudioUnit unit = nullptr;
    ASSERT_EQ(at::AudioComponentInstanceNew(gain.component(), &unit), 0);
    const std::uint32_t value = 7;
    // The injected refusal is there to show that the log keeps the status the caller got, not the
    // one the unit would have given.
    at::test::injectUnitStatus(unit, at::test::UnitOperation::setProperty(14, 0, 0), -4);
    EXPECT_EQ(at::AudioUnitSetProperty(unit, 14, 0, 0, &value, 4), -4);
    EXPECT_EQ(at::AudioUnitInitialize(unit), 0);
    // Inert implements neither start nor stop, so both are refused; the refusals are logged like
    // any other call.
    EXPECT_EQ(at::AudioOutputUnitStart(unit), at::status::unsupportedOperation);
    EXPECT_EQ(at::AudioOutputUnitStop(unit), at::status::unsupportedOperation);
    EXPECT_EQ(at::AudioUnitUninitialize(unit), 0);
    EXPECT_EQ(at::AudioComponentInstanceDispose(unit), 0);
    EXPECT_EQ(at::AudioUnitInitialize(unit), at::status::invalidInstance);

    // Each entry holds kind, unit, id, scope, element, the bytes set and the status. The value 7
    // appears as 7, 0, 0, 0, lowest byte first. The last entry is the call on the disposed unit,
    // whose old handle is only compared here. Injecting a status adds no entry.
    const std::vector<at::test::UnitCall> expected{
        {Kind::instanceNew, unit, 0, 0, 0, {}, 0},
        {Kind::setProperty, unit, 14, 0, 0, {7, 0, 0, 0}, -4},
        {Kind::initialize, unit, 0, 0, 0, {}, 0},
        {Kind::start, unit, 0, 0, 0, {}, at::status::unsupportedOperation},
        {Kind::stop, unit, 0, 0, 0, {}, at::status::unsupportedOperation},
        {Kind::uninitialize, unit, 0, 0, 0, {}, 0},
        {Kind::dispose, unit, 0, 0, 0, {}, 0},
        {Kind::initialize, unit, 0, 0, 0, {}, at::status::invalidInstance},
    };
    EXPECT_EQ(at::test::unitCalls(), expected);
    at::test::reset();
    EXPECT_TRUE(at::test::unitCalls().empty());
}

}  // namespace
}  // namespace attest
