// Process taps: a tap takes what a device plays (its whole output mix, after every client's share) so that
// an aggregate device (AggregateDevice.hpp) can hand it to an I/O procedure.
//
// A tap object answers 'tfmt' (the tapped stream's format: interleaved 32-bit float at the device's rate
// and output width, read when asked) and 'tuid' (its description's UUID text). Only physical devices can be
// tapped, on stream 0, with mute behaviour 0 (the tapped audio still plays); the processes to exclude are
// kept but not applied, since the simulated mix does not know which process played what.
//
// All functions: any thread but the server's queue and the devices' I/O threads; not real-time safe.
#pragma once

#include <HAL/Types.hpp>

#include <CoreFoundation/UUID.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::hal {

namespace property {
inline constexpr AudioObjectPropertySelector tapFormat = fourCC("tfmt");
inline constexpr AudioObjectPropertySelector tapUID = fourCC("tuid");
}  // namespace property

namespace objectClass {
inline constexpr AudioClassID processTap = fourCC("tcls");
}  // namespace objectClass

// What a tap is to take. A new description has a new random UUID, no name, is public and mutes nothing.
class TapDescription {
public:
    TapDescription(std::vector<AudioObjectID> processesToExclude, std::string deviceUID, std::uint32_t stream);

    const std::vector<AudioObjectID>& processesToExclude() const noexcept { return excluded_; }
    const std::string& deviceUID() const noexcept { return deviceUID_; }
    std::uint32_t stream() const noexcept { return stream_; }

    const std::string& name() const noexcept { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    bool isPrivate() const noexcept { return private_; }
    void setPrivate(bool isPrivate) noexcept { private_ = isPrivate; }
    // 0: the tapped audio still plays.
    std::uint32_t muteBehavior() const noexcept { return muteBehavior_; }
    void setMuteBehavior(std::uint32_t behavior) noexcept { muteBehavior_ = behavior; }

    const cf::UUIDBytes& uuid() const noexcept { return uuid_; }
    // The UUID as upper-case text, 36 characters.
    std::string uuidString() const;

private:
    std::vector<AudioObjectID> excluded_;
    std::string deviceUID_;
    std::uint32_t stream_;
    std::string name_;
    bool private_ = false;
    std::uint32_t muteBehavior_ = 0;
    cf::UUIDBytes uuid_;
};

// A new tap object. parameterError for a null argument; the status set with test::setProcessTapStatus
// (the user's privacy refusal); 'nope' for a device UID that names no physical device with an output
// stream, a stream other than 0, a mute behaviour other than 0, or a UUID another tap already has.
OSStatus AudioHardwareCreateProcessTap(const TapDescription* description, AudioObjectID* outTapID);
// '!obj' for an id that is not a tap. The I/O procedures of aggregates that use it stop.
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID);

}  // namespace platform::hal
