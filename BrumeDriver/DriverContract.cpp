// The device's static contract. The lists are built once, on first use.
#include "DriverContract.hpp"

#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>
#include <BrumeCore/ProcessingRates.hpp>
#include <BrumeCore/SpeakerLayout.hpp>

#include "DriverObjectID.hpp"

namespace brume {

// Supplies the fixed facts the driver reports and checks requests against. Strings and lists are
// function-local statics: the first caller builds them, concurrent first calls are serialised by
// the language, and later calls get a reference to the same object. Channel counts follow two
// rules, a broad range for validity and a shorter list for what is advertised.
bool DriverFormatContract::isValid() const noexcept {
    return DriverContract::acceptsChannelCount(channels_) && ProcessingRates::contains(sampleRate_) &&
           !isNonInterleavedFloat32_;
}

namespace DriverContract {

const std::string& deviceUID() {
    static const std::string uid{BrumeVirtualEndpointUIDs::device};
    return uid;
}

const std::string& inputUID() {
    static const std::string uid{BrumeVirtualEndpointUIDs::input};
    return uid;
}

const std::string& outputUID() {
    static const std::string uid{BrumeVirtualEndpointUIDs::output};
    return uid;
}

const std::vector<double>& sampleRates() {
    static const std::vector<double> rates(ProcessingRates::supported.begin(), ProcessingRates::supported.end());
    return rates;
}

const std::vector<std::uint32_t>& advertisedChannelCounts() {
    static const std::vector<std::uint32_t> counts(SpeakerLayout::widths.begin(), SpeakerLayout::widths.end());
    return counts;
}

const std::array<DriverStreamContract, 2>& streams() {
    // The order is relied on: DriverDevice's constructor takes element 0 for its input stream and
    // element 1 for its output stream.
    static const std::array<DriverStreamContract, 2> contracts{
        DriverStreamContract{AudioDirection::input, DriverObjectID::inputStream, inputUID(), "Processed Input"},
        DriverStreamContract{AudioDirection::output, DriverObjectID::outputStream, outputUID(), "Processed Output"}};
    return contracts;
}

// Wider than advertisedChannelCounts(): 3 channels pass here, yet DriverDevice refuses a request
// for 3 because it checks the advertised list.
bool acceptsChannelCount(std::uint32_t channels) noexcept { return channels >= 1 && channels <= 32; }

DriverFormatContract format(std::uint32_t channels, double sampleRate) noexcept {
    // Nothing is checked here: 0 channels still give a record, and isValid() then returns false
    // for it.
    return DriverFormatContract{channels, sampleRate, false};
}

bool canBeDefaultDevice(AudioDirection) noexcept { return true; }

bool canBeDefaultSystemDevice(AudioDirection direction) noexcept { return direction == AudioDirection::output; }

asp::AudioStreamBasicDescription streamDescription(std::uint32_t channels, double sampleRate) noexcept {
    constexpr std::uint32_t bytesPerSample = sizeof(float);
    // One packet is one interleaved frame, so both sizes are equal: 2 channels give 4 * 2 = 8
    // bytes per packet and per frame, at 8 * 4 = 32 bits per channel.
    return asp::AudioStreamBasicDescription{
        .mSampleRate = sampleRate,
        .mFormatID = asp::linearPCMFormat,
        .mFormatFlags = asp::formatFlags::isFloat | asp::formatFlags::isPacked,
        .mBytesPerPacket = bytesPerSample * channels,
        .mFramesPerPacket = 1,
        .mBytesPerFrame = bytesPerSample * channels,
        .mChannelsPerFrame = channels,
        .mBitsPerChannel = 8 * bytesPerSample,
        .mReserved = 0,
    };
}

std::vector<asp::AudioStreamRangedDescription> advertisedFormats(std::uint32_t channels) {
    std::vector<asp::AudioStreamRangedDescription> formats;
    formats.reserve(sampleRates().size());
    for (const double rate : sampleRates()) {
        formats.push_back({streamDescription(channels, rate), {rate, rate}});
    }
    return formats;
}

}  // namespace DriverContract

}  // namespace brume
