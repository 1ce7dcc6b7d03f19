// The engine's shared transport against the real driver bundle, loaded by the simulated audio server: the
// start-up owner hands the pair over through 'qmtr', audio flows both ways through the files, a refused
// attachment leaves nothing of the engine's behind and the driver on its previous rings, published controls
// appear and vanish on the virtual device and what clients set there comes back, and a stranger truncating
// both files leaves the engine alive and silent.
#include "RoutingTestSupport.hpp"

#include <Routing/CoreAudioDriverTransportControl.hpp>
#include <Routing/OutputTransportReader.hpp>
#include <Routing/SharedAudioTransportError.hpp>
#include <Routing/SharedAudioTransportOwner.hpp>

#include <CoreFoundation/String.hpp>

#include <BrumeTest/StrangerTruncation.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

namespace routingtest {
namespace {

using brume::AudioDirection;
using brume::CoreAudioDriverTransportControl;
using brume::OutputTransportReader;
using brume::ProcessSharedAudioRegion;
using brume::SharedAudioLayout;
using brume::SharedAudioTransportError;
using brume::SharedAudioTransportOwner;
using brume::SharedOutputControlState;
using hal::Player;
using hal::Recorder;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path driverBundle{BRUME_DRIVER_BUNDLE_DIR};
const SharedAudioLayout ringLayout = *SharedAudioLayout::make(16, 4096);
constexpr std::uint32_t volumeScalar = fourCC("lcsv");
constexpr std::uint32_t muteValue = fourCC("bcvl");

std::vector<AudioObjectID> readIDs(AudioObjectID object, AudioObjectPropertyAddress where) {
    std::uint32_t size = 0;
    if (hal::AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) != 0) {
        return {};
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (hal::AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, ids.data()) != 0) {
        return {};
    }
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

template <class T>
std::optional<T> readValue(AudioObjectID object, AudioObjectPropertyAddress where) {
    T value{};
    std::uint32_t size = sizeof value;
    if (hal::AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) != 0) {
        return std::nullopt;
    }
    return value;
}

// How many mappings of the file this process holds (the engine's and the driver's).
std::size_t mappingsOf(const std::string& path) {
    std::ifstream maps{"/proc/self/maps"};
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);) {
        count += line.ends_with(" " + path) ? 1 : 0;
    }
    return count;
}

// The region files the owner's calls opened, in order.
struct OpenLog {
    ProcessSharedAudioRegion::Calls calls() {
        ProcessSharedAudioRegion::Calls calls;
        calls.open = [this](const char* path, int flags, mode_t mode) {
            paths.emplace_back(path);
            return ::open(path, flags, mode);
        };
        return calls;
    }
    std::vector<std::string> paths;
};

class SharedTransportDriver : public RoutingTest {
protected:
    void SetUp() override {
        dispatch::VirtualTime::enable();
        const auto error = hal::server::loadPlugIn(driverBundle);
        ASSERT_FALSE(error.has_value()) << error->what();
        control_ = CoreAudioDriverTransportControl::make(virtualUID);
        ASSERT_NE(control_, nullptr);
        device_ = control_->device();
    }

    std::vector<AudioObjectID> controls() const { return readIDs(device_, address(fourCC("ctrl"), outp)); }

    std::shared_ptr<CoreAudioDriverTransportControl> control_;
    AudioObjectID device_ = hal::unknownObject;
};

TEST_F(SharedTransportDriver, TheControlFindsOnlyADeviceThatIsThere) {
    EXPECT_EQ(CoreAudioDriverTransportControl::make(""), nullptr);
    EXPECT_EQ(CoreAudioDriverTransportControl::make("no.such.device"), nullptr);
    EXPECT_NE(device_, hal::unknownObject);
    // Identifiers outside 1 to 2^63 - 1 never reach the driver.
    const auto writes = hal::test::propertyWrites().size();
    int storage = 0;
    EXPECT_FALSE(control_->attachPair({&storage, 1'048'640, 0}, {&storage, 1'048'640, 7}));
    EXPECT_FALSE(control_->attachPair({&storage, 1'048'640, 7}, {&storage, 1'048'640, 1ULL << 63}));
    EXPECT_FALSE(control_->attachPair({&storage, 1'048'640, 7}, {&storage, 1LL << 32, 8}));
    EXPECT_EQ(hal::test::propertyWrites().size(), writes);
}

