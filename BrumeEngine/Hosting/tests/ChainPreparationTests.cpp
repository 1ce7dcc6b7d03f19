// Preparing a chain: the limits and formats it refuses (releasing every instance on the main thread), the
// order of the preparation calls, saved states and their fallback, latency, bypassed nodes and what a
// failed preparation releases.
#include "HostingTestSupport.hpp"

#include <Hosting/AUChainError.hpp>
#include <Hosting/PreparedAUChain.hpp>

#include <AudioToolbox/EffectUnit.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using namespace hostingtest;
using brume::AUChainError;
using brume::PreparedAUChain;
using brume::PreparedAUNode;
using UnitCall = at::test::UnitCall;

// A pass-through unit with parameters 0...255 and 4294967295, so every parameter id a node may carry is one it
// takes.
class WideUnit final : public at::EffectUnit {
public:
    explicit WideUnit(const at::AudioComponentDescription& codes) : EffectUnit(traits(codes)) {}

private:
    // Static because the constructor calls it for the base class argument, before this object's
    // own parts exist.
    static at::EffectTraits traits(const at::AudioComponentDescription& codes) {
        at::EffectTraits made{codes, 0x10000, "Wide", {}, {}};
        for (std::uint32_t id = 0; id < 256; ++id) {
            made.parameters.push_back({id, "P", -1, 1, 0});
        }
        made.parameters.push_back({0xFFFFFFFFu, "Last", -1, 1, 0});
        return made;
    }
    void process(const Block& block) noexcept override {
        for (std::uint32_t c = 0; c < block.channels; ++c) {
            // memmove, not memcpy, because a block may be processed in place, with input and
            // output the same buffer; memcpy is undefined when they overlap.
            std::memmove(block.output[c], block.input[c], std::size_t{block.frames} * sizeof(float));
        }
    }
};

// Counts in 64 bits so that the ids can run past the 32-bit range: parameters(2, 4294967295) gives
// 4294967295 and 4294967296, the second one too large for a unit's parameter id.
PreparedAUNode::Parameters parameters(std::uint64_t count, std::uint64_t first = 0) {
    PreparedAUNode::Parameters made;
    for (std::uint64_t id = first; id < first + count; ++id) {
        made[id] = 0.5f;
    }
    return made;
}

// The bytes of a property list holding `object`.
PreparedAUNode::State bytesOf(cf::PropertyListRef object, cf::PropertyListFormat format = cf::PropertyListFormat::binary) {
    const auto data = cf::Retained<cf::DataRef>::adopt(cf::propertyListCreateData(object, format));
    const auto* bytes = cf::dataGetBytePtr(data.get());
    // The bytes are copied into the returned state while `data` still holds the property list
    // data; `data` gives up its reference as the function returns.
    return {bytes, bytes + cf::dataGetLength(data.get())};
}

// `info` (a unit's ClassInfo) with a padding string added, so that its binary bytes are exactly `size` long.
PreparedAUNode::State paddedState(const PreparedAUNode::State& info, std::size_t size) {
    // Decodes the saved state, then encodes it again with one more string entry and corrects the
    // string's length by the size error until the total is right. `size` must not be below the
    // size of `info`, or the first padding length would wrap round.
    const auto data = cf::Retained<cf::DataRef>::adopt(cf::dataCreate(info.data(), static_cast<cf::Index>(info.size())));
    const auto dictionary = cf::Retained<cf::PropertyListRef>::adopt(cf::propertyListCreateWithData(data.get()));
    const auto base = static_cast<cf::DictionaryRef>(dictionary.get());
    // The keys are views: their texts live here.
    std::vector<std::string> keys;
    for (cf::Index i = 0; i < cf::dictionaryGetCount(base); ++i) {
        keys.push_back(cf::stringGetUTF8(cf::dictionaryGetKeyAtIndex(base, i)));
    }
    // A first guess that comes out too long, because the added key and the string's own header
    // take bytes as well.
    std::size_t padding = size - info.size();
    // Repeated because the encoding's overhead can change with the string's length, so one
    // correction need not land on the exact size. The bound ends the search if no length fits.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<cf::DictionaryEntry> entries;
        for (cf::Index i = 0; i < cf::dictionaryGetCount(base); ++i) {
            entries.push_back({keys[static_cast<std::size_t>(i)], cf::dictionaryGetValueAtIndex(base, i)});
        }
        const auto text = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8(std::string(padding, 'p')));
        entries.push_back({"padding", text.get()});
        const auto padded = cf::Retained<cf::DictionaryRef>::adopt(cf::dictionaryCreate(entries));
        auto bytes = bytesOf(padded.get());
        if (bytes.size() == size) {
            return bytes;
        }
        // Works in both directions through unsigned wrap-around: with a result 20 bytes over, size
        // - bytes.size() wraps, and adding it takes 20 off the padding.
        padding += size - bytes.size();
    }
    // Does not stop the test by itself; the caller asserts the size of the result, and the empty
    // state returned here fails that.
    ADD_FAILURE() << "no padding gives " << size << " bytes";
    return {};
}

