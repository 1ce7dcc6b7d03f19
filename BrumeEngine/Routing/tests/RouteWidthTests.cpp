// The width rule of a route (processing width, the chain's retry at two channels, the plan's bounds), the
// output route's speaker matrices, and the fidelity rule.
#include <Routing/PassthroughRouteChain.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>
#include <Routing/RouteFormats.hpp>
#include <Routing/RouteMatrices.hpp>
#include <Routing/RouteWidthNegotiation.hpp>
#include <Routing/RouteWidthPlan.hpp>

#include <BrumeCore/AudioSampleRepresentation.hpp>
#include <BrumeCore/SpeakerLayout.hpp>

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using brume::AudioDirection;
using brume::AudioSampleRepresentation;
using brume::AudioStreamFormat;
using brume::DevicePipelineConfiguration;
using brume::RouteFidelity;
using brume::RouteFormats;
using brume::RouteWidthPlan;
using brume::Speaker;
using brume::SpeakerList;
namespace negotiation = brume::RouteWidthNegotiation;

// Rate and layout default to planar 96 kHz; a test passes others where the rate or the
// interleaving is what it checks.
AudioStreamFormat format(std::uint32_t channels, double rate = 96000.0, bool interleaved = false) {
    return AudioStreamFormat(rate, channels, interleaved, AudioSampleRepresentation::float32);
}

// Nodes differ in the bypass flag alone, as the identifier and the component play no part in these
// tests.
brume::AUNodeConfiguration node(bool bypassed) {
    return brume::AUNodeConfiguration(brume::UUID{}, brume::AUComponentDescriptor(1, 2, 3, 1, "Effect"), bypassed, {});
}

// Builds one node per flag, in order, beside the pipeline's own bypass. pipeline(false, {true,
// false}) is an active pipeline whose second node processes, and an empty list gives a pipeline
// without nodes.
DevicePipelineConfiguration pipeline(bool bypassed, std::vector<bool> nodesBypassed) {
    std::vector<brume::AUNodeConfiguration> nodes;
    for (const bool b : nodesBypassed) {
        nodes.push_back(node(b));
    }
    return DevicePipelineConfiguration(AudioDirection::output, brume::AudioDeviceIdentity("uid", "Device", "Maker"),
                                       bypassed, std::move(nodes));
}

// --- Negotiation ------------------------------------------------------------------------------------------

TEST(RouteWidthNegotiation, TheProcessingWidthIsTheVirtualStreamsForOutputAndTheTransactionsForInput) {
    // The same arguments give 6 for output and 2 for input: the output side follows the stream
    // width passed in, the input side the channel count of the format.
    EXPECT_EQ(negotiation::processingChannels(AudioDirection::output, 6, format(2)), 6U);
    EXPECT_EQ(negotiation::processingChannels(AudioDirection::input, 6, format(2)), 2U);
    // The chain's format keeps the rate, takes the requested width and is planar even when the
    // format it derives from is interleaved: 8 interleaved channels at 44.1 kHz become 2 planar
    // ones at 44.1 kHz.
    EXPECT_EQ(negotiation::chainFormat(format(8, 44100.0, true), 2), format(2, 44100.0));
}

