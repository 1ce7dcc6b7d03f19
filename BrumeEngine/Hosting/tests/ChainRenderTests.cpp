// Rendering through a prepared chain: the frame-count and input-callback checks, sample times, zero copy
// between stages, failing and misbehaving units, real audio against an offline reference, a saved-state
// round trip, the look-ups, the teardown order and the real-time guard.
#include "HostingTestSupport.hpp"

#include <Hosting/PreparedAUChain.hpp>

#include <BrumeTest/RealtimeGuard.hpp>

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

using namespace hostingtest;
using brume::PreparedAUChain;
using brume::PreparedAUNode;
using UnitCall = at::test::UnitCall;

// A ramp that differs per channel and per block, so that a stale or foreign plane shows.
void fill(Planes& planes, std::uint32_t frames, float block) {
    // The value is block * 1000 + channel * 10 + frame * 0.001, so block 2, channel 1, frame 5
    // holds 2010.005. Over 4096 frames the ramp climbs by about 4.1, less than the step of 10
    // between channels. Samples past frames keep what they held.
    for (std::size_t c = 0; c < planes.data.size(); ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            planes.data[c][i] = block * 1000.0f + static_cast<float>(c) * 10.0f + static_cast<float>(i) * 0.001f;
        }
    }
}

// Registers components under fresh codes and keeps the registrations in the fixture, so that they
// outlast the chains, which are locals of the test bodies.
class ChainRender : public HostingTest {
protected:
    // Virtual time is on before a chain is built, so work put off to a later turn runs when a test
    // asks for it, as the teardown test does.
    void SetUp() override { dispatch::VirtualTime::enable(); }

    brume::AUComponentDescriptor add(at::ComponentRecord record) {
        // The descriptor is taken first because the next line moves the record away. A record
        // without a version is described with version 0, the same fallback as in the component
        // listing.
        const auto descriptor = descriptorOf(record.description, record.version.value_or(0));
        registrations_.push_back(at::test::registerComponent(std::move(record)));
        return descriptor;
    }
    // The counter goes up before use, so the first component of a test gets subtype 1 and the next
    // ones differ. With shared codes a look-up could return the wrong component.
    at::AudioComponentDescription nextCodes() { return effectCodes(++subtype_, fourCC("Rndr")); }
    brume::AUComponentDescriptor probe(const std::shared_ptr<at::test::ProbeLog>& log) {
        return add(at::test::probeRecord({nextCodes(), {}}, log));
    }
    brume::AUComponentDescriptor passThrough() { return add(at::test::passThroughRecord({nextCodes(), {}})); }

    // Needs no registration, since the platform offers these effects itself. The version has to be
    // the effects' own, because instantiation refuses another one.
    static brume::AUComponentDescriptor builtIn(std::uint32_t subtype) {
        return {at::componentType::effect, subtype, at::componentManufacturer::standIn, at::effects::version, "Built-in"};
    }

private:
    std::vector<at::test::ComponentRegistration> registrations_;
    std::uint32_t subtype_ = 0;
};

// A refused call must leave no trace: no step in time, no unit rendered, no sample written and no
// render error counted. A unit that fails while rendering is different: it does advance time and
// count an error.
TEST_F(ChainRender, FrameCountsOutsideTheBlockLimitAreRejectedAndChangeNothing) {
    const auto log = std::make_shared<at::test::ProbeLog>();
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(probe(log)));
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat()));
    ASSERT_NE(chain, nullptr);
    Planes input(2, 1.0f);
    Planes output(2, -1.0f);
    // These are the nearest counts on either side of the accepted range, 1 to 4096.
    for (const std::uint32_t frames : {0u, 4097u}) {
        EXPECT_EQ(chain->render(input.readOnly, output.pointers, frames), -50) << frames;
    }
    // Plane lists shorter than the chain's width are refused too, before any plane is read.
    EXPECT_EQ(chain->render(std::span(input.readOnly).first(1), output.pointers, 16), -50);
    EXPECT_EQ(chain->nextSampleTimeFrames(), 0u);
    EXPECT_EQ(log->renderCount(), 0u);
    EXPECT_EQ(output.data[0][0], -1.0f);
    EXPECT_EQ(chain->renderErrorCounter().load(), 0u);

    // The largest accepted block goes through the same chain. Frame 4095 is the last one, where a
    // copy that stopped short would leave -1.
    EXPECT_EQ(chain->render(input.readOnly, output.pointers, 4096), 0);
    EXPECT_EQ(output.data[1][4095], 1.0f);
}

