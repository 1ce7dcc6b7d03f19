// The route coordinators end to end with the real driver bundle in the simulated audio server, simulated
// devices and applications, in virtual time: a lost device and its return (one output device, and two with
// the route moving to the remembered one), following the system default, the session start with and
// without a stored pipeline, the rollback of a switch that cannot make the virtual device the default (and
// of one whose old route cannot restart either), an input route refused at another rate or ended by its
// device's rate change, an output device's own rate change, and a late default-device notice of the
// engine's own bypass hand-off. Device I/O threads, notification queues and the control queue run against
// each other here; every device cycle and every route render runs inside the real-time guard.
#include "CoordinatorFixtures.hpp"
#include "DriverHostedTransport.hpp"

#include <Routing/CoreAudioDriverTransportControl.hpp>
#include <Routing/DefaultPhysicalDeviceIOFactory.hpp>
#include <Routing/RouteMemory.hpp>
#include <Routing/SharedAudioTransportOwner.hpp>

#include <BrumeCore/ConfigurationStore.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeTest/RealtimeGuard.hpp>

#include <Foundation/TestControls.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace routingtest {
namespace {

using brume::PhysicalDeviceIOError;
using brume::SharedOutputControlState;
using hal::Recorder;
using namespace std::chrono_literals;


// The real factory, with every route and monitor render inside the real-time guard, and the default-device
// notices optionally held back: a held notice reaches the coordinator when the test releases it, as one
// that the notification queue read before a later change and delivered after it.
class GuardedFactory final : public brume::PhysicalDeviceIOFactory {
public:
    std::shared_ptr<IO> makeRenderIO(AudioDirection direction, IO::RenderHandler render, IO::DevicesHandler devices,
                                     IO::DefaultDeviceHandler defaultDevice) override {
        // Only the render handler is wrapped. The default-device handler given here goes straight
        // through, so holding notices has no effect on those of a render or route I/O, only on
        // those of an observer I/O.
        return inner_.makeRenderIO(direction, guarded(std::move(render)), std::move(devices), std::move(defaultDevice));
    }
    std::shared_ptr<IO> makeRouteIO(AudioDirection direction, IO::RenderHandler render, IO::DevicesHandler devices,
                                    IO::DefaultDeviceHandler defaultDevice, IO::FormatHandler format) override {
        return inner_.makeRouteIO(direction, guarded(std::move(render)), std::move(devices), std::move(defaultDevice),
                                  std::move(format));
    }
    std::shared_ptr<IO> makeObserverIO(AudioDirection direction, IO::DevicesHandler devices,
                                       IO::DefaultDeviceHandler defaultDevice) override {
        // The wrapper captures this, so the factory must outlive the observers it makes. In the
        // fixture the coordinator is reset in TearDown, while factory_ is still held.
        return inner_.makeObserverIO(direction, std::move(devices),
                                     [this, handler = std::move(defaultDevice)](const AudioDeviceIdentity& device) {
                                         {
                                             // The lock covers only the decision to hold and the
                                             // queueing. The handler runs after it is released, so
                                             // a handler that blocks or comes back to this factory
                                             // does not do so with lock_ held.
                                             const std::lock_guard guard{lock_};
                                             if (holding_) {
                                                 // A copy of the handler is stored beside the device,
                                                 // so a held notice can still be delivered after the
                                                 // wrapper that received it is gone.
                                                 held_.emplace_back(handler, device);
                                                 return;
                                             }
                                         }
                                         handler(device);
                                     });
    }
    // From here to devices() the overrides forward unchanged. Formats, rates and the system
    // default the tests see are therefore the real factory's, and the wrapper adds only counting
    // and holding.
    AudioStreamFormat discoverFormat(const std::string& uid, AudioDirection direction) override {
        return inner_.discoverFormat(uid, direction);
    }
    void selectVirtualEndpoint(AudioDirection direction) override { inner_.selectVirtualEndpoint(direction); }
    std::optional<AudioDeviceIdentity> defaultDevice(AudioDirection direction) override {
        return inner_.defaultDevice(direction);
    }
    void setDefaultDevice(const std::string& uid, AudioDirection direction, DeviceSelectionMode mode) override {
        inner_.setDefaultDevice(uid, direction, mode);
    }
    AudioStreamFormat virtualEndpointFormat(AudioDirection direction, const AudioStreamFormat& fallback) override {
        return inner_.virtualEndpointFormat(direction, fallback);
    }
    std::shared_ptr<void> makeFormatObserver(AudioDirection direction, FormatObserverHandler handler) override {
        return inner_.makeFormatObserver(direction, std::move(handler));
    }
    bool setVirtualStreamChannels(std::uint32_t channels, AudioDirection direction) override {
        return inner_.setVirtualStreamChannels(channels, direction);
    }
    bool setNominalRate(const std::string& uid, double rate) override { return inner_.setNominalRate(uid, rate); }
    std::optional<brume::SpeakerList> speakers(const std::string& uid, AudioDirection direction) override {
        return inner_.speakers(uid, direction);
    }
    std::vector<AudioDeviceIdentity> devices(AudioDirection direction) override { return inner_.devices(direction); }