// A well-formed property list whose root is an array where a unit's state has a dictionary, so it
// is refused for its shape and not because it cannot be parsed.
PreparedAUNode::State arrayState() {
    const auto one = cf::Retained<cf::StringRef>::adopt(cf::stringCreateWithUTF8("one"));
    const cf::TypeRef values[] = {one.get()};
    const auto array = cf::Retained<cf::ArrayRef>::adopt(cf::arrayCreate(values));
    return bytesOf(array.get(), cf::PropertyListFormat::xml);
}

// Gives each registered component its own codes from a counter, so a test can mix units that
// behave differently in one chain. The checks read the shared records of instance events and unit
// calls, which cover donors and probes made by the test as well as the chain's own units.
class ChainPreparation : public HostingTest {
protected:
    void SetUp() override { dispatch::VirtualTime::enable(); }

    // Registers a pass-through fixture under a new subtype and returns its descriptor.
    brume::AUComponentDescriptor passThrough(std::vector<std::uint32_t> channelCounts = {}) {
        return add(at::test::passThroughRecord({nextCodes(), std::move(channelCounts)}));
    }
    brume::AUComponentDescriptor add(at::ComponentRecord record) {
        // Taken before the record is moved into the registration below. A record without a version
        // is described as version 0.
        const auto descriptor = descriptorOf(record.description, record.version.value_or(0));
        registrations_.push_back(at::test::registerComponent(std::move(record)));
        return descriptor;
    }
    brume::AUComponentDescriptor wide() {
        at::ComponentRecord record;
        record.description = nextCodes();
        record.version = 0x10000;
        record.name = "Wide";
        // A copy for the factory to capture, because the record itself is moved away in add. Each
        // call of the factory then makes a new unit with the same codes.
        const auto codes = record.description;
        record.factory = [codes] { return std::make_unique<WideUnit>(codes); };
        return add(std::move(record));
    }
    // The counter is raised before use, so the first subtype is 1 and no two calls in a test give
    // the same codes.
    at::AudioComponentDescription nextCodes() { return effectCodes(++subtype_, fourCC("Prep")); }

    // Every instance made so far is gone, and each went on the main thread.
    static void expectAllReleasedOnMain() {
        EXPECT_EQ(at::test::liveInstances(), 0u);
        const auto disposed = instanceEventsOf(at::test::InstanceEvent::Kind::disposed);
        // Compared with the number created, not with a fixed figure, so the same check serves
        // chains of 2 or 65 nodes and also counts instances the test made and disposed of itself.
        EXPECT_EQ(disposed.size(), instanceEventsOf(at::test::InstanceEvent::Kind::created).size());
        EXPECT_TRUE(allOnMainThread(disposed));
    }

    // Keeps the order in which the calls were made but mixes the units together; a test that cares
    // about one unit has to filter again by its handle.
    static std::vector<UnitCall> callsOf(UnitCall::Kind kind) {
        std::vector<UnitCall> calls;
        for (const auto& call : at::test::unitCalls()) {
            if (call.kind == kind) {
                calls.push_back(call);
            }
        }
        return calls;
    }

private:
    // Held as long as the fixture, so a registration does not end when add returns.
    std::vector<at::test::ComponentRegistration> registrations_;
    std::uint32_t subtype_ = 0;
};