// Both probes write to one log, so two blocks give four entries: both units of the first block,
// then both of the second. Time may move on only after a whole block.
TEST_F(ChainRender, EveryUnitOfABlockSeesTheBlocksSampleTime) {
    const auto log = std::make_shared<at::test::ProbeLog>();
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(probe(log)));
    nodes.push_back(makeNode(probe(log)));
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat()));
    ASSERT_NE(chain, nullptr);
    Planes planes(2);
    ASSERT_EQ(chain->render(planes.readOnly, planes.pointers, 512), 0);
    ASSERT_EQ(chain->render(planes.readOnly, planes.pointers, 512), 0);
    EXPECT_EQ(chain->lastRenderSampleTime(), 512.0);
    EXPECT_EQ(chain->nextSampleTimeFrames(), 1024u);
    const auto renders = log->renders();
    ASSERT_EQ(renders.size(), 4u);
    // If time advanced with each unit, the four entries would read 0, 512, 1024 and 1536 instead.
    const double expected[] = {0, 0, 512, 512};
    for (std::size_t i = 0; i < renders.size(); ++i) {
        EXPECT_EQ(renders[i].sampleTime, expected[i]) << i;
        EXPECT_EQ(renders[i].timeStampFlags, at::timeStampFlags::sampleTimeValid);
        EXPECT_EQ(renders[i].actionFlags, 0u);
        EXPECT_EQ(renders[i].frames, 512u);
        EXPECT_EQ(renders[i].channels, 2u);
    }
}

// Addresses are compared as well as samples: a stage must receive the very planes that the one
// before it wrote, block after block, with a bypassed node in front that takes no stage of its
// own.
TEST_F(ChainRender, StagesReadEachOthersPlanesInPlace) {
    constexpr std::size_t blocks = 10000;
    const auto log = std::make_shared<at::test::ProbeLog>(2 * blocks);
    const auto probes = probe(log);
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(probes, true));
    nodes.push_back(makeNode(probes));
    nodes.push_back(makeNode(probes));
    // Both are read here because the nodes are moved into the chain below.
    const auto bypassedId = nodes[0].id();
    const auto bypassedUnit = nodes[0].audioUnit();
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat(48000, 3)));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->audioUnit(bypassedId), bypassedUnit) << "a bypassed node is still found";

    Planes input(3);
    Planes output(3);
    for (std::size_t block = 0; block < blocks; ++block) {
        // The ramp changes from block to block in a cycle of 7, so a plane left over from the
        // block before would not equal the input.
        fill(input, 256, static_cast<float>(block % 7));
        ASSERT_EQ(chain->render(input.readOnly, output.pointers, 256), 0);
    }
    EXPECT_EQ(output.data, input.data) << "the last stage's planes moved into the output";
    // Scratch sets are counted by active stage, not by node: the bypassed node has none, so set 0
    // belongs to the second node and set 1 to the third.
    const auto& first = chain->scratchSets()[0].buffers();
    const auto& second = chain->scratchSets()[1].buffers();
    const auto renders = log->renders();
    ASSERT_EQ(renders.size(), 2 * blocks);
    for (std::size_t i = 0; i < renders.size(); i += 2) {
        const auto& b = renders[i];
        const auto& c = renders[i + 1];
        // The bypassed unit was made first, which leaves numbers 1 and 2 for the active ones.
        // Seeing just these shows that it was not rendered.
        ASSERT_EQ(b.instance, 1u);
        ASSERT_EQ(c.instance, 2u);
        for (std::size_t ch = 0; ch < 3; ++ch) {
            ASSERT_EQ(b.input[ch], input.readOnly[ch]) << "stage 0 reads the route's input, block " << i / 2;
            ASSERT_EQ(b.output[ch], first[ch]);
            ASSERT_EQ(c.input[ch], first[ch]) << "stage 1 reads stage 0's planes, block " << i / 2;
            ASSERT_EQ(c.output[ch], second[ch]);
        }
    }
}

