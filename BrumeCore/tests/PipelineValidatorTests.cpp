// The pipeline validator: one row per rule in the specified order, with rows where several rules
// fail at once to pin which one wins.
#include <BrumeCore/FourCharCode.hpp>
#include <BrumeCore/PipelineValidator.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brume {
namespace {

using Error = PipelineValidationError;

// Builds a route transaction that passes validation, lets a table row spoil chosen parts of it,
// and compares the validator's verdict with the one the row expects. The small helpers make
// descriptors, ids and nodes; Spec holds the raw ingredients and turns them into a
// RouteTransaction in build(), which has to run after the row's change. Since the loop makes a
// fresh Spec for each row, no change leaks into the next. Two further tests cover what the table
// cannot show: the exact descriptor an error carries, which error equality partly ignores, and the
// text, accessors and equality of the errors themselves.
AUComponentDescriptor component(const char (&subtype)[5], std::uint32_t version = 1, std::string name = "Effect") {
    return AUComponentDescriptor{fourCharCode("aufx"), fourCharCode(subtype), fourCharCode("Brme"), version,
                                 std::move(name)};
}

// Puts n in the last byte and 0x40 in the first, so ids differ exactly when n differs and even
// nodeID(0) is not all zeros. nodeID(2) prints as 40000000-0000-0000-0000-000000000002, the text
// the duplicateNode check expects.
UUID nodeID(std::uint8_t n) {
    UUID::Bytes bytes{};
    bytes[15] = n;
    bytes[0] = 0x40;
    return UUID{bytes};
}

AUNodeConfiguration node(std::uint8_t id, AUComponentDescriptor descriptor) {
    return AUNodeConfiguration{nodeID(id), std::move(descriptor), false, {}};
}

// Ids come from the index cast to eight bits, so they stay distinct up to a count of 256; beyond
// that they would wrap and repeat. The rows use 64 and 65. The shared eqlz component is in the
// default supported list, so these nodes fail on their number alone.
std::vector<AUNodeConfiguration> distinctNodes(std::size_t count) {
    std::vector<AUNodeConfiguration> nodes;
    for (std::size_t i = 0; i < count; ++i) nodes.push_back(node(static_cast<std::uint8_t>(i), component("eqlz")));
    return nodes;
}

// Everything a transaction is made of, valid by default; rows change what they test.
struct Spec {
    AudioDirection direction = AudioDirection::output;
    std::optional<std::string> uid = "usb-dac";  // nothing: an identity whose UID was moved out
    bool bypassed = false;
    // The second node is named "Delay" while its supported entry carries the default name
    // "Effect", so even the unchanged Spec passes only if membership ignores display names. Its
    // version 3 has to match the entry.
    std::vector<AUNodeConfiguration> nodes{node(1, component("eqlz")), node(2, component("dely", 3, "Delay"))};

    AudioStreamFormat format{48000.0, 2, false, AudioSampleRepresentation::float32};
    // Kept equal to the validator's own ceiling of 32 channels; rows lower it to make the device
    // the tighter limit or raise it to show that the ceiling still holds.
    std::uint32_t maximumChannels = 32;
    std::string capabilitiesUID = "usb-dac";
    AudioDirection capabilitiesDirection = AudioDirection::output;
    std::vector<AUComponentDescriptor> supported{component("eqlz"), component("dely", 3), component("comp")};

    // Assembles the transaction from the current fields. The identity has to be emptied before the
    // configuration is built, because the configuration receives the device as it is at that
    // point.
    RouteTransaction build() const {
        // The placeholder only gets past the constructor, which refuses an empty UID; when uid is
        // unset, the move below takes it out again.
        AudioDeviceIdentity device{uid.value_or("placeholder"), "DAC", "Maker"};
        if (!uid) {
            // The only way to an empty UID: the constructor and decoder refuse one, a move leaves one.
            AudioDeviceIdentity taken = std::move(device);
            (void)taken;
        }
        DevicePipelineConfiguration configuration{direction, device, bypassed, {}};
        // Nodes set afterwards are not checked by the configuration, so the validator sees them raw.
        configuration.setNodes(nodes);
        // The capabilities carry their own UID and direction, separate from the configuration's,
        // which is what lets a row make the two sides disagree.
        return RouteTransaction{configuration,
                                RouteCapabilities{format, maximumChannels, capabilitiesUID, capabilitiesDirection,
                                                  supported}};
    }
};

// Subtypes run from 1 to count, so the entries differ from one another, and their type aumf keeps
// them from matching the aufx nodes that component() makes. They fill the list without supporting
// any node.
std::vector<AUComponentDescriptor> fillerComponents(std::size_t count) {
    std::vector<AUComponentDescriptor> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.emplace_back(fourCharCode("aumf"), static_cast<std::uint32_t>(i + 1), fourCharCode("Fill"), 0, "F");
    }
    return list;
}

