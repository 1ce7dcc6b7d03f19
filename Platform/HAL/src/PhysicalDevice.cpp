// Simulated physical devices and their streams.
#include "PhysicalDevice.hpp"

#include <cstring>

namespace platform::hal::detail {

namespace {

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) noexcept {
    return {selector, scope::global, mainElement};
}

AudioStreamBasicDescription interleavedFloat(double rate, std::uint32_t channels) noexcept {
    using namespace audioserverplugin::formatFlags;
    return {rate, audioserverplugin::linearPCMFormat, isFloat | isPacked, 4 * channels, 1, 4 * channels, channels, 32, 0};
}

}  // namespace

PhysicalStream::PhysicalStream(AudioObjectID id, std::weak_ptr<PhysicalDevice> device, bool isInput)
    : LocalObject(id), device_(std::move(device)), isInput_(isInput) {}

std::optional<LocalValue> PhysicalStream::value(const AudioObjectPropertyAddress& address) {
    const auto device = device_.lock();
    if (!device || address.mScope != scope::global || address.mElement != mainElement) {
        return std::nullopt;
    }
    switch (address.mSelector) {
    case property::baseClass:
        return LocalValue::word(objectClass::object);
    case property::objectClass:
        return LocalValue::word(objectClass::stream);
    case property::owner:
        return LocalValue::word(device->id());
    case property::streamDirection:
        return LocalValue::word(isInput_ ? 1 : 0);
    case property::virtualFormat:
    case property::physicalFormat:
        return LocalValue::format(interleavedFloat(device->nominalRate(), device->channels(isInput_)));
    default:
        return std::nullopt;
    }
}

std::shared_ptr<PhysicalDevice> PhysicalDevice::create(const test::PhysicalDeviceDescription& description) {
    auto& server = Server::shared();
    const auto id = server.allocateID();
    const auto input = description.inputChannels() > 0 ? server.allocateID() : unknownObject;
    const auto output = description.outputChannels() > 0 ? server.allocateID() : unknownObject;
    auto device = std::make_shared<PhysicalDevice>(Private{}, id, description, input, output);
    server.addObject(device);
    if (input != unknownObject) {
        server.addObject(std::make_shared<PhysicalStream>(input, device, true));
    }
    if (output != unknownObject) {
        server.addObject(std::make_shared<PhysicalStream>(output, device, false));
    }
    return device;
}

PhysicalDevice::PhysicalDevice(Private, AudioObjectID id, test::PhysicalDeviceDescription description,
                               AudioObjectID inputStream, AudioObjectID outputStream)
    : LocalObject(id),
      description_(std::move(description)),
      inputStream_(inputStream),
      outputStream_(outputStream),
      rate_(description_.nominalRate()) {}

bool PhysicalDevice::canBeDefault(AudioObjectPropertySelector selector) {
    return selector == property::defaultInputDevice ? inputStream_ != unknownObject : outputStream_ != unknownObject;
}

double PhysicalDevice::nominalRate() const {
    const std::lock_guard guard{lock_};
    return rate_;
}

std::uint32_t PhysicalDevice::channels(bool input) const noexcept {
    return input ? description_.inputChannels() : description_.outputChannels();
}

std::optional<LocalValue> PhysicalDevice::value(const AudioObjectPropertyAddress& address) {
    if (address.mElement != mainElement) {
        return std::nullopt;
    }
    const bool isInput = address.mScope == scope::input;
    const bool isOutput = address.mScope == scope::output;
    switch (address.mSelector) {
    case property::streams: {
        std::vector<AudioObjectID> streams;
        if (inputStream_ != unknownObject && !isOutput) {
            streams.push_back(inputStream_);
        }
        if (outputStream_ != unknownObject && !isInput) {
            streams.push_back(outputStream_);
        }
        if (!isInput && !isOutput && address.mScope != scope::global) {
            return std::nullopt;
        }
        return LocalValue::ids(streams);
    }
    case property::streamConfiguration: {
        if (!isInput && !isOutput) {
            return std::nullopt;
        }
        const auto count = channels(isInput);
        return LocalValue::bufferList(count > 0 ? std::vector<std::uint32_t>{count} : std::vector<std::uint32_t>{});
    }
    default:
        break;
    }
    if (address.mScope != scope::global) {
        return std::nullopt;
    }
    switch (address.mSelector) {
    case property::baseClass:
        return LocalValue::word(objectClass::object);
    case property::objectClass:
        return LocalValue::word(objectClass::device);
    case property::deviceUID:
        return LocalValue::string(description_.uid());
    case property::name:
        return LocalValue::string(description_.name());
    case property::manufacturer:
        return LocalValue::string(description_.manufacturer());
    case property::nominalSampleRate:
        return LocalValue::float64(nominalRate());
    case property::availableNominalSampleRates:
        return LocalValue::ranges(description_.availableRates());
    default:
        return std::nullopt;
    }
}

bool PhysicalDevice::settable(const AudioObjectPropertyAddress& address) {
    return address.mSelector == property::nominalSampleRate;
}

OSStatus PhysicalDevice::write(const AudioObjectPropertyAddress&, std::uint32_t size, const void* data) {
    if (size != sizeof(double)) {
        return status::badPropertySize;
    }
    double rate = 0;
    std::memcpy(&rate, data, sizeof rate);
    bool offered = false;
    for (const auto& range : description_.availableRates()) {
        offered = offered || (range.mMinimum <= rate && rate <= range.mMaximum);
    }
    if (!offered) {
        return status::illegalOperation;
    }
    {
        const std::lock_guard guard{lock_};
        if (rate_ == rate) {
            return status::noError;
        }
        rate_ = rate;
    }
    auto& server = Server::shared();
    server.notify(id(), {global(property::nominalSampleRate)});
    for (const auto stream : {inputStream_, outputStream_}) {
        if (stream != unknownObject) {
            server.notify(stream, {global(property::virtualFormat), global(property::physicalFormat)});
        }
    }
    return status::noError;
}

}  // namespace platform::hal::detail