// With its one node bypassed the chain has no stage to pull audio through, yet the route still
// needs output, so render copies the block across.
TEST_F(ChainRender, AChainWithNoPreparedUnitCopiesItsInput) {
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(passThrough(), true));
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat()));
    ASSERT_NE(chain, nullptr);
    Planes input(2);
    Planes output(2, -1);
    fill(input, 64, 3);
    ASSERT_EQ(chain->render(input.readOnly, output.pointers, 64), 0);
    EXPECT_EQ(output.data[1][63], input.data[1][63]);
    EXPECT_EQ(output.data[1][64], -1.0f) << "only the block is copied";
    // In place: the same planes stay as they are.
    const auto before = input.data;
    ASSERT_EQ(chain->render(input.readOnly, input.pointers, 64), 0);
    EXPECT_EQ(input.data, before);
}

// The fault sits in the middle: the probe before it renders, the one behind it must not. The
// unit's own status, -321, comes back from render unchanged.
TEST_F(ChainRender, AFailingUnitAdvancesTimeButLeavesTheOutputAlone) {
    const auto log = std::make_shared<at::test::ProbeLog>();
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(probe(log)));
    nodes.push_back(makeNode(add(at::test::failingRecord({nextCodes(), {}}, at::test::UnitStep::render, -321))));
    nodes.push_back(makeNode(probe(log)));
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat()));
    ASSERT_NE(chain, nullptr);
    Planes input(2, 1);
    Planes output(2, -1);
    EXPECT_EQ(chain->render(input.readOnly, output.pointers, 128), -321);
    EXPECT_EQ(chain->renderErrorCounter().load(), 1u);
    // The failed block still takes up its 128 frames, so the next one starts at 128 and the chain
    // stays in step with the frames asked for.
    EXPECT_EQ(chain->nextSampleTimeFrames(), 128u);
    // The first stage did render, but into its scratch planes, so the caller's planes still hold
    // their starting value.
    EXPECT_EQ(output.data[0][0], -1.0f);
    EXPECT_EQ(log->renderCount(), 1u) << "the units after the failing one are not rendered";
    EXPECT_EQ(chain->render(input.readOnly, output.pointers, 128), -321) << "the chain carries on";
    EXPECT_EQ(chain->renderErrorCounter().load(), 2u);
    EXPECT_EQ(chain->lastRenderSampleTime(), 128.0);
}

// Such a unit swaps the pointers in the buffer list for its own instead of filling the host's
// planes. Its audio must still reach the next stage within the same block.
TEST_F(ChainRender, AUnitThatAnswersWithItsOwnMemoryNeitherLosesNorLeaksABlock) {
    const auto log = std::make_shared<at::test::ProbeLog>();
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(add(at::test::misbehavingRecord({nextCodes(), {}}, {true, 0}))));
    nodes.push_back(makeNode(probe(log)));
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat()));
    ASSERT_NE(chain, nullptr);
    Planes input(2);
    Planes output(2);
    // A pointer that the unit left in the list would do harm only when the list is used again, so
    // one block is not enough.
    for (int block = 0; block < 3; ++block) {
        fill(input, 300, static_cast<float>(block));
        ASSERT_EQ(chain->render(input.readOnly, output.pointers, 300), 0);
        EXPECT_EQ(output.data, input.data) << "block " << block << " is this block's audio";
        const auto* list = chain->scratchSets()[0].audioBufferList();
        EXPECT_NE(list->mBuffers[0].mData, nullptr);
    }
    // The unit's samples have to be brought into these planes; equal addresses show that its own
    // memory goes no further down the chain.
    const auto& planes = chain->scratchSets()[0].buffers();
    for (const auto& render : log->renders()) {
        EXPECT_EQ(render.input[0], planes[0]) << "the next stage reads the host's planes, not the unit's";
        EXPECT_EQ(render.input[1], planes[1]);
    }
}