TEST_F(ChainPreparation, RefusedChainsReleaseEveryInstanceOnTheMainThread) {
    // One byte over the limit: 524,289 against 524,288. The accepting test below uses the limit
    // itself.
    PreparedAUNode::State tooLarge(PreparedAUChain::maximumStateBytes + 1, 0);
    const struct {
        const char* name;
        std::size_t nodes;
        // Goes to the bypassed node, as does the state below. A bypassed unit that fails to take
        // valid settings does not fail the chain, but settings beyond the limits do, which is what
        // these rows pin down.
        PreparedAUNode::Parameters bypassedParameters;
        std::optional<PreparedAUNode::State> state;
        brume::AudioStreamFormat format;
        AUChainError expected;
        // Null where an earlier row has already checked the same error's text.
        const char* text;
    } cases[] = {
        {"65 nodes", 65, {}, std::nullopt, routeFormat(), AUChainError::tooManyNodes(65),
         "The Audio Unit pipeline has too many nodes (65)."},
        {"257 parameters on a bypassed node", 2, parameters(257), std::nullopt, routeFormat(),
         AUChainError::tooManyParameters(257), "An Audio Unit has too many parameters (257)."},
        {"parameter id 2^32", 2, parameters(2, 4294967295u), std::nullopt, routeFormat(),
         AUChainError::unsupportedParameter(4294967296u), "Audio Unit parameter 4294967296 is unsupported."},
        {"524,289 bytes of state", 2, {}, tooLarge, routeFormat(), AUChainError::audioUnitStateTooLarge(),
         "The saved Audio Unit state is too large."},
        {"an array root", 2, {}, arrayState(), routeFormat(), AUChainError::invalidAudioUnitState(),
         "The saved Audio Unit state is invalid."},
        {"an empty state", 2, {}, PreparedAUNode::State{}, routeFormat(), AUChainError::invalidAudioUnitState(),
         "The saved Audio Unit state is invalid."},
        {"not a property list", 2, {}, PreparedAUNode::State{'n', 'o'}, routeFormat(),
         AUChainError::invalidAudioUnitState(), "The saved Audio Unit state is invalid."},
        {"0 channels", 2, {}, std::nullopt, routeFormat(48000, 0), AUChainError::invalidFormat(),
         "The Audio Unit route format is invalid."},
        {"33 channels", 2, {}, std::nullopt, routeFormat(48000, 33), AUChainError::invalidFormat(), nullptr},
        {"interleaved", 2, {}, std::nullopt, {48000, 2, true, brume::AudioSampleRepresentation::float32},
         AUChainError::invalidFormat(), nullptr},
        {"16-bit integers", 2, {}, std::nullopt, {48000, 2, false, brume::AudioSampleRepresentation::int16},
         AUChainError::invalidFormat(), nullptr},
        {"an unlisted rate", 2, {}, std::nullopt, routeFormat(32000), AUChainError::invalidFormat(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plain = passThrough();
        std::vector<PreparedAUNode> nodes;
        // A version-3 owner among version-2 instances, the bypassed one carrying the parameters.
        nodes.push_back(asynchronousNode());
        nodes.push_back(makeNode(plain, true, c.bypassedParameters, c.state));
        // Fills up with plain active nodes. Only the first row gets here, adding 63 to the two
        // above; the other rows already have their two.
        while (nodes.size() < c.nodes) {
            nodes.push_back(makeNode(plain));
        }
        const auto outcome = buildChain(std::move(nodes), c.format);
        ASSERT_TRUE(std::holds_alternative<AUChainError>(outcome));
        const auto& error = std::get<AUChainError>(outcome);
        EXPECT_EQ(error, c.expected);
        if (c.text != nullptr) {
            EXPECT_EQ(error.description(), c.text);
        }
        // The refusal has to come before the first property is set, so that no unit is left half
        // configured. This holds for the faults in a node as well as for those in the format.
        EXPECT_TRUE(callsOf(UnitCall::Kind::setProperty).empty()) << "validation touches no unit";
        expectAllReleasedOnMain();
        // Clears the records between cases, so that the counts checked in one case are not mixed
        // with those of the one before.
        at::test::reset();
    }
}

TEST_F(ChainPreparation, TheLimitsThemselvesAreAccepted) {
    const auto plain = passThrough();
    const auto widest = wide();
    // A saved state of exactly 524,288 bytes that the unit takes: its own ClassInfo, padded.
    const auto probe = makeNode(plain);
    const auto info = classInfoBytes(probe.audioUnit());
    // The probe never goes into a chain, so no chain releases its instance and the test does it.
    // Its state was read first, while the unit was alive.
    at::AudioComponentInstanceDispose(probe.audioUnit());
    const auto largest = paddedState(info, PreparedAUChain::maximumStateBytes);
    ASSERT_EQ(largest.size(), 524288u);

    std::vector<PreparedAUNode> nodes;
    // Each limit is met on its own node: 256 parameters on an active and on a bypassed node, the
    // highest parameter id, and the largest state. Plain nodes then bring the total to exactly 64.
    nodes.push_back(makeNode(widest, false, parameters(256)));
    nodes.push_back(makeNode(widest, false, {{4294967295u, 0.25f}}));
    nodes.push_back(makeNode(widest, true, parameters(256)));
    nodes.push_back(makeNode(plain, false, {}, largest));
    while (nodes.size() < 64) {
        nodes.push_back(makeNode(plain));
    }
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat(44100, 2)));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->nodes().size(), 64u);
    // One scratch set and one context for each node that is not bypassed: 64 nodes less the
    // bypassed one makes 63, although all 64 stay listed in the chain.
    EXPECT_EQ(chain->scratchSets().size(), 63u);
    EXPECT_EQ(chain->contexts().size(), 63u);
    float value = 0;
    // Reads the highest id back from the unit, which shows that it reached the unit unchanged.
    // 0.25 has an exact float form, so plain equality is enough.
    ASSERT_EQ(at::AudioUnitGetParameter(chain->nodes()[1].audioUnit(), 4294967295u, at::unitScope::global, 0, &value), 0);
    EXPECT_EQ(value, 0.25f);
}

