// The property writes and the output-control store.
#include "DriverPropertyWrites.hpp"

#include <AudioServerPlugIn/Types.hpp>
#include <BrumeCore/FourCharCode.hpp>
#include <BrumeCore/ProcessingRates.hpp>
#include <BrumeCore/SharedMappedTransportPair.hpp>

#include "DriverContract.hpp"
#include "DriverObjectID.hpp"
#include "DriverPropertyTable.hpp"
#include "DriverStatus.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace brume::DriverPropertyWrites {

namespace asp = platform::audioserverplugin;

namespace {

// Routes a write by object first and by selector second, so a supported pair reaches one handler
// and the rest end in illegalOperation. A handler checks size and pointer before it copies the
// value out, checks the value, and only then passes it on. Rates, widths and the transport pair go
// to the device as requests, whose result becomes the status. A control write instead reads the
// state held in the output ring, changes one part, stores the whole back and then tells the host.
constexpr std::uint32_t glob = asp::scope::global;
constexpr std::uint32_t virtualFormat = fourCharCode("sfmt");
constexpr std::uint32_t physicalFormat = fourCharCode("pft ");
constexpr std::uint32_t nominalSampleRate = fourCharCode("nsrt");
constexpr std::uint32_t transportPair = fourCharCode("qmtr");
constexpr std::uint32_t scalarValue = fourCharCode("lcsv");
constexpr std::uint32_t decibelValue = fourCharCode("lcdv");
constexpr std::uint32_t booleanValue = fourCharCode("bcvl");

// Copies through memcpy because `data` may not be aligned for T, where reading through a cast
// pointer would be undefined. The caller must already have checked that sizeof(T) bytes are there.
template <typename T>
T readUnaligned(const void* data) {
    T value{};
    std::memcpy(&value, data, sizeof value);
    return value;
}

bool isAdvertisedChannelCount(std::uint32_t channels) {
    const auto& counts = DriverContract::advertisedChannelCounts();
    return std::find(counts.begin(), counts.end(), channels) != counts.end();
}

std::int32_t setStreamFormat(const DriverObjects& objects, std::uint32_t streamID, std::uint32_t dataSize,
                             const void* data) {
    if (dataSize != sizeof(asp::AudioStreamBasicDescription) || data == nullptr) {
        return DriverStatus::badPropertySize;
    }
    const auto format = readUnaligned<asp::AudioStreamBasicDescription>(data);
    // Format ID, rate and channel count decide here. Both numbers must be in the advertised sets,
    // which is narrower than the 1 to 32 channels that DriverStream itself accepts.
    if (format.mFormatID != asp::linearPCMFormat || !ProcessingRates::contains(format.mSampleRate) ||
        !isAdvertisedChannelCount(format.mChannelsPerFrame)) {
        return DriverStatus::illegalOperation;
    }
    auto& device = *objects.device();
    // The rate goes first, and a refused rate ends the write before the width is requested. A
    // format naming the device's current rate goes straight to the channel request.
    if (format.mSampleRate != device.sampleRate()) {
        const auto status = device.requestSampleRate(format.mSampleRate);
        if (status != DriverStatus::noErr) {
            return status;
        }
    }
    // Also when the count is the current one: the host's configuration pass is what the writer waits for.
    return device.requestStreamChannels(streamID, format.mChannelsPerFrame);
}

std::int32_t setNominalSampleRate(const DriverObjects& objects, std::uint32_t dataSize, const void* data) {
    if (dataSize != sizeof(double) || data == nullptr) {
        return DriverStatus::illegalOperation;
    }
    const auto rate = readUnaligned<double>(data);
    if (!ProcessingRates::contains(rate)) {
        return DriverStatus::illegalOperation;
    }
    return objects.device()->requestSampleRate(rate);
}

std::int32_t attachTransportPair(const DriverObjects& objects, std::uint32_t dataSize, const void* data) {
    // The alignment test is a rule for the caller, not a need of the copy below, which would work
    // at any address.
    if (dataSize != SharedMappedTransportPair::wireSize || data == nullptr ||
        reinterpret_cast<std::uintptr_t>(data) % SharedMappedTransportPair::wireAlignment != 0) {
        return DriverStatus::illegalOperation;
    }
    // The bytes are copied to a local array first, so the checked pair and the attached pair are
    // the same value. bit_cast compiles only while the struct's size equals wireSize, which
    // catches a drift between the two.
    const auto pair =
        std::bit_cast<SharedMappedTransportPair>(readUnaligned<std::array<std::uint8_t, SharedMappedTransportPair::wireSize>>(data));
    if (!pair.hasValidTaggedWireFields()) {
        return DriverStatus::illegalOperation;
    }
    return objects.device()->attachMappedTransportPair(pair) ? DriverStatus::noErr : DriverStatus::illegalOperation;
}

}  // namespace