// The input callback answers a count other than the 64 frames of its context with -50. That status
// comes back from render and is counted as one error.
TEST_F(ChainRender, AUnitAskingForAnotherFrameCountGetsNoInput) {
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(add(at::test::misbehavingRecord({nextCodes(), {}}, {false, 1}))));
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat()));
    ASSERT_NE(chain, nullptr);
    Planes planes(2);
    EXPECT_EQ(chain->render(planes.readOnly, planes.pointers, 64), -50);
    EXPECT_EQ(chain->renderErrorCounter().load(), 1u);
}

TEST_F(ChainRender, TheInputCallbackHandsOverOnlyWhatMatchesItsContext) {
    std::vector<float> left(4096), right(4096);
    // Two planes are enough even for the 33-channel case, because the callback has to refuse it
    // before it reads a plane pointer.
    const float* planes[] = {left.data(), right.data()};
    // Words of 64 bits give the list its alignment. Adding 1 after the division covers a
    // remainder: 20 bytes take 20 / 8 + 1 = 3 words, which is 24 bytes.
    std::vector<std::uint64_t> storage(platform::hal::audioBufferListByteCount(33) / 8 + 1);
    auto* list = reinterpret_cast<at::AudioBufferList*>(storage.data());
    // A refused case departs from "matching" in one condition. That is why 0 and 33 channels come
    // with an equal buffer count, and 4097 stands in both frame columns: otherwise a mismatch
    // could cause the refusal and the limit itself would go untested.
    const struct {
        const char* name;
        bool hasInput;
        bool hasList;
        std::uint32_t channels;
        std::uint32_t contextFrames;
        std::uint32_t frames;
        std::uint32_t buffers;
        at::OSStatus expected;
    } cases[] = {
        {"matching", true, true, 2, 512, 512, 2, 0},
        {"4096 frames", true, true, 2, 4096, 4096, 2, 0},
        {"no input", false, true, 2, 512, 512, 2, -50},
        {"no list", true, false, 2, 512, 512, 2, -50},
        {"0 channels", true, true, 0, 512, 512, 0, -50},
        {"33 channels", true, true, 33, 512, 512, 33, -50},
        {"another frame count", true, true, 2, 512, 513, 2, -50},
        {"above 4096 frames", true, true, 2, 4097, 4097, 2, -50},
        {"another buffer count", true, true, 2, 512, 512, 1, -50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const brume::AUInputRenderContext context{c.hasInput ? planes : nullptr, c.channels, c.contextFrames};
        list->mNumberBuffers = c.buffers;
        // The list is shared by the cases, so it is cleared each time; pointers from a successful
        // case would otherwise spoil the check for null in a later one.
        for (std::uint32_t i = 0; i < 33; ++i) {
            list->mBuffers[i] = {0, 0, nullptr};
        }
        at::AudioUnitRenderActionFlags flags = 0;
        const at::AudioTimeStamp stamp{};
        const auto status = PreparedAUChain::inputCallback(const_cast<brume::AUInputRenderContext*>(&context), &flags,
                                                           &stamp, 0, c.frames, c.hasList ? list : nullptr);
        EXPECT_EQ(status, c.expected);
        if (c.expected == 0) {
            for (std::uint32_t i = 0; i < 2; ++i) {
                EXPECT_EQ(list->mBuffers[i].mData, planes[i]) << "the plane itself, not a copy";
                EXPECT_EQ(list->mBuffers[i].mNumberChannels, 1u);
                EXPECT_EQ(list->mBuffers[i].mDataByteSize, c.frames * 4);
            }
        } else {
            EXPECT_EQ(list->mBuffers[0].mData, nullptr) << "nothing handed over";
        }
    }
}

// Gain, then the equaliser, then the delay, worked out sample by sample in double precision.
std::vector<std::vector<float>> offlineReference(const std::vector<std::vector<float>>& input, float gainDecibels,
                                                 const double (&bands)[3][3], std::uint32_t delay, double rate) {
    const auto gain = static_cast<float>(std::pow(10.0, static_cast<double>(gainDecibels) / 20.0));
    struct Section {
        double b0, b1, b2, a1, a2;
    };
    Section sections[3];
    for (int b = 0; b < 3; ++b) {
        // Keeps the centre below half the sample rate. At 48000 the cap is 23520, so the highest
        // band used here, 12000, is not touched.
        const double f = std::min(bands[b][0], 0.49 * rate);
        // Dividing by 40 rather than 20 gives the square root of the linear gain: 6 dB becomes
        // about 1.413. It enters once above and once below the fraction, so the centre frequency
        // gets the full factor of about 1.995.
        const double a = std::pow(10.0, bands[b][1] / 40.0);
        const double w0 = 2.0 * std::numbers::pi * f / rate;
        const double alpha = std::sin(w0) / (2.0 * bands[b][2]);
        const double a0 = 1.0 + alpha / a;
        // Dividing by a0 makes the leading feedback coefficient 1, so it is not stored. At 0 dB a
        // is 1, the feedforward and feedback parts are equal, and the section passes its input
        // unchanged.
        sections[b] = {(1.0 + alpha * a) / a0, -2.0 * std::cos(w0) / a0, (1.0 - alpha * a) / a0,
                       -2.0 * std::cos(w0) / a0, (1.0 - alpha / a) / a0};
    }
    std::vector<std::vector<float>> output;
    for (const auto& plane : input) {
        // The filter memory is declared inside the loop over planes, so each channel starts at
        // rest and takes nothing from the one before.
        double z[3][2] = {};
        std::vector<float> equalised(plane.size());
        for (std::size_t i = 0; i < plane.size(); ++i) {
            double x = static_cast<double>(plane[i] * gain);
            for (int b = 0; b < 3; ++b) {
                const auto& s = sections[b];
                const double y = s.b0 * x + z[b][0];
                // This takes in the old value of the second cell, so it must come before the next
                // line, which overwrites that cell.
                z[b][0] = s.b1 * x - s.a1 * y + z[b][1];
                z[b][1] = s.b2 * x - s.a2 * y;
                x = y;
            }
            equalised[i] = static_cast<float>(x);
        }
        std::vector<float> delayed(plane.size(), 0.0f);
        // The first samples stay 0 and the last ones drop out: with a delay of 37, sample 37 is
        // equalised sample 0. A delay of the plane's length or more leaves only zeros.
        for (std::size_t i = delay; i < plane.size(); ++i) {
            delayed[i] = equalised[i - delay];
        }
        output.push_back(std::move(delayed));
    }
    return output;
}

// Agreement with a reference that knows no blocks checks the parameters, the order of the units
// and the state carried between blocks at once.
TEST_F(ChainRender, GainEqualiserAndDelayMatchAnOfflineReference) {
    namespace fx = at::effects;
    constexpr double rate = 48000;
    constexpr std::uint32_t delay = 37;
    const double bands[3][3] = {{120, 6, 0.9}, {1500, -4.5, 1.4}, {12000, 3, 0.5}};
    PreparedAUNode::Parameters equaliser;
    for (std::uint32_t b = 0; b < 3; ++b) {
        equaliser[fx::equaliserParameter::frequency(b)] = static_cast<float>(bands[b][0]);
        equaliser[fx::equaliserParameter::gain(b)] = static_cast<float>(bands[b][1]);
        equaliser[fx::equaliserParameter::q(b)] = static_cast<float>(bands[b][2]);
    }
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(builtIn(at::componentSubType::gain), false, {{fx::gainParameter::gain, -6}}));
    nodes.push_back(makeNode(builtIn(at::componentSubType::equaliser), false, equaliser));
    nodes.push_back(makeNode(builtIn(at::componentSubType::delay), false, {{fx::delayParameter::delay, delay}}));
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat(rate, 2)));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->latencyFrames(), delay);

    // Blocks of uneven lengths, so that the filters' and the delay line's state crosses block edges.
    const std::uint32_t lengths[] = {512, 31, 4096, 1, 700};
    std::uint32_t total = 0;
    for (const auto length : lengths) {
        total += length;
    }
    std::vector<std::vector<float>> signal(2, std::vector<float>(total));
    for (std::uint32_t i = 0; i < total; ++i) {
        signal[0][i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * i / rate));
        signal[1][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 3000 * i / rate) + (i == 100 ? 0.5 : 0));
    }
    const auto expected = offlineReference(signal, -6, bands, delay, rate);

    std::vector<std::vector<float>> rendered(2);
    std::uint32_t at = 0;
    Planes planes(2);
    for (const auto length : lengths) {
        for (std::size_t c = 0; c < 2; ++c) {
            std::copy_n(signal[c].begin() + at, length, planes.data[c].begin());
        }
        ASSERT_EQ(chain->render(planes.readOnly, planes.pointers, length), 0);
        for (std::size_t c = 0; c < 2; ++c) {
            rendered[c].insert(rendered[c].end(), planes.data[c].begin(), planes.data[c].begin() + length);
        }
        at += length;
    }
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::uint32_t i = 0; i < total; ++i) {
            // ASSERT ends the test at the first differing sample instead of reporting thousands.
            // The tolerance leaves room for rounding: the units get their settings as floats,
            // while the reference keeps the band settings as doubles.
            ASSERT_NEAR(rendered[c][i], expected[c][i], 1e-6) << "channel " << c << ", sample " << i;
        }
    }
}

