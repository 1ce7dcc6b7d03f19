// JSON form of AudioStreamFormat.
#include <BrumeCore/AudioStreamFormat.hpp>

namespace brume {

// Converts a stream format to and from a JSON object with four required keys, leaving the sample
// representation to its own coding.
AudioStreamFormat AudioStreamFormat::decode(const JsonValueReader& reader) {
    const auto object = reader.object();
    // Braces evaluate their elements from left to right, so the fields are read in the order
    // written; parentheses would leave that order open.
    return AudioStreamFormat{object.require<double>("sampleRate"), object.require<std::uint32_t>("channels"),
                             object.require<bool>("interleaved"),
                             object.require<AudioSampleRepresentation>("sampleRepresentation")};
}

void AudioStreamFormat::encode(JsonEncoder& encoder) const {
    encoder.writeObject([&](JsonObjectEncoder& object) {
        object.write("sampleRate", sampleRate_)
            .write("channels", channels_)
            .write("interleaved", interleaved_)
            .write("sampleRepresentation", sampleRepresentation_);
    });
}

JsonValue AudioStreamFormat::encode() const { return toJsonValue(*this); }

}  // namespace brume