TEST_F(SharedTransportDriver, ThePairReachesTheDriverAndAudioFlowsBothWays) {
    const SharedAudioTransportOwner owner{ringLayout, control_};
    const auto writes = hal::test::propertyWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].object, device_);
    EXPECT_EQ(writes[0].address, address(fourCC("qmtr")));
    EXPECT_EQ(writes[0].data.size(), 8u) << "one reference to the 24-byte data object";
    EXPECT_EQ(writes[0].status, 0);
    EXPECT_EQ(mappingsOf(owner.inputRegion()->name()), 2u) << "the driver mapped the input file";
    EXPECT_EQ(mappingsOf(owner.outputRegion()->name()), 2u) << "the driver mapped the output file";

    auto player = Player::create(device_, 2, hal::testSignal());
    auto recorder = Recorder::create(device_, 1u << 16);
    ASSERT_EQ(player->start(), 0);
    ASSERT_EQ(recorder->start(), 0);
    // What the engine writes into the input ring reaches the recorder.
    std::vector<float> loud(std::size_t{16} * 4096, 0.5F);
    ASSERT_EQ(owner.transport()->write(loud.data(), 4096), 4096u);
    dispatch::VirtualTime::advance(50ms);

    // What the player plays reaches the engine through the output ring: left and right on ring channels 0
    // and 1, sample for sample. The reader starts at the newest block; what played before it is passed.
    OutputTransportReader reader{owner.transport()};
    std::vector<float> block(std::size_t{16} * 512);
    EXPECT_EQ(reader.read(block.data(), 512), 0u);
    ASSERT_EQ(reader.state(), OutputTransportReader::State::playing);
    const auto skipped = static_cast<std::uint32_t>(reader.skippedFrames());
    EXPECT_GT(skipped, 0u);
    ASSERT_EQ(reader.read(block.data(), 512), 512u);
    for (std::uint32_t i = 0; i < 512; ++i) {
        ASSERT_EQ(block[i], hal::testSignalSample(skipped + i, 0)) << i;
        ASSERT_EQ(block[512 + i], hal::testSignalSample(skipped + i, 1)) << i;
    }

    ASSERT_EQ(recorder->stop(), 0);
    const auto capture = recorder->capture();
    EXPECT_TRUE(std::any_of(capture.samples.begin(), capture.samples.end(), [](float s) { return s == 0.5F; }));
}

TEST_F(SharedTransportDriver, ARefusedAttachmentRemovesTheFilesAndLeavesTheDriverOnItsRings) {
    const SharedAudioTransportOwner first{ringLayout, control_};
    const auto errorOf = [&](const SharedAudioLayout& layout, OpenLog& log) -> std::optional<SharedAudioTransportError> {
        try {
            SharedAudioTransportOwner refused{layout, control_, log.calls()};
        } catch (const SharedAudioTransportError& error) {
            return error;
        }
        return std::nullopt;
    };
    // The driver takes only regions of 4096-frame blocks.
    OpenLog small;
    EXPECT_EQ(errorOf(*SharedAudioLayout::make(16, 512), small), SharedAudioTransportError::driverRejectedPair());
    // The audio server's own refusal.
    hal::test::injectStatus(device_, fourCC("qmtr"), PropertyOperation::set, hal::status::illegalOperation);
    OpenLog injected;
    EXPECT_EQ(errorOf(ringLayout, injected), SharedAudioTransportError::driverRejectedPair());
    hal::test::clearInjectedStatus(device_, fourCC("qmtr"), PropertyOperation::set);
    for (const auto* log : {&small, &injected}) {
        ASSERT_EQ(log->paths.size(), 2u);
        for (const auto& path : log->paths) {
            EXPECT_FALSE(fs::exists(path)) << path;
            EXPECT_EQ(mappingsOf(path), 0u) << path;
        }
    }
    const auto writes = hal::test::propertyWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_NE(writes[1].status, 0);
    EXPECT_NE(writes[2].status, 0);

    // The driver still plays into the first pair.
    auto player = Player::create(device_, 2, hal::testSignal());
    ASSERT_EQ(player->start(), 0);
    dispatch::VirtualTime::advance(50ms);
    EXPECT_GT(first.transport()->outputRing()->availableFrames(), 0u);
}

