// The device memory in the user defaults (its keys, the fallback to the last device, the de-duplicated list
// capped at 8, a file that survives a restart) and the choice of the device a session starts on.
#include "RoutingTestSupport.hpp"

#include <Routing/DefaultPhysicalDeviceIOFactory.hpp>
#include <Routing/RouteMemory.hpp>
#include <Routing/RouteTargets.hpp>

#include <Foundation/TestControls.hpp>
#include <Foundation/UserDefaults.hpp>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace routingtest {
namespace {

using brume::AudioDeviceIdentity;
using brume::AudioDirection;
using brume::UserDefaultsRouteMemory;
namespace foundation = platform::foundation;
using Strings = std::vector<std::string>;

// Runs on the process-wide standard defaults, so the store is wiped before and after each test to
// keep remembered devices from leaking into the next one.
class Memory : public RoutingTest {
protected:
    void SetUp() override { foundation::test::resetUserDefaults(); }
    void TearDown() override {
        foundation::test::resetUserDefaults();
        RoutingTest::TearDown();
    }
    static foundation::UserDefaults& defaults() { return foundation::UserDefaults::standard(); }
    UserDefaultsRouteMemory memory_;
};

// A remembered device moves to the front, its other occurrences are dropped and the list is cut to
// eight. With nine others stored, X makes ten entries, so "8" and "9" fall off the end.
TEST_F(Memory, RememberingPutsTheDeviceFirstWithoutRepeatsAndKeepsEightPerDirection) {
    const struct {
        const char* name;
        Strings before;
        std::string uid;
        Strings after;
    } cases[] = {
        {"first use", {}, "X", {"X"}},
        {"moved to the front", {"A", "X", "B"}, "X", {"X", "A", "B"}},
        {"already first", {"X", "A"}, "X", {"X", "A"}},
        {"repeats in a hand-edited list", {"A", "X", "X", "B"}, "X", {"X", "A", "B"}},
        {"nine others", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, "X", {"X", "1", "2", "3", "4", "5", "6", "7"}},
    };
    for (const auto& c : cases) {
        foundation::test::resetUserDefaults();
        // An empty list here means the key is left out altogether, as on first use.
        if (!c.before.empty()) {
            defaults().setObject(c.before, "recentDeviceUIDs.output");
        }
        memory_.remember(c.uid, AudioDirection::output);
        EXPECT_EQ(defaults().stringArrayForKey("recentDeviceUIDs.output"), c.after) << c.name;
        EXPECT_EQ(defaults().stringForKey("lastDeviceUID.output"), c.uid) << c.name;
        // Remembering an output device must leave the input keys untouched.
        EXPECT_EQ(defaults().stringForKey("lastDeviceUID.input"), std::nullopt) << c.name;
    }
}

// The list falls back to the last device in three situations: the key is missing, it holds an
// empty list, or it holds a value of another type. With no last device either, the result is
// empty.
TEST_F(Memory, AMissingOrEmptyRecentListFallsBackToTheLastDevice) {
    EXPECT_EQ(memory_.recentDeviceUIDs(AudioDirection::input), Strings{});
    defaults().setObject(std::string("mic"), "lastDeviceUID.input");
    EXPECT_EQ(memory_.recentDeviceUIDs(AudioDirection::input), Strings{"mic"});
    defaults().setObject(Strings{}, "recentDeviceUIDs.input");
    EXPECT_EQ(memory_.recentDeviceUIDs(AudioDirection::input), Strings{"mic"});
    defaults().setObject(std::int64_t{3}, "recentDeviceUIDs.input");
    EXPECT_EQ(memory_.recentDeviceUIDs(AudioDirection::input), Strings{"mic"}) << "not a text list";
}

TEST_F(Memory, TheListSurvivesARestartThroughTheDefaultsFile) {
    // The process id in the name keeps test processes running at the same time off each other's
    // file.
    const auto file = std::filesystem::temp_directory_path() / ("route-memory-" + std::to_string(getpid()) + ".plist");
    std::filesystem::remove(file);
    ASSERT_TRUE(foundation::test::setUserDefaultsFile(file));
    // Ten different devices in eleven calls. The second "A" only moves it ahead of "B", and both
    // end up behind the eight newest, so they are cut.
    for (const char* uid : {"A", "B", "A", "C", "D", "E", "F", "G", "H", "I", "J"}) {
        memory_.remember(uid, AudioDirection::output);
    }
    // The file is detached before the reset, so the reset clears the values in memory and leaves
    // the file alone. Attaching it again then has to load the list from disk, as a restart would.
    ASSERT_TRUE(foundation::test::setUserDefaultsFile(std::nullopt));
    foundation::test::resetUserDefaults();
    ASSERT_TRUE(foundation::test::setUserDefaultsFile(file));
    EXPECT_EQ(memory_.recentDeviceUIDs(AudioDirection::output), (Strings{"J", "I", "H", "G", "F", "E", "D", "C"}));
    EXPECT_EQ(memory_.lastDeviceUID(AudioDirection::output), "J");
    foundation::test::resetUserDefaults();
    std::filesystem::remove(file);
}

// Builds device identities in the order given, which matters because the first listed device is
// the fallback.
std::vector<AudioDeviceIdentity> identities(const Strings& uids) {
    std::vector<AudioDeviceIdentity> devices;
    for (const auto& uid : uids) {
        devices.emplace_back(uid, uid + " name", "maker");
    }
    return devices;
}

// The recent list is walked from newest to oldest and the first device still present wins. For
// {"Z", "C"} "Z" is not listed, so "C" is chosen; with no match the first listed device is taken,
// and with no devices there is no target.
TEST_F(Memory, TheRestoreTargetIsTheMostRecentListedDeviceElseTheFirstListed) {
    const struct {
        Strings recent;
        Strings listed;
        std::optional<std::string> target;
    } cases[] = {
        {{"B", "A"}, {"A", "B", "C"}, "B"},
        {{"Z", "C"}, {"A", "B", "C"}, "C"},
        {{"Z"}, {"A", "B"}, "A"},
        {{}, {"A", "B"}, "A"},
        {{"A"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        foundation::test::resetUserDefaults();
        defaults().setObject(c.recent, "recentDeviceUIDs.output");
        const auto target = brume::restoreTarget(&memory_, AudioDirection::output, identities(c.listed));
        EXPECT_EQ(target ? std::optional{target->uid()} : std::nullopt, c.target) << testing::PrintToString(c.recent);
    }
    // The memory is optional: a null pointer acts like an empty one and gives the first listed
    // device.
    EXPECT_EQ(brume::restoreTarget(nullptr, AudioDirection::output, identities({"A", "B"}))->uid(), "A");
}

TEST_F(Memory, ASessionStartsOnAPhysicalDefaultOrElseOnTheRestoreTarget) {
    brume::DefaultPhysicalDeviceIOFactory factory;
    // Asks afresh on each call, so every expectation sees the devices, default and memory as they
    // are at that point.
    const auto target = [&] {
        const auto found = brume::sessionTarget(factory, &memory_, AudioDirection::output);
        return found ? std::optional{found->uid()} : std::nullopt;
    };
    EXPECT_EQ(target(), std::nullopt) << "no device at all";

    // With the virtual device alone there is no physical one to restore, so the default is
    // returned even though it is virtual.
    add(device(virtualUID, 2, 2));
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), virtualUID));
    EXPECT_EQ(target(), virtualUID) << "only the virtual device: the default as it was";

    add(device("speakers", 0, 2));
    add(device("headphones", 0, 2));
    // Set once more after the devices were added, so that the checks below are sure to start from
    // a virtual default.
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), virtualUID));
    EXPECT_EQ(target(), "speakers") << "nothing remembered: the first listed";
    memory_.remember("headphones", AudioDirection::output);
    EXPECT_EQ(target(), "headphones");

    // The memory still names "headphones", so the result can only come from the system default.
    ASSERT_TRUE(hal::test::setDefaultDevice(fourCC("dOut"), "speakers"));
    EXPECT_EQ(target(), "speakers") << "a physical default wins over the memory";
}

}  // namespace
}  // namespace routingtest
