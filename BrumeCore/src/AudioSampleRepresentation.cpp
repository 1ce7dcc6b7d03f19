// Case names of AudioSampleRepresentation.
#include <BrumeCore/AudioSampleRepresentation.hpp>

namespace brume {

namespace {

constexpr std::array<std::string_view, allAudioSampleRepresentations.size()> names{
    "float32", "float64", "int8", "int16", "int24", "int32", "int64", "uint8", "uint16", "uint32",
};

}  // namespace

std::string_view caseName(AudioSampleRepresentation representation) noexcept {
    return names.at(static_cast<std::size_t>(representation));
}

std::optional<AudioSampleRepresentation> makeAudioSampleRepresentation(std::string_view name) noexcept {
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (names[index] == name) return allAudioSampleRepresentations[index];
    }
    return std::nullopt;
}

}  // namespace brume