// Breaks rules 2 to 7 together. A row then repairs the earliest faults to uncover the next:
// restoring uid leaves "usb-dac" against "other", a UID mismatch; restoring both UIDs leaves
// output against input, a direction mismatch. Node ids stay distinct, so the duplicate rule is not
// triggered here.
void breakEverythingAfterRule1(Spec& spec) {
    spec.uid.reset();
    spec.capabilitiesUID = "other";
    spec.capabilitiesDirection = AudioDirection::input;
    // Wrong in rate, layout and sample type, and its 40 channels also exceed the limit of 32, so
    // the format rule has to win over the channel rule as well.
    spec.format = AudioStreamFormat{0.0, 40, true, AudioSampleRepresentation::int16};
    spec.nodes = distinctNodes(65);
}

AudioStreamFormat withRate(double rate) { return AudioStreamFormat{rate, 2, false, AudioSampleRepresentation::float32}; }

// One case of the table: change edits a Spec that starts out valid, so a row states just its
// deviation, and name labels the failure output.
struct Row {
    const char* name;
    std::function<void(Spec&)> change;
    std::optional<Error> expected;  // nothing: valid
};

TEST(PipelineValidator, RulesApplyInOrder) {
    // NaN compares false with everything, so a check written as "rate <= 0" would let it through;
    // the NaN row pins that it is refused like the infinities.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::vector<Row> rows{
        {"valid", [](Spec&) {}, std::nullopt},
        // 1. supported component count
        {"257 supported components win over everything",
         [](Spec& s) {
             // One more than the 256 allowed. The filler also leaves every node unsupported, so
             // later rules fail too, yet the count has to be reported, with the number 257 inside
             // the error.
             s.supported = fillerComponents(257);
             breakEverythingAfterRule1(s);
         },
         Error::tooManySupportedComponents(257)},
        {"256 supported components pass",
         [](Spec& s) {
             s.supported = fillerComponents(253);
             // 253 fillers and these three make exactly 256. The eqlz and dely entries are needed
             // because the default nodes use them; without them the row would pass the count and
             // then fail on components.
             s.supported.insert(s.supported.end(), {component("eqlz"), component("dely", 3), component("comp")});
         },
         std::nullopt},
        // 2. empty device UID
        {"empty UID, capabilities UID empty too",
         [](Spec& s) {
             // With both UIDs empty the two sides agree, so a mismatch check alone would accept
             // them; the empty check has to stand on its own.
             s.uid.reset();
             s.capabilitiesUID = "";
         },
         Error::emptyDeviceUID()},
        {"empty UID before mismatches", [](Spec& s) { breakEverythingAfterRule1(s); }, Error::emptyDeviceUID()},
        // 3. device UID mismatch
        {"UID mismatch before direction and format",
         [](Spec& s) {
             breakEverythingAfterRule1(s);
             // Makes the device UID valid again while the capabilities still say "other", so the
             // mismatch is the first rule left to fail.
             s.uid = "usb-dac";
         },
         Error::deviceUIDMismatch()},
        {"UID differing only in case", [](Spec& s) { s.capabilitiesUID = "USB-DAC"; }, Error::deviceUIDMismatch()},
        {"capabilities UID empty", [](Spec& s) { s.capabilitiesUID = ""; }, Error::deviceUIDMismatch()},
        {"UIDs equal by canonical equivalence (NFC against NFD)",
         [](Spec& s) {
             // One side uses the single code point U+00E9, the other an e followed by the
             // combining accent U+0301. Their stored forms differ, so a plain comparison of the
             // strings would report a mismatch.
             s.uid = "caf\u00E9-dac";
             s.capabilitiesUID = "cafe\u0301-dac";
         },
         std::nullopt},
        // 4. direction mismatch
        {"direction mismatch before format",
         [](Spec& s) {
             breakEverythingAfterRule1(s);
             s.uid = "usb-dac";
             s.capabilitiesUID = "usb-dac";
         },
         Error::directionMismatch()},
        {"both input passes",
         [](Spec& s) {
             // Both sides change together, showing that the rule asks for agreement and does not
             // prefer output.
             s.direction = AudioDirection::input;
             s.capabilitiesDirection = AudioDirection::input;
         },
         std::nullopt},
        // 5. format
        {"float64", [](Spec& s) { s.format = AudioStreamFormat{48000.0, 2, false, AudioSampleRepresentation::float64}; },
         Error::unsupportedFormat()},
        {"int32", [](Spec& s) { s.format = AudioStreamFormat{48000.0, 2, false, AudioSampleRepresentation::int32}; },
         Error::unsupportedFormat()},
        {"interleaved", [](Spec& s) { s.format = AudioStreamFormat{48000.0, 2, true, AudioSampleRepresentation::float32}; },
         Error::unsupportedFormat()},
        {"rate 0", [](Spec& s) { s.format = withRate(0.0); }, Error::unsupportedFormat()},
        {"rate -0", [](Spec& s) { s.format = withRate(-0.0); }, Error::unsupportedFormat()},
        {"negative rate", [](Spec& s) { s.format = withRate(-48000.0); }, Error::unsupportedFormat()},
        {"infinite rate", [=](Spec& s) { s.format = withRate(infinity); }, Error::unsupportedFormat()},
        {"negative infinite rate", [=](Spec& s) { s.format = withRate(-infinity); }, Error::unsupportedFormat()},
        {"NaN rate", [=](Spec& s) { s.format = withRate(nan); }, Error::unsupportedFormat()},
        {"0 channels", [](Spec& s) { s.format = AudioStreamFormat{48000.0, 0, false, AudioSampleRepresentation::float32}; },
         Error::unsupportedFormat()},
        {"unsupported format before too many channels",
         [](Spec& s) { s.format = AudioStreamFormat{48000.0, 33, false, AudioSampleRepresentation::float64}; },
         Error::unsupportedFormat()},
        {"positive rate outside the processing rates passes", [](Spec& s) { s.format = withRate(12345.5); },
         std::nullopt},
        {"tiny positive rate passes", [](Spec& s) { s.format = withRate(std::numeric_limits<double>::denorm_min()); },
         std::nullopt},
        // 6. channels
        {"33 channels with a maximum of 64",
         [](Spec& s) {
             // The route would allow 64, yet 33 is refused: the effective limit is the smaller of
             // 32 and the route's maximum. In the rows below, a maximum of 1 refuses 2 channels
             // and 32 channels with a maximum of 32 still pass.
             s.format = AudioStreamFormat{48000.0, 33, false, AudioSampleRepresentation::float32};
             s.maximumChannels = 64;
         },
         Error::tooManyChannels(33)},
        {"2 channels with a maximum of 1", [](Spec& s) { s.maximumChannels = 1; }, Error::tooManyChannels(2)},
        {"2 channels with a maximum of 0", [](Spec& s) { s.maximumChannels = 0; }, Error::tooManyChannels(2)},
        {"32 channels with a maximum of 32 pass",
         [](Spec& s) { s.format = AudioStreamFormat{48000.0, 32, false, AudioSampleRepresentation::float32}; },
         std::nullopt},
        {"too many channels before too many nodes",
         [](Spec& s) {
             s.format = AudioStreamFormat{48000.0, 33, false, AudioSampleRepresentation::float32};
             // 65 nodes would break the next rule too, so the channel error shows that channels
             // are judged first.
             s.nodes = distinctNodes(65);
         },
         Error::tooManyChannels(33)},
        // 7. node count
        {"65 nodes before duplicate ids",
         [](Spec& s) {
             s.nodes = distinctNodes(64);
             // Ids 0 to 63 are taken, so this 65th node repeats id 0 and names an unsupported
             // component as well. Three rules fail and the count has to win.
             s.nodes.push_back(node(0, component("nope")));
         },
         Error::tooManyNodes(65)},
        {"64 nodes pass", [](Spec& s) { s.nodes = distinctNodes(64); }, std::nullopt},
        // 8. duplicate ids: the first node whose id was seen before
        {"duplicate found in walking order",
         [](Spec& s) {
             // The ids read 1, 2, 2, 1. The third node repeats 2 before the fourth repeats 1, so 2
             // is reported; searching for a repeat of the first node first would wrongly give 1.
             s.nodes = {node(1, component("eqlz")), node(2, component("eqlz")), node(2, component("eqlz")),
                        node(1, component("eqlz"))};
         },
         Error::duplicateNode(nodeID(2))},
        {"duplicate found in a bypassed pipeline",
         [](Spec& s) {
             // Bypass lifts the component rule but not the duplicate rule, so the repeated id 7 is
             // still refused.
             s.bypassed = true;
             s.nodes = {node(7, component("nope")), node(7, component("nope"))};
         },
         Error::duplicateNode(nodeID(7))},
        {"duplicate before unsupported component",
         [](Spec& s) { s.nodes = {node(3, component("nope")), node(3, component("eqlz"))}; },
         Error::duplicateNode(nodeID(3))},
        // 9. components, only when not bypassed
        {"bypassed pipeline with unsupported components passes",
         [](Spec& s) {
             // Bypass makes the empty supported list and the missing component irrelevant; the
             // same nodes in a live pipeline would fail.
             s.bypassed = true;
             s.nodes.push_back(node(9, component("nope", 1, "Missing")));
             s.supported.clear();
         },
         std::nullopt},
        {"first unsupported component of a live pipeline",
         [](Spec& s) {
             // The walk finds eqlz and dely supported, then stops at nope before reaching gone.
             // The expected error carries the default name instead of "Missing" and still matches,
             // because equality leaves display names out.
             s.nodes.push_back(node(9, component("nope", 1, "Missing")));
             s.nodes.push_back(node(10, component("gone")));
         },
         Error::unsupportedComponent(component("nope"))},
        {"display name ignored for membership",
         [](Spec& s) { s.nodes = {node(1, component("eqlz", 1, "Renamed Equaliser"))}; }, std::nullopt},
        {"empty display name refused even when supported",
         [](Spec& s) {
             s.nodes = {node(1, component("eqlz", 1, ""))};
             // The very same descriptor is put in the supported list, so membership cannot be the
             // cause of the refusal; the empty name is.
             s.supported.push_back(component("eqlz", 1, ""));
         },
         Error::unsupportedComponent(component("eqlz"))},
        {"version difference refused", [](Spec& s) { s.nodes = {node(1, component("dely", 4))}; },
         Error::unsupportedComponent(component("dely", 4))},
        {"empty supported list fails every node", [](Spec& s) { s.supported.clear(); },
         Error::unsupportedComponent(component("eqlz"))},
        {"no nodes need no supported components",
         [](Spec& s) {
             // With no node to look up, an empty supported list is harmless even in a live
             // pipeline.
             s.nodes.clear();
             s.supported.clear();
         },
         std::nullopt},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Spec spec;
        row.change(spec);
        const auto transaction = spec.build();
        // The standard leaves a moved-from string valid but unspecified, so the emptiness that the
        // UID rows depend on is checked here instead of assumed.
        if (!spec.uid) {
            ASSERT_TRUE(transaction.configuration().device().uid().empty());
        }
        const auto result = PipelineValidator::validate(transaction);
        // For a valid row error() is evaluated only when the expectation fails, as the streamed
        // message is skipped on success. The continue keeps the checks below from dereferencing an
        // empty expected.
        if (!row.expected) {
            EXPECT_TRUE(result.isSuccess()) << result.error().what();
            continue;
        }
        // A fatal check, because error() is read next; a row that passes unexpectedly therefore
        // ends the test and the rows after it do not run.
        ASSERT_TRUE(result.isFailure());
        EXPECT_EQ(result.error(), *row.expected) << result.error().what() << " vs " << row.expected->what();
    }
}