    // Holding applies to notices that arrive from now on; one that has already passed the check in
    // the observer wrapper is still delivered at once. A test that needs a quiet start must let
    // pending notices land before calling this.
    void holdDefaultNotices() {
        const std::lock_guard guard{lock_};
        holding_ = true;
    }
    // Delivers what was held, in order, from the caller's thread; returns how many.
    std::size_t releaseDefaultNotices() {
        // The queue is moved out under the lock and delivered without it, because the handlers
        // call into the coordinator. holding_ is cleared in the same locked step, so no notice can
        // be queued after the swap and be left behind.
        std::vector<std::pair<IO::DefaultDeviceHandler, AudioDeviceIdentity>> held;
        {
            const std::lock_guard guard{lock_};
            holding_ = false;
            held = std::exchange(held_, {});
        }
        for (const auto& [handler, device] : held) {
            handler(device);
        }
        return held.size();
    }

    // Both counters are raised on whatever thread runs a render and read by the test's thread,
    // hence atomics. Relaxed order is enough for the increments because no other data is published
    // through them.
    std::atomic<std::size_t> renders{0};
    std::atomic<std::size_t> dirtyRenders{0};

private:
    IO::RenderHandler guarded(IO::RenderHandler render) {
        // An empty handler is handed on as empty. Wrapping it would give a callable that looks
        // present to the real factory and throws std::bad_function_call when a device cycle calls
        // it.
        if (!render) {
            return render;
        }
        return [this, render = std::move(render)](hal::AudioBufferList* buffers, std::uint32_t frames) {
            // The scope opens before the render and is asked after it, so it covers the whole
            // handler. A render that is not clean is counted in both counters, and its status is
            // returned untouched, so the guard never changes what the device is told.
            brume::test::RealtimeScope scope;
            const auto status = render(buffers, frames);
            renders.fetch_add(1, std::memory_order_relaxed);
            if (!scope.clean()) {
                dirtyRenders.fetch_add(1, std::memory_order_relaxed);
            }
            return status;
        };
    }