TEST_F(ChainPreparation, EachUnitIsConfiguredInOrderAndInitialisedLast) {
    const auto plain = passThrough();
    const auto donor = makeNode(plain, false, {{0, 12.5f}});
    // The saved state is read from the live unit, so the value is set on the unit directly; the
    // donor never goes through a chain that would apply its node's parameters.
    ASSERT_EQ(at::AudioUnitSetParameter(donor.audioUnit(), 0, at::unitScope::global, 0, 12.5f, 0), 0);
    const auto state = classInfoBytes(donor.audioUnit());
    at::AudioComponentInstanceDispose(donor.audioUnit());

    std::vector<PreparedAUNode> nodes;
    // The saved state holds 12.5 for parameter 0 and the node asks for -3. The two differ so that
    // the value read at the end tells which was applied last.
    nodes.push_back(makeNode(plain, false, {{0, -3}}, state));
    // The handle is taken before the nodes are moved into the builder, and later picks this unit's
    // calls out of the record, which also holds the donor's.
    const auto unit = nodes[0].audioUnit();
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat(96000, 3)));
    ASSERT_NE(chain, nullptr);

    std::vector<std::tuple<UnitCall::Kind, std::uint32_t, std::uint32_t>> seen;
    for (const auto& call : at::test::unitCalls()) {
        // Creation is left out because makeNode did it before the preparation began.
        if (call.unit == unit && call.kind != UnitCall::Kind::instanceNew) {
            seen.emplace_back(call.kind, call.property, call.scope);
        }
    }
    using K = UnitCall::Kind;
    // Kind, property and scope: the stream format (8) on the input (1) and output (2) scopes, the
    // render callback (23), the saved state in its document form (50), the maximum frames (14),
    // then Initialize. The node's parameter leaves no entry here although it is set, so its place
    // after the state is proved by its value at the end of the test.
    const std::vector<std::tuple<K, std::uint32_t, std::uint32_t>> expected{
        {K::setProperty, 8, 1}, {K::setProperty, 8, 2}, {K::setProperty, 23, 1},
        {K::setProperty, 50, 0}, {K::setProperty, 14, 0}, {K::initialize, 0, 0}};
    EXPECT_EQ(seen, expected);

    // The stream description, byte for byte: 96 kHz, 'lpcm', float | packed | non-interleaved, 3 channels.
    std::vector<UnitCall> formats;
    // Keeps all five property calls of this unit, not only the formats: index 0 is the input
    // stream format and index 4 the maximum frame count.
    for (const auto& call : callsOf(K::setProperty)) {
        if (call.unit == unit) {
            formats.push_back(call);
        }
    }
    ASSERT_FALSE(formats.empty());
    at::AudioStreamBasicDescription written{};
    ASSERT_EQ(formats[0].data.size(), sizeof written);
    // The recorded value is plain bytes, so it is copied into a typed structure instead of being
    // read through a cast pointer.
    std::memcpy(&written, formats[0].data.data(), sizeof written);
    EXPECT_EQ(written.mSampleRate, 96000);
    EXPECT_EQ(written.mFormatID, fourCC("lpcm"));
    // 0x29 is 1 (float) + 8 (packed) + 32 (non-interleaved).
    EXPECT_EQ(written.mFormatFlags, 0x29u);
    EXPECT_EQ(written.mBytesPerPacket, 4u);
    EXPECT_EQ(written.mFramesPerPacket, 1u);
    // Four bytes although there are three channels: in a non-interleaved format the sizes describe
    // one channel's buffer, which holds one 4-byte float per frame.
    EXPECT_EQ(written.mBytesPerFrame, 4u);
    EXPECT_EQ(written.mChannelsPerFrame, 3u);
    EXPECT_EQ(written.mBitsPerChannel, 32u);
    std::uint32_t maximum = 0;
    ASSERT_EQ(formats[4].data.size(), sizeof maximum);
    std::memcpy(&maximum, formats[4].data.data(), sizeof maximum);
    EXPECT_EQ(maximum, 4096u);

    // The parameters come after the state: the node's own value wins over the saved one.
    float value = 0;
    ASSERT_EQ(at::AudioUnitGetParameter(unit, 0, at::unitScope::global, 0, &value), 0);
    // Had the parameters gone first, the state would have overwritten them and this would read
    // 12.5.
    EXPECT_EQ(value, -3.0f);
}

