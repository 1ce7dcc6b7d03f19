// Asynchronous instantiation on the manual clock, waited for the way a host waits (a semaphore with a
// deadline, on a queue of its own): the six ways a completion can go, where it runs, a late completion
// whose instance goes on the main thread, the owner whose last release disposes the instance, and the
// request log.
#include <AVFoundation/AVAudioUnit.hpp>
#include <AVFoundation/InstantiationTestControls.hpp>

#include <AudioToolbox/AudioToolbox.hpp>

#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace {

namespace at = platform::audiotoolbox;
namespace av = platform::avfoundation;
namespace dispatch = platform::dispatch;
namespace foundation = platform::foundation;
using namespace std::chrono_literals;
using at::fourCC;

// The fixture turns the virtual clock on, a test component is registered with a chosen behaviour
// where one is needed, and instantiateAndWait makes the request and hands back the Carrier it
// shares with the completion handler. The assertions compare that carrier with the count of live
// instances and with the log of created and disposed instances. Since a wait can run out before
// the completion arrives, the carrier is held jointly, and who drops it last decides when and on
// which thread the unit goes.
constexpr at::AudioComponentDescription codes{fourCC("aufx"), fourCC("asyn"), fourCC("Test"), 0, 0};

// What a host's completion handler keeps: the result, where it arrived, and a semaphore to wait on.
struct Carrier {
    // Starts at zero, so a wait ends by the handler's signal or by its deadline.
    dispatch::Semaphore semaphore{0};
    std::shared_ptr<av::AVAudioUnit> unit;
    foundation::ErrorRef error;
    // Empty until the handler has run, so it also tells whether the handler was called at all.
    std::optional<std::thread::id> thread;
    bool onMainThread = false;
    dispatch::Time arrived;
};

// With `signalled` false the carrier is still valid, but a completion that is still pending may
// write to it later.
struct Waited {
    bool signalled;
    std::shared_ptr<Carrier> carrier;
};

// Asks for `description` from a queue of its own and waits up to `limit` there, as a host does.
Waited instantiateAndWait(const at::AudioComponentDescription& description, dispatch::Duration limit = 15s) {
    const auto host = dispatch::Queue::create("test.host");
    // The wait blocks the host queue's work, while runBlocking leaves the calling thread able to
    // serve the main queue. Without that, a completion due on the main queue could not arrive
    // during the wait.
    return dispatch::VirtualTime::runBlocking([&] {
        return host->sync([&] {
            // Shared with the handler, which captures a copy: after a timeout this function has
            // returned, and a carrier on its stack would be gone when the late completion writes
            // to it.
            auto carrier = std::make_shared<Carrier>();
            av::AVAudioUnit::instantiate(description, av::instantiationOptions::loadInProcess,
                                         [carrier](std::shared_ptr<av::AVAudioUnit> unit, foundation::ErrorRef error) {
                                             carrier->unit = std::move(unit);
                                             carrier->error = std::move(error);
                                             carrier->thread = std::this_thread::get_id();
                                             carrier->onMainThread = dispatch::isMainThread();
                                             carrier->arrived = dispatch::Time::now();
                                             // Comes last, because the waiter reads the other
                                             // fields as soon as it wakes.
                                             carrier->semaphore.signal();
                                         });
            const bool signalled = carrier->semaphore.wait(dispatch::Time::now() + limit);
            return Waited{signalled, std::move(carrier)};
        });
    });
}

class AVAudioUnitTest : public ::testing::Test {
protected:
    void SetUp() override { dispatch::VirtualTime::enable(); }
    // Requests still pending are dropped first, before the component state is reset and while the
    // virtual clock is still on.
    void TearDown() override {
        av::test::reset();
        at::test::reset();
        dispatch::VirtualTime::disable();
    }

    static at::test::ComponentRegistration registerWith(at::AsynchronousInstantiation behaviour) {
        auto record = at::test::passThroughRecord({codes, {}});
        record.asynchronous = behaviour;
        return at::test::registerComponent(record);
    }
};