    brume::DefaultPhysicalDeviceIOFactory inner_;
    std::mutex lock_;
    // Guarded by lock_ together with held_. The two have to change together, or a notice could be
    // queued after the release had emptied the queue.
    bool holding_ = false;
    std::vector<std::pair<IO::DefaultDeviceHandler, AudioDeviceIdentity>> held_;
};

// Owns one temporary folder for the life of a fixture. Copying is deleted because two owners would
// both remove the same folder, the first while the other still uses it.
class ScratchFolder {
public:
    ScratchFolder() {
        const char* root = std::getenv("BRUME_TEST_TMPDIR");
        // An unset variable and an empty one are treated alike and fall back to /tmp. The pointer
        // is tested first because getenv returns null for an unset name.
        const std::filesystem::path base = root != nullptr && *root != '\0' ? root : "/tmp";
        std::filesystem::create_directories(base);
        // mkdtemp writes the name it chose over the six X characters, so it needs a writable
        // buffer, and pattern holds the real path only after the call. path_ is set last: if the
        // constructor throws, the destructor does not run and nothing is removed.
        std::string pattern = (base / "routing-following-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed under " + base.string());
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        // The overload with an error code reports a file system error through it and does not
        // throw. An exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// Joins a real coordinator to the hosted driver. A test adds devices, sets the system default and
// fills store_ and memory_ first, then calls start(), because the session start reads all of these
// to choose its device and whether to run or bypass it.
class FollowingEndToEnd : public RoutingTest, protected brume::test::DriverHostedTransport {
protected:
    void SetUp() override {
        dispatch::VirtualTime::enable();
        // memory_ keeps its devices in the user defaults, which outlive one fixture. Without a
        // reset here and in TearDown, a device remembered by one test would decide where the next
        // session starts.
        platform::foundation::test::resetUserDefaults();
        // A fatal assertion inside a helper only returns from that helper. The macro makes SetUp
        // stop as well, so no test goes on without a transport.
        ASSERT_NO_FATAL_FAILURE(startDriverTransport());
    }
    void TearDown() override {
        // The session ends and the coordinator goes first, while driver, player and recorder still
        // exist. The null checks matter because a test may fail before start() or may use only one
        // of player and recorder.
        if (coordinator_) {
            coordinator_->setSessionState(RouteSessionState::inactive);
            coordinator_.reset();
        }
        if (player_) {
            static_cast<void>(player_->stop());
        }
        if (recorder_) {
            static_cast<void>(recorder_->stop());
        }
        // The counters are read after the route, the player and the recorder have been stopped, so
        // the cycles of the shutdown count too. They are checked for every test of this fixture,
        // not only for those that mention them.
        EXPECT_EQ(dirtyCycles_.load(), 0U) << "a device cycle allocated, locked or waited";
        EXPECT_EQ(factory_->dirtyRenders.load(), 0U) << "a route render allocated, locked or waited";
        stopDriverTransport();
        platform::foundation::test::resetUserDefaults();
        RoutingTest::TearDown();
    }

    // Calling this again with the uid of a removed device stands for its return. The capture
    // capacity comes to 960000, well above what the tests play: a stretch of 200 ms at 48 kHz is
    // 9600 frames.
    static void output(const std::string& uid) {
        auto description = device(uid, 0, 2);
        description.setOutputCaptureCapacity(2 * 48000 * 10);
        add(description);
    }
    void start(AudioDirection direction) {
        coordinator_ = RouteCoordinator::create(direction, stereo48k,
                                                {.chainFactory = std::make_shared<NoChains>(),
                                                 .deviceFactory = factory_,
                                                 .configurationStore = store_,
                                                 .routeMemory = memory_,
                                                 .transportOwner = owner_});
        // The handler is attached before the session becomes active, since some tests read the
        // outcome of the session start from the log. Tests that are not interested in it empty the
        // log before their own step.
        coordinator_->setEventHandler(log_.handler());
        coordinator_->setSessionState(RouteSessionState::active);
        // Notices of defaults the engine set itself land before the test goes on.
        dispatch::VirtualTime::runUntilIdle();
    }
    // The false asks for a pipeline that is not bypassed. With such an entry, following a device
    // or starting on it gives an active route through the virtual device; without one the device
    // is bypassed.
    void store(const std::string& uid, AudioDirection direction = AudioDirection::output) {
        store_->upsert(brume::DevicePipelineConfiguration(direction, identity(uid), false, {}));
    }
    void play() {
        player_ = hal::Player::create(control_->device(), 2, hal::testSignal());
        ASSERT_EQ(player_->start(), 0);
    }
    // Frames of the device's output that are not silence, so far.
    static std::size_t heard(const std::string& uid) {
        const auto capture = hal::test::deviceOutputCapture(uid);
        std::size_t frames = 0;
        if (capture) {
            for (std::size_t i = 0; i + 1 < capture->samples.size(); i += 2) {
                // The conditional applies to the whole "or", so a frame counts once if either
                // channel is not zero. The samples 0, 0, 0.5, 0, 0, 0.2 are three frames and add
                // 2.
                frames += capture->samples[i] != 0.0F || capture->samples[i + 1] != 0.0F ? 1 : 0;
            }
        }
        return frames;
    }
    std::optional<std::string> systemDefault() {
        const auto found = factory_->defaultDevice(AudioDirection::output);
        return found ? std::optional{found->uid()} : std::nullopt;
    }
    SharedOutputControlState published() const { return owner_->transport()->outputControls()->state; }

    // The order of these members matters: folder_ comes before store_, whose initialiser uses its
    // path, and is destroyed after it, so the folder is still there for as long as the store is.
    ScratchFolder folder_;
    std::shared_ptr<brume::ConfigurationStore> store_ =
        std::make_shared<brume::ConfigurationStore>(folder_.path() / "configuration.json");
    std::shared_ptr<brume::UserDefaultsRouteMemory> memory_ = std::make_shared<brume::UserDefaultsRouteMemory>();
    std::shared_ptr<GuardedFactory> factory_ = std::make_shared<GuardedFactory>();
    std::shared_ptr<RouteCoordinator> coordinator_;
    std::shared_ptr<hal::Player> player_;
    std::shared_ptr<Recorder> recorder_;
    EventLog log_;
};

TEST_F(FollowingEndToEnd, ALostOutputDeviceTearsItsRouteDownAndItsReturnRebuildsIt) {
    output("speakers");
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), virtualUID));
    start(AudioDirection::output);
    play();
    // The session start has already bypassed to "speakers", which has no stored pipeline. This
    // explicit transaction is what turns the route active and makes the virtual device the default
    // again.
    coordinator_->apply(transaction(AudioDirection::output, "speakers"));
    // 200 ms of virtual time are 9600 frames at 48 kHz. The threshold of 5000 leaves room for the
    // delay before the first sound, yet a route that stalls halfway misses it.
    dispatch::VirtualTime::advance(200ms);
    EXPECT_GT(heard("speakers"), 5000U);
    log_.take();