TEST_F(ChainPreparation, AUnitThatRefusesTheDocumentFormTakesTheClassInfo) {
    const auto codes = nextCodes();
    // This unit refuses only the document form of the state, with -77, and still takes the same
    // bytes as ClassInfo.
    const auto fallback = add(at::test::failingRecord({codes, {}}, at::test::UnitStep::classInfoFromDocument, -77));
    const auto donor = makeNode(fallback);
    ASSERT_EQ(at::AudioUnitSetParameter(donor.audioUnit(), 0, at::unitScope::global, 0, 40, 0), 0);
    const auto state = classInfoBytes(donor.audioUnit());
    at::AudioComponentInstanceDispose(donor.audioUnit());

    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(fallback, false, {}, state));
    const auto unit = nodes[0].audioUnit();
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat()));
    ASSERT_NE(chain, nullptr);
    float value = 0;
    ASSERT_EQ(at::AudioUnitGetParameter(unit, 0, at::unitScope::global, 0, &value), 0);
    // The chain was built in spite of the -77, and 40 can only have come from the saved state,
    // since the node carries no parameters.
    EXPECT_EQ(value, 40.0f);

    // Both refused: the second status is the one reported.
    const auto bothCodes = nextCodes();
    const auto both = add(at::test::failingRecord({bothCodes, {}}, at::test::UnitStep::classInfo, -78));
    const auto bothDonor = makeNode(both);
    const auto bothState = classInfoBytes(bothDonor.audioUnit());
    at::AudioComponentInstanceDispose(bothDonor.audioUnit());
    // Added to the refusal built into the record: the document form (property 50) now fails with
    // -79 and ClassInfo with -78. The statuses differ so that the error shows which attempt it
    // reports.
    at::test::injectUnitStatus(bothCodes, at::test::UnitOperation::setProperty(50, 0, 0), -79);
    std::vector<PreparedAUNode> refused;
    refused.push_back(makeNode(both, false, {}, bothState));
    // std::get throws if a chain was built after all, so that outcome fails the test too.
    EXPECT_EQ(std::get<AUChainError>(buildChain(std::move(refused), routeFormat())), AUChainError::audioUnit(-78));
}