TEST(RouteWidthNegotiation, AChainWithNodesFallsBackToTwoChannelsOnceAndOnlyThen) {
    // A row names the widths at which the factory throws and, in order, the widths it should be
    // asked for.
    struct Case {
        std::string name;
        std::size_t nodes;
        std::uint32_t p;
        std::set<std::uint32_t> failingWidths;
        std::vector<std::uint32_t> triedWidths;
        std::uint32_t c;              // 0: the whole negotiation fails
        std::string failure;          // what it fails with
    };
    // With nodes, a first failure at any width gets one more try at two channels, even when the
    // first try was at 2 already, hence {2, 2}. Without nodes the first failure is final. When the
    // retry fails too, its error is the one that surfaces, as the attempt number in the message
    // shows.
    const auto cases = std::to_array<Case>({
        {"nodes, fine at P", 1, 6, {}, {6}, 6, ""},
        {"nodes, fail at 6, fine at 2", 2, 6, {6}, {6, 2}, 2, ""},
        {"nodes, fail at 2 twice", 1, 2, {2}, {2, 2}, 0, "failed at 2 (attempt 2)"},
        {"nodes, fail at 6 and 2", 1, 6, {6, 2}, {6, 2}, 0, "failed at 2 (attempt 2)"},
        {"no nodes, fine", 0, 6, {}, {6}, 6, ""},
        {"no nodes, no retry", 0, 6, {6}, {6}, 0, "failed at 6 (attempt 1)"},
    });
    for (const Case& c : cases) {
        std::vector<std::uint32_t> tried;
        const auto prepare = [&](const AudioStreamFormat& chainFormat) -> std::shared_ptr<brume::RouteChain> {
            // The retry may change the width and nothing else: rate, planar layout and sample type
            // must still match the format passed to makeChain.
            EXPECT_EQ(chainFormat, format(chainFormat.channels())) << c.name;
            // Recorded before the throw, so that failed attempts are in the list and the attempt
            // number in the message counts from 1.
            tried.push_back(chainFormat.channels());
            if (c.failingWidths.contains(chainFormat.channels())) {
                throw std::runtime_error("failed at " + std::to_string(chainFormat.channels()) + " (attempt " +
                                         std::to_string(tried.size()) + ")");
            }
            return std::make_shared<brume::PassthroughRouteChain>(chainFormat.channels());
        };
        // Neither the pipeline nor its nodes are bypassed, so the number of nodes is what decides
        // about the retry.
        const auto configuration = pipeline(false, std::vector<bool>(c.nodes, false));
        if (c.c == 0) {
            try {
                negotiation::makeChain(configuration, format(c.p), prepare);
                // Reached when makeChain returned instead of throwing. ADD_FAILURE records the
                // failure without an exception, so the catch below does not take it for the
                // expected error.
                ADD_FAILURE() << c.name << ": no failure";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), c.failure) << c.name;
            }
        } else {
            const auto made = negotiation::makeChain(configuration, format(c.p), prepare);
            EXPECT_EQ(made.channels, c.c) << c.name;
            ASSERT_TRUE(made.chain) << c.name;
        }
        // Checked for success and failure alike: the list pins both the order of the widths and
        // the number of tries.
        EXPECT_EQ(tried, c.triedWidths) << c.name;
    }

    // A factory that answers with no chain has failed too.
    std::vector<std::uint32_t> tried;
    // A null chain at 6 leads to the same second try at 2 as an exception does.
    const auto made = negotiation::makeChain(pipeline(false, {false}), format(6), [&](const AudioStreamFormat& f) {
        tried.push_back(f.channels());
        return f.channels() == 2 ? std::make_shared<brume::PassthroughRouteChain>(2) : nullptr;
    });
    EXPECT_EQ(made.channels, 2U);
    EXPECT_EQ(tried, (std::vector<std::uint32_t>{6, 2}));

    const auto passthrough = negotiation::passthrough(format(6));
    EXPECT_EQ(passthrough.channels, 6U);
    // The passthrough keeps the full width of the format and involves no factory. The cast yields
    // null for any other kind of chain, so it also proves which class was made.
    const auto copying = std::dynamic_pointer_cast<brume::PassthroughRouteChain>(passthrough.chain);
    ASSERT_NE(copying, nullptr);
    EXPECT_EQ(copying->channels(), 6);
}

TEST(RouteWidthNegotiation, ThePlanNeedsProcessingAndHardwareWidthsOfOneToThirtyTwo) {
    struct Case {
        std::uint32_t p, c, h;
        bool valid;
        std::optional<std::string> summary;
    };
    // The summary names just the steps that change the width: 16, 2, 6 lists both, 1, 1, 32 the
    // way out alone, and 2, 2, 2 has no summary. The invalid rows lie one below and one above the
    // range of 1 to 32, first for the processing width, then for the hardware width.
    for (const Case& c : std::to_array<Case>({
             {2, 2, 2, true, std::nullopt},
             {6, 2, 2, true, "in: 6ch → 2ch"},
             {16, 2, 6, true, "in: 16ch → 2ch · out: 2ch → 6ch"},
             {1, 1, 32, true, "out: 1ch → 32ch"},
             {0, 2, 2, false, std::nullopt},
             {33, 2, 2, false, std::nullopt},
             {2, 2, 0, false, std::nullopt},
             {2, 2, 33, false, std::nullopt},
         })) {
        if (!c.valid) {
            try {
                negotiation::plan(c.p, c.c, c.h);
                ADD_FAILURE() << c.p << " " << c.h;
            } catch (const brume::PhysicalDeviceIOError& error) {
                // The kind is checked as well, because the same exception type can carry other
                // cases.
                EXPECT_EQ(error.kind(), brume::PhysicalDeviceIOError::Case::unsupportedFormat);
            }
            continue;
        }
        const RouteWidthPlan plan = negotiation::plan(c.p, c.c, c.h);
        EXPECT_EQ(plan, RouteWidthPlan(c.p, c.c, c.h));
        EXPECT_EQ(plan.topology(), brume::ChannelRouteTopology(c.p, c.c, c.h));
        EXPECT_EQ(plan.summary(), c.summary) << c.p << " " << c.c << " " << c.h;
    }
    EXPECT_NE(RouteWidthPlan(2, 2, 2), RouteWidthPlan(2, 2, 1));
}