TEST_F(AVAudioUnitTest, CompletionsEndAsTheComponentSays) {
    // Needs more than 32 bits: cut to 32 bits it would read 5, so the comparison shows that the
    // error code keeps its full width.
    const std::int64_t wide = 0x1'0000'0005;
    struct Case {
        const char* name;
        at::AsynchronousInstantiation behaviour;
        bool signalled;
        bool unit;
        std::optional<std::int64_t> error;
        bool onMainQueue;
    };
    // Unit and error vary independently: a completion can bring both or neither, and "nothing"
    // still signals, which sets it apart from "never".
    const Case cases[] = {
        {"immediate", at::AsynchronousInstantiation::immediate(), true, true, std::nullopt, false},
        {"after a delay", at::AsynchronousInstantiation::after(2s), true, true, std::nullopt, true},
        {"never", at::AsynchronousInstantiation::never(), false, false, std::nullopt, false},
        {"an error only", at::AsynchronousInstantiation::errorOnly(wide), true, false, wide, false},
        {"a unit and an error", at::AsynchronousInstantiation::unitAndError(-66748), true, true, -66748, false},
        {"nothing", at::AsynchronousInstantiation::nothing(), true, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto registration = registerWith(c.behaviour);
        const auto asked = dispatch::Time::now();
        const auto waited = instantiateAndWait(codes);
        const auto& carrier = *waited.carrier;
        EXPECT_EQ(waited.signalled, c.signalled) << c.name;
        EXPECT_EQ(carrier.unit != nullptr, c.unit) << c.name;
        // Compares presence and value at once: two empty optionals are equal, and an unexpected
        // error differs from an empty one.
        EXPECT_EQ(carrier.error ? std::optional{carrier.error->code()} : std::nullopt, c.error) << c.name;
        if (carrier.error) {
            EXPECT_EQ(carrier.error->domain(), foundation::Error::osStatusDomain);
        }
        if (!c.signalled) {
            // Exact equality holds because the time is virtual: the deadline was set 15 s after
            // the request, with no scheduling delay added.
            EXPECT_EQ(dispatch::Time::now() - asked, dispatch::Duration{15s}) << "the wait ran out";
            EXPECT_FALSE(carrier.thread) << c.name;
            // Without a completion there is no arrival time or thread to check, so the rest of the
            // body is skipped.
            continue;
        }
        EXPECT_EQ(carrier.arrived - asked, c.behaviour.delay) << c.name;
        // Guards the dereference below; a failure here ends the whole test, not just this case.
        ASSERT_TRUE(carrier.thread);
        EXPECT_EQ(carrier.onMainThread, c.onMainQueue) << c.name;
        if (c.onMainQueue) {
            EXPECT_EQ(*carrier.thread, std::this_thread::get_id()) << "the test thread serves the main queue";
        }
        if (carrier.unit) {
            EXPECT_EQ(at::test::liveInstances(), 1u) << c.name;
            EXPECT_NE(carrier.unit->audioUnit(), nullptr);
            EXPECT_EQ(carrier.unit->auAudioUnit()->audioUnit(), carrier.unit->audioUnit());
            EXPECT_EQ(at::AudioComponentInstanceGetComponent(carrier.unit->audioUnit()), registration.component());
            EXPECT_EQ(carrier.unit->auAudioUnit()->componentDescription().componentSubType, codes.componentSubType);
        }
        // Releases the unit through the shared carrier, which is not const although `waited` is.
        // In the cases without a unit this does nothing, and the count of zero shows that no
        // instance was left behind.
        waited.carrier->unit.reset();
        EXPECT_EQ(at::test::liveInstances(), 0u) << c.name << ": the owner's last release disposed of it";
    }
}

TEST_F(AVAudioUnitTest, ALateCompletionsInstanceIsMadeAndReleasedOnTheMainThread) {
    // Longer than the default limit of 15 s, so the wait gives up 5 s before the completion is
    // due.
    const auto registration = registerWith(at::AsynchronousInstantiation::after(20s));
    auto waited = instantiateAndWait(codes);
    EXPECT_FALSE(waited.signalled) << "the host gave up after 15 s";
    // A weak pointer watches the carrier without owning it. Once the test's own reference is
    // reset, the handler's copy is the last one.
    std::weak_ptr<Carrier> carrier = waited.carrier;
    waited.carrier.reset();
    ASSERT_FALSE(carrier.expired()) << "the completion handler still holds it";
    EXPECT_EQ(at::test::liveInstances(), 0u);

    // 15 s have passed in the wait, so 5 s more reach the 20 s delay. The handler then runs within
    // this call, and its release takes the carrier and the unit along.
    dispatch::VirtualTime::advance(5s);
    EXPECT_TRUE(carrier.expired()) << "released with the completion handler, and the unit with it";
    EXPECT_EQ(at::test::liveInstances(), 0u);
    const auto events = at::test::instanceEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, at::test::InstanceEvent::Kind::created);
    EXPECT_EQ(events[1].kind, at::test::InstanceEvent::Kind::disposed);
    for (const auto& event : events) {
        EXPECT_TRUE(event.onMainThread);
        EXPECT_EQ(event.thread, std::this_thread::get_id());
    }
}