    ASSERT_TRUE(hal::test::removePhysicalDevice("speakers"));
    dispatch::VirtualTime::runUntilIdle();
    // The new count comes first, then the state of the route that lost its device. The state still
    // names "speakers", since the transaction stays pending for the return below.
    EXPECT_EQ(log_.take(), (Strings{"devices 0", "state bypassed speakers"}));
    EXPECT_EQ(coordinator_->activeDeviceUID(), "speakers") << "the route still belongs to its device";
    EXPECT_EQ(published(), SharedOutputControlState::unavailable);
    EXPECT_EQ(systemDefault(), virtualUID) << "nothing to replace it with";

    output("speakers");
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(log_.take(), (Strings{"devices 1", "state active speakers"}));
    EXPECT_EQ(systemDefault(), virtualUID);
    dispatch::VirtualTime::advance(200ms);
    EXPECT_GT(heard("speakers"), 5000U) << "the application is heard again on the returned device";
    EXPECT_GT(factory_->renders.load(), 20U);
}

TEST_F(FollowingEndToEnd, WithTwoDevicesALostRouteMovesToTheRememberedOneAndTheReturnLeavesItThere) {
    output("speakers");
    output("headphones");
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), virtualUID));
    // Only "speakers" gets a stored pipeline. "headphones" becomes active later through an
    // explicit transaction, so the route that replaces it can be active only because of this
    // entry.
    store("speakers");
    start(AudioDirection::output);
    EXPECT_EQ(log_.take(), Strings{"state active speakers"}) << "the first listed device, by its stored pipeline";
    play();
    coordinator_->apply(transaction(AudioDirection::output, "headphones"));
    dispatch::VirtualTime::advance(200ms);
    EXPECT_GT(heard("headphones"), 5000U);
    const auto speakersBefore = heard("speakers");
    log_.take();

    ASSERT_TRUE(hal::test::removePhysicalDevice("headphones"));
    dispatch::VirtualTime::runUntilIdle();
    // The lost route is first reported bypassed under its own device, and only then is the
    // replacement started. The virtual device is the default, so a target is looked for:
    // "speakers" was remembered at the session start, is listed and has a stored pipeline.
    EXPECT_EQ(log_.take(), (Strings{"devices 1", "state bypassed headphones", "state active speakers"}));
    EXPECT_EQ(systemDefault(), virtualUID);
    dispatch::VirtualTime::advance(200ms);
    EXPECT_GT(heard("speakers"), speakersBefore + 5000U);

    output("headphones");
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(log_.take(), Strings{"devices 2"}) << "the route now belongs to the speakers";
    EXPECT_EQ(coordinator_->activeDeviceUID(), "speakers");
    // The devices were used in the order speakers, headphones, speakers. The second use moves the
    // existing entry to the front and does not add another, which leaves two entries and not
    // three.
    EXPECT_EQ(memory_->recentDeviceUIDs(AudioDirection::output), (Strings{"speakers", "headphones"}))
        << "each device once, the most recent first";
}