// --- Matrices ---------------------------------------------------------------------------------------------

TEST(RouteMatrices, TheRingFeedsTheChainOnlyFromTheVirtualStreamsSpeakers) {
    const SpeakerList stereo{Speaker::left, Speaker::right};
    struct Case {
        std::string name;
        std::uint32_t p, c;
        SpeakerList hardware;
        std::set<std::int64_t> ringSources;  // ring channels that feed the chain
        bool ringLossless, hardwareLossless;
    };
    // A mono stream occupies ring channels 0 and 1: folding them into a chain of one channel loses
    // information, passing them to a chain of two does not. The 5.1 fold draws nothing from ring
    // channel 3. The two lossless flags are judged apart, so a fold on the ring side leaves the
    // hardware matrix lossless.
    const auto cases = std::to_array<Case>({
        {"stereo", 2, 2, stereo, {0, 1}, true, true},
        {"mono stream, mono chain", 1, 1, stereo, {0, 1}, false, true},
        {"mono stream, stereo chain", 1, 2, stereo, {0, 1}, true, true},
        {"5.1 stream folded for a stereo chain", 6, 2, stereo, {0, 1, 2, 4, 5}, false, true},
        {"stereo stream, 5.1 chain", 2, 6, SpeakerList(6), {0, 1}, true, false},
        {"stereo into a chain without a named layout", 2, 3, stereo, {0, 1}, true, true},
        {"16 channels by speaker", 16, 16, brume::SpeakerLayout::ringSpeakers(16), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true, true},
    });
    for (const Case& c : cases) {
        const auto matrices = brume::makeRouteMatrices(c.p, c.c, 16, c.hardware);
        EXPECT_EQ(matrices.ring().sourceChannels(), 16) << c.name;
        EXPECT_EQ(matrices.ring().destChannels(), c.c) << c.name;
        EXPECT_EQ(matrices.hardware().sourceChannels(), c.c) << c.name;
        EXPECT_EQ(matrices.hardware().destChannels(), static_cast<std::int64_t>(c.hardware.size())) << c.name;
        // A set, because one ring channel may feed several chain channels and should count once.
        std::set<std::int64_t> sources;
        for (const auto& tap : matrices.ring().taps()) {
            sources.insert(tap.source());
        }
        EXPECT_EQ(sources, c.ringSources) << c.name;
        EXPECT_EQ(matrices.ring().isLossless(), c.ringLossless) << c.name;
        EXPECT_EQ(matrices.hardware().isLossless(), c.hardwareLossless) << c.name;
        // Building again from the same arguments gives an equal value, so matrices compare by
        // content and not by identity.
        EXPECT_EQ(matrices, brume::makeRouteMatrices(c.p, c.c, 16, c.hardware)) << c.name;
    }

    // The 16-channel layout and the ring order differ from channel 8 on: the ring matrix moves by speaker.
    const auto matrices = brume::makeRouteMatrices(16, 16, 16, brume::SpeakerLayout::ringSpeakers(16));
    const auto layout = *brume::SpeakerLayout::speakers(16);
    // The speaker check in the loop would also hold if both orders were the same. The flag demands
    // at least one tap whose source and destination indices differ.
    bool moved = false;
    for (const auto& tap : matrices.ring().taps()) {
        EXPECT_EQ(brume::SpeakerLayout::ring[static_cast<std::size_t>(tap.source())],
                  layout[static_cast<std::size_t>(tap.dest())]);
        moved = moved || tap.source() != tap.dest();
    }
    EXPECT_TRUE(moved);
    // A chain of 3 channels runs the discrete layout: its third channel gets nothing from the ring.
    EXPECT_EQ(brume::makeRouteMatrices(2, 3, 16, stereo).ring().silentDests(), (std::vector<std::int64_t>{2}));
}

