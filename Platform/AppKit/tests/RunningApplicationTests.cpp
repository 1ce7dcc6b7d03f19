// The running-application and process services: simulated processes answer from the table, this process
// from the real system; the responsible-process function is found by name; activations are counted.
#include <AppKit/ApplicationActivation.hpp>
#include <AppKit/ProcessInformation.hpp>
#include <AppKit/RunningApplication.hpp>
#include <AppKit/RunningApplicationTestControls.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace appkit = platform::appkit;

// Checks the look-ups against two simulated processes, a helper and the application responsible
// for it, and against the real test process, which is not in the table. The fixture fills the
// table before a test and resets it afterwards, so a test may change or remove entries freely.
constexpr std::int32_t helper = 920001;
constexpr std::int32_t application = 920002;

class RunningApplications : public ::testing::Test {
protected:
    void SetUp() override {
        appkit::test::setProcess(application, {"/Applications/Player.app/Contents/MacOS/Player", std::nullopt,
                                               "com.example.player", "Player", true});
        // The helper names the application as its responsible process and is not an application
        // itself.
        appkit::test::setProcess(helper, {"/usr/libexec/helper", application, std::nullopt, std::nullopt, false});
    }
    void TearDown() override { appkit::test::reset(); }

    // Turns a result of 0 into nullopt, and checks that the terminator sits right after the
    // reported length.
    static std::optional<std::string> path(std::int32_t pid, std::uint32_t size = 4096) {
        // Filled with 'x' so that a missing terminator shows; a buffer of zeros would hide it.
        std::string buffer(size, 'x');
        const auto written = appkit::processPath(pid, buffer.data(), size);
        if (written <= 0) {
            return std::nullopt;
        }
        EXPECT_EQ(buffer[static_cast<std::size_t>(written)], '\0');
        return buffer.substr(0, static_cast<std::size_t>(written));
    }
};

TEST_F(RunningApplications, OnlyTableApplicationsAreApplications) {
    EXPECT_EQ(appkit::runningApplication(application),
              (appkit::RunningApplication{application, "com.example.player", "Player"}));
    EXPECT_EQ(appkit::runningApplication(helper), std::nullopt) << "a process that is no application";
    EXPECT_EQ(appkit::runningApplication(getpid()), std::nullopt) << "this process is no application here";
    appkit::test::removeProcess(application);
    EXPECT_EQ(appkit::runningApplication(application), std::nullopt);
}

TEST_F(RunningApplications, ProcessPathsFromTheTableOrTheSystem) {
    EXPECT_EQ(path(helper), "/usr/libexec/helper");
    // Six bytes hold the five characters of "/usr/" and the terminator.
    EXPECT_EQ(path(helper, 6), "/usr/") << "cut to the buffer, zero included";
    EXPECT_EQ(path(helper, 0), std::nullopt);
    // An empty record keeps the process in the table, so the answer is "no path" and not a look-up
    // in /proc.
    appkit::test::setProcess(helper, {});
    EXPECT_EQ(path(helper), std::nullopt) << "a simulated process without a path";
    EXPECT_EQ(path(0), std::nullopt);
    // The test process is not simulated, so both sides resolve the same link through the real
    // system.
    EXPECT_EQ(path(getpid()), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST_F(RunningApplications, TheResponsibleProcessFunctionIsFoundByName) {
    using Responsible = int (*)(int);
    // Looked up by its unmangled name, which relies on the function's C linkage and default
    // visibility.
    const auto function =
        reinterpret_cast<Responsible>(dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid"));
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function(helper), application);
    // The application has no responsible process recorded, so it answers with itself, as does the
    // real process below.
    EXPECT_EQ(function(application), application);
    EXPECT_EQ(function(getpid()), getpid());
}

TEST_F(RunningApplications, ActivationsAreCountedWithTheirThread) {
    appkit::activateApplication();
    // Joined before the check, so the second activation is already counted: two in total, one of
    // them on the main thread.
    std::thread{[] { appkit::activateApplication(); }}.join();
    EXPECT_EQ(appkit::test::activations(), (appkit::test::Activations{2, 1}));
}

}  // namespace
