// Process objects on the test driver's device: one per process with clients, its process id, running flags
// that follow start and stop, the devices per direction, and the object going with the process's last client.
#include "HALTestSupport.hpp"

#include <HAL/ProcessObjects.hpp>

#include <unistd.h>

namespace haltest {
namespace {

namespace property = hal::property;
namespace scope = hal::scope;
using hal::Player;
using hal::Recorder;

constexpr std::int32_t musicProcess = 910001;
constexpr std::int32_t callProcess = 910002;

class ProcessObjects : public HALTest {
protected:
    void SetUp() override {
        device_ = loadTestDriver();
        ASSERT_NE(device_, hal::unknownObject);
    }

    static std::vector<AudioObjectID> processes() {
        return readIDs(hal::systemObject, address(property::processObjectList));
    }
    static std::int32_t pid(AudioObjectID process) {
        return read<std::int32_t>(process, address(property::processPID)).value;
    }
    static std::uint32_t flag(AudioObjectID process, std::uint32_t selector) {
        const auto answer = read<std::uint32_t>(process, address(selector));
        EXPECT_EQ(answer.status, 0);
        return answer.value;
    }

    AudioObjectID device_ = hal::unknownObject;
};

TEST_F(ProcessObjects, FollowTheClientsOfEachProcess) {
    EXPECT_TRUE(processes().empty());

    auto music = Player::create(device_, 2, hal::testSignal(), musicProcess);
    auto musicAgain = Player::create(device_, 2, hal::testSignal(), musicProcess);
    auto call = Recorder::create(device_, 0, callProcess);
    auto own = Recorder::create(device_, 0);
    ASSERT_TRUE(music && musicAgain && call && own);

    // One object per process, in the order the processes became clients.
    const auto listed = processes();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(pid(listed[0]), musicProcess);
    EXPECT_EQ(pid(listed[1]), callProcess);
    EXPECT_EQ(pid(listed[2]), static_cast<std::int32_t>(getpid())) << "no process id given: this process";
    EXPECT_EQ(read<std::uint32_t>(listed[0], address(property::objectClass)).value, hal::objectClass::process);

    // Devices per direction: players are output, recorders input; global holds both.
    EXPECT_EQ(readIDs(listed[0], address(property::processDevices, scope::output)), (std::vector{device_}));
    EXPECT_TRUE(readIDs(listed[0], address(property::processDevices, scope::input)).empty());
    EXPECT_EQ(readIDs(listed[1], address(property::processDevices, scope::input)), (std::vector{device_}));
    EXPECT_EQ(readIDs(listed[1], address(property::processDevices, scope::global)), (std::vector{device_}));

    // Running flags follow I/O, not the mere client.
    EXPECT_EQ(flag(listed[0], property::processIsRunningOutput), 0u);
    ASSERT_EQ(musicAgain->start(), 0);
    ASSERT_EQ(call->start(), 0);
    EXPECT_EQ(flag(listed[0], property::processIsRunningOutput), 1u);
    EXPECT_EQ(flag(listed[0], property::processIsRunningInput), 0u);
    EXPECT_EQ(flag(listed[1], property::processIsRunningInput), 1u);
    ASSERT_EQ(call->stop(), 0);
    EXPECT_EQ(flag(listed[1], property::processIsRunningInput), 0u);

    // The object goes with the process's last client; a read then finds no object.
    musicAgain.reset();
    EXPECT_EQ(processes().size(), 3u);
    EXPECT_EQ(flag(listed[0], property::processIsRunningOutput), 0u) << "the running client went";
    music.reset();
    EXPECT_EQ(processes(), (std::vector{listed[1], listed[2]}));
    EXPECT_EQ(read<std::int32_t>(listed[0], address(property::processPID)).status, hal::status::badObject);
}

TEST_F(ProcessObjects, UnloadingTheDriverStopsTheirIO) {
    auto music = Player::create(device_, 2, hal::testSignal(), musicProcess);
    ASSERT_EQ(music->start(), 0);
    const auto listed = processes();
    ASSERT_EQ(listed.size(), 1u);
    hal::server::unloadPlugIns();
    EXPECT_EQ(flag(listed[0], property::processIsRunningOutput), 0u);
}

}  // namespace
}  // namespace haltest