TEST_F(FollowingEndToEnd, TheRouteFollowsTheDefaultTheUserPicksByItsStoredPipelineOrBypassed) {
    output("speakers");
    output("headphones");
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), virtualUID));
    store("headphones");
    start(AudioDirection::output);
    play();
    coordinator_->apply(transaction(AudioDirection::output, "speakers"));
    log_.take();

    // Writing the system default stands for the user's choice. The notice is handled only when
    // virtual time runs, so the log and the default are read after runUntilIdle().
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), "headphones"));
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(log_.take(), Strings{"state active headphones"});
    EXPECT_EQ(systemDefault(), virtualUID) << "a stored pipeline takes the default back through the engine";
    const auto speakersBefore = heard("speakers");
    dispatch::VirtualTime::advance(200ms);
    EXPECT_GT(heard("headphones"), 5000U);
    EXPECT_EQ(heard("speakers"), speakersBefore) << "the speakers' route is gone";

    // "speakers" played an active route earlier in this test, but only through apply(). That did
    // not leave a stored pipeline behind, so following the device now bypasses it.
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), "speakers"));
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(log_.take(), Strings{"state bypassed speakers"});
    EXPECT_EQ(systemDefault(), "speakers") << "without a stored pipeline the user's choice stands";
    EXPECT_EQ(coordinator_->activeDeviceUID(), "speakers");
}

TEST_F(FollowingEndToEnd, TheSessionStartBypassesARememberedDeviceWithoutAStoredPipeline) {
    output("speakers");
    output("headphones");
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), virtualUID));
    // "headphones" is added second, so only this entry can make the session start choose it over
    // "speakers". It must be written before start(), which reads the memory.
    memory_->remember("headphones", AudioDirection::output);
    start(AudioDirection::output);
    EXPECT_EQ(log_.take(), Strings{"state bypassed headphones"});
    EXPECT_EQ(systemDefault(), "headphones");
}

TEST_F(FollowingEndToEnd, TheSessionStartRunsAStoredPipelineThroughTheVirtualDevice) {
    output("speakers");
    output("headphones");
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), virtualUID));
    memory_->remember("headphones", AudioDirection::output);
    // The one difference from the previous test is this stored pipeline. It turns the same choice
    // of device from a bypass, with "headphones" as the default, into an active route with the
    // virtual device as the default.
    store("headphones");
    start(AudioDirection::output);
    EXPECT_EQ(log_.take(), Strings{"state active headphones"});
    EXPECT_EQ(systemDefault(), virtualUID);
    play();
    dispatch::VirtualTime::advance(200ms);
    EXPECT_GT(heard("headphones"), 5000U);
    EXPECT_EQ(heard("speakers"), 0U);
}

TEST_F(FollowingEndToEnd, ASwitchThatCannotMakeTheVirtualDeviceTheDefaultLeavesTheOldRoutePlaying) {
    output("speakers");
    output("headphones");
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), virtualUID));
    start(AudioDirection::output);
    play();
    coordinator_->apply(transaction(AudioDirection::output, "speakers"));
    dispatch::VirtualTime::advance(100ms);
    log_.take();

    // From here each attempt to set the default output fails with -1. The rollback runs inside
    // apply(), so the old route has to come back while the fault is still in place; it is cleared
    // only after the exception has been caught.
    hal::test::injectStatus(hal::systemObject, fourCC("dOut"), PropertyOperation::set, -1);
    try {
        coordinator_->apply(transaction(AudioDirection::output, "headphones"));
        ADD_FAILURE() << "the switch succeeded";
    } catch (const RouteCoordinatorError& error) {
        EXPECT_EQ(error.description(), RouteCoordinatorError::physicalDevice(
                                           "Brume could not become the macOS default device (Core Audio status -1)")
                                           .description());
    }
    hal::test::clearInjectedStatus(hal::systemObject, fourCC("dOut"), PropertyOperation::set);
    EXPECT_EQ(log_.take(), Strings{}) << "the old route goes on without an event";
    EXPECT_NE(coordinator_->state().activePayload(), nullptr);
    EXPECT_EQ(coordinator_->activeDeviceUID(), "speakers");
    // An active state alone would not show that sound goes on. The count is taken after the failed
    // switch, so the frames required below must come from the restarted route.
    const auto speakersBefore = heard("speakers");
    dispatch::VirtualTime::advance(200ms);
    EXPECT_GT(heard("speakers"), speakersBefore + 5000U) << "restarted, it plays on";
    EXPECT_EQ(heard("headphones"), 0U);
}

