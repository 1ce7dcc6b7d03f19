// Configuration records: constructor checks, preset name rules, the JSON form and the decoders' reading order.
#include <BrumeCore/Base64.hpp>
#include <BrumeCore/ConfigurationDocument.hpp>
#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/JsonDecodingError.hpp>
#include <BrumeCore/JsonEncodingError.hpp>

#include "ConfigurationFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace brume;
using namespace brume::test;
using json = nlohmann::json;
using VCase = ConfigurationValidationError::Case;
using PCase = PipelinePresetError::Case;

namespace {

// The error a callable throws, as text: "validation:<case>", "preset:<case>", "json:<case>" or "none".
template <typename F>
std::string errorOf(F&& attempt) {
    // An exception that matches none of the three handlers passes through to the test, so an
    // unexpected kind of failure cannot be mistaken for "none".
    try {
        attempt();
    } catch (const ConfigurationValidationError& error) {
        return std::string{"validation:"} + error.what();
    } catch (const PipelinePresetError& error) {
        return std::string{"preset:"} + error.what();
    } catch (const JsonDecodingError& error) {
        // Only the kind is kept, so the tables do not check the coding path or the message.
        // Separate tests further down do that.
        return "json:" + std::string{caseName(error.kind())};
    }
    return "none";
}

// Going through dump() makes the decoder read real text. It also limits these cases to what a json
// value can hold, which is why numbers such as 1e400 have a test of their own.
std::string decodeErrorOf(const json& document) {
    return errorOf([&] { decodeJson<ConfigurationDocument>(document.dump()); });
}

// The expected text comes from the same what() that errorOf reads, so rewording a message does not
// break the tables.
std::string validation(VCase value) {
    return "validation:" + std::string{ConfigurationValidationError{value}.what()};
}

std::string presetError(PCase value) {
    return "preset:" + std::string{PipelinePresetError{value}.what()};
}

// Swaps in one node and leaves the rest of the fixture document alone, so an error can be traced
// to that node.
json withNode(json node) {
    auto document = documentJSON();
    document["pipelines"][0]["nodes"][0] = std::move(node);
    return document;
}

std::string base64Of(const std::vector<std::uint8_t>& bytes) {
    return base64::encode(bytes);
}

// Collects values that are easy to lose in a round trip: an address above the signed 64-bit range,
// a tiny float, a node without parameters or state, and a pipeline without nodes. "Rock" may
// appear twice because the two presets belong to different directions.
ConfigurationDocument richDocument() {
    auto input = pipeline("usb-mic", AudioDirection::input,
                          {node({{0, 0.25f}, {1ull << 63, -3.5f}, {42, 1e-30f}}, xmlState()),
                           node({}, std::nullopt)});
    // Must come before the presets are built, because the first preset takes this pipeline as it
    // is then and should carry the flag too.
    input.setBypassed(true);
    const auto output = pipeline("usb-mic", AudioDirection::output, {node({{7, 1.0f}}, xmlState("mix"))});
    const auto speakers = pipeline("Caf\xC3\xA9 speakers", AudioDirection::output, {});
    std::vector<PipelinePreset> presets{
        PipelinePreset{UUID{}, "Rock", input},
        PipelinePreset{UUID{}, "Rock", output},
        PipelinePreset{UUID{}, "  Jazz \n", speakers},
    };
    return ConfigurationDocument{2, {input, output, speakers}, std::move(presets)};
}

}  // namespace

TEST(ConfigurationDocument, EmptyDocumentEncoding) {
    // The presets argument is left out, yet the key is still written, as an empty array.
    const ConfigurationDocument empty{2, {}};
    EXPECT_EQ(encodeJson(empty.encode(), JsonKeyOrder::sorted), R"({"pipelines":[],"presets":[],"schema":2})");
    EXPECT_EQ(ConfigurationDocument::currentSchema, 2u);
}

