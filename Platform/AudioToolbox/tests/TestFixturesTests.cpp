// The test fixtures: a unit failing each preparation step or its render, the probe's record of every
// render, the two ways of breaking the render contract, and every kind of latency answer.
#include "EffectTestSupport.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace attest {
namespace {

namespace cf = platform::cf;
namespace property = at::unitProperty;
namespace scope = at::unitScope;
namespace status = at::status;
using at::test::Fixture;
using at::test::UnitStep;

// Several tests register their units under these same codes. Where that happens in a loop, each
// pass keeps its registration in a local declared before the rig, so the rig is destroyed first
// and the registration after it, before the next pass registers again.
constexpr at::AudioComponentDescription fixtureCodes{fourCC("aufx"), fourCC("fixt"), fourCC("Test"), 0, 0};

// Where a preparation stopped: the step and its status (render when everything passed, with its status).
struct Outcome {
    // Equality covers both fields, so a unit that fails at the right step with another status is
    // still a mismatch.
    UnitStep step;
    OSStatus status;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Prepares `rig`'s unit step by step as a host chain does (a saved state restored through 50, else 0, and
// one parameter), then renders one block.
Outcome prepareAndRender(EffectRig& rig) {
    const auto format = clientFormat(48000, 2);
    if (auto s = setProperty(rig.unit, property::streamFormat, scope::input, 0, format); s != 0) {
        return {UnitStep::inputFormat, s};
    }
    if (auto s = setProperty(rig.unit, property::streamFormat, scope::output, 0, format); s != 0) {
        return {UnitStep::outputFormat, s};
    }
    // The rig's own callback: through prepare() below, which sets it again (harmless).
    const at::AURenderCallbackStruct none{};
    // Setting the callback here gives a refusal a step of its own. Whatever fails inside prepare()
    // is reported as initialize.
    if (auto s = setProperty(rig.unit, property::setRenderCallback, scope::input, 0, none); s != 0) {
        return {UnitStep::renderCallback, s};
    }
    cf::PropertyListRef state = nullptr;
    std::uint32_t size = sizeof state;
    // A failed read is reported as -1 instead of the unit's own status, which keeps it apart from
    // a refused restore, where the status is passed on.
    if (at::AudioUnitGetProperty(rig.unit, property::classInfo, scope::global, 0, &state, &size) != 0) {
        return {UnitStep::classInfo, -1};
    }
    // Takes over the reference that the read handed out, so the state lives through both restore
    // attempts and is released on every return path.
    const auto owned = cf::Retained<cf::TypeRef>::adopt(state);
    // The status of a refused 50 is dropped and only a refusal by 0 ends the preparation, so
    // classInfoFromDocument is never the step returned. When 50 accepts the state, 0 is not tried
    // at all, which is why a unit refusing only 0 gets through.
    if (setProperty(rig.unit, property::classInfoFromDocument, scope::global, 0, state) != 0) {
        if (auto s = setProperty(rig.unit, property::classInfo, scope::global, 0, state); s != 0) {
            return {UnitStep::classInfo, s};
        }
    }
    if (auto s = at::AudioUnitSetParameter(rig.unit, 0, scope::global, 0, 1, 0); s != 0) {
        return {UnitStep::parameter, s};
    }
    // Only the status matters here; the value is thrown away. The read comes before
    // initialization, so a unit that answers latency only once initialized would stop at this
    // step.
    double latency = 0;
    std::uint32_t latencySize = sizeof latency;
    if (auto s = at::AudioUnitGetProperty(rig.unit, property::latency, scope::global, 0, &latency, &latencySize); s != 0) {
        return {UnitStep::latency, s};
    }
    // Comes before prepare() because the frame limit has to be settled before the unit is
    // initialized. 4096 leaves ample room for the 512 frames rendered below.
    if (auto s = setProperty(rig.unit, property::maximumFramesPerSlice, scope::global, 0, std::uint32_t{4096}); s != 0) {
        return {UnitStep::maximumFrames, s};
    }
    if (auto s = rig.prepare(48000, 2); s != 0) {
        return {UnitStep::initialize, s};
    }
    // Reaching this line means every earlier step passed, so {render, 0} is full success and
    // {render, 101} is a failure of the render alone.
    return {UnitStep::render, rig.render(512)};
}

class TestFixtures : public AudioToolboxTest {};

TEST_F(TestFixtures, AFailingUnitFailsExactlyItsStep) {
    struct Case {
        UnitStep step;
        Outcome expected;
    };
    const Case cases[] = {
        {UnitStep::inputFormat, {UnitStep::inputFormat, 101}},
        {UnitStep::outputFormat, {UnitStep::outputFormat, 101}},
        {UnitStep::renderCallback, {UnitStep::renderCallback, 101}},
        // Refusing 50 falls back to 0, which takes the state.
        {UnitStep::classInfoFromDocument, {UnitStep::render, 0}},
        {UnitStep::classInfo, {UnitStep::render, 0}},
        {UnitStep::parameter, {UnitStep::parameter, 101}},
        {UnitStep::latency, {UnitStep::latency, 101}},
        {UnitStep::maximumFrames, {UnitStep::maximumFrames, 101}},
        {UnitStep::initialize, {UnitStep::initialize, 101}},
        {UnitStep::render, {UnitStep::render, 101}},
    };
    for (const auto& c : cases) {
        const auto registration = at::test::registerComponent(at::test::failingRecord({fixtureCodes, {}}, c.step, 101));
        EffectRig rig;
        ASSERT_EQ(rig.make(fixtureCodes), 0);
        EXPECT_EQ(prepareAndRender(rig), c.expected) << static_cast<int>(c.step);
    }

    // Both ClassInfo properties refused: the state cannot be restored.
    auto record = at::test::failingRecord({fixtureCodes, {}}, UnitStep::classInfo, 102);
    const auto registration = at::test::registerComponent(record);
    EffectRig rig;
    ASSERT_EQ(rig.make(fixtureCodes), 0);
    cf::PropertyListRef state = nullptr;
    std::uint32_t size = sizeof state;
    // The unit made to fail classInfo still answers a read of it; the failure concerns only
    // setting it.
    ASSERT_EQ(at::AudioUnitGetProperty(rig.unit, property::classInfo, scope::global, 0, &state, &size), 0);
    const auto owned = cf::Retained<cf::TypeRef>::adopt(state);
    // Refusal is per property: 0 returns the 102 given to the record, while 50 takes the very same
    // state.
    EXPECT_EQ(setProperty(rig.unit, property::classInfo, scope::global, 0, state), 102);
    EXPECT_EQ(setProperty(rig.unit, property::classInfoFromDocument, scope::global, 0, state), 0);
}

TEST_F(TestFixtures, AProbeRecordsEveryRender) {
    const auto log = std::make_shared<at::test::ProbeLog>();
    const auto registration = at::test::registerComponent(at::test::probeRecord({fixtureCodes, {1, 2}}, log));
    EffectRig first;
    EffectRig second;
    ASSERT_EQ(first.open(fixtureCodes, 48000, 2), 0);
    // Only made, not opened, so that the six-channel format can be tried before the unit is
    // prepared. The mono prepare() that follows shows that the refusal leaves the unit usable.
    ASSERT_EQ(second.make(fixtureCodes), 0);
    EXPECT_EQ(setProperty(second.unit, property::streamFormat, scope::input, 0, clientFormat(48000, 6)),
              status::formatNotSupported)
        << "declared mono and stereo only";
    ASSERT_EQ(second.prepare(48000, 1), 0);
    // The last sample of the second channel: finding it in the output shows that the copy reaches
    // the end of the block and goes beyond the first channel.
    first.input[1][511] = 0.75f;
    ASSERT_EQ(first.render(512), 0);
    ASSERT_EQ(first.render(512), 0);
    // Joining before the log is read fixes the order, so this render is always the third record,
    // and its thread id differs from the test's own.
    std::thread([&] { EXPECT_EQ(second.render(64), 0); }).join();
    EXPECT_EQ(first.output[1][511], 0.75f) << "passes its input through";

    const auto renders = log->renders();
    ASSERT_EQ(renders.size(), 3u);
    EXPECT_EQ(log->instances(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& seen = renders[i];
        EXPECT_EQ(seen.instance, 0u);
        EXPECT_EQ(seen.thread, std::this_thread::get_id());
        EXPECT_EQ(seen.frames, 512u);
        EXPECT_EQ(seen.channels, 2u);
        // The rig's clock advances by the frames rendered: 0 for the first block, 512 for the
        // second.
        EXPECT_EQ(seen.sampleTime, 512.0 * static_cast<double>(i));
        EXPECT_EQ(seen.timeStampFlags, at::timeStampFlags::sampleTimeValid);
        EXPECT_EQ(seen.actionFlags, 0u);
        for (std::uint32_t c = 0; c < 2; ++c) {
            // Compares addresses, not samples, so an intermediate copy would fail even with the
            // right contents.
            EXPECT_EQ(seen.input[c], first.input[c].data()) << "read in place";
            EXPECT_EQ(seen.output[c], first.output[c].data()) << "written where the caller said";
        }
    }
    EXPECT_EQ(renders[2].instance, 1u);
    EXPECT_NE(renders[2].thread, std::this_thread::get_id());
    EXPECT_EQ(renders[2].channels, 1u);

    // A full log keeps counting.
    const auto small = std::make_shared<at::test::ProbeLog>(1);
    // Needs a subtype of its own because the first probe's registration is still alive in this
    // scope.
    const auto other = at::test::registerComponent(
        at::test::probeRecord({{fourCC("aufx"), fourCC("prb2"), fourCC("Test"), 0, 0}, {}}, small));
    EffectRig third;
    ASSERT_EQ(third.open({fourCC("aufx"), fourCC("prb2"), fourCC("Test"), 0, 0}, 48000, 2), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(third.render(16), 0);
    }
    // With room for one record, three renders leave one entry while the count still reaches 3.
    EXPECT_EQ(small->renders().size(), 1u);
    EXPECT_EQ(small->renderCount(), 3u);
}

TEST_F(TestFixtures, MisbehavingUnitsSwapTheOutputOrPullTheWrongFrameCount) {
    const at::AudioComponentDescription swapping{fourCC("aufx"), fourCC("swap"), fourCC("Test"), 0, 0};
    const auto swapper = at::test::registerComponent(at::test::misbehavingRecord({swapping, {}}, {true, 0}));
    EffectRig rig;
    ASSERT_EQ(rig.open(swapping, 48000, 2), 0);
    std::fill_n(rig.input[0].begin(), 256, 0.5f);
    // A marker that differs from the input, so any write to the caller's plane would show.
    std::fill_n(rig.output[0].begin(), 256, -1.0f);
    ASSERT_EQ(rig.render(256), 0);
    EXPECT_EQ(rig.output[0][0], -1.0f) << "the caller's plane is left as it was";
    // Read from the buffer list after the render, since the unit replaces the pointer there and
    // not in the rig's own planes.
    const auto* given = static_cast<const float*>(rig.bufferList()->mBuffers[0].mData);
    ASSERT_NE(given, rig.output[0].data());
    EXPECT_EQ(given[255], 0.5f) << "the output is where the swapped pointer says";

    struct Case {
        std::int32_t offset;
        std::uint32_t pulled;
        OSStatus expected;
    };
    // The unit pulls the block size plus the offset: 256 + 1 = 257, 256 - 1 = 255 and 256 - 256 =
    // 0. Any pull shorter than the block makes the render fail.
    const Case cases[] = {
        {1, 257, 0},  // more than asked still covers the block
        {-1, 255, status::parameterError},
        {-256, 0, status::parameterError},
    };
    for (const auto& c : cases) {
        const at::AudioComponentDescription pulling{fourCC("aufx"), fourCC("pull"), fourCC("Test"), 0, 0};
        const auto puller = at::test::registerComponent(at::test::misbehavingRecord({pulling, {}}, {false, c.offset}));
        EffectRig wrong;
        ASSERT_EQ(wrong.open(pulling, 48000, 2), 0);
        EXPECT_EQ(wrong.render(256), c.expected) << c.offset;
        // Checked for failing renders too, which proves that the error follows from the short pull
        // and not from a pull that never took place.
        EXPECT_EQ(wrong.lastPullFrames, c.pulled) << c.offset;
    }
}

TEST_F(TestFixtures, ALatencyUnitAnswersAnyValueOrFails) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        // Holds the seconds to report, the status to return, and whether to answer only after
        // initialization.
        at::test::LatencyAnswer answer;
        OSStatus beforeInitialize;
        OSStatus afterInitialize;
    };
    const Case cases[] = {
        {"ten milliseconds", {0.01, 0, false}, 0, 0},
        {"zero", {0, 0, false}, 0, 0},
        {"negative zero", {-0.0, 0, false}, 0, 0},
        {"negative", {-0.5, 0, false}, 0, 0},
        {"not a number", {nan, 0, false}, 0, 0},
        {"infinite", {infinity, 0, false}, 0, 0},
        {"a failing read", {0.01, 77, false}, 77, 77},
        {"only once initialised", {0.02, 0, true}, status::uninitialized, 0},
    };
    for (const auto& c : cases) {
        const auto registration = at::test::registerComponent(at::test::latencyRecord({fixtureCodes, {}}, c.answer));
        EffectRig rig;
        ASSERT_EQ(rig.make(fixtureCodes), 0);
        // One rig is asked twice, and the uninitialized pass must come first because nothing here
        // takes the unit back out of that state.
        for (const bool initialised : {false, true}) {
            if (initialised) {
                ASSERT_EQ(rig.prepare(48000, 2), 0);
            }
            // None of the cases answers 123, so a read that reports success without writing a
            // value is caught below.
            double seconds = 123;
            std::uint32_t size = sizeof seconds;
            const auto answered = at::AudioUnitGetProperty(rig.unit, property::latency, scope::global, 0, &seconds, &size);
            EXPECT_EQ(answered, initialised ? c.afterInitialize : c.beforeInitialize) << c.name;
            if (answered == 0) {
                // Compares bytes because == would reject NaN against itself and would accept 0.0
                // for -0.0.
                EXPECT_EQ(std::memcmp(&seconds, &c.answer.seconds, sizeof seconds), 0) << c.name << ": the value as set";
            }
        }
    }
}

}  // namespace
}  // namespace attest
