// Route states: equality, the transition matrix, and the JSON forms including the older active form.
#include <BrumeCore/RouteState.hpp>
#include <BrumeCore/RouteStateTransitionError.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace brume {
namespace {

using Case = RouteState::Case;

RouteState activeState(std::uint32_t latency) {
    return RouteState::active(latency, std::nullopt, std::nullopt, RouteFidelity::processed, std::nullopt);
}

// Two states of each case with different payloads, so the matrix shows that payloads play no part.
std::vector<RouteState> representatives() {
    return {
        activeState(0),
        RouteState::active(512, "5.1 to stereo", 48000.0, RouteFidelity::bitPerfect, 6),
        RouteState::unavailable(""),
        RouteState::unavailable("No output device"),
        RouteState::failed("a"),
        RouteState::failed("b"),
        RouteState::bypassed(),
        RouteState::bypassed(),
        RouteState::preparing(),
        RouteState::preparing(),
    };
}

TEST(RouteState, TransitionMatrixOverEveryPairOfCases) {
    const std::set<std::pair<Case, Case>> allowed{
        {Case::bypassed, Case::preparing},  {Case::preparing, Case::active}, {Case::preparing, Case::unavailable},
        {Case::preparing, Case::failed},    {Case::active, Case::preparing}, {Case::active, Case::unavailable},
        {Case::active, Case::failed},
    };
    const auto states = representatives();
    int checked = 0;
    for (const auto& from : states) {
        for (const auto& to : states) {
            SCOPED_TRACE(toString(from) + " -> " + toString(to));
            const bool expected = allowed.contains({from.kind(), to.kind()});
            const auto viaStatic = RouteState::transition(from, to);
            const auto viaMember = from.transition(to);
            EXPECT_EQ(viaStatic, viaMember);
            ASSERT_EQ(viaStatic.isSuccess(), expected);
            if (expected) {
                EXPECT_EQ(viaStatic.value(), to);
            } else {
                const auto& error = viaStatic.error();
                EXPECT_EQ(error.kind(), RouteStateTransitionError::Case::invalidTransition);
                EXPECT_EQ(error.from(), from);
                EXPECT_EQ(error.to(), to);
                EXPECT_EQ(error, RouteStateTransitionError::invalidTransition(from, to));
            }
            ++checked;
        }
    }
    EXPECT_EQ(checked, 100);
}

TEST(RouteState, TransitionErrorTextAndEquality) {
    const auto error = RouteStateTransitionError::invalidTransition(
        RouteState::bypassed(), RouteState::active(256, "mono", 44100.0, RouteFidelity::processed, 1));
    EXPECT_STREQ(error.what(),
                 "invalidTransition(from: bypassed, to: active(latencyFrames: 256, channelFold: \"mono\", "
                 "sampleRate: 44100, fidelity: processed, channels: 1))");
    EXPECT_NE(error, RouteStateTransitionError::invalidTransition(RouteState::bypassed(), activeState(256)));
    EXPECT_NE(error, RouteStateTransitionError::invalidTransition(RouteState::preparing(), error.to()));
}

TEST(RouteState, EqualityComparesCaseAndEveryPayloadField) {
    const auto base = RouteState::active(128, "stereo to mono", 48000.0, RouteFidelity::processed, 2);
    EXPECT_EQ(base, RouteState::active(128, "stereo to mono", 48000.0, RouteFidelity::processed, 2));
    const RouteState differing[] = {
        RouteState::active(129, "stereo to mono", 48000.0, RouteFidelity::processed, 2),
        RouteState::active(128, "stereo to 5.1", 48000.0, RouteFidelity::processed, 2),
        RouteState::active(128, std::nullopt, 48000.0, RouteFidelity::processed, 2),
        RouteState::active(128, "stereo to mono", 44100.0, RouteFidelity::processed, 2),
        RouteState::active(128, "stereo to mono", std::nullopt, RouteFidelity::processed, 2),
        RouteState::active(128, "stereo to mono", 48000.0, RouteFidelity::bitPerfect, 2),
        RouteState::active(128, "stereo to mono", 48000.0, RouteFidelity::processed, std::nullopt),
        RouteState::active(128, "stereo to mono", 48000.0, RouteFidelity::processed, 1),
    };
    for (const auto& other : differing) EXPECT_NE(base, other) << other;

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto nanRate = RouteState::active(0, std::nullopt, nan, RouteFidelity::processed, std::nullopt);
    EXPECT_NE(nanRate, nanRate);

    EXPECT_EQ(RouteState::failed("x"), RouteState::failed("x"));
    EXPECT_NE(RouteState::failed("x"), RouteState::unavailable("x"));
    EXPECT_NE(RouteState::failed("x"), RouteState::failed("X"));
    EXPECT_EQ(RouteState::bypassed(), RouteState::bypassed());
    EXPECT_NE(RouteState::bypassed(), RouteState::preparing());
}

TEST(RouteFidelity, RawValuesMatchExactly) {
    EXPECT_EQ(rawValue(RouteFidelity::processed), "processed");
    EXPECT_EQ(rawValue(RouteFidelity::bitPerfect), "bitPerfect");
    EXPECT_EQ(makeRouteFidelity("bitPerfect"), RouteFidelity::bitPerfect);
    EXPECT_EQ(makeRouteFidelity("processed"), RouteFidelity::processed);
    EXPECT_EQ(makeRouteFidelity("bitperfect"), std::nullopt);
    EXPECT_EQ(makeRouteFidelity("Processed"), std::nullopt);
    EXPECT_EQ(makeRouteFidelity(""), std::nullopt);
}

}  // namespace
}  // namespace brume
