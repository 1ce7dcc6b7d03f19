// JSON form of AudioStreamFormat.
#include <BrumeCore/AudioStreamFormat.hpp>

namespace brume {

AudioStreamFormat AudioStreamFormat::decode(const JsonValueReader& reader) {
    const auto object = reader.object();
    return AudioStreamFormat{object.require<double>("sampleRate"), object.require<std::uint32_t>("channels"),
                             object.require<bool>("interleaved"),
                             object.require<AudioSampleRepresentation>("sampleRepresentation")};
}

JsonValue AudioStreamFormat::encode() const {
    JsonObjectWriter object;
    object.write("sampleRate", sampleRate_)
        .write("channels", channels_)
        .write("interleaved", interleaved_)
        .write("sampleRepresentation", sampleRepresentation_);
    return std::move(object).take();
}

}  // namespace brume
