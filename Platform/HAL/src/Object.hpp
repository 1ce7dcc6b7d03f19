// The objects behind the property interface (internal). `Object` is what the public functions dispatch to;
// `LocalObject` is the base of the objects the stand-in answers itself (the system object, simulated
// physical devices and their streams), which only say what a property's value is and leave the size and
// buffer rules to one place.
#pragma once

#include <HAL/Types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::hal::detail {

class Object {
public:
    explicit Object(AudioObjectID id) noexcept : id_(id) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    AudioObjectID id() const noexcept { return id_; }

    virtual bool hasProperty(const AudioObjectPropertyAddress& address) = 0;
    virtual OSStatus isPropertySettable(const AudioObjectPropertyAddress& address, bool& settable) = 0;
    virtual OSStatus getPropertyDataSize(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                         const void* qualifier, std::uint32_t& size) = 0;
    virtual OSStatus getPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                     const void* qualifier, std::uint32_t& ioSize, void* data) = 0;
    virtual OSStatus setPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                     const void* qualifier, std::uint32_t size, const void* data) = 0;

private:
    const AudioObjectID id_;
};

// A property value of a local object: raw bytes, or a text handed out as a new string reference.
// A list (itemSize > 0) may be read into a smaller buffer, which receives the items that fit.
struct LocalValue {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;
    std::uint32_t itemSize = 0;

    static LocalValue word(std::uint32_t value);
    static LocalValue float64(double value);
    static LocalValue string(std::string value);
    static LocalValue ids(const std::vector<AudioObjectID>& ids);
    static LocalValue ranges(const std::vector<AudioValueRange>& ranges);
    static LocalValue format(const AudioStreamBasicDescription& format);
    // The 'slay' buffer list: one buffer per entry with that many channels.
    static LocalValue bufferList(const std::vector<std::uint32_t>& channels);

    std::uint32_t size() const noexcept;
};

class LocalObject : public Object {
public:
    using Object::Object;

    bool hasProperty(const AudioObjectPropertyAddress& address) override;
    OSStatus isPropertySettable(const AudioObjectPropertyAddress& address, bool& settable) override;
    OSStatus getPropertyDataSize(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                 const void* qualifier, std::uint32_t& size) override;
    OSStatus getPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t& ioSize, void* data) override;
    OSStatus setPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t size, const void* data) override;

protected:
    // The value at `address`, or nothing when the object has no such property. Called for every question,
    // so it must not change anything.
    virtual std::optional<LocalValue> value(const AudioObjectPropertyAddress& address) = 0;
    virtual bool settable(const AudioObjectPropertyAddress&) { return false; }
    // Called only for a present, settable property.
    virtual OSStatus write(const AudioObjectPropertyAddress&, std::uint32_t, const void*) {
        return status::illegalOperation;
    }
};

// Writes `value` into a caller's buffer with the platform's rules; shared with the derived properties of
// plug-in devices.
OSStatus answer(const LocalValue& value, std::uint32_t& ioSize, void* data);

}  // namespace platform::hal::detail