TEST_F(ChainPreparation, LatencyIsReadOnceInitialisedAndSaturates) {
    // An answer is the latency in seconds, the status of the read and whether it is known only
    // after Initialize. A negative, infinite or not-a-number answer and a failed read count as 0
    // frames and do not fail the chain.
    const struct {
        const char* name;
        // One for each active unit, in chain order. In the saturating row 1e6 s is 48,000,000,000
        // frames, far above the 32-bit maximum, so the first unit alone reaches the limit and the
        // next two must leave it there without wrapping.
        std::vector<at::test::LatencyAnswer> answers;
        // Frames at 48 kHz: 0.01 s is 480, and 1/96000 s is half a frame, which is rounded up to 1
        // so that the delay is not understated.
        std::uint32_t expected;
    } cases[] = {
        {"0.01 s at 48 kHz", {{0.01, 0, false}}, 480},
        {"known only after Initialize", {{0.01, 0, true}}, 480},
        {"a part of a frame counts whole", {{1.0 / 96000.0, 0, false}}, 1},
        {"zero and negative zero", {{0.0, 0, false}, {-0.0, 0, false}}, 0},
        {"negative", {{-0.5, 0, false}}, 0},
        {"not a number", {{std::nan(""), 0, false}}, 0},
        {"infinite", {{std::numeric_limits<double>::infinity(), 0, false}}, 0},
        {"a failing read", {{0.01, -1, false}}, 0},
        {"two units add up", {{0.01, 0, false}, {0.02, 0, false}}, 1440},
        {"the sum saturates", {{1e6, 0, false}, {1e6, 0, false}, {0.01, 0, false}}, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PreparedAUNode> nodes;
        for (const auto& answer : c.answers) {
            nodes.push_back(makeNode(add(at::test::latencyRecord({nextCodes(), {}}, answer))));
        }
        // A bypassed unit's latency never counts.
        nodes.push_back(makeNode(add(at::test::latencyRecord({nextCodes(), {}}, {1.0, 0, false})), true));
        const auto chain = chainOf(buildChain(std::move(nodes), routeFormat(48000, 2)));
        ASSERT_NE(chain, nullptr);
        // If the bypassed unit's 1.0 s were counted, each row below the limit would come out
        // 48,000 frames higher.
        EXPECT_EQ(chain->latencyFrames(), c.expected);
    }
}

TEST_F(ChainPreparation, AnAllBypassedChainPreparesNothingAndStillReleasesItsUnits) {
    const auto plain = passThrough();
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(plain, true));
    nodes.push_back(makeNode(plain, true));
    auto chain = chainOf(buildChain(std::move(nodes), routeFormat()));
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->latencyFrames(), 0u);
    EXPECT_TRUE(chain->scratchSets().empty());
    EXPECT_TRUE(chain->contexts().empty());
    EXPECT_TRUE(callsOf(UnitCall::Kind::initialize).empty());
    // The chain owns its bypassed units too: they stay alive, never initialised, until the chain
    // goes.
    EXPECT_EQ(at::test::liveInstances(), 2u);
    chain.reset();
    expectAllReleasedOnMain();

    // A chain with no nodes is valid and is built like any other; it is not an error.
    auto empty = chainOf(buildChain({}, routeFormat()));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->latencyFrames(), 0u);
}

