// The version-3 view-controller request on the manual clock: at once on another thread (never inside the
// call), late, on the main queue, never, or without a controller; the request log; a reset that drops what
// is still to come; and a request that does not keep its unit alive.
#include <AVFoundation/AVAudioUnit.hpp>
#include <AVFoundation/InstantiationTestControls.hpp>

#include <AudioToolbox/AudioToolbox.hpp>

#include <Dispatch/Dispatch.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace {

namespace appkit = platform::appkit;
namespace at = platform::audiotoolbox;
namespace av = platform::avfoundation;
namespace dispatch = platform::dispatch;
namespace foundation = platform::foundation;
using namespace std::chrono_literals;
using at::fourCC;

// A test makes a unit with unitWith, asks it for its controller with request, then moves the
// virtual clock so that a pending completion can run. The completion writes into an Arrival owned
// jointly by the test and the handler, and both sides take its lock. The clock is advanced after
// request has returned, which keeps a completion caused by the call apart from one caused by the
// clock.
constexpr at::AudioComponentDescription codes{fourCC("aufx"), fourCC("vcrq"), fourCC("Test"),
                                              at::componentFlags::isV3AudioUnit, 0};

// What a completion saw; written on the completion's thread, read once the clock has run it.
struct Arrival {
    std::mutex lock;
    // A count, not a flag, so that a completion run twice would show.
    int calls = 0;
    std::shared_ptr<appkit::ViewController> controller;
    std::thread::id thread;
    bool onMainThread = false;
    dispatch::Time at;
    bool insideTheCall = false;
};

class ViewControllerRequest : public ::testing::Test {
protected:
    void SetUp() override { dispatch::VirtualTime::enable(); }
    void TearDown() override {
        av::test::reset();
        at::test::reset();
        dispatch::VirtualTime::disable();
    }

    std::shared_ptr<av::AUAudioUnit> unitWith(at::ViewControllerRequest behaviour) {
        auto record = at::test::passThroughRecord({codes, {}});
        record.viewController = behaviour;
        // Kept in the fixture: a local registration would be gone when this function returns,
        // before the caller has made its request.
        registration = at::test::registerComponent(record);
        at::AudioUnit unit = nullptr;
        EXPECT_EQ(at::AudioComponentInstanceNew(registration.component(), &unit), 0);
        return std::make_shared<av::AUAudioUnit>(av::AUAudioUnit::Private{}, unit, codes);
    }

    static std::shared_ptr<Arrival> request(const av::AUAudioUnit& unit) {
        auto arrival = std::make_shared<Arrival>();
        // An immediate completion on another thread may finish before the call returns; only a run on the
        // caller's own thread while the call is still under way is one inside it.
        const auto caller = std::this_thread::get_id();
        // Shared, since a late completion reads it after this function has returned. It is atomic
        // because that read may come from another thread while the flag is being cleared.
        auto inCall = std::make_shared<std::atomic<bool>>(true);
        unit.requestViewController([arrival, caller, inCall](std::shared_ptr<appkit::ViewController> controller) {
            const std::lock_guard guard{arrival->lock};
            // Both conditions are needed. Another thread during the call fails the thread test,
            // and the caller's thread serving the main queue later finds the flag cleared. The
            // "or" keeps an earlier hit from being overwritten by a second run.
            arrival->insideTheCall = arrival->insideTheCall || (inCall->load() && std::this_thread::get_id() == caller);
            ++arrival->calls;
            arrival->controller = std::move(controller);
            arrival->thread = std::this_thread::get_id();
            arrival->onMainThread = dispatch::isMainThread();
            arrival->at = dispatch::Time::now();
        });
        inCall->store(false);
        const std::lock_guard guard{arrival->lock};
        EXPECT_FALSE(arrival->insideTheCall) << "never inside the call";
        return arrival;
    }

    at::test::ComponentRegistration registration;
};