TEST_F(FollowingEndToEnd, WhenTheOldRouteCannotRestartEitherItFailsSilentAndAFreshActivationBringsItBack) {
    output("speakers");
    output("headphones");
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), virtualUID));
    start(AudioDirection::output);
    play();
    coordinator_->apply(transaction(AudioDirection::output, "speakers"));
    dispatch::VirtualTime::advance(100ms);
    log_.take();

    const at::AudioComponentDescription halOutput{fourCC("auou"), fourCC("ahal"), fourCC("appl"), 0, 0};
    // The status is set for the output unit as a kind, not for one device. The start for
    // "headphones" fails, and so does the restart of "speakers" during the rollback; setting it to
    // 0 afterwards lets units start again.
    at::test::injectUnitStatus(halOutput, at::test::UnitOperation::start(), -10875);
    try {
        coordinator_->apply(transaction(AudioDirection::output, "headphones"));
        ADD_FAILURE() << "the switch succeeded";
    } catch (const RouteCoordinatorError& error) {
        EXPECT_EQ(error.kind(), RouteCoordinatorError::Case::physicalDevice);
    }
    at::test::injectUnitStatus(halOutput, at::test::UnitOperation::start(), 0);
    const auto message = std::string("prior route restart failed: ") + PhysicalDeviceIOError::audioUnit(-10875).what();
    // Two failures travel by two ways. The caller gets the failed switch as the exception, while
    // the failed restart is sent as an error event followed by the failed state, which still names
    // the old device.
    EXPECT_EQ(log_.take(), (Strings{"error " + message, "state failed speakers"}));
    EXPECT_EQ(coordinator_->activeDeviceUID(), "speakers");
    EXPECT_EQ(published(), SharedOutputControlState::unavailable);
    const auto silentFrom = heard("speakers");
    dispatch::VirtualTime::advance(200ms);
    EXPECT_EQ(heard("speakers"), silentFrom) << "nothing plays";
    EXPECT_EQ(heard("headphones"), 0U);

    // The failed state does not block a new activation: the same transaction is accepted in the
    // same session, without a stop in between.
    coordinator_->apply(transaction(AudioDirection::output, "speakers"));
    EXPECT_EQ(log_.take(), Strings{"state active speakers"});
    dispatch::VirtualTime::advance(200ms);
    EXPECT_GT(heard("speakers"), silentFrom + 5000U);
}

TEST_F(FollowingEndToEnd, AnInputRouteIsRefusedAtAnotherRateAndEndsUnavailableWhenItsDeviceChangesRate) {
    auto slow = device("slow mic", 2, 0);
    slow.setNominalRate(44100);
    // 44100 is the only rate this device offers, so it cannot be moved to the 48000 the route
    // needs. The refusal names both, first the device's rate and then the required one.
    slow.setAvailableRates({{44100, 44100}});
    add(slow);
    auto microphone = device("mic", 2, 0);
    microphone.setInputSignal(hal::test::signal::testSignal());
    add(microphone);
    // The selector ends in a space because a four-character code needs all four places filled.
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dIn "), virtualUID));
    start(AudioDirection::input);
    log_.take();

    try {
        coordinator_->apply(transaction(AudioDirection::input, "slow mic"));
        ADD_FAILURE() << "a 44.1 kHz input route started";
    } catch (const PhysicalDeviceIOError& error) {
        EXPECT_EQ(error, PhysicalDeviceIOError::inputSampleRate(44100, 48000));
    }
    // A refused activation leaves no trace in the events. The caller learns of it from the
    // exception alone.
    EXPECT_EQ(log_.take(), Strings{});

    recorder_ = Recorder::create(control_->device(), 4 * 48000);
    ASSERT_EQ(recorder_->start(), 0);
    coordinator_->apply(transaction(AudioDirection::input, "mic"));
    dispatch::VirtualTime::advance(200ms);
    const auto recorded = recorder_->capture().framesReceived;
    EXPECT_GT(recorded, 5000U);
    // Kept for the end of the test, where an equal count after another 200 ms shows that no
    // further render ran. The check against 10 makes sure that the count was moving before.
    const auto rendersBefore = factory_->renders.load();
    EXPECT_GT(rendersBefore, 10U) << "the input route's renders ran inside the guard";
    log_.take();

    ASSERT_TRUE(hal::test::setDeviceNominalRate("mic", 44100));
    dispatch::VirtualTime::runUntilIdle();
    // A running input route is not converted to the new rate: monitoring goes off, the error is
    // sent and the state ends unavailable. An output route in the same situation is applied again,
    // as the next test shows. The device stays the active one even so.
    EXPECT_EQ(log_.take(),
              (Strings{"monitoring off", "error physical format unsupported", "state unavailable mic"}));
    EXPECT_EQ(coordinator_->activeDeviceUID(), "mic");
    dispatch::VirtualTime::advance(200ms);
    EXPECT_EQ(factory_->renders.load(), rendersBefore) << "the route's I/O is stopped";
}