TEST(ConfigurationDocument, RichDocumentRoundTripsToEqualValueAndBytes) {
    const auto document = richDocument();
    const auto bytes = encodeJson(document.encode(), JsonKeyOrder::sorted);
    const auto decoded = decodeJson<ConfigurationDocument>(bytes);
    EXPECT_EQ(decoded.schema(), 2u);
    EXPECT_EQ(decoded.pipelines(), document.pipelines());
    EXPECT_EQ(decoded.presets(), document.presets());
    // Equal values are not enough here: equality ignores the sign of a zero and a component's
    // display name. Comparing the bytes catches a loss in either.
    EXPECT_EQ(encodeJson(decoded.encode(), JsonKeyOrder::sorted), bytes);
    // Streamed straight into text, as the store writes it: the same bytes as through a tree.
    EXPECT_EQ(encodeJson(document, JsonKeyOrder::sorted), bytes);
    // Repeats the comparison in the default key order, so the streamed and the tree form must
    // agree there as well.
    EXPECT_EQ(encodeJson(document), encodeJson(document.encode()));
    // The name went in as "  Jazz \n". Trimming happens when the preset is built, so the blanks
    // never reach the JSON.
    EXPECT_EQ(decoded.presets()[2].name(), "Jazz");
}

TEST(ConfigurationDocument, NodeJSONForm) {
    // Given in lower case and expected back in upper case, since the output uses one spelling
    // whatever was read.
    const auto id = *UUID::make("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    // Parameters are written as one flat array of address and value in turn, so {3, 0.1f} becomes
    // [3,0.1]. The float must print in its short form, not as the longer digits it gets when
    // widened to a double.
    AUNodeConfiguration node{id, effect(), true, {{3, 0.1f}}};
    const auto text = encodeJson(node.encode(), JsonKeyOrder::sorted);
    EXPECT_EQ(text, R"({"bypassed":true,"component":)" + encodeJson(effect(), JsonKeyOrder::sorted) +
                        R"(,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","parameters":[3,0.1]})");
    // No state: no key. Absent and null both read as no state.
    auto object = nodeJSON();
    EXPECT_FALSE(decodeJson<AUNodeConfiguration>(object.dump()).audioUnitState().has_value());
    object["audioUnitState"] = nullptr;
    EXPECT_FALSE(decodeJson<AUNodeConfiguration>(object.dump()).audioUnitState().has_value());
    object["audioUnitState"] = base64Of(xmlState());
    EXPECT_EQ(decodeJson<AUNodeConfiguration>(object.dump()).audioUnitState(), xmlState());

    // The setter takes infinity without complaint. The failure comes only at encoding, because
    // JSON has no way to write that number.
    node.setParameters({{3, std::numeric_limits<float>::infinity()}});
    EXPECT_THROW(encodeJson(node.encode()), JsonEncodingError);
}