// Carries the settings to a second chain through the state bytes alone, then asks for equal bytes
// from the new units and equal samples from the same input.
TEST_F(ChainRender, ASavedStateRebuildsTheSameChain) {
    namespace fx = at::effects;
    const auto gain = builtIn(at::componentSubType::gain);
    const auto equaliser = builtIn(at::componentSubType::equaliser);
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(gain, false, {{fx::gainParameter::gain, 4.5f}}));
    nodes.push_back(makeNode(equaliser, false, {{fx::equaliserParameter::gain(1), -9}, {fx::equaliserParameter::q(1), 2}}));
    const auto first = chainOf(buildChain(std::move(nodes), routeFormat(44100, 2)));
    ASSERT_NE(first, nullptr);
    // Silence leaves the filters at rest, so both chains start from the same state below.
    Planes silence(2, 0.0f);
    ASSERT_EQ(first->render(silence.readOnly, silence.pointers, 1024), 0);
    std::vector<PreparedAUNode::State> states;
    for (const auto& node : first->nodes()) {
        states.push_back(classInfoBytes(node.audioUnit()));
        ASSERT_FALSE(states.back().empty());
    }
    std::vector<PreparedAUNode> restored;
    // The parameters are empty, so the settings can come only from the saved state.
    restored.push_back(makeNode(gain, false, {}, states[0]));
    restored.push_back(makeNode(equaliser, false, {}, states[1]));
    const auto second = chainOf(buildChain(std::move(restored), routeFormat(44100, 2)));
    ASSERT_NE(second, nullptr);
    for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(classInfoBytes(second->nodes()[i].audioUnit()), states[i]) << "identical bytes, node " << i;
    }

    Planes a(2);
    fill(a, 2048, 1);
    for (auto& plane : a.data) {
        for (auto& sample : plane) {
            // The ramp runs from about 1000 in one channel and 1010 in the other; the sine folds
            // it into the range from -1 to 1.
            sample = std::sin(sample);
        }
    }
    const auto unprocessed = a.data;
    Planes b(2);
    b.data = a.data;
    ASSERT_EQ(first->render(a.readOnly, a.pointers, 2048), 0);
    ASSERT_EQ(second->render(b.readOnly, b.pointers, 2048), 0);
    EXPECT_EQ(a.data, b.data) << "identical output";
    // Without this check, two chains that both ignored their settings would pass.
    EXPECT_NE(a.data, unprocessed) << "the settings did change the sound";
}