TEST_F(ViewControllerRequest, CompletionsEndAsTheComponentSays) {
    // No delay, yet the completion still has to wait for the main queue to be served, which
    // happens when the clock is advanced.
    auto onMain = at::ViewControllerRequest::after(0s);
    onMain.onMainQueue = true;
    struct Case {
        const char* name;
        at::ViewControllerRequest behaviour;
        int calls;
        bool controller;
        bool onMainThread;
    };
    const Case cases[] = {
        {"at once", at::ViewControllerRequest::immediate(640, 360), 1, true, false},
        {"without a controller", at::ViewControllerRequest::noController(), 1, false, false},
        {"on the main queue", onMain, 1, true, true},
        {"never", at::ViewControllerRequest::never(), 0, false, false},
    };
    for (const auto& c : cases) {
        const auto unit = unitWith(c.behaviour);
        const auto arrival = request(*unit);
        // Far beyond the delays in the table, so a count of zero for "never" means more than "not
        // yet".
        dispatch::VirtualTime::advance(10min);
        const std::lock_guard guard{arrival->lock};
        EXPECT_EQ(arrival->calls, c.calls) << c.name;
        EXPECT_EQ(arrival->controller != nullptr, c.controller) << c.name;
        // Without a call the thread fields hold just their defaults and say nothing.
        if (c.calls == 1) {
            EXPECT_EQ(arrival->onMainThread, c.onMainThread) << c.name;
            EXPECT_EQ(arrival->thread == std::this_thread::get_id(), c.onMainThread)
                << "another thread unless on the main queue: " << c.name;
        }
        if (arrival->controller) {
            // The first case expects 640 by 360, taken from the behaviour itself; an outcome other
            // than `controller` expects a default size.
            const auto size = c.behaviour.outcome == at::ViewControllerRequest::Outcome::controller
                                  ? foundation::Size{c.behaviour.width, c.behaviour.height}
                                  : foundation::Size{};
            EXPECT_EQ(arrival->controller->preferredContentSize(), size) << c.name;
            EXPECT_EQ(arrival->controller->view()->frame(), (foundation::Rect{{0, 0}, size})) << c.name;
        }
    }
    // The log gathers over the whole loop, one entry for each of the four cases, "never" included:
    // the request is logged, not its completion.
    const auto requests = av::test::viewControllerRequests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].component, codes);
    EXPECT_TRUE(requests[0].onMainThread);
}

TEST_F(ViewControllerRequest, ALateControllerArrivesOnTimeAndOutlivesItsUnit) {
    auto unit = unitWith(at::ViewControllerRequest::after(2s));
    const auto asked = dispatch::Time::now();
    const auto arrival = request(*unit);
    unit.reset();  // the host let go of the unit meanwhile
    // Stops 1 ms short of the 2 s; the next advance of 1 ms reaches it exactly, which pins the
    // arrival from both sides.
    dispatch::VirtualTime::advance(1999ms);
    {
        // Held in a scope of its own: the completion takes the same lock, so advancing the clock
        // with it held would block the completion.
        const std::lock_guard guard{arrival->lock};
        EXPECT_EQ(arrival->calls, 0);
    }
    dispatch::VirtualTime::advance(1ms);
    const std::lock_guard guard{arrival->lock};
    EXPECT_EQ(arrival->calls, 1);
    EXPECT_NE(arrival->controller, nullptr);
    EXPECT_EQ(arrival->at, asked + 2s);
}

TEST_F(ViewControllerRequest, AResetDropsWhatIsStillToCome) {
    const auto unit = unitWith(at::ViewControllerRequest::after(2s));
    const auto arrival = request(*unit);
    // Empties the log and drops the completion due at 2 s; the later advance of 5 s would have run
    // it.
    av::test::reset();
    EXPECT_TRUE(av::test::viewControllerRequests().empty());
    dispatch::VirtualTime::advance(5s);
    const std::lock_guard guard{arrival->lock};
    EXPECT_EQ(arrival->calls, 0);
}

}  // namespace
