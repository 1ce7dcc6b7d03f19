// AudioStreamFormat: rate, channel count, layout and sample encoding of a stream. The constructor
// checks nothing; whether a route can process the format is the pipeline validator's business.
#pragma once

#include <BrumeCore/AudioSampleRepresentation.hpp>
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <cstdint>

namespace brume {

class AudioStreamFormat {
public:
    AudioStreamFormat(double sampleRate, std::uint32_t channels, bool interleaved,
                      AudioSampleRepresentation sampleRepresentation) noexcept
        : sampleRate_(sampleRate), channels_(channels), interleaved_(interleaved),
          sampleRepresentation_(sampleRepresentation) {}

    double sampleRate() const noexcept { return sampleRate_; }
    std::uint32_t channels() const noexcept { return channels_; }
    bool interleaved() const noexcept { return interleaved_; }
    AudioSampleRepresentation sampleRepresentation() const noexcept { return sampleRepresentation_; }

    // {"sampleRate":..,"channels":..,"interleaved":..,"sampleRepresentation":{..}}; every key required.
    // Encoding a non-finite rate is refused by the writer.
    static AudioStreamFormat decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    // The rate compares by floating-point equality, so a NaN rate never equals itself.
    bool operator==(const AudioStreamFormat&) const = default;

private:
    double sampleRate_;
    std::uint32_t channels_;
    bool interleaved_;
    AudioSampleRepresentation sampleRepresentation_;
};

}  // namespace brume