TEST_F(ChainRender, TheLookUpsFindTheFirstNodeWithAnId) {
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(passThrough()));
    nodes.push_back(asynchronousNode());
    const auto v2 = nodes[0].id();
    const auto v3 = nodes[1].id();
    const auto owner = nodes[1].avAudioUnit();
    // A second node with the first one's id is never the one found.
    const auto duplicate = makeNode(passThrough());
    // Carries the first node's id with a different unit, and is marked bypassed. A look-up that
    // took the last match would return this unit instead of the first.
    nodes.emplace_back(v2, duplicate.descriptor(), duplicate.audioUnit(), nullptr, true, PreparedAUNode::Parameters{},
                       std::nullopt);
    const auto first = nodes[0].audioUnit();
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat()));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->audioUnit(v2), first);
    EXPECT_EQ(chain->auAudioUnit(v2), nullptr) << "a version-2 unit has no version-3 object";
    EXPECT_EQ(chain->audioUnit(v3), owner->audioUnit());
    EXPECT_EQ(chain->auAudioUnit(v3), owner->auAudioUnit());
    const brume::UUID unknown;
    EXPECT_EQ(chain->audioUnit(unknown), nullptr);
    EXPECT_EQ(chain->auAudioUnit(unknown), nullptr);
}

TEST_F(ChainRender, ReleasingTheChainUninitialisesEveryUnitThenDisposesAndReleasesLater) {
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(passThrough(), true));
    nodes.push_back(makeNode(passThrough()));
    nodes.push_back(asynchronousNode());
    const std::vector units{nodes[0].audioUnit(), nodes[1].audioUnit(), nodes[2].audioUnit()};
    auto chain = chainOf(buildChain(std::move(nodes), routeFormat()));
    ASSERT_NE(chain, nullptr);
    // Building the chain has already logged calls; this count lets the loop below look at the
    // teardown alone.
    const auto before = at::test::unitCalls().size();
    chain.reset();  // on the main thread: the plan runs at once, the version-3 owner goes a turn later
    // The two version-2 units are gone at once. The one left belongs to the version-3 owner and
    // goes when the queue is drained below.
    EXPECT_EQ(at::test::liveInstances(), 1u);
    dispatch::VirtualTime::runUntilIdle();
    EXPECT_EQ(at::test::liveInstances(), 0u);

    std::vector<std::pair<UnitCall::Kind, at::AudioUnit>> released;
    const auto calls = at::test::unitCalls();
    for (std::size_t i = before; i < calls.size(); ++i) {
        released.emplace_back(calls[i].kind, calls[i].unit);
    }
    using K = UnitCall::Kind;
    // The bypassed unit, units[0], is torn down like the others, and the first dispose comes only
    // after the last uninitialise.
    const std::vector<std::pair<K, at::AudioUnit>> expected{
        {K::uninitialize, units[0]}, {K::uninitialize, units[1]}, {K::uninitialize, units[2]},
        {K::dispose, units[0]},      {K::dispose, units[1]},      {K::dispose, units[2]}};
    EXPECT_EQ(released, expected);
    EXPECT_TRUE(allOnMainThread(instanceEventsOf(at::test::InstanceEvent::Kind::disposed)));
}

