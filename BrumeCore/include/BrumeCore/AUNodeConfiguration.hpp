// AUNodeConfiguration: one Audio Unit of a pipeline with its parameter values and saved plug-in state.
// Its JSON form is an object with "id", "component", "bypassed", "parameters" (flat address/value pairs) and
// "audioUnitState" (Base64, only when a state is present).
#pragma once

#include <BrumeCore/AUComponentDescriptor.hpp>
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>
#include <BrumeCore/UUID.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace brume {

class AUNodeConfiguration {
public:
    // Parameter address to value. Kept ordered so that a node always encodes to the same bytes.
    using Parameters = std::map<std::uint64_t, float>;
    using State = std::vector<std::uint8_t>;

    // Throws ConfigurationValidationError, the first failed check deciding: tooManyParameters (more than 256),
    // audioUnitStateTooLarge (more than 524288 bytes), invalidAudioUnitState (not a property-list dictionary
    // with text keys; zero bytes included).
    AUNodeConfiguration(UUID id, AUComponentDescriptor component, bool bypassed, Parameters parameters,
                        std::optional<State> audioUnitState = std::nullopt);

    const UUID& id() const noexcept { return id_; }
    const AUComponentDescriptor& component() const noexcept { return component_; }
    bool bypassed() const noexcept { return bypassed_; }
    const Parameters& parameters() const noexcept { return parameters_; }
    const std::optional<State>& audioUnitState() const noexcept { return audioUnitState_; }

    // Setters check nothing; the store checks again before it writes.
    void setComponent(AUComponentDescriptor component) { component_ = std::move(component); }
    void setBypassed(bool bypassed) noexcept { bypassed_ = bypassed; }
    void setParameters(Parameters parameters) { parameters_ = std::move(parameters); }
    void setAudioUnitState(std::optional<State> state) { audioUnitState_ = std::move(state); }

    // Reads "parameters" first, so an over-long array is refused before anything else is looked at.
    static AUNodeConfiguration decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    // Parameter values compare as floats: a NaN never equals anything.
    friend bool operator==(const AUNodeConfiguration&, const AUNodeConfiguration&) = default;

private:
    UUID id_;
    AUComponentDescriptor component_;
    bool bypassed_;
    Parameters parameters_;
    std::optional<State> audioUnitState_;
};

}  // namespace brume

template <>
struct std::hash<brume::AUNodeConfiguration> {
    std::size_t operator()(const brume::AUNodeConfiguration& node) const noexcept;
};