TEST_F(AVAudioUnitTest, TheLastReleaseDisposesOfTheInstanceOnItsThread) {
    auto waited = instantiateAndWait(at::effects::asynchronousGain);
    ASSERT_TRUE(waited.carrier->unit);
    // An empty optional would compare unequal too, but the assertion on the unit has already shown
    // that the handler ran.
    EXPECT_NE(waited.carrier->thread, std::this_thread::get_id()) << "never the caller's thread";
    EXPECT_FALSE(waited.carrier->onMainThread);
    EXPECT_EQ(waited.carrier->unit->auAudioUnit()->componentDescription().componentFlags,
              at::componentFlags::isV3AudioUnit);

    // The version-3 object keeps the instance after its owner goes; the last reference disposes of it.
    auto versionThree = waited.carrier->unit->auAudioUnit();
    waited.carrier->unit.reset();
    EXPECT_EQ(at::test::liveInstances(), 1u);
    std::thread::id releaser;
    // The join makes `releaser` readable and ensures that the release is over before the live
    // instances are counted.
    std::thread([&] {
        releaser = std::this_thread::get_id();
        versionThree.reset();
    }).join();
    EXPECT_EQ(at::test::liveInstances(), 0u);
    const auto events = at::test::instanceEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].thread, *waited.carrier->thread) << "made where the completion ran";
    EXPECT_EQ(events[1].thread, releaser);
    EXPECT_FALSE(events[1].onMainThread) << "a release off the main thread shows";
}

TEST_F(AVAudioUnitTest, FailuresToMakeTheUnitArriveAsErrors) {
    auto record = at::test::passThroughRecord({codes, {}});
    // The component is found, but making its instance yields this status, which has to reach the
    // handler unchanged as the error's code.
    record.instanceStatus = -3000;
    const auto refusing = at::test::registerComponent(record);
    const auto refused = instantiateAndWait(codes);
    ASSERT_TRUE(refused.signalled);
    EXPECT_FALSE(refused.carrier->unit);
    ASSERT_TRUE(refused.carrier->error);
    EXPECT_EQ(refused.carrier->error->code(), -3000);
    EXPECT_FALSE(refused.carrier->error->localizedDescription().empty());

    // The component registered above is still there but differs in subtype, so this description
    // matches nothing.
    const auto missing = instantiateAndWait({fourCC("aufx"), fourCC("none"), fourCC("Test"), 0, 0});
    ASSERT_TRUE(missing.signalled);
    ASSERT_TRUE(missing.carrier->error);
    EXPECT_EQ(missing.carrier->error->code(), at::status::invalidComponent);
}

TEST_F(AVAudioUnitTest, RequestsAreLoggedAndAResetDropsWhatIsStillToCome) {
    const auto registration = registerWith(at::AsynchronousInstantiation::after(1s));
    bool called = false;
    // Asked directly from the test thread, without a wait, so the log must name this thread. The
    // non-zero flags and mask show that the description is logged without being normalised.
    av::AVAudioUnit::instantiate({fourCC("aufx"), fourCC("asyn"), fourCC("Test"), 0xC, 0xC}, 1,
                                 [&](std::shared_ptr<av::AVAudioUnit>, foundation::ErrorRef) { called = true; });
    const auto requests = av::test::instantiationRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].options, 1u);
    EXPECT_EQ(requests[0].description.componentFlags, 0xCu) << "logged as asked";
    EXPECT_EQ(requests[0].thread, std::this_thread::get_id());

    // Comes before the 1 s delay is over; the advance of 2 s then passes the due time, so a
    // completion that survived the reset would set `called`.
    av::test::reset();
    dispatch::VirtualTime::advance(2s);
    EXPECT_FALSE(called);
    EXPECT_EQ(at::test::liveInstances(), 0u);
    EXPECT_TRUE(av::test::instantiationRequests().empty());
}

}  // namespace