// A bypassed node and a unit that answers with its own memory are part of the chain, so the guard
// covers the handling of those as well.
TEST_F(ChainRender, TheRenderPathAllocatesAndLocksNothing) {
    namespace fx = at::effects;
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(builtIn(at::componentSubType::gain), false, {{fx::gainParameter::gain, -3}}));
    nodes.push_back(makeNode(builtIn(at::componentSubType::equaliser)));
    nodes.push_back(makeNode(passThrough(), true));
    nodes.push_back(makeNode(builtIn(at::componentSubType::delay), false, {{fx::delayParameter::delay, 100}}));
    nodes.push_back(makeNode(add(at::test::misbehavingRecord({nextCodes(), {}}, {true, 0}))));
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat(48000, 2)));
    ASSERT_NE(chain, nullptr);
    Planes planes(2, 0.5f);
    const std::span<const float* const> input(planes.readOnly);
    const std::span<float* const> output(planes.pointers);
    // Failures are counted here and checked after the guard, because a test macro that fails
    // inside it would build a message and allocate.
    int failures = 0;
    // The length runs from 64 to 575 and starts over every 512 blocks, so work done only when the
    // length changes is caught too.
    EXPECT_REALTIME_SAFE(for (std::uint32_t block = 0; block < 10000; ++block) {
        failures += chain->render(input, output, 64 + block % 512) != 0;
    });
    EXPECT_EQ(failures, 0);
}

}  // namespace