// --- Fidelity ---------------------------------------------------------------------------------------------

TEST(RouteFormats, BitPerfectOnlyWhenNothingProcessesNothingMixesAndTheRatesMatch) {
    const SpeakerList stereo{Speaker::left, Speaker::right};
    const auto lossless = brume::makeRouteMatrices(2, 2, 16, stereo);
    const auto folding = brume::makeRouteMatrices(6, 2, 16, stereo);
    // NaN is unequal even to itself, so two NaN rates count as different and rule out bitPerfect.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        DevicePipelineConfiguration configuration;
        AudioDirection direction;
        RouteWidthPlan plan;
        std::optional<brume::RouteMatrices> matrices;
        double processingRate, hardwareRate;
        RouteFidelity expected;
    };
    const auto bit = RouteFidelity::bitPerfect;
    const auto processed = RouteFidelity::processed;
    // Several conditions must hold together for bitPerfect. No node may be active, which a
    // bypassed pipeline guarantees whatever its nodes say. If there are matrices, their
    // losslessness decides, so widths 6, 2, 2 still pass with a lossless pair; without them the
    // three widths must be equal. The rates are compared exactly, so 48000.000001 already differs
    // from 48000.
    const std::vector<Case> cases{
        {"bypassed with active nodes", pipeline(true, {false}), AudioDirection::output, {2, 2, 2}, lossless, 48000, 48000, bit},
        {"every node bypassed", pipeline(false, {true, true}), AudioDirection::output, {2, 2, 2}, lossless, 48000, 48000, bit},
        {"no nodes", pipeline(false, {}), AudioDirection::output, {2, 2, 2}, lossless, 48000, 48000, bit},
        {"one active node", pipeline(false, {true, false}), AudioDirection::output, {2, 2, 2}, lossless, 48000, 48000, processed},
        {"folding matrix", pipeline(true, {}), AudioDirection::output, {6, 2, 2}, folding, 48000, 48000, processed},
        {"matrices decide over widths", pipeline(true, {}), AudioDirection::output, {6, 2, 2}, lossless, 48000, 48000, bit},
        {"no matrices, same widths", pipeline(true, {}), AudioDirection::output, {2, 2, 2}, std::nullopt, 48000, 48000, bit},
        {"no matrices, wider device", pipeline(true, {}), AudioDirection::output, {2, 2, 4}, std::nullopt, 48000, 48000, processed},
        {"input, same widths", pipeline(true, {}), AudioDirection::input, {2, 2, 2}, std::nullopt, 48000, 48000, bit},
        {"input, narrower chain", pipeline(true, {}), AudioDirection::input, {2, 1, 2}, std::nullopt, 48000, 48000, processed},
        {"input, wider device", pipeline(true, {}), AudioDirection::input, {2, 2, 4}, std::nullopt, 48000, 48000, processed},
        {"rates differ", pipeline(true, {}), AudioDirection::output, {2, 2, 2}, lossless, 48000, 44100, processed},
        {"rates differ by a hair", pipeline(true, {}), AudioDirection::output, {2, 2, 2}, lossless, 48000, 48000.000001, processed},
        {"a rate not a number", pipeline(true, {}), AudioDirection::output, {2, 2, 2}, lossless, nan, nan, processed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RouteFormats::decideFidelity(c.configuration, c.direction, c.plan, c.matrices, c.processingRate,
                                               c.hardwareRate),
                  c.expected)
            << c.name;
    }
    const RouteFormats formats(format(2), format(2, 48000.0), stereo, bit);
    EXPECT_EQ(formats, RouteFormats(format(2), format(2, 48000.0), stereo, bit));
    // The formats and speakers are the same here, so the inequality shows that the fidelity takes
    // part in the comparison.
    EXPECT_NE(formats, RouteFormats(format(2), format(2, 48000.0), stereo, processed));
}

}  // namespace