std::int32_t setPropertyData(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t scope,
                             std::uint32_t selector, std::uint32_t dataSize, const void* data) {
    // Controls, then streams, then the device: an ID that is none of these falls through to
    // illegalOperation, the same answer as a wrong scope or selector.
    if (objects.control(objectID)) {
        return scope == glob ? setControlValue(objects, objectID, selector, dataSize, data)
                             : DriverStatus::illegalOperation;
    }
    if (objects.stream(objectID)) {
        if (scope != glob) {
            return DriverStatus::illegalOperation;
        }
        if (selector == virtualFormat || selector == physicalFormat) {
            return setStreamFormat(objects, objectID, dataSize, data);
        }
        return DriverStatus::illegalOperation;
    }
    if (objectID != DriverObjectID::device || scope != glob) {
        return DriverStatus::illegalOperation;
    }
    if (selector == nominalSampleRate) {
        return setNominalSampleRate(objects, dataSize, data);
    }
    if (selector == transportPair) {
        return attachTransportPair(objects, dataSize, data);
    }
    return DriverStatus::illegalOperation;
}

// The ring keeps volume, mute and both settable flags as one state, so changing one of them means
// reading the state, replacing that part and storing it whole.
std::int32_t setControlValue(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t selector,
                             std::uint32_t dataSize, const void* data) {
    const auto control = objects.control(objectID);
    if (!control || control->kind() == DriverControl::Kind::generic) {
        return DriverStatus::illegalOperation;
    }
    auto& device = *objects.device();
    const bool volume = control->kind() == DriverControl::Kind::volume;
    const auto topology = device.publishedOutputControls();
    // A volume write needs only the volume flag and a mute write only the mute flag. Null data is
    // refused here, before selector and size are looked at, so it gives illegalOperation whatever
    // the size.
    if (!(volume ? topology.volumeIsSettable() : topology.muteIsSettable()) || data == nullptr) {
        return DriverStatus::illegalOperation;
    }
    // Without the engine's current word there is nothing sound to write back: storing the fallback would
    // clear the engine's settable flags and reset the volume.
    const auto current = device.outputTransport()->readOutputControls();
    if (!current) {
        return DriverStatus::illegalOperation;
    }
    // Both parts start from the ring's state, so a volume write carries the present mute along and
    // a mute write the present volume.
    float newVolume = current->volume();
    bool newMute = current->isMuted();
    if (volume) {
        if (selector != scalarValue && selector != decibelValue) {
            return DriverStatus::illegalOperation;
        }
        if (dataSize != sizeof(float)) {
            return DriverStatus::badPropertySize;
        }
        const auto value = readUnaligned<float>(data);
        // This must precede the clamp, which cannot bring a NaN into range; infinities are refused
        // too instead of becoming 0 or 1.
        if (!std::isfinite(value)) {
            return DriverStatus::illegalOperation;
        }
        // Either selector ends as a scalar, the only form stored: a 'lcsv' of 1.5 becomes 1.0 and
        // one of -0.2 becomes 0.0, while 'lcdv' goes through the table's conversion.
        newVolume = selector == scalarValue ? std::clamp(value, 0.0F, 1.0F) : DriverPropertyTable::decibelsToScalar(value);
    } else {
        if (selector != booleanValue) {
            return DriverStatus::illegalOperation;
        }
        if (dataSize != sizeof(std::uint32_t)) {
            return DriverStatus::badPropertySize;
        }
        // Any nonzero word mutes, so 2 counts the same as 1.
        newMute = readUnaligned<std::uint32_t>(data) != 0;
    }
    // The settable flags stay the engine's publication, not the driver's topology.
    const SharedOutputControlState state{current->volumeIsSettable(), current->muteIsSettable(), newVolume, newMute};
    // The store fails when the gate cannot be taken. Nothing has changed then, so the host is not
    // notified.
    if (!device.outputTransport()->storeOutputControls(state)) {
        return DriverStatus::illegalOperation;
    }
    const auto host = device.host();
    // A missing host or callback only skips the notification; the value is already stored and the
    // write still succeeds.
    if (host != nullptr && host->PropertiesChanged != nullptr) {
        if (volume) {
            // Scalar and decibels are two views of one stored volume, so both are announced
            // whichever was written; otherwise a listener on the other view would miss the change.
            const asp::AudioObjectPropertyAddress changed[2] = {{scalarValue, glob, asp::mainElement},
                                                                {decibelValue, glob, asp::mainElement}};
            host->PropertiesChanged(host, objectID, 2, changed);
        } else {
            const asp::AudioObjectPropertyAddress changed{booleanValue, glob, asp::mainElement};
            host->PropertiesChanged(host, objectID, 1, &changed);
        }
    }
    return DriverStatus::noErr;
}

}  // namespace brume::DriverPropertyWrites
