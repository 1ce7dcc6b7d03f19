// Small builders of configuration records and their JSON for the configuration tests.
#pragma once

#include <BrumeCore/ConfigurationDocument.hpp>
#include <BrumeCore/FourCharCode.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brume::test {

// A property-list dictionary in XML form, as a plug-in saves its state.
inline std::vector<std::uint8_t> xmlState(std::string_view key = "gain") {
    // The key goes into the XML as it stands, so it must hold no markup characters such as < or &.
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" +
                             std::string{key} + "</key><real>0.5</real></dict></plist>\n";
    return {text.begin(), text.end()};
}

// Nodes built by node() share this component, so they differ only in identifier, parameters and
// state.
inline AUComponentDescriptor effect(std::uint32_t subtype = fourCharCode("lmtr")) {
    return AUComponentDescriptor{fourCharCode("aufx"), subtype, fourCharCode("appl"), 65536, "Limiter"};
}

// UUID{} makes a fresh identifier on each call, so several nodes fit in one pipeline; a test that
// wants a repeated identifier has to copy a node.
inline AUNodeConfiguration node(AUNodeConfiguration::Parameters parameters = {},
                                std::optional<AUNodeConfiguration::State> state = std::nullopt) {
    return AUNodeConfiguration{UUID{}, effect(), false, std::move(parameters), std::move(state)};
}

inline AudioDeviceIdentity device(std::string uid) {
    return AudioDeviceIdentity{std::move(uid), "Speakers", "Maker"};
}

// Without nodes nothing here is random, so two calls with the same arguments compare equal, which
// the store tests rely on.
inline DevicePipelineConfiguration pipeline(std::string uid, AudioDirection direction = AudioDirection::output,
                                            std::vector<AUNodeConfiguration> nodes = {}) {
    return DevicePipelineConfiguration{direction, device(std::move(uid)), false, std::move(nodes)};
}

// The default identifier is made anew on each call; pass the identifier of a saved preset to
// replace that one.
inline PipelinePreset preset(std::string_view name, std::string uid = "speakers",
                             AudioDirection direction = AudioDirection::output, UUID id = UUID{}) {
    return PipelinePreset{id, name, pipeline(std::move(uid), direction)};
}

// JSON of a valid node, pipeline and document, for tests that then break one key.
inline nlohmann::json nodeJSON() {
    return {{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
            {"component",
             {{"type", fourCharCode("aufx")},
              {"subtype", fourCharCode("lmtr")},
              {"manufacturer", fourCharCode("appl")},
              {"version", 1},
              {"displayName", "Limiter"}}},
            {"bypassed", false},
            {"parameters", {0, 0.5, 7, -1}}};
}

inline nlohmann::json pipelineJSON(std::string uid = "speakers", std::string direction = "output") {
    // The explicit array() matters: a brace list with one element may be taken as a copy of that
    // element instead of an array around it.
    return {{"direction", direction},
            {"device", {{"uid", uid}, {"name", "Speakers"}, {"manufacturer", "Maker"}}},
            {"bypassed", false},
            {"nodes", nlohmann::json::array({nodeJSON()})}};
}

// Unlike preset(), calls without an identifier repeat the same one.
inline nlohmann::json presetJSON(std::string name, std::string id = "0D1E5F31-9A4C-4D7A-8E21-6B0D4C3A2F10") {
    return {{"id", id}, {"name", name}, {"configuration", pipelineJSON()}};
}

inline nlohmann::json documentJSON() {
    // The empty list needs array() too, since empty braces would give null.
    return {{"schema", 2}, {"pipelines", nlohmann::json::array({pipelineJSON()})}, {"presets", nlohmann::json::array()}};
}

}  // namespace brume::test
