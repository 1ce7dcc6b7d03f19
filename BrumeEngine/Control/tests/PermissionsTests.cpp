// The permission provider: the status mapping of both permissions, the privacy framework loaded by path
// (absent on this system, a stand-in library where its functions must exist), and requests whose body runs
// on the main queue and whose completion follows the platform's answer.
#include "ControlTestSupport.hpp"

#include <Control/SystemEnginePermissions.hpp>

#include <AVFoundation/CaptureDeviceTestControls.hpp>
#include <AppKit/RunningApplicationTestControls.hpp>
#include <Dispatch/Queue.hpp>

#include <dlfcn.h>

namespace brume::test {
namespace {

namespace av = platform::avfoundation;
namespace appkit = platform::appkit;
using PS = PermissionState;

// The stand-in framework's own controls.
struct FakeFramework {
    FakeFramework() : handle(dlopen(FAKE_TCC_PATH, RTLD_NOW)) {}
    ~FakeFramework() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    FakeFramework(const FakeFramework&) = delete;
    FakeFramework& operator=(const FakeFramework&) = delete;

    template <class F>
    F function(const char* name) const {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
    void setPreflight(std::int32_t answer) const { function<void (*)(std::int32_t)>("FakeTCC_setPreflight")(answer); }
    int requests() const { return function<int (*)()>("FakeTCC_requests")(); }

    void* handle;
};

// Runs the main queue on this thread until what is queued on it now has run.
void runMainQueue() {
    dispatch::Queue::main()->async([] { dispatch::stopMainLoop(); });
    dispatch::runMainLoop();
}

class Permissions : public ::testing::Test {
protected:
    void TearDown() override {
        av::test::waitForHandlers();
        av::test::reset();
        appkit::test::reset();
    }
};

TEST_F(Permissions, TheFrameworkIsAbsentHereAndLoadsWhereItsFunctionsExist) {
    const auto& system = TCCAccess::system();
    EXPECT_EQ(system.preflight, nullptr);
    EXPECT_EQ(system.request, nullptr);
    EXPECT_EQ(&TCCAccess::system(), &system) << "made once";

    const auto missing = TCCAccess::load("/nonexistent/TCC");
    EXPECT_EQ(missing.preflight, nullptr);
    const auto withoutFunctions = TCCAccess::load(NO_TCC_SYMBOLS_PATH);
    EXPECT_EQ(withoutFunctions.preflight, nullptr);
    EXPECT_EQ(withoutFunctions.request, nullptr);
    const auto standIn = TCCAccess::load(FAKE_TCC_PATH);
    EXPECT_NE(standIn.preflight, nullptr);
    EXPECT_NE(standIn.request, nullptr);
}

TEST_F(Permissions, BothStatesMapAsTheirTablesSay) {
    struct MicrophoneRow {
        std::int64_t status;
        PS expected;
    };
    const MicrophoneRow microphone[] = {
        {0, PS::notDetermined}, {1, PS::denied}, {2, PS::denied}, {3, PS::granted}, {7, PS::notDetermined},
    };
    SystemEnginePermissions withoutFramework;
    for (const auto& row : microphone) {
        SCOPED_TRACE(row.status);
        av::test::setAuthorizationStatus(av::MediaType::audio, static_cast<av::AuthorizationStatus>(row.status));
        EXPECT_EQ(withoutFramework.snapshot(), (PermissionSnapshot{row.expected, PS::notDetermined}));
    }

    const FakeFramework framework;
    SystemEnginePermissions permissions{TCCAccess::load(FAKE_TCC_PATH)};
    struct CaptureRow {
        std::int32_t preflight;
        PS expected;
    };
    const CaptureRow capture[] = {{0, PS::granted}, {1, PS::denied}, {2, PS::notDetermined}, {-1, PS::notDetermined}};
    for (const auto& row : capture) {
        SCOPED_TRACE(row.preflight);
        framework.setPreflight(row.preflight);
        EXPECT_EQ(permissions.snapshot().audioCapture(), row.expected);
    }
}

TEST_F(Permissions, RequestsRunOnTheMainQueueAndCompleteAfterThePlatformAnswers) {
    SystemEnginePermissions permissions;
    av::test::setRequestAnswer(av::MediaType::audio, true);
    std::atomic<int> completions{0};

    // Even from the main thread the body waits for the main queue.
    permissions.request(EnginePermission::microphone, [&] { ++completions; });
    EXPECT_EQ(appkit::test::activations().count, 0u);
    runMainQueue();
    av::test::waitForHandlers();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(appkit::test::activations(), (appkit::test::Activations{1, 1})) << "brought to the front first";
    EXPECT_EQ(permissions.snapshot().microphone(), PS::granted);

    // Already decided: still brought to the front, still completed after the platform's answer, no prompt.
    permissions.request(EnginePermission::microphone, [&] { ++completions; });
    runMainQueue();
    av::test::waitForHandlers();
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(appkit::test::activations().count, 2u);
    EXPECT_EQ(av::test::requests(av::MediaType::audio), (av::test::Requests{2, 1}));

    // Without the framework, audio capture completes at once on the main thread.
    bool onMain = false;
    permissions.request(EnginePermission::audioCapture, [&] { onMain = dispatch::isMainThread(); });
    runMainQueue();
    EXPECT_TRUE(onMain);
    EXPECT_EQ(appkit::test::activations().count, 3u);

    // With it, the framework's callback completes the request.
    const FakeFramework framework;
    SystemEnginePermissions withFramework{TCCAccess::load(FAKE_TCC_PATH)};
    const auto before = framework.requests();
    withFramework.request(EnginePermission::audioCapture, [&] { ++completions; });
    runMainQueue();
    EXPECT_EQ(completions, 3);
    EXPECT_EQ(framework.requests(), before + 1);
}

TEST_F(Permissions, WithoutTheFrameworkTheServiceAnswersThenEmitsTheUnchangedState) {
    ServiceWorld world;
    auto permissions = std::make_shared<SystemEnginePermissions>();
    auto service = EngineService::create(world.input, world.output, world.catalog, world.editor, world.inventory,
                                         permissions);
    EventLog log;
    ASSERT_TRUE(service->addSink(log.sink()).has_value());
    ReplyBox box;
    service->send(envelope(EngineCommand::requestPermission(EnginePermission::audioCapture)), box.handler());
    EXPECT_EQ(describe(*eventOf(box.wait())), "permissions notDetermined notDetermined");
    runMainQueue();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"permissions notDetermined notDetermined"}));
}

}  // namespace
}  // namespace brume::test
