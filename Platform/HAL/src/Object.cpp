// The size and buffer rules of locally answered properties.
#include "Object.hpp"

#include <CoreFoundation/String.hpp>

#include <algorithm>
#include <cstring>

namespace platform::hal::detail {

namespace {

// Turns values into raw bytes or a text and answers property calls from them. A derived object
// supplies value(), and the LocalObject methods ask it afresh on each call, so a property exists
// exactly while value() returns something. Reads pass through answer(), which applies the buffer
// rules; writes pass the checks in setPropertyData before they reach write(). Nothing is cached
// between calls, so a size asked for earlier can differ from that of a later read.
template <class T>
LocalValue bytesOf(const T& value) {
    LocalValue result;
    result.bytes.resize(sizeof(T));
    std::memcpy(result.bytes.data(), &value, sizeof(T));
    return result;
}

}  // namespace

LocalValue LocalValue::word(std::uint32_t value) { return bytesOf(value); }

LocalValue LocalValue::float64(double value) { return bytesOf(value); }

LocalValue LocalValue::string(std::string value) {
    LocalValue result;
    result.text = std::move(value);
    return result;
}

LocalValue LocalValue::ids(const std::vector<AudioObjectID>& ids) {
    LocalValue result;
    result.bytes.resize(ids.size() * sizeof(AudioObjectID));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!ids.empty()) {
        std::memcpy(result.bytes.data(), ids.data(), result.bytes.size());
    }
    result.itemSize = sizeof(AudioObjectID);
    return result;
}

LocalValue LocalValue::ranges(const std::vector<AudioValueRange>& ranges) {
    LocalValue result;
    result.bytes.resize(ranges.size() * sizeof(AudioValueRange));
    if (!ranges.empty()) {
        std::memcpy(result.bytes.data(), ranges.data(), result.bytes.size());
    }
    result.itemSize = sizeof(AudioValueRange);
    return result;
}

LocalValue LocalValue::format(const AudioStreamBasicDescription& format) { return bytesOf(format); }

// A list of i buffers ends where buffer i begins, so audioBufferListByteCount(i) doubles as an
// offset. For {2, 6} the count is 2, and the buffers with 2 and 6 channels go to the offsets for i
// = 0 and 1. Zero filling first leaves any padding defined.
LocalValue LocalValue::bufferList(const std::vector<std::uint32_t>& channels) {
    LocalValue result;
    result.bytes.assign(audioBufferListByteCount(static_cast<std::uint32_t>(channels.size())), 0);
    const auto count = static_cast<std::uint32_t>(channels.size());
    std::memcpy(result.bytes.data(), &count, sizeof count);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const AudioBuffer buffer{channels[i], 0, nullptr};
        std::memcpy(result.bytes.data() + audioBufferListByteCount(static_cast<std::uint32_t>(i)), &buffer,
                    sizeof buffer);
    }
    return result;
}

// A text counts as one string reference whatever its length, because the caller receives a
// reference and not the characters.
std::uint32_t LocalValue::size() const noexcept {
    return text ? std::uint32_t{sizeof(cf::StringRef)} : static_cast<std::uint32_t>(bytes.size());
}

// On success ioSize becomes the number of bytes written; on failure it keeps the caller's value.
// With three 4-byte ids and ioSize 10, count is min(12, 10 / 4 * 4) = 8, so two ids are copied.
OSStatus answer(const LocalValue& value, std::uint32_t& ioSize, void* data) {
    const auto size = value.size();
    auto count = size;
    if (value.itemSize > 0) {
        // Lists give as many whole items as fit.
        count = std::min(size, ioSize / value.itemSize * value.itemSize);
    } else if (ioSize < size) {
        return status::badPropertySize;
    }
    if (count > 0 && data == nullptr) {
        return status::parameterError;
    }
    // The string is created only after the size and null checks, so a failing call leaves no
    // reference behind.
    if (value.text) {
        const auto string = cf::stringCreateWithUTF8(*value.text);
        std::memcpy(data, &string, sizeof string);
    } else if (count > 0) {
        std::memcpy(data, value.bytes.data(), count);
    }
    ioSize = count;
    return status::noError;
}

bool LocalObject::hasProperty(const AudioObjectPropertyAddress& address) { return value(address).has_value(); }

OSStatus LocalObject::isPropertySettable(const AudioObjectPropertyAddress& address, bool& isSettable) {
    if (!value(address)) {
        return status::unknownProperty;
    }
    isSettable = settable(address);
    return status::noError;
}

OSStatus LocalObject::getPropertyDataSize(const AudioObjectPropertyAddress& address, std::uint32_t, const void*,
                                          std::uint32_t& size) {
    const auto current = value(address);
    if (!current) {
        return status::unknownProperty;
    }
    size = current->size();
    return status::noError;
}

OSStatus LocalObject::getPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t, const void*,
                                      std::uint32_t& ioSize, void* data) {
    const auto current = value(address);
    if (!current) {
        return status::unknownProperty;
    }
    return answer(*current, ioSize, data);
}

// The order decides the status: a missing property is reported before a read-only one, and that
// before a null buffer. Null data with size 0 still reaches write(), so an override must check the
// size before it reads.
OSStatus LocalObject::setPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t, const void*,
                                      std::uint32_t size, const void* data) {
    if (!value(address)) {
        return status::unknownProperty;
    }
    if (!settable(address)) {
        return status::unsupportedOperation;
    }
    if (size > 0 && data == nullptr) {
        return status::parameterError;
    }
    return write(address, size, data);
}

}  // namespace platform::hal::detail
