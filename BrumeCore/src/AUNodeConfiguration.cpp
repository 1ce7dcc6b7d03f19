// Node checks and JSON form.
#include <BrumeCore/AUNodeConfiguration.hpp>

#include <BrumeCore/Base64.hpp>
#include <BrumeCore/ConfigurationLimits.hpp>
#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/PropertyList.hpp>

#include "ConfigurationHashing.hpp"

#include <bit>
#include <string>

namespace brume {
namespace {

using Error = ConfigurationValidationError;

}  // namespace

// Decode ends here too, so the limits on parameters and state hold for nodes read from JSON as
// well as for nodes built directly. A failed check throws, and no node comes into being.
AUNodeConfiguration::AUNodeConfiguration(UUID id, AUComponentDescriptor component, bool bypassed,
                                         Parameters parameters, std::optional<State> audioUnitState)
    : id_(id),
      component_(std::move(component)),
      bypassed_(bypassed),
      parameters_(std::move(parameters)),
      audioUnitState_(std::move(audioUnitState)) {
    // The checks read the members, because the arguments have already been moved from by now.
    if (parameters_.size() > static_cast<std::size_t>(ConfigurationLimits::maximumParametersPerNode)) {
        throw Error{Error::Case::tooManyParameters};
    }
    if (audioUnitState_) {
        // The size is checked first so an oversized state never reaches the property-list reader.
        if (audioUnitState_->size() > static_cast<std::size_t>(ConfigurationLimits::maximumAudioUnitStateBytes)) {
            throw Error{Error::Case::audioUnitStateTooLarge};
        }
        if (!propertylist::isDictionary(*audioUnitState_)) {
            throw Error{Error::Case::invalidAudioUnitState};
        }
    }
}

// Parameters are read first, so an oversized or duplicate list is refused before the state text is
// decoded.
AUNodeConfiguration AUNodeConfiguration::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();

    JsonArrayReader pairs = object.nestedArray("parameters");
    const auto maximum = static_cast<std::size_t>(ConfigurationLimits::maximumParametersPerNode);
    // The array is flat, with each address followed by its value: [7, 0.5, 9, 1.0] has a count of
    // 4 and yields two parameters. Comparing with twice the maximum refuses an oversized list
    // before any entry is read.
    if (pairs.count() > 2 * maximum) {
        throw Error{Error::Case::tooManyParameters};
    }
    Parameters parameters;
    while (!pairs.isAtEnd()) {
        if (parameters.size() == maximum) {
            throw Error{Error::Case::tooManyParameters};
        }
        const auto address = pairs.next<std::uint64_t>();
        // Without this test emplace would keep the first value and silently drop the second.
        if (parameters.contains(address)) {
            throw pairs.dataCorruptedError("Duplicate parameter identifier " + std::to_string(address));
        }
        // The address was taken from the reader in its own statement above, so the value is sure
        // to be the element after it.
        parameters.emplace(address, pairs.next<float>());
    }

    const JsonValueReader idValue = object.value("id");
    const auto id = UUID::make(idValue.decode<std::string>());
    if (!id) {
        throw idValue.dataCorruptedError("Attempted to decode UUID from invalid UUID string.");
    }
    auto component = object.require<AUComponentDescriptor>("component");
    const bool bypassed = object.require<bool>("bypassed");
    std::optional<State> state;
    // A missing key and an explicit null both mean that there is no state. An empty string is
    // different: it decodes to a state of zero bytes, which then goes through the constructor's
    // dictionary check.
    if (object.contains("audioUnitState") && !object.value("audioUnitState").isNull()) {
        const JsonValueReader stateValue = object.value("audioUnitState");
        state = base64::decode(stateValue.decode<std::string>());
        if (!state) {
            throw stateValue.dataCorruptedError("Encountered Data is not valid Base64.");
        }
    }
    return AUNodeConfiguration{*id, std::move(component), bypassed, std::move(parameters), std::move(state)};
}

void AUNodeConfiguration::encode(JsonEncoder& encoder) const {
    encoder.writeObject([&](JsonObjectEncoder& object) {
        object.write("id", id_.uuidString())
            .write("component", component_)
            .write("bypassed", bypassed_)
            .writeArray("parameters", [&](JsonArrayEncoder& pairs) {
                // Pairs are written flat, address then value, in the order in which the map yields
                // them; decode relies on that alternation but not on the order of the pairs.
                for (const auto& [address, value] : parameters_) {
                    pairs.write(address).write(value);
                }
            });
        // An absent state is written as no key at all, which decode accepts.
        if (audioUnitState_) {
            object.write("audioUnitState", base64::encode(*audioUnitState_));
        }
    });
}

JsonValue AUNodeConfiguration::encode() const { return toJsonValue(*this); }

}  // namespace brume

std::size_t std::hash<brume::AUNodeConfiguration>::operator()(const brume::AUNodeConfiguration& node) const noexcept {
    using brume::detail::hashCombine;
    std::size_t seed = std::hash<brume::UUID>{}(node.id());
    seed = hashCombine(seed, std::hash<brume::AUComponentDescriptor>{}(node.component()));
    seed = hashCombine(seed, std::hash<bool>{}(node.bypassed()));
    // Entries are mixed one by one and summed, so the hash does not depend on the map's order; -0 hashes as 0
    // because it compares equal to it.
    std::size_t parameters = 0;
    for (const auto& [address, value] : node.parameters()) {
        // The two zeros differ in their bits, 0x00000000 and 0x80000000, and the next line hashes
        // bits.
        const float normalized = value == 0.0f ? 0.0f : value;
        // Each address is mixed with its own value before the sum. Summing addresses and values
        // separately would make {1: 0.5, 2: 0.7} collide with {1: 0.7, 2: 0.5}.
        parameters += hashCombine(std::hash<std::uint64_t>{}(address), std::bit_cast<std::uint32_t>(normalized));
    }
    seed = hashCombine(seed, parameters);
    if (const auto& state = node.audioUnitState()) {
        // Viewing the bytes as characters hashes the content without copying it, and zero bytes
        // count like the rest because the length is passed along.
        seed = hashCombine(seed, std::hash<std::string_view>{}(
                                 std::string_view{reinterpret_cast<const char*>(state->data()), state->size()}));
    } else {
        seed = hashCombine(seed, 0);
    }
    return seed;
}