TEST_F(SharedTransportDriver, PublishedControlsAppearOnTheDeviceAndClientChangesComeBack) {
    const SharedAudioTransportOwner owner{ringLayout, control_};
    auto& transport = *owner.transport();
    hal::server::waitUntilIdle();
    EXPECT_TRUE(controls().empty());

    ASSERT_TRUE(transport.publishOutputControls({true, true, 0.8F, false}));
    hal::server::waitUntilIdle();
    const auto shown = controls();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(readValue<float>(shown[0], address(volumeScalar)), 0.8F);
    const auto published = transport.outputControls();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->generation, 1u);

    // A client turns the volume down and mutes: the engine reads both, at later generations.
    const float volume = 0.25F;
    const auto where = address(volumeScalar);
    ASSERT_EQ(hal::AudioObjectSetPropertyData(shown[0], &where, 0, nullptr, sizeof volume, &volume), 0);
    const std::uint32_t muted = 1;
    const auto muteAddress = address(muteValue);
    ASSERT_EQ(hal::AudioObjectSetPropertyData(shown[1], &muteAddress, 0, nullptr, sizeof muted, &muted), 0);
    const auto changed = transport.outputControls();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->state, (SharedOutputControlState{true, true, 0.25F, true}));
    EXPECT_EQ(changed->generation, 3u);

    // Only the mute control left, then none.
    ASSERT_TRUE(transport.publishOutputControls({false, true, 1.0F, false}));
    hal::server::waitUntilIdle();
    EXPECT_EQ(controls().size(), 1u);
    ASSERT_TRUE(transport.publishOutputControls(SharedOutputControlState::unavailable));
    hal::server::waitUntilIdle();
    EXPECT_TRUE(controls().empty());
}

using brume::test::truncateAsStranger;

TEST_F(SharedTransportDriver, AStrangerTruncatingTheFilesLeavesTheEngineAliveAndSilent) {
#if defined(BRUME_SANITIZER_THREAD)
    // The fault lands inside the thread sanitizer's own atomic, which holds its runtime's lock while the
    // guard's handler waits for that lock: a hang, not a finding.
    GTEST_SKIP() << "not under the thread sanitizer";
#endif
    const SharedAudioTransportOwner owner{ringLayout, control_};
    auto& transport = *owner.transport();
    auto player = Player::create(device_, 2, hal::testSignal());
    auto recorder = Recorder::create(device_, 1u << 17);
    ASSERT_EQ(player->start(), 0);
    ASSERT_EQ(recorder->start(), 0);
    OutputTransportReader reader{owner.transport()};
    std::vector<float> block(std::size_t{16} * 512, 0.5F);
    ASSERT_EQ(transport.write(block.data(), 512), 512u);
    dispatch::VirtualTime::advance(50ms);
    EXPECT_EQ(reader.read(block.data(), 512), 0u);
    EXPECT_EQ(reader.read(block.data(), 512), 512u);

    truncateAsStranger(owner.inputRegion()->name(), owner.outputRegion()->name());
    dispatch::VirtualTime::advance(100ms);

    // The engine's own next touches of its mappings fault and turn them into zero pages: nothing to read,
    // and writes go nowhere.
    std::uint32_t delivered = 0;
    for (int cycle = 0; cycle < 8; ++cycle) {
        delivered += reader.read(block.data(), 512);
    }
    EXPECT_EQ(delivered, 0u);
    EXPECT_EQ(reader.state(), OutputTransportReader::State::waiting);
    transport.write(block.data(), 512);
    EXPECT_TRUE(owner.inputRegion()->revoked());
    EXPECT_TRUE(owner.outputRegion()->revoked());
    const auto beforeWrite = recorder->capture().blocks.size();
    dispatch::VirtualTime::advance(50ms);
    const auto capture = recorder->capture();
    EXPECT_TRUE(std::all_of(capture.samples.begin() + static_cast<std::ptrdiff_t>(capture.blocks[beforeWrite].offset),
                            capture.samples.end(), [](float s) { return s == 0.0F; }))
        << "recording hears silence";

    // Publishing hands the same pair over again: the driver refuses files it cannot use.
    EXPECT_FALSE(transport.publishOutputControls({true, true, 0.5F, false}));
    hal::server::waitUntilIdle();
    EXPECT_TRUE(controls().empty());
    ASSERT_EQ(player->stop(), 0);
    ASSERT_EQ(recorder->stop(), 0);
}

}  // namespace
}  // namespace routingtest