TEST(ConfigurationDocument, ConstructorChecks) {
    // Addresses 0 to 255 fill the limit of 256 exactly, and adding address 256 makes 257. The
    // addresses must differ, as emplace would ignore a repeated one and the count would fall
    // short.
    AUNodeConfiguration::Parameters full;
    for (std::uint64_t address = 0; address < 256; ++address) {
        full.emplace(address, 1.0f);
    }
    auto tooMany = full;
    tooMany.emplace(256, 1.0f);
    // One byte over the limit of 524288. The bytes are no property list either, so the expected
    // size error shows that the size is checked before the content.
    const std::vector<std::uint8_t> bigState(524289, 'x');
    // A well-formed property list whose root is an array. It is refused because a state must have
    // a dictionary at its root.
    const auto xmlArray = [] {
        const std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
        return std::vector<std::uint8_t>{text.begin(), text.end()};
    }();
    const auto xmlText = [](const std::string& text) { return std::vector<std::uint8_t>{text.begin(), text.end()}; };
    // Two keys but one value, so the last key is left without a partner.
    const auto danglingKey = xmlText("<plist><dict><key>a</key><string>b</string><key>dangling</key></dict></plist>");
    const auto emptyKey = xmlText("<plist><dict><key/><string>b</string></dict></plist>");
    // An exactly full-sized state that is still a dictionary: padding inside the XML.
    auto exactState = xmlState();
    // The padding goes in before the final byte so that the closing tag still ends the text, and
    // it brings the total to 524288. The subtraction is unsigned, so the fixture state must be
    // smaller than that.
    exactState.insert(exactState.end() - 1, 524288 - exactState.size(), ' ');
    const auto id = UUID{};
    const auto twin = AUNodeConfiguration{id, effect(), false, {}};
    // Calls node() once per element so that each gets its own id. Copies of a single node, such as
    // twin, would fail the duplicate check and the row with 64 nodes could not pass.
    const auto distinctNodes = [](std::size_t count) {
        std::vector<AUNodeConfiguration> nodes;
        for (std::size_t i = 0; i < count; ++i) {
            nodes.push_back(node());
        }
        return nodes;
    };

    // Each row holds a callable rather than a finished object, so that the constructor runs inside
    // errorOf. Rows with two faults fix the order of the checks: 65 copies of one node report the
    // count, not the repeated id, and 257 parameters win over an empty state.
    struct Row {
        const char* label;
        std::function<void()> build;
        std::string error;
    } rows[] = {
        {"256 parameters", [&] { node(full); }, "none"},
        {"257 parameters", [&] { node(tooMany); }, validation(VCase::tooManyParameters)},
        {"257 parameters and a bad state", [&] { node(tooMany, std::vector<std::uint8_t>{}); },
         validation(VCase::tooManyParameters)},
        {"state of 524288 bytes", [&] { node({}, exactState); }, "none"},
        {"state of 524289 bytes", [&] { node({}, bigState); }, validation(VCase::audioUnitStateTooLarge)},
        {"empty state", [&] { node({}, std::vector<std::uint8_t>{}); }, validation(VCase::invalidAudioUnitState)},
        {"array state", [&] { node({}, xmlArray); }, validation(VCase::invalidAudioUnitState)},
        {"state whose last key has no value", [&] { node({}, danglingKey); }, validation(VCase::invalidAudioUnitState)},
        {"state with the empty key written <key/>", [&] { node({}, emptyKey); }, "none"},
        {"64 nodes", [&] { pipeline("d", AudioDirection::input, distinctNodes(64)); }, "none"},
        {"65 nodes", [&] { pipeline("d", AudioDirection::input, distinctNodes(65)); }, validation(VCase::tooManyNodes)},
        {"65 nodes, repeated", [&] { pipeline("d", AudioDirection::input, std::vector<AUNodeConfiguration>(65, twin)); },
         validation(VCase::tooManyNodes)},
        {"repeated node id", [&] { pipeline("d", AudioDirection::input, {node(), twin, node(), twin}); },
         validation(VCase::duplicateNodeID)},
        {"input and output of one device",
         [&] { ConfigurationDocument(2, {pipeline("d", AudioDirection::input), pipeline("d")}); }, "none"},
        {"two outputs of one device", [&] { ConfigurationDocument(2, {pipeline("d"), pipeline("d")}); },
         validation(VCase::duplicatePipeline)},
        {"NFC and NFD spellings of one UID",
         [&] { ConfigurationDocument(2, {pipeline("Caf\xC3\xA9"), pipeline("Cafe\xCC\x81")}); },
         validation(VCase::duplicatePipeline)},
        {"schema 1", [&] { ConfigurationDocument(1, {}); }, validation(VCase::unsupportedSchema)},
        {"257 pipelines and schema 3",
         [&] {
             // Each pipeline gets its own device, so no duplicate gets in the way. Schema 3 is
             // wrong as well, but the constructor reports the number of pipelines first. The
             // decoder differs: it rejects the schema before it looks at the pipelines.
             std::vector<DevicePipelineConfiguration> many;
             for (int i = 0; i < 257; ++i) {
                 many.push_back(pipeline("d" + std::to_string(i)));
             }
             ConfigurationDocument(3, many);
         },
         validation(VCase::tooManyPipelines)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(errorOf(row.build), row.error) << row.label;
    }
}

TEST(ConfigurationDocument, PresetNameRules) {
    EXPECT_EQ(preset("  Rock  ").name(), "Rock");
    // Trimming covers more than ASCII blanks: the leading no-break space and the trailing line
    // separator, U+2028, go too.
    EXPECT_EQ(preset("\t\xC2\xA0Rock\r\n\xE2\x80\xA8").name(), "Rock");

    // The limit counts characters as a reader sees them. This name has 80 of them but 160 scalars
    // and 240 bytes, so counting either of those would refuse it. One more "e" makes 81 characters
    // and fails.
    std::string accented80;
    for (int i = 0; i < 80; ++i) {
        accented80 += "e\xCC\x81";  // e and a combining acute: one character, two scalars
    }
    EXPECT_EQ(preset(accented80).name(), accented80);
    EXPECT_EQ(errorOf([&] { preset(accented80 + "e"); }), presetError(PCase::invalidName));
    EXPECT_EQ(errorOf([&] { preset(std::string(81, 'x')); }), presetError(PCase::invalidName));
    // The length is measured after trimming: 82 characters go in and 80 remain, which is allowed.
    EXPECT_EQ(errorOf([&] { preset(" " + std::string(80, 'x') + " "); }), "none");
    EXPECT_EQ(errorOf([&] { preset(" \n\t "); }), presetError(PCase::invalidName));
    EXPECT_EQ(errorOf([&] { preset(""); }), presetError(PCase::invalidName));
    EXPECT_EQ(PipelinePresetError{PCase::invalidName}.description(), "Use a preset name between 1 and 80 characters.");
}

TEST(ConfigurationDocument, PresetChecks) {
    // Rows that pass this id force a clash of ids. The others rely on preset() giving each preset
    // a different one.
    const auto id = UUID{};
    // A name must be unique within one device and direction, with letter case and NFC or NFD
    // spelling ignored in the name, and the spelling also ignored in the device UID. When id and
    // name both clash, the id is reported.
    struct Row {
        const char* label;
        std::vector<PipelinePreset> presets;
        std::string error;
    } rows[] = {
        {"case-only difference, same device and direction", {preset("Rock"), preset("rock")},
         presetError(PCase::duplicateName)},
        {"case-only difference, other direction", {preset("Rock"), preset("rock", "speakers", AudioDirection::input)},
         "none"},
        {"same name, other device", {preset("Rock"), preset("Rock", "headphones")}, "none"},
        {"NFC and NFD spellings", {preset("Caf\xC3\xA9"), preset("CAFE\xCC\x81")}, presetError(PCase::duplicateName)},
        {"NFC and NFD spellings of the UID", {preset("Rock", "Caf\xC3\xA9"), preset("rock", "Cafe\xCC\x81")},
         presetError(PCase::duplicateName)},
        {"same id, other names", {preset("Rock", "speakers", AudioDirection::output, id),
                                  preset("Jazz", "speakers", AudioDirection::output, id)},
         presetError(PCase::duplicateID)},
        {"same id and same name", {preset("Rock", "speakers", AudioDirection::output, id),
                                   preset("ROCK", "speakers", AudioDirection::output, id)},
         presetError(PCase::duplicateID)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(errorOf([&] { ConfigurationDocument(2, {}, row.presets); }), row.error) << row.label;
    }
    // The names differ by number, so only the count can fail. 257 presets are refused, and after
    // one is removed the remaining 256 pass.
    std::vector<PipelinePreset> many;
    for (int i = 0; i < 257; ++i) {
        many.push_back(preset("Preset " + std::to_string(i)));
    }
    EXPECT_EQ(errorOf([&] { ConfigurationDocument(2, {}, many); }), presetError(PCase::tooManyPresets));
    many.pop_back();
    EXPECT_EQ(errorOf([&] { ConfigurationDocument(2, {}, many); }), "none");
}

TEST(ConfigurationDocument, DecodingFailures) {
    // Replaces whatever the field held with a new array of equal elements. That suits the count
    // limits, where the elements themselves need not be valid.
    const auto fill = [](json& array, std::size_t count, const json& element) {
        array = json::array();
        for (std::size_t i = 0; i < count; ++i) {
            array.push_back(element);
        }
    };
    // Every node gets a new id, because nodeJSON() repeats the same one and the duplicate check
    // would otherwise fail the 64-node row. With a count of zero the result would be null, not an
    // empty array.
    const auto nodes = [&](std::size_t count) {
        json array;
        for (std::size_t i = 0; i < count; ++i) {
            auto element = nodeJSON();
            element["id"] = UUID{}.uuidString();
            array.push_back(element);
        }
        return array;
    };
    const std::vector<std::uint8_t> bigState(524289, '<');
    const std::string xmlArray = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
    const std::vector<std::uint8_t> arrayState{xmlArray.begin(), xmlArray.end()};

    // Each document is built when its row runs, so a row's edits cannot affect another. Rows with
    // two faults pin the order in which the decoder reads and checks; moving a check earlier or
    // later changes which error is reported.
    struct Row {
        const char* label;
        std::function<json()> document;
        std::string error;
    } rows[] = {
        {"valid", [] { return documentJSON(); }, "none"},
        {"513 parameter elements, id missing",
         [&] {
             auto node = nodeJSON();
             // The missing id would be an error of its own, so the expected result shows that the
             // parameter elements are counted before the id is read. 513 is one more than the 512
             // elements that 256 pairs need.
             node.erase("id");
             fill(node["parameters"], 513, 1);
             return withNode(node);
         },
         validation(VCase::tooManyParameters)},
        {"512 parameter elements",
         [&] {
             auto node = nodeJSON();
             // 256 pairs of address and value make 512 elements, the largest array accepted. The
             // addresses run from 0 to 255 because a repeated one is an error.
             node["parameters"] = json::array();
             for (int i = 0; i < 256; ++i) {
                 node["parameters"].push_back(i);
                 node["parameters"].push_back(0.5);
             }
             return withNode(node);
         },
         "none"},
        {"parameters as an object",
         [&] {
             auto node = nodeJSON();
             node["parameters"] = json::object({{"1", 0.5}});
             return withNode(node);
         },
         "json:typeMismatch"},
        {"odd parameter count",
         [&] {
             auto node = nodeJSON();
             // Address 2 has no value after it, so the decoder runs out of elements in the middle
             // of a pair.
             node["parameters"] = json::array({1, 0.5, 2});
             return withNode(node);
         },
         "json:valueNotFound"},
        {"negative address",
         [&] {
             auto node = nodeJSON();
             node["parameters"] = json::array({-1, 0.5});
             return withNode(node);
         },
         "json:typeMismatch"},
        {"parameter value 1e39",
         [&] {
             auto node = nodeJSON();
             // 1e39 fits a double, so it survives parse and dump, but it is above the float
             // maximum of about 3.4e38. The decoder must refuse it rather than store infinity.
             node["parameters"] = json::parse("[1, 1e39]");
             return withNode(node);
         },
         "json:typeMismatch"},
        {"65 nodes, direction missing",
         [&] {
             auto document = documentJSON();
             // The direction is missing too, yet the node count is reported, so the nodes are
             // counted before the direction is read.
             document["pipelines"][0]["nodes"] = nodes(65);
             document["pipelines"][0].erase("direction");
             return document;
         },
         validation(VCase::tooManyNodes)},
        {"64 nodes",
         [&] {
             auto document = documentJSON();
             document["pipelines"][0]["nodes"] = nodes(64);
             return document;
         },
         "none"},
        {"repeated node id",
         [&] {
             auto document = documentJSON();
             // nodeJSON() returns the same id on each call, which makes these two nodes
             // duplicates.
             document["pipelines"][0]["nodes"] = json::array({nodeJSON(), nodeJSON()});
             return document;
         },
         validation(VCase::duplicateNodeID)},
        {"lower-case node id",
         [&] {
             auto node = nodeJSON();
             node["id"] = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
             return withNode(node);
         },
         "none"},
        {"malformed node id",
         [&] {
             auto node = nodeJSON();
             // The same digits as a valid id but without hyphens. The value is a string, so the
             // type is right and the content is at fault, hence dataCorrupted and not
             // typeMismatch.
             node["id"] = "E621E1F8C36C495A93FC0C247A3E6E5F";
             return withNode(node);
         },
         "json:dataCorrupted"},
        {"type true",
         [&] {
             auto node = nodeJSON();
             // A boolean must not pass as the number 1. The version 2.5 in the next row must
             // likewise not be cut down to 2.
             node["component"]["type"] = true;
             return withNode(node);
         },
         "json:typeMismatch"},
        {"version 2.5",
         [&] {
             auto node = nodeJSON();
             node["component"]["version"] = 2.5;
             return withNode(node);
         },
         "json:typeMismatch"},
        {"zero-length state",
         [&] {
             auto node = nodeJSON();
             // An empty string is a state of zero bytes, not a missing state. Only an absent key
             // or null means that there is none.
             node["audioUnitState"] = "";
             return withNode(node);
         },
         validation(VCase::invalidAudioUnitState)},
        {"array-rooted state",
         [&] {
             auto node = nodeJSON();
             node["audioUnitState"] = base64Of(arrayState);
             return withNode(node);
         },
         validation(VCase::invalidAudioUnitState)},
        {"524289 state bytes, not even a property list",
         [&] {
             auto node = nodeJSON();
             // Too large and also not a property list. The size error must win, as it does in the
             // constructor.
             node["audioUnitState"] = base64Of(bigState);
             return withNode(node);
         },
         validation(VCase::audioUnitStateTooLarge)},
        {"state with white space in its Base64",
         [&] {
             auto node = nodeJSON();
             // The line break falls after the first full group of four characters, so the
             // remaining text is still correct Base64 and only the white space can cause the
             // error.
             node["audioUnitState"] = base64Of(xmlState()).insert(4, "\n");
             return withNode(node);
         },
         "json:dataCorrupted"},
        {"state as a number",
         [&] {
             auto node = nodeJSON();
             node["audioUnitState"] = 1;
             return withNode(node);
         },
         "json:typeMismatch"},
        {"empty device uid",
         [&] {
             auto document = documentJSON();
             document["pipelines"][0]["device"]["uid"] = "";
             return document;
         },
         validation(VCase::emptyDeviceUID)},
        {"direction Output",
         [&] {
             auto document = documentJSON();
             // Direction names are matched with their case, so "Output" is not "output".
             document["pipelines"][0]["direction"] = "Output";
             return document;
         },
         "json:dataCorrupted"},
        {"two output pipelines of one device",
         [&] {
             auto document = documentJSON();
             // pipelineJSON() without arguments describes the same device and direction as the
             // pipeline already in the document.
             document["pipelines"].push_back(pipelineJSON());
             return document;
         },
         validation(VCase::duplicatePipeline)},
        {"input and output pipelines of one device",
         [&] {
             auto document = documentJSON();
             document["pipelines"].push_back(pipelineJSON("speakers", "input"));
             return document;
         },
         "none"},
        {"257 pipelines",
         [&] {
             auto document = documentJSON();
             // Empty objects could not be decoded as pipelines, so the count must be checked
             // before the first element is read. The row with 257 presets works the same way.
             fill(document["pipelines"], 257, json::object());
             return document;
         },
         validation(VCase::tooManyPipelines)},
        {"pipelines missing",
         [&] {
             auto document = documentJSON();
             document.erase("pipelines");
             return document;
         },
         "json:keyNotFound"},
        {"schema 0",
         [&] {
             auto document = documentJSON();
             document["schema"] = 0;
             return document;
         },
         validation(VCase::unsupportedSchema)},
        {"schema 3 with a bad pipeline",
         [&] {
             auto document = documentJSON();
             // With pipelines set to true, reading on would give a type mismatch. The schema error
             // shows that the version is checked before the rest is read.
             document["schema"] = 3;
             document["pipelines"] = true;
             return document;
         },
         validation(VCase::unsupportedSchema)},
        {"schema 1",
         [&] {
             auto document = documentJSON();
             // Schema 1 is accepted when decoding, though the constructor refuses it.
             document["schema"] = 1;
             return document;
         },
         "none"},
        {"presets null",
         [&] {
             auto document = documentJSON();
             // Null is not the same as missing: without the key the document still decodes, but an
             // explicit null is an error.
             document["presets"] = nullptr;
             return document;
         },
         "json:valueNotFound"},
        {"presets missing",
         [&] {
             auto document = documentJSON();
             document.erase("presets");
             return document;
         },
         "none"},
        {"257 presets",
         [&] {
             auto document = documentJSON();
             fill(document["presets"], 257, json::object());
             return document;
         },
         presetError(PCase::tooManyPresets)},
        {"preset name of blanks",
         [&] {
             auto document = documentJSON();
             document["presets"] = json::array({presetJSON("   ")});
             return document;
         },
         presetError(PCase::invalidName)},
        {"invalid node inside a preset",
         [&] {
             auto document = documentJSON();
             auto entry = presetJSON("Rock");
             // Nodes inside a preset go through the same state check as those of a live pipeline.
             entry["configuration"]["nodes"][0]["audioUnitState"] = "";
             document["presets"] = json::array({entry});
             return document;
         },
         validation(VCase::invalidAudioUnitState)},
        {"repeated preset id with a repeated name",
         [&] {
             auto document = documentJSON();
             // Both entries carry the same id, and their names differ only in case. The id is
             // reported, in the same order as in the constructor.
             document["presets"] = json::array({presetJSON("Rock"), presetJSON("rock")});
             return document;
         },
         presetError(PCase::duplicateID)},
        {"duplicate pipeline before an invalid preset",
         [&] {
             auto document = documentJSON();
             // The two presets clash as well, but the pipelines are checked first, so their error
             // is the one that surfaces.
             document["pipelines"].push_back(pipelineJSON());
             document["presets"] = json::array({presetJSON("Rock"), presetJSON("Rock")});
             return document;
         },
         validation(VCase::duplicatePipeline)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(decodeErrorOf(row.document()), row.error) << row.label;
    }
}

// Text no JSON value can stand for: numbers beyond the double range and NUL bytes.
TEST(ConfigurationDocument, DecodingNumbersBeyondEveryRangeAndNulBytes) {
    // Writes a number into the dumped text that a json value could not hold. The placeholder "@"
    // takes three characters with its quotes, and the first one found is replaced, so a document
    // must contain it exactly once.
    const auto text = [](json document, const std::string& number) {
        std::string dumped = document.dump();
        dumped.replace(dumped.find("\"@\""), 3, number);
        return dumped;
    };
    // A value under an unknown key is skipped, so even 1e400 there does no harm. The same number
    // in a parameter or in the schema is a type mismatch.
    auto unknown = documentJSON();
    unknown["extra"] = json::array({"@"});
    auto parameter = nodeJSON();
    parameter["parameters"] = json::array({1, "@"});
    auto schema = documentJSON();
    schema["schema"] = "@";
    const std::string valid = documentJSON().dump();
    // 1e-400 is too small for a double and yet is accepted, while 1e400 is too large and is
    // refused. A NUL does not end the input: even a single one after the document counts as
    // corrupt data, reported at the root.
    struct Row {
        const char* label;
        std::string text;
        std::string error;
        const char* path;
    } rows[] = {
        {"unknown key holding 1e400", text(unknown, "1e400"), "none", ""},
        {"parameter value 1e400", text(withNode(parameter), "1e400"), "json:typeMismatch",
         "pipelines[0].nodes[0].parameters[1]"},
        {"parameter value -1e400", text(withNode(parameter), "-1e400"), "json:typeMismatch",
         "pipelines[0].nodes[0].parameters[1]"},
        {"parameter value 1e-400", text(withNode(parameter), "1e-400"), "none", ""},
        {"schema 2e400", text(schema, "2e400"), "json:typeMismatch", "schema"},
        {"NUL after the document", valid + std::string(1, '\0'), "json:dataCorrupted", "<root>"},
        {"a second document after a NUL", valid + std::string(1, '\0') + valid, "json:dataCorrupted", "<root>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(errorOf([&] { decodeJson<ConfigurationDocument>(row.text); }), row.error);
        // Decodes a second time because errorOf keeps only the kind, while the path has to come
        // from the exception itself. Rows that expect "none" never reach the handler.
        try {
            decodeJson<ConfigurationDocument>(row.text);
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(describe(error.codingPath()), row.path);
        }
    }
}

TEST(ConfigurationDocument, DuplicateParameterAddressNamesThePath) {
    auto node = nodeJSON();
    // Address 42 stands at elements 0 and 2. The path ends at the array, without an index, unlike
    // a bad value, which is reported as parameters[1].
    node["parameters"] = json::array({42, 0.5, 42, 0.25});
    try {
        decodeJson<ConfigurationDocument>(withNode(node).dump());
        FAIL() << "decoded";
    } catch (const JsonDecodingError& error) {
        EXPECT_EQ(error.kind(), JsonDecodingError::Case::dataCorrupted);
        EXPECT_EQ(error.debugDescription(), "Duplicate parameter identifier 42");
        // Stops the test here if the path is empty, since calling back() on it would be undefined.
        ASSERT_FALSE(error.codingPath().empty());
        EXPECT_EQ(error.codingPath().back().stringValue(), "parameters");
        EXPECT_EQ(describe(error.codingPath()), "pipelines[0].nodes[0].parameters");
        EXPECT_FALSE(error.underlyingError().has_value());
    }
}

TEST(ConfigurationDocument, SchemaOneReadsAsSchemaTwo) {
    auto document = documentJSON();
    // The old version is raised while reading: the value reports schema 2 and is written as 2, so
    // saving a document read as schema 1 changes its version.
    document["schema"] = 1;
    const auto decoded = decodeJson<ConfigurationDocument>(document.dump());
    EXPECT_EQ(decoded.schema(), 2u);
    EXPECT_EQ(encodeJson(decoded.encode(), JsonKeyOrder::sorted).find(R"("schema":2)") != std::string::npos, true);
}

TEST(ConfigurationDocument, EqualityAndHashing) {
    const auto id = UUID{};
    const AUNodeConfiguration plus{id, effect(), false, {{1, 0.0f}}};
    const AUNodeConfiguration minus{id, effect(), false, {{1, -0.0f}}};
    // The two zeros differ in their bits but compare equal, so a hash taken from the raw bits
    // would put equal nodes in different buckets.
    EXPECT_EQ(plus, minus);
    EXPECT_EQ(std::hash<AUNodeConfiguration>{}(plus), std::hash<AUNodeConfiguration>{}(minus));
    AUNodeConfiguration nan = plus;
    // NaN is unequal to itself, and a node that holds one inherits this, so it does not even equal
    // its own copy.
    nan.setParameters({{1, std::nanf("")}});
    EXPECT_NE(nan, nan);
    // The display name is not part of a component's identity.
    AUNodeConfiguration renamed = plus;
    // All fields but the name must match those of effect(), or the nodes would differ for another
    // reason. A change to that fixture has to be repeated here.
    renamed.setComponent(AUComponentDescriptor{fourCharCode("aufx"), fourCharCode("lmtr"), fourCharCode("appl"),
                                               65536, "Other name"});
    EXPECT_EQ(renamed, plus);
    AUNodeConfiguration withState = plus;
    withState.setAudioUnitState(xmlState());
    EXPECT_NE(withState, plus);

    // Both presets share this id, so the spelling of the name is the only difference between them.
    const auto presetID = UUID{};
    const PipelinePreset nfc{presetID, "Caf\xC3\xA9", pipeline("d")};
    const PipelinePreset nfd{presetID, "Cafe\xCC\x81", pipeline("d")};
    EXPECT_EQ(nfc, nfd);
    EXPECT_EQ(std::hash<PipelinePreset>{}(nfc), std::hash<PipelinePreset>{}(nfd));
    // The identity treats both spellings of a UID as one device, in keeping with the constructor,
    // which refuses two such pipelines as duplicates.
    EXPECT_EQ(std::hash<PipelineIdentity>{}(PipelineIdentity{"Caf\xC3\xA9", AudioDirection::input}),
              std::hash<PipelineIdentity>{}(PipelineIdentity{"Cafe\xCC\x81", AudioDirection::input}));
    EXPECT_NE(PipelineIdentity("d", AudioDirection::input), PipelineIdentity("d", AudioDirection::output));
}