TEST_F(ChainPreparation, BypassedNodesKeepTheirSavedSettingsForTheEditor) {
    const auto plain = passThrough();
    const auto donor = makeNode(plain);
    ASSERT_EQ(at::AudioUnitSetParameter(donor.audioUnit(), 0, at::unitScope::global, 0, 99, 0), 0);
    const auto state = classInfoBytes(donor.audioUnit());
    at::AudioComponentInstanceDispose(donor.audioUnit());
    // Fails with -5 when a parameter is set, which in an active node would be a rejected
    // configuration.
    const auto refusing = add(at::test::failingRecord({nextCodes(), {}}, at::test::UnitStep::parameter, -5));

    std::vector<PreparedAUNode> nodes;
    // The bypassed nodes cover three cases: settings from a saved state alone, from parameters
    // alone, and parameters the unit will not take. The last node is active, so the chain also has
    // something to prepare.
    nodes.push_back(makeNode(plain, true, {}, state));
    nodes.push_back(makeNode(plain, true, {{0, -7}}));
    nodes.push_back(makeNode(refusing, true, {{0, 1}}));
    nodes.push_back(makeNode(plain));
    // Ids and handles are copied while the nodes are still here; after the move they are the only
    // way to match the chain's answers to its units.
    const auto ids = std::vector{nodes[0].id(), nodes[1].id(), nodes[2].id()};
    const auto units = std::vector{nodes[0].audioUnit(), nodes[1].audioUnit(), nodes[2].audioUnit()};
    const auto chain = chainOf(buildChain(std::move(nodes), routeFormat()));
    ASSERT_NE(chain, nullptr) << "a bypassed node that cannot take its settings never fails the chain";

    float value = 0;
    ASSERT_EQ(at::AudioUnitGetParameter(units[0], 0, at::unitScope::global, 0, &value), 0);
    EXPECT_EQ(value, 99.0f) << "the saved state";
    ASSERT_EQ(at::AudioUnitGetParameter(units[1], 0, at::unitScope::global, 0, &value), 0);
    EXPECT_EQ(value, -7.0f) << "the parameters";
    // The settings were applied without Initialize: a bypassed unit is set up for the editor and
    // not for rendering.
    for (const auto& call : callsOf(UnitCall::Kind::initialize)) {
        EXPECT_NE(call.unit, units[0]);
        EXPECT_NE(call.unit, units[1]);
    }
    EXPECT_EQ(chain->audioUnit(ids[0]), units[0]);
    EXPECT_EQ(chain->audioUnit(ids[1]), units[1]);
    EXPECT_EQ(chain->audioUnit(ids[2]), nullptr) << "the editor would overwrite what it could not take";
    // Belongs to the one active node; the three bypassed ones have none.
    EXPECT_EQ(chain->scratchSets().size(), 1u);
}

TEST_F(ChainPreparation, AFailedPreparationReleasesWhatItMadeInOrder) {
    const auto plain = passThrough();
    // Stands fourth of the five nodes, so the failure finds two active units initialised, one
    // bypassed unit untouched and one active unit not yet reached.
    const auto failing = add(at::test::failingRecord({nextCodes(), {}}, at::test::UnitStep::initialize, -10868));
    std::vector<PreparedAUNode> nodes;
    nodes.push_back(makeNode(plain));
    nodes.push_back(makeNode(plain, true));
    nodes.push_back(asynchronousNode());
    nodes.push_back(makeNode(failing));
    nodes.push_back(makeNode(plain));
    std::vector<at::AudioUnit> units;
    for (const auto& node : nodes) {
        units.push_back(node.audioUnit());
    }
    // Marks where the record stood before the build, so that only calls made by the build and its
    // clean-up are compared.
    const auto before = at::test::unitCalls().size();
    const auto outcome = buildChain(std::move(nodes), routeFormat());
    ASSERT_TRUE(std::holds_alternative<AUChainError>(outcome));
    EXPECT_EQ(std::get<AUChainError>(outcome).description(),
              "The Audio Unit rejected configuration with OSStatus -10868.");

    std::vector<std::pair<UnitCall::Kind, at::AudioUnit>> released;
    const auto calls = at::test::unitCalls();
    for (std::size_t i = before; i < calls.size(); ++i) {
        // Just the releasing calls are kept; the configuration calls that came before the failure
        // are not of interest here.
        if (calls[i].kind == UnitCall::Kind::uninitialize || calls[i].kind == UnitCall::Kind::dispose) {
            released.emplace_back(calls[i].kind, calls[i].unit);
        }
    }
    using K = UnitCall::Kind;
    // Only the units that completed Initialize are uninitialised; every version-2 instance is disposed of,
    // the bypassed one and the one never reached included; the version-3 owner goes last.
    const std::vector<std::pair<K, at::AudioUnit>> expected{
        {K::uninitialize, units[0]}, {K::uninitialize, units[2]}, {K::dispose, units[0]}, {K::dispose, units[1]},
        {K::dispose, units[3]},      {K::dispose, units[4]},      {K::dispose, units[2]}};
    // Compares the order as well as the set: the units are uninitialised in chain order before the
    // first one is disposed of, and units[3], whose Initialize failed, is only disposed of.
    EXPECT_EQ(released, expected);
    expectAllReleasedOnMain();
}

}  // namespace
