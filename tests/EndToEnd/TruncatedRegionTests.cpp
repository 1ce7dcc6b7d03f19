// Another local user truncates both region files while the real driver, loaded by the simulated audio
// server, runs I/O for a player and a recorder: the server process lives on, the driver's rings turn into
// zero pages (recording hears silence at once, playback fills the zeroed ring and is dropped from then on),
// the same pair handed over again is refused, and fresh regions restore audio. The fault path inside the
// cycles allocates and locks nothing.
#include "EngineRole.hpp"

#include <BrumeCore/MappedRegionGuard.hpp>
#include <BrumeTest/RealtimeGuard.hpp>
#include <BrumeTest/StrangerTruncation.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

namespace endtoend {
namespace {

using namespace std::chrono_literals;
using brume::AudioDirection;
using hal::Player;
using hal::Recorder;

// The file mapped at `address` in this process ("" for anonymous memory), from /proc/self/maps.
std::string mappedAt(const void* address) {
    std::ifstream maps{"/proc/self/maps"};
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields{line};
        std::string range, permissions, offset, device, inode, path;
        fields >> range >> permissions >> offset >> device >> inode >> path;
        if (std::stoull(range.substr(0, range.find('-')), nullptr, 16) == reinterpret_cast<std::uintptr_t>(address)) {
            return path;
        }
    }
    return "";
}

// The driver's mapping of a region file: the one mapping of that file that is not the engine role's own.
const void* driverMapping(const std::string& path, const void* enginesOwn) {
    std::ifstream maps{"/proc/self/maps"};
    for (std::string line; std::getline(maps, line);) {
        if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0) {
            continue;
        }
        const auto start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        if (start != reinterpret_cast<std::uintptr_t>(enginesOwn)) {
            return reinterpret_cast<const void*>(start);
        }
    }
    return nullptr;
}

struct Positions {
    std::int64_t read;
    std::int64_t write;
    bool operator==(const Positions&) const = default;
};

// The read and write positions in the header of the region the driver maps at `region`.
Positions positions(const void* region) {
    auto* words = static_cast<std::int64_t*>(const_cast<void*>(region));
    return {std::atomic_ref<std::int64_t>{words[3]}.load(), std::atomic_ref<std::int64_t>{words[4]}.load()};
}

using brume::test::truncateAsStranger;

bool silent(const hal::RecorderCapture& capture, std::size_t fromBlock) {
    return fromBlock < capture.blocks.size() &&
           std::all_of(capture.samples.begin() + static_cast<std::ptrdiff_t>(capture.blocks[fromBlock].offset),
                       capture.samples.end(), [](float sample) { return sample == 0.0F; });
}

bool heard(const hal::RecorderCapture& capture, std::size_t fromBlock) {
    return fromBlock < capture.blocks.size() &&
           std::any_of(capture.samples.begin() + static_cast<std::ptrdiff_t>(capture.blocks[fromBlock].offset),
                       capture.samples.end(), [](float sample) { return sample != 0.0F; });
}

class TruncatedRegions : public VirtualDeviceTest {};

TEST_F(TruncatedRegions, AStrangerCuttingBothFilesLeavesSilenceUntilFreshRegionsArrive) {
    std::atomic<std::size_t> allocations{0};
    std::atomic<std::size_t> locks{0};
    hal::test::setIOCycleWrapper([&](void (*cycle)(void*), void* context) {
        brume::test::RealtimeScope realtime;
        cycle(context);
        allocations += realtime.allocations();
        locks += realtime.locks();
    });

    auto engine = std::make_unique<EngineRole>();
    ASSERT_EQ(engine->attach(device_), 0);
    const auto* driverInput =
        driverMapping(engine->regionPath(AudioDirection::input), engine->regionAddress(AudioDirection::input));
    const auto* driverOutput =
        driverMapping(engine->regionPath(AudioDirection::output), engine->regionAddress(AudioDirection::output));
    ASSERT_NE(driverInput, nullptr);
    ASSERT_NE(driverOutput, nullptr);

    // A player, a recorder, and a full input ring once the recorder reads: audio flows both ways. (Filled
    // before the recorder's first read, the ring would be skipped to its newest block.)
    const std::vector<float> loud(std::size_t{16} * 16384, 0.5F);
    auto player = Player::create(device_, 2, hal::testSignal());
    auto recorder = Recorder::create(device_, 1u << 17);
    ASSERT_EQ(player->start(), 0);
    ASSERT_EQ(recorder->start(), 0);
    dispatch::VirtualTime::advance(11ms);
    ASSERT_EQ(engine->input().write(loud.data(), 16384), 16384u);
    dispatch::VirtualTime::advance(50ms);
    const auto beforeCut = recorder->capture().blocks.size();
    ASSERT_TRUE(heard(recorder->capture(), 0));
    ASSERT_GT(engine->output().availableFrames(), 0u);

    truncateAsStranger(engine->regionPath(AudioDirection::input), engine->regionPath(AudioDirection::output));
    dispatch::VirtualTime::advance(200ms);

    // Still here. The driver's regions are zero pages now, no longer its files.
    EXPECT_EQ(mappedAt(driverInput), "");
    EXPECT_EQ(mappedAt(driverOutput), "");
    // Recording went silent at the first cycle, with most of the loud input still pending in the file: every
    // read since found an empty ring (and the driver counted the block as underrun).
    EXPECT_TRUE(silent(recorder->capture(), beforeCut));
    EXPECT_EQ(positions(driverInput), (Positions{0, 0}));
    // Playback goes into the zeroed ring, which nobody reads: it fills...
    const auto filling = positions(driverOutput);
    EXPECT_EQ(filling.read, 0);
    EXPECT_GT(filling.write, 0);
    EXPECT_LT(filling.write, 16384);
    // ...and is full once 16384 frames (341 ms at 48 kHz) have gone in: every later block is dropped.
    dispatch::VirtualTime::advance(300ms);
    EXPECT_EQ(positions(driverOutput), (Positions{0, 16384}));

    // The same pair names revoked regions: refused. Fresh regions restore audio both ways.
    EXPECT_NE(engine->attach(device_), 0);
    const EngineRole fresh;
    ASSERT_EQ(fresh.attach(device_), 0);
    ASSERT_EQ(fresh.input().write(loud.data(), 4096), 4096u);
    const auto beforeFresh = recorder->capture().blocks.size();
    dispatch::VirtualTime::advance(50ms);
    EXPECT_TRUE(heard(recorder->capture(), beforeFresh));
    std::vector<float> played(std::size_t{16} * 4096);
    const auto frames = fresh.output().read(played.data(), 4096);
    ASSERT_GT(frames, 0u);
    EXPECT_TRUE(std::any_of(played.begin(), played.begin() + frames, [](float sample) { return sample != 0.0F; }));
    EXPECT_EQ(brume::MappedRegionGuard::registeredRegions(), 2u) << "the revoked regions are released";

    ASSERT_EQ(player->stop(), 0);
    ASSERT_EQ(recorder->stop(), 0);
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(locks.load(), 0u);
}

}  // namespace
}  // namespace endtoend