TEST_F(FollowingEndToEnd, AnOutputDeviceThatChangesRateIsReappliedAtItsNewFormatAndPlaysOn) {
    output("speakers");
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), virtualUID));
    start(AudioDirection::output);
    play();
    coordinator_->apply(transaction(AudioDirection::output, "speakers"));
    ASSERT_NE(coordinator_->state().activePayload(), nullptr);
    EXPECT_EQ(coordinator_->state().activePayload()->fidelity, brume::RouteFidelity::bitPerfect);
    log_.take();

    ASSERT_TRUE(hal::test::setDeviceNominalRate("speakers", 44100));
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(log_.take(), Strings{"state active speakers"}) << "one re-application for the notices of one change";
    // The state is kept in a local because activePayload() gives a pointer into it, which the
    // following lines go on using.
    const auto state = coordinator_->state();
    const auto* active = state.activePayload();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->sampleRate, 48000.0) << "the processing rate stays the virtual device's";
    // The device now runs at 44100 while processing stays at 48000, so samples can no longer
    // arrive unchanged and the route must stop calling itself bitPerfect.
    EXPECT_EQ(active->fidelity, brume::RouteFidelity::processed);
    const auto controls = hal::test::deviceControls("speakers");
    ASSERT_TRUE(controls.has_value());
    EXPECT_EQ(controls->nominalRateWrites, 0U) << "a device's own change is not fought";
    const auto before = heard("speakers");
    dispatch::VirtualTime::advance(200ms);
    // The threshold is lower than in the other tests because the device now takes fewer frames:
    // 200 ms at 44100 Hz are 8820 and not 9600.
    EXPECT_GT(heard("speakers"), before + 4000U);
}

// The engine's bypass makes the speakers the default; the notice of that change is read on the
// notification queue, but the bypass is lifted before it is handled. By then the virtual device is the
// default again, and following the stale notice would bypass the route just rebuilt.
TEST_F(FollowingEndToEnd, ALateNoticeOfTheEnginesOwnBypassHandOffLeavesTheRebuiltRouteAlone) {
    output("speakers");
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), virtualUID));
    start(AudioDirection::output);
    play();
    coordinator_->apply(transaction(AudioDirection::output, "speakers"));
    dispatch::VirtualTime::advance(100ms);
    log_.take();

    // Holding starts after the route is up and just before the bypass, so the notice caught is the
    // one of the hand-off to "speakers".
    factory_->holdDefaultNotices();
    coordinator_->setBypassed(true, "speakers");
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(systemDefault(), "speakers");
    coordinator_->setBypassed(false, "speakers");
    EXPECT_EQ(systemDefault(), virtualUID);
    // Requiring at least one held notice keeps the test meaningful, because with none held the
    // checks below would pass without a late notice. The release runs the handlers on this thread,
    // and the runUntilIdle() after it lets any work they queued finish.
    EXPECT_GE(factory_->releaseDefaultNotices(), 1U);
    dispatch::VirtualTime::runUntilIdle();

    // Exactly two events are allowed. Following the stale notice would add another "state bypassed
    // speakers" and leave "speakers" as the default.
    EXPECT_EQ(log_.take(), (Strings{"state bypassed speakers", "state active speakers"}));
    EXPECT_NE(coordinator_->state().activePayload(), nullptr);
    EXPECT_EQ(systemDefault(), virtualUID);
    const auto before = heard("speakers");
    dispatch::VirtualTime::advance(200ms);
    EXPECT_GT(heard("speakers"), before + 5000U);
}

}  // namespace
}  // namespace routingtest