// The table cannot pin the display name, since error equality ignores it; this test reads the
// descriptor out of the error directly. The node asks for dely version 9 while version 3 is
// supported, so the second node is the one refused.
TEST(PipelineValidator, UnsupportedComponentCarriesTheNodesDescriptorAsGiven) {
    Spec spec;
    spec.nodes = {node(1, component("eqlz")), node(2, component("dely", 9, "My Delay"))};
    // The transaction is a temporary that ends with this statement, so the reads below need an
    // error that does not depend on it.
    const auto result = PipelineValidator::validate(spec.build());
    ASSERT_TRUE(result.isFailure());
    // Has to be fatal, as the two checks after it dereference the pointer.
    ASSERT_NE(result.error().component(), nullptr);
    EXPECT_EQ(result.error().component()->displayName(), "My Delay");
    EXPECT_EQ(result.error().component()->version(), 9u);
}

TEST(PipelineValidationError, EqualityAndTextualForm) {
    EXPECT_STREQ(Error::tooManyChannels(33).what(), "tooManyChannels(33)");
    EXPECT_STREQ(Error::emptyDeviceUID().what(), "emptyDeviceUID");
    EXPECT_STREQ(Error::duplicateNode(nodeID(2)).what(), "duplicateNode(40000000-0000-0000-0000-000000000002)");
    EXPECT_EQ(Error::tooManyNodes(65).count(), 65u);
    EXPECT_EQ(Error::duplicateNode(nodeID(2)).nodeID(), nodeID(2));
    // An error that carries no number answers with an empty optional, not with 0.
    EXPECT_EQ(Error::directionMismatch().count(), std::nullopt);

    // The same number under two kinds is still two different errors, so equality has to compare
    // the kind along with the payload.
    EXPECT_NE(Error::tooManyChannels(33), Error::tooManyNodes(33));
    EXPECT_NE(Error::tooManyChannels(33), Error::tooManyChannels(34));
    EXPECT_NE(Error::duplicateNode(nodeID(1)), Error::duplicateNode(nodeID(2)));
    // Descriptors inside errors compare without their display names, while the version in the next
    // check does count.
    EXPECT_EQ(Error::unsupportedComponent(component("eqlz", 1, "A")), Error::unsupportedComponent(component("eqlz", 1, "B")));
    EXPECT_NE(Error::unsupportedComponent(component("eqlz", 1)), Error::unsupportedComponent(component("eqlz", 2)));
}

}  // namespace
}  // namespace brume
